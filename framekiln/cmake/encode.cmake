# Encoding with ffmpeg children: formats, command lines, encoder choice, AAC, poster, failures.
# The tests run the real ffmpeg/ffprobe and fake ffmpeg scripts they write themselves.
plovik_test(NAME framekiln_encode_test
  SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/encode_test_support.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/ffmpeg_log_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/encode_format_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/encode_choice_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/encode/encode_output_test.cpp
  DEPS framekiln_core plovik_common_testing
  LABELS media)
