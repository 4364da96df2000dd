# The export's short roads through the GPU and around it, checked against the reference road on
# the end-to-end documents and the anchor projects at a small size (fixture media and the demo's
# media script), under the validation layer.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_passes_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/passes_test.cpp
    DEPS framekiln_core platform_gpu_testing plovik_common_testing
    LABELS gpu e2e
    TIMEOUT 900
    ENV PLOVIK_VULKAN_VALIDATION=1 PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_passes_test PRIVATE
    MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}")
  add_dependencies(framekiln_passes_test framekiln_media_fixtures)
endif()
