# Project lowering: the embedded animation preset library and the lowering's tests.

# The preset library ships inside the program: its JSON text becomes a string constant.
set(FRAMEKILN_PRESETS_JSON ${CMAKE_CURRENT_SOURCE_DIR}/src/lower/animation-presets.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FRAMEKILN_PRESETS_JSON})
file(READ ${FRAMEKILN_PRESETS_JSON} FRAMEKILN_ANIMATION_PRESETS)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/lower/animation_presets.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/animation_presets.hpp @ONLY)
target_include_directories(framekiln_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

set(FRAMEKILN_LOWER_TESTS lower_test lower_clip_test lower_nested_test lower_fade_test
    animation_test lower_audio_test json_write_test json_read_test lower_golden_test)
list(TRANSFORM FRAMEKILN_LOWER_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/lower/)
list(TRANSFORM FRAMEKILN_LOWER_TESTS APPEND .cpp)
plovik_test(NAME framekiln_lower_test SRCS ${FRAMEKILN_LOWER_TESTS} DEPS framekiln_core LABELS unit)
