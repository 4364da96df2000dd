# The job service: the lease protocol client, the progress reporter, watch mode, the hosted
# database's project source, all against the fake application server (tools/fake-app-server).
if(PLOVIK_BUILD_TESTS)
  set(FRAMEKILN_SERVICE_TESTS api_test progress_test watch_test supabase_test)
  list(TRANSFORM FRAMEKILN_SERVICE_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/)
  list(TRANSFORM FRAMEKILN_SERVICE_TESTS APPEND .cpp)
  plovik_test(NAME framekiln_service_test SRCS ${FRAMEKILN_SERVICE_TESTS}
    DEPS framekiln_core fake_app_server LABELS unit threads)
endif()
