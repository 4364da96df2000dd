# The worker program: where it finds its workspace, and the tests that run the real program.

# The folder above the worker's sources; only one file carries it, so that moving the checkout
# rebuilds one object.
get_filename_component(FRAMEKILN_WORKSPACE_DIR ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/service/workspace.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS PLOVIK_WORKSPACE_DIR="${FRAMEKILN_WORKSPACE_DIR}")

if(PLOVIK_BUILD_TESTS)
  plovik_test(NAME framekiln_worker_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/worker_test.cpp
    DEPS framekiln_core LABELS unit)

  # The real program, as the shell and users start it; no GPU is brought up here.
  plovik_test(NAME framekiln_cli_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/worker_cli_test.cpp
    DEPS plovik_common plovik_common_testing LABELS unit)
  target_compile_definitions(framekiln_cli_test PRIVATE FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_cli_test framekiln)
endif()

# Whole exports on media made by the demo's own media script, and on the fixtures' moving
# picture wherever a frame's position is checked.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_export_e2e_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/export_e2e_test.cpp
    DEPS framekiln_core plovik_common_testing
    LABELS e2e gpu
    TIMEOUT 900
    ENV PLOVIK_ALLOW_SOFTWARE_GPU=1)
endif()
if(TARGET framekiln_export_e2e_test)
  target_compile_definitions(framekiln_export_e2e_test PRIVATE
    FRAMEKILN_BIN="$<TARGET_FILE:framekiln>" MEDIA_FIXTURES_DIR="${MEDIA_FIXTURES_DIR}")
  add_dependencies(framekiln_export_e2e_test framekiln framekiln_media_fixtures)
endif()

# The ways out of a local render through the real program: what it started ends with it.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_exit_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/worker_exit_test.cpp
    DEPS plovik_common plovik_common_testing
    LABELS e2e gpu
    TIMEOUT 900)
  target_include_directories(framekiln_exit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(framekiln_exit_test PRIVATE FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_exit_test framekiln)
endif()

# The start-up cache through the real program, each run a cold process.
if(PLOVIK_BUILD_TESTS AND TARGET platform_gpu)
  plovik_test(NAME framekiln_startup_cache_test
    SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/startup_cache_test.cpp
    DEPS plovik_common plovik_common_testing
    LABELS e2e gpu
    TIMEOUT 900)
  target_include_directories(framekiln_startup_cache_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(framekiln_startup_cache_test PRIVATE FRAMEKILN_BIN="$<TARGET_FILE:framekiln>")
  add_dependencies(framekiln_startup_cache_test framekiln)
endif()
