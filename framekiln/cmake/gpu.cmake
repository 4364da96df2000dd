# GPU bring-up, export target and read-back ring, NV12 conversion, stage timing.
plovik_test(NAME framekiln_gpu_test
  SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/gpu_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/nv12_test.cpp
  DEPS framekiln_core platform_gpu_testing
  LABELS gpu
  ENV PLOVIK_VULKAN_VALIDATION=1 PLOVIK_ALLOW_SOFTWARE_GPU=1)

plovik_test(NAME framekiln_timing_test
  SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/timing_test.cpp
  DEPS framekiln_core
  LABELS unit)
