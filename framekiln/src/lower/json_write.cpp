// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/lower/json_write.hpp"

#include <cstdint>
#include <string_view>

#include "dwelmor_shared/float_format.hpp"
#include "dwelmor_shared/write.hpp"

namespace framekiln {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one (overlong forms,
// surrogates and code points above U+10FFFF included).
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Each byte is read as unsigned so that the lead-byte and continuation-byte tests on values of
  // 0x80 and above work whatever the signedness of char.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  // The lead byte fixes the length and the smallest code point that length may carry; anything
  // smaller is an overlong form. For example C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9, which is
  // at least 0x80, so the length is 2, while C0 80 gives 0 and is refused.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is refused before any byte past the end is read.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The model's string writer copies bytes as they are, so text that is not UTF-8 is refused here.
common::Status append_string(std::string& out, std::string_view s) {
  // The whole string is checked before anything is written, so on failure out is left as it was.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s, i);
    if (n == 0) return common::fail("invalid UTF-8 byte at index " + std::to_string(i));
    i += n;
  }
  dwelmor_shared::append_json_string(out, s);
  return {};
}

// Writes v onto out with no whitespace. On failure out keeps whatever was written before the
// error, and write_compact_json then returns only the error.
common::Status append_value(std::string& out, const nlohmann::json& v, int depth) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
      out += "null";
      return {};
    case Type::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return {};
    case Type::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case Type::number_float:
      dwelmor_shared::append_f64(out, v.get<double>());
      return {};
    case Type::string:
      return append_string(out, v.get_ref<const std::string&>());
    case Type::binary:
      return common::fail("binary values have no JSON form");
    case Type::discarded:
      return common::fail("discarded value");
    case Type::array:
    case Type::object:
      break;
  }
  // Only arrays and objects count toward depth. The top value is depth 0 and each nested container
  // adds one, so a scalar never fails this check.
  if (depth >= kMaxWriteDepth) {
    return common::fail("nesting deeper than " + std::to_string(kMaxWriteDepth) + " levels");
  }
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : v) {
      if (!first) out.push_back(',');
      first = false;
      PLOVIK_RETURN_IF_ERROR(append_value(out, element, depth + 1));
    }
    out.push_back(']');
    return {};
  }
  out.push_back('{');
  bool first = true;
  // Keys are checked for UTF-8 just like string values, and they come out in the order the
  // object's own map keeps them.
  for (const auto& [key, element] : v.get_ref<const nlohmann::json::object_t&>()) {
    if (!first) out.push_back(',');
    first = false;
    PLOVIK_RETURN_IF_ERROR(append_string(out, key));
    out.push_back(':');
    PLOVIK_RETURN_IF_ERROR(append_value(out, element, depth + 1));
  }
  out.push_back('}');
  return {};
}

}  // namespace

common::Result<std::string> write_compact_json(const nlohmann::json& value) {
  std::string out;
  PLOVIK_RETURN_IF_ERROR(append_value(out, value, 0));
  return out;
}

}  // namespace framekiln
