# The font loader thread and the wait before a timeline that names a font.
plovik_test(NAME framekiln_fonts_test SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames/fonts_test.cpp
  DEPS framekiln_core LABELS unit)
