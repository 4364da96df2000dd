# The export's sound: decoding, mixdown WAV, loudness and limiter, the sound thread.
# libebur128 is the independent loudness reference of the tests only; the sources are made by
# the tests themselves with the real ffmpeg.
if(PLOVIK_BUILD_TESTS)
  pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)

  plovik_test(NAME framekiln_loudness_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/loudness_test.cpp
    DEPS framekiln_core PkgConfig::EBUR128
    LABELS unit)
  target_include_directories(framekiln_loudness_test PRIVATE ${PROJECT_SOURCE_DIR}/engine/tests)

  plovik_test(NAME framekiln_mixdown_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/mixdown_test.cpp
    DEPS framekiln_core PkgConfig::EBUR128
    LABELS media)
  target_include_directories(framekiln_mixdown_test PRIVATE ${PROJECT_SOURCE_DIR}/engine/tests)

  if(TARGET platform_gpu)
    plovik_test(NAME framekiln_sound_thread_test
      SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/sound_thread_test.cpp
      DEPS framekiln_core platform_gpu_testing PkgConfig::EBUR128
      LABELS gpu
      ENV PLOVIK_VULKAN_VALIDATION=1 PLOVIK_ALLOW_SOFTWARE_GPU=1)
    target_include_directories(framekiln_sound_thread_test PRIVATE
      ${PROJECT_SOURCE_DIR}/engine/tests)
  endif()
endif()
