# Smart render: parameter sets and id rewriting, the packet index and the plan. The tests read
# the fixture media and check against ffmpeg's and ffprobe's own reading of the same files
# (trace_headers, framemd5, packet lists).
if(PLOVIK_BUILD_TESTS)
  plovik_test(NAME framekiln_smart_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/bitstream_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/smart_test.cpp
    DEPS framekiln_core plovik_common_testing LABELS media)
  target_compile_definitions(framekiln_smart_test PRIVATE
    MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}")
  add_dependencies(framekiln_smart_test framekiln_media_fixtures)
endif()
