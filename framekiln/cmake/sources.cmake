# The table of source files (every container and codec users bring), each row checked at the
# source and through the real program against ffmpeg's own pictures; one ctest per row and check.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_source_table_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/source_table_test.cpp
    DEPS framekiln_core plovik_common_testing
    LABELS e2e gpu media
    TIMEOUT 600
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_source_table_test PRIVATE
    MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}" FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_source_table_test framekiln)
endif()
