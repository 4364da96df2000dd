# Prefetch: the decode-ahead handles, their decode and conversion threads and the decode lanes.
# Tests labelled "threads" are the ones the ThreadSanitizer build runs (make tsan).
set(PREFETCH_FIXTURES_DIR ${CMAKE_CURRENT_BINARY_DIR}/media-fixtures)

if(PLOVIK_BUILD_TESTS)
  # Decoding, the decode loop, the lanes and the converter's protocol; no GPU.
  plovik_test(NAME framekiln_prefetch_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/prefetch_decode_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/prefetch_lanes_test.cpp
    DEPS framekiln_core platform_gpu_testing plovik_common_testing LABELS media threads
    TIMEOUT 900)
  target_compile_definitions(framekiln_prefetch_test PRIVATE MEDIA_FIXTURES_DIR="${PREFETCH_FIXTURES_DIR}")
  add_dependencies(framekiln_prefetch_test framekiln_media_fixtures)
endif()

# Whole handles on Mesa's software Vulkan device, validation layer on.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_prefetch_gpu_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/prefetch_gpu_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/prefetch_stress_test.cpp
    DEPS framekiln_core platform_gpu_testing plovik_common_testing LABELS gpu threads
    ENV PLOVIK_VULKAN_VALIDATION=1 PLOVIK_ALLOW_SOFTWARE_GPU=1
    TIMEOUT 600)
  target_compile_definitions(framekiln_prefetch_gpu_test PRIVATE MEDIA_FIXTURES_DIR="${PREFETCH_FIXTURES_DIR}")
  add_dependencies(framekiln_prefetch_gpu_test framekiln_media_fixtures)
endif()
