# Media: the media resolver, the FFmpeg video source and the pixel conversion.
# The test media are made at build time by the fixtures script, into the build folder.
set(MEDIA_FIXTURES_DIR ${CMAKE_CURRENT_BINARY_DIR}/media-fixtures)
set(MEDIA_FIXTURES_SCRIPT ${PROJECT_SOURCE_DIR}/tools/media-fixtures/make-fixtures.sh)
add_custom_command(
  OUTPUT ${MEDIA_FIXTURES_DIR}/.made
  COMMAND bash ${MEDIA_FIXTURES_SCRIPT} ${MEDIA_FIXTURES_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${MEDIA_FIXTURES_DIR}/.made
  DEPENDS ${MEDIA_FIXTURES_SCRIPT}
  COMMENT "Making media test fixtures with ffmpeg"
  VERBATIM)
add_custom_target(framekiln_media_fixtures DEPENDS ${MEDIA_FIXTURES_DIR}/.made)

if(PLOVIK_BUILD_TESTS)
  plovik_test(NAME framekiln_media_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/media_ffmpeg_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/yuv_test.cpp
    DEPS framekiln_core plovik_common_testing LABELS media)
  target_compile_definitions(framekiln_media_test PRIVATE
    MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}")
  add_dependencies(framekiln_media_test framekiln_media_fixtures)
endif()

if(PLOVIK_BUILD_TESTS)
  plovik_test(NAME framekiln_resolve_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/resolve_test.cpp
    DEPS framekiln_core plovik_common_testing LABELS media)
endif()

# The GPU conversion pass on Mesa's software Vulkan device, validation layer on.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_yuv_gpu_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/yuv_gpu_test.cpp
    DEPS framekiln_core platform_gpu_testing LABELS gpu
    ENV PLOVIK_VULKAN_VALIDATION=1 PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_yuv_gpu_test PRIVATE
    MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}")
  add_dependencies(framekiln_yuv_gpu_test framekiln_media_fixtures)
endif()
