# Transport streams (files without a seek index): clips from anywhere in them, exported through
# the real program and compared with ffmpeg's pictures of the same numbers, and their sound.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_transport_stream_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/transport_stream_test.cpp
    DEPS framekiln_core plovik_common_testing
    LABELS e2e gpu
    TIMEOUT 900
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_transport_stream_test PRIVATE
    MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}" FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_transport_stream_test framekiln)
endif()
