# The frames layer sits below smart render: the NAL and SEI reading both use lives in frames
# (frames/nal.hpp), so nothing in frames includes smart render's headers.
if(PLOVIK_BUILD_TESTS)
  add_test(NAME framekiln_frames_include_no_smart_render
    COMMAND sh -c "! grep -rn '#include \"framekiln/encode/smart/' src/frames include/framekiln/frames"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(framekiln_frames_include_no_smart_render PROPERTIES LABELS unit)
endif()
