# The job service: the lease protocol client, the progress reporter, watch mode, the hosted
# database's project source, all against the fake application server (tools/fake-app-server).
if(PLOVIK_BUILD_TESTS)
  set(FRAMEKILN_SERVICE_TESTS api_test progress_test watch_test supabase_test)
  list(TRANSFORM FRAMEKILN_SERVICE_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/)
  list(TRANSFORM FRAMEKILN_SERVICE_TESTS APPEND .cpp)
  plovik_test(NAME framekiln_service_test SRCS ${FRAMEKILN_SERVICE_TESTS}
    DEPS framekiln_core fake_app_server LABELS unit threads)
endif()

# The claimed-export driver in-process on Mesa's software Vulkan device.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_claimed_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/claimed_test.cpp
    DEPS framekiln_core fake_app_server LABELS gpu threads
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
endif()

# The real program in its queue modes, on the software GPU, against the fake in the test process.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_service_e2e_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/service_e2e_test.cpp
    DEPS framekiln_core fake_app_server LABELS e2e gpu
    TIMEOUT 900
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_service_e2e_test PRIVATE
    FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_service_e2e_test framekiln)
endif()

# A claimed export that stops moving (a stalled encoder, a silent upload) through the real
# program, against the fake in the test process.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_stall_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/stall_test.cpp
    DEPS framekiln_core fake_app_server LABELS e2e gpu
    TIMEOUT 900
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_stall_test PRIVATE
    FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_stall_test framekiln)
endif()

# How the real program ends whatever a disk does (a slow folder, a mount that stopped
# answering), and how an encoder's whole family ends with it, against the fake in the test
# process.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_stop_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/stop_test.cpp
    DEPS framekiln_core fake_app_server plovik_common_testing LABELS e2e gpu
    TIMEOUT 900
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_stop_test PRIVATE
    FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_stop_test framekiln)
endif()

# A fleet of real workers (one killed and started again) and the ways one ends, against the fake
# with expiring leases.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_fleet_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/fleet_test.cpp
    DEPS framekiln_core fake_app_server plovik_common_testing LABELS e2e gpu
    TIMEOUT 900
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_fleet_test PRIVATE
    FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_fleet_test framekiln)
  # Stops a worker at the moment a file takes its name (preloaded by the test). Built without
  # sanitizers: a preloaded library is loaded before their runtimes.
  add_library(framekiln_link_stop MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/link_stop.cpp)
  target_compile_options(framekiln_link_stop PRIVATE ${PLOVIK_WARNINGS} -fno-sanitize=all)
  target_link_libraries(framekiln_link_stop PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(framekiln_fleet_test PRIVATE
    LINK_STOP_LIB="$<TARGET_FILE:framekiln_link_stop>")
  add_dependencies(framekiln_fleet_test framekiln_link_stop)
endif()
