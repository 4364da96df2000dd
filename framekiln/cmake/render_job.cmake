# The render job: construction, frame composition, LUT loading, stills, and the frame pump with
# its writer thread. Stills are written with libpng.
find_package(PNG REQUIRED)
target_link_libraries(framekiln_core PRIVATE PNG::PNG)

if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  # The tests reuse the engine tests' timeline document builders.
  plovik_test(NAME framekiln_job_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/job_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/still_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/pump_test.cpp
    DEPS framekiln_core platform_gpu_testing plovik_common_testing
    LABELS gpu
    ENV PLOVIK_VULKAN_VALIDATION=1 PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_include_directories(framekiln_job_test PRIVATE ${PROJECT_SOURCE_DIR}/engine/tests)
  # Stills through the real program: a kill as one takes its name, another user's run.
  target_compile_definitions(framekiln_job_test PRIVATE FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_job_test framekiln)
endif()

# A lowered project on fixture media, pumped and composited frame by frame.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_job_media_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/job_media_test.cpp
    DEPS framekiln_core platform_gpu_testing
    LABELS gpu media
    ENV PLOVIK_VULKAN_VALIDATION=1 PLOVIK_ALLOW_SOFTWARE_GPU=1)
  target_compile_definitions(framekiln_job_media_test PRIVATE
    MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}")
  add_dependencies(framekiln_job_media_test framekiln_media_fixtures)
endif()
