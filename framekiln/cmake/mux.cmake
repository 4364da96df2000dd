# The smart path: the in-process muxer on fixture media, and whole smart exports through the real
# program against their plain exports (ffprobe, framemd5, trace_headers and PSNR as oracles).
if(PLOVIK_BUILD_TESTS)
  plovik_test(NAME framekiln_mux_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/mux_test.cpp
    DEPS framekiln_core plovik_common_testing LABELS media)
  target_compile_definitions(framekiln_mux_test PRIVATE MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}")
  add_dependencies(framekiln_mux_test framekiln_media_fixtures)
endif()

if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_smart_export_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/smart_export_test.cpp
    DEPS framekiln_core plovik_common_testing
    LABELS e2e gpu
    TIMEOUT 900
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_smart_export_test PRIVATE
    MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}" FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_smart_export_test framekiln framekiln_media_fixtures)
endif()

# Sources drawn as players show them (display matrix, pixel aspect), on both paths, against
# ffmpeg's filters of the stored picture.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_shown_picture_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/shown_picture_test.cpp
    DEPS framekiln_core plovik_common_testing
    LABELS e2e gpu
    TIMEOUT 900
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_shown_picture_test PRIVATE
    MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}" FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_shown_picture_test framekiln)
endif()
