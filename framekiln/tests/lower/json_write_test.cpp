// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/lower/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Json = nlohmann::json;

// Checks that framekiln::write_compact_json turns an nlohmann::json value into either compact text
// or an error string. The first table gives the exact text expected for key order, number forms,
// escaping and UTF-8. The second gives the exact error for bad UTF-8 in values or keys and for
// binary values. The last test builds arrays exactly at kMaxWriteDepth and one level past it.
TEST(JsonWrite, CompactTextTable) {
  // Keys compare by raw bytes, so "A" (0x41) < "B" < "_" (0x5F) < "a" < "z", and "é", whose first
  // byte is 0xC3, sorts after every ASCII key; "/" and 0x7f stay unescaped.
  const struct {
    const char* name;
    Json value;
    const char* want;
  } cases[] = {
      {"keys in byte order at every level",
       Json::parse(R"({"b":1,"a":{"z":[],"B":{},"_":null},"A":true})"),
       R"({"A":true,"a":{"B":{},"_":null,"z":[]},"b":1})"},
      {"non-ASCII keys sort after ASCII", Json::parse(R"({"é":1,"z":2})"), R"({"z":2,"é":1})"},
      {"integers stay integers", Json::array({0, -7, 18446744073709551615ull}),
       "[0,-7,18446744073709551615]"},
      {"floats in the model's form", Json::array({1.0, 0.625, -0.0, 1e16, 29.97, 1.5e-7}),
       "[1.0,0.625,-0.0,1e+16,29.97,1.5e-7]"},
      {"non-finite floats are null", Json::array({std::nan(""), HUGE_VAL}), "[null,null]"},
      {"escapes", Json("q\"b\\n\n\t\x01\x1f/\x7f"),
       R"("q\"b\\n\n\t\u0001\u001f/)"
       "\x7f\""},
      {"UTF-8 passes through", Json("d\u00e9j\u00e0 \U0001F600"), "\"d\u00e9j\u00e0 \U0001F600\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = framekiln::write_compact_json(c.value);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(JsonWrite, RefusesWhatHasNoJsonText) {
  // Each UTF-8 error gives the index of the first byte of the bad sequence, for keys as well as
  // values.
  const struct {
    const char* name;
    Json value;
    const char* want;
  } cases[] = {
      {"stray continuation byte", Json("ab\x80"), "invalid UTF-8 byte at index 2"},
      {"overlong form", Json("\xC0\xAF"), "invalid UTF-8 byte at index 0"},
      {"surrogate", Json("x\xED\xA0\x80"), "invalid UTF-8 byte at index 1"},
      {"truncated sequence", Json("\xE2\x82"), "invalid UTF-8 byte at index 0"},
      {"bad key", Json{{"k\xFF", 1}}, "invalid UTF-8 byte at index 1"},
      {"binary", Json::binary({1, 2}), "binary values have no JSON form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = framekiln::write_compact_json(c.value);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.want);
  }
}

TEST(JsonWrite, BoundsNesting) {
  Json deep = Json::array();
  // One empty array wrapped kMaxWriteDepth - 1 times is exactly kMaxWriteDepth levels, the deepest
  // accepted.
  for (int i = 1; i < framekiln::kMaxWriteDepth; ++i) deep = Json::array({std::move(deep)});
  EXPECT_TRUE(framekiln::write_compact_json(deep).has_value());
  deep = Json::array({std::move(deep)});
  const auto out = framekiln::write_compact_json(deep);
  ASSERT_FALSE(out.has_value());
  // The message names 1024, so this expects kMaxWriteDepth to be 1024.
  EXPECT_EQ(out.error(), "nesting deeper than 1024 levels");
}

}  // namespace
