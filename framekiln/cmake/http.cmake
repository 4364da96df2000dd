# The worker's HTTP agent (libcurl), against the loopback test server.
plovik_test(NAME framekiln_http_test SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/http_test.cpp
  DEPS framekiln_core plovik_common_testing LABELS unit threads)
