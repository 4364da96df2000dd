# The smart path: the in-process muxer on fixture media, and whole smart exports through the real
# program against their plain exports (ffprobe, framemd5, trace_headers and PSNR as oracles).
if(PLOVIK_BUILD_TESTS)
  plovik_test(NAME framekiln_mux_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/mux_test.cpp
    DEPS framekiln_core plovik_common_testing LABELS media)
  target_compile_definitions(framekiln_mux_test PRIVATE MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}")
  add_dependencies(framekiln_mux_test framekiln_media_fixtures)
endif()
