# Delivery of a rendered export: names, folders, uploads and their retries, the export-finish
# threads, against real folders (one on /dev/shm, another file system) and the fake application
# server (tools/fake-app-server), with storage on a second loopback address.
if(PLOVIK_BUILD_TESTS)
  # The table of saves killed at each file call starts the real program twice per row; under a
  # sanitizer each start takes several times as long.
  set(_delivery_timeout 900)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    set(_delivery_timeout 3600)
  endif()
  plovik_test(NAME framekiln_delivery_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/delivery_test.cpp
    DEPS framekiln_core fake_app_server plovik_common_testing LABELS unit threads
    TIMEOUT ${_delivery_timeout})
  # A save cut short is finished by the next start of the real program.
  if(TARGET framekiln)
    target_compile_definitions(framekiln_delivery_test PRIVATE
      FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
    add_dependencies(framekiln_delivery_test framekiln)
  endif()
endif()
