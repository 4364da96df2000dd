# Small helpers shared by every folder: one call declares a library, a test or a benchmark.

set(PLOVIK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
# Float results must not depend on the compiler's contraction choices.
set(PLOVIK_CXX_FLAGS -ffp-contract=off)

# plovik_library(NAME <target> [SRCS ...] [DEPS ...] [PRIVATE_DEPS ...])
# Public headers live in <folder>/include; sources default to every src/*.cpp of the folder.
function(plovik_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SRCS)
    file(GLOB A_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  add_library(${A_NAME} STATIC ${A_SRCS})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${A_NAME} PRIVATE ${PLOVIK_WARNINGS} ${PLOVIK_CXX_FLAGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# plovik_test(NAME <exe> SRCS ... DEPS ... [LABELS unit|gpu|media|e2e|shell] [ENV K=V ...]
#             [TIMEOUT s] [RESOURCE_LOCK name ...])
# Every TEST() becomes its own ctest case with the given labels. Cases that hold a shared
# resource (a fixed port such as 3874) name it in RESOURCE_LOCK: ctest then runs them one at a
# time.
function(plovik_test)
  if(NOT PLOVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS;ENV;RESOURCE_LOCK" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_compile_options(${A_NAME} PRIVATE ${PLOVIK_WARNINGS} ${PLOVIK_CXX_FLAGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE
    PLOVIK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    PLOVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${A_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT})
  # Labels and variables are lists, which the discovery's PROPERTIES cannot carry (a second item
  # would be read as the next property's name): a file that ctest reads after the discovered
  # tests sets them.
  # Tests never write into the user's cache folder: neither ours nor the GPU driver's.
  list(APPEND A_ENV "XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache")
  set(properties "LABELS [==[${A_LABELS}]==]")
  string(APPEND properties " ENVIRONMENT [==[${A_ENV}]==]")
  if(A_RESOURCE_LOCK)
    string(APPEND properties " RESOURCE_LOCK [==[${A_RESOURCE_LOCK}]==]")
  endif()
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_properties.cmake)
  file(WRITE ${properties_file}
    "if(${A_NAME}_TESTS)\n"
    "  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES ${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()

# plovik_bench(NAME <exe> SRCS ... DEPS ...): a Google Benchmark program (never a test).
function(plovik_bench)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${A_NAME} ${A_SRCS})
  target_compile_options(${A_NAME} PRIVATE ${PLOVIK_CXX_FLAGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
