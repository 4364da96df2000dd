// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Checks on text that arrives as bytes (environment values, file contents).
#pragma once

#include <string>
#include <string_view>

namespace common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool valid_utf8(std::string_view s);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, one per maximal bad part (a
// cut-off sequence is one part, a stray byte another), as bytes from outside are shown to people.
std::string lossy_utf8(std::string_view s);

// The text without Unicode white space (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Bytes that are not
// UTF-8 are never white space.
std::string_view trim_white_space(std::string_view s);
// An HTTP header line's value: without the spaces and tabs before it, nor those and the line end
// after it.
std::string_view trim_header_value(std::string_view s);
// Whether two texts are equal but for the case of ASCII letters (header names).
bool iequals_ascii(std::string_view a, std::string_view b);
// Text in double quotes for a log line or an error message, with quotes, backslashes and control
// characters escaped ("\n", "\t", "\u{1b}") and bytes that are not UTF-8 shown as "\xFF".
// Paths from outside go through it so that no name can forge a line of the log.
std::string debug_quoted(std::string_view s);
// The same escapes without the quotes: control characters and bytes that are not UTF-8 escaped,
// double quotes and backslashes left as they stand.
std::string escape_controls(std::string_view s);

}  // namespace common
