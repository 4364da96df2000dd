// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/lower/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Json = nlohmann::json;

// Builds n nested empty arrays; arrays(2) gives "[[]]".
std::string arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Builds n nested objects around a 1; objects(2) gives {"k":{"k":1}}.
std::string objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"k":)";
  return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

// The exact wording returned when the depth bound is crossed.
constexpr const char* kDeep = "nests deeper than 128 levels";

// What is refused and with which words: the depth bound where it is met first, the parser's own
// text where the text breaks first.
TEST(JsonRead, DepthAndErrorTextTable) {
  // Arrays and objects count alike, and up to 128 levels are allowed; siblings add no depth. A
  // wrapping object plus 128 arrays makes 129 and is refused. When text is both too deep and
  // broken, whichever comes first decides the error: 129 '[' before a '}' gives the depth error,
  // while 128 '[' then '}' gives the parser's error at column 129.
  const struct {
    const char* name;
    std::string text;
    std::string want;  // the error, or empty when it parses
  } cases[] = {
      {"128 arrays", arrays(128), ""},
      {"128 objects", objects(128), ""},
      {"siblings at the limit", "[" + arrays(127) + "," + arrays(127) + "," + objects(127) + "]",
       ""},
      {"129 arrays", arrays(129), kDeep},
      {"129 objects", objects(129), kDeep},
      {"an object around 128 arrays", R"({"a": )" + arrays(128) + "}", kDeep},
      {"100,000 levels", arrays(100000), kDeep},
      {"too deep before it breaks", std::string(129, '[') + "}", kDeep},
      {"unclosed and too deep", std::string(129, '[') + "x", kDeep},
      {"breaks before it is too deep", "[1 2, " + std::string(200, '['),
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing array - unexpected number literal; expected ']'"},
      {"breaks at the limit", std::string(128, '[') + "}",
       "[json.exception.parse_error.101] parse error at line 1, column 129: syntax error while "
       "parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"empty", "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"trailing text", "{} x",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - invalid literal; last read: '{} x'; expected end of input"},
      {"missing value", R"({"a": })",
       "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
       "parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"raw line break in a string", "\"a\nb\"",
       "[json.exception.parse_error.101] parse error at line 2, column 0: syntax error while "
       "parsing value - invalid string: control character U+000A (LF) must be escaped to "
       "\\u000A or \\n; last read: '\"a<U+000A>'"},
      {"number overflow", "[1e999]",
       "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"lone surrogate", R"(["\ud800"])",
       "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
       "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = framekiln::parse_bounded_json(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // A text that parses must equal Json::parse's result, so the bound changes nothing else.
      EXPECT_EQ(*got, Json::parse(c.text));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

// The maximum 64-bit unsigned value stays unsigned and 29.97 stays a float. Of the two "dup" keys
// the last one wins, just as with Json::parse.
TEST(JsonRead, ValuesAreReadAsTheyStand) {
  const std::string text =
      R"({"s":"d\u00e9j\u00e0","i":-7,"u":18446744073709551615,"f":29.97,"b":[true,false,null],)"
      R"("o":{},"a":[],"dup":1,"dup":2})";
  const auto got = framekiln::parse_bounded_json(text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, Json::parse(text));
  EXPECT_TRUE((*got)["u"].is_number_unsigned());
  EXPECT_TRUE((*got)["f"].is_number_float());
  EXPECT_EQ((*got)["dup"], 2);
}

// An array of many small objects: each object's end once cost a pass over the array so far.
TEST(JsonRead, AWideArrayOfObjectsIsRead) {
  // 200,000 small objects, each two levels deep inside one array.
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) {
    if (i > 0) text += ',';
    text += R"({"a":)" + std::to_string(i) + "}";
  }
  text += "]";
  const auto got = framekiln::parse_bounded_json(text);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 200000u);
  // The last element must survive with its own value, so no object was lost or reordered.
  EXPECT_EQ((*got)[199999]["a"], 199999);
}

}  // namespace
