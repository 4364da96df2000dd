// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>

namespace common {
namespace {

// The length of the valid UTF-8 sequence at `i` and its code point; 0 when it is not one.
std::size_t sequence_at(const unsigned char* s, std::size_t n, std::size_t i, std::uint32_t& cp) {
  // An ASCII byte is a sequence of one byte on its own.
  const unsigned char c = s[i];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 to FF only code points
  // above 10FFFF. So they fall to the final branch and fail, as stray continuation bytes 80 to BF
  // do. Each valid lead keeps its payload bits: 5, 4 or 3.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid.
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    // Each following byte must be a continuation byte (10xxxxxx) and adds six bits.
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, surrogates and values past 10FFFF. For example,
  // E0 80 80 decodes to 0, which is below 0x800, and ED A0 80 decodes to 0xD800; both give 0. The
  // lead range already rules out overlong two-byte forms.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

// Whether a code point is Unicode white space (what a trim removes).
bool is_white_space(std::uint32_t cp) {
  // Covers tab through carriage return, space, NEL, no-break space and the Unicode space
  // separators, but not zero-width space U+200B.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Trimming stops at the first invalid byte from either side, so such bytes are never removed.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t begin = 0;
  while (begin < n) {
    std::uint32_t cp;
    const std::size_t len = sequence_at(s, n, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = n;
  while (end > begin) {
    // Back to the first byte of the last sequence (at most four bytes back).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (s[start] & 0xC0) == 0x80) --start;
    std::uint32_t cp;
    const std::size_t len = sequence_at(s, n, start, cp);
    // The last sequence must end exactly at `end`. For "a\xC2\xA0", start steps back from A0 to
    // C2, which decodes as two bytes to U+00A0, so the result is "a".
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Empty text is valid; any byte that starts no valid sequence makes the whole text invalid.
bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    std::uint32_t cp;
    const std::size_t len = sequence_at(s, n, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// The text with control characters escaped and bytes that are not UTF-8 shown as "\xFF"; with
// `quotes`, double quotes and backslashes are escaped too, for text that goes between quotes.
std::string escaped(std::string_view text, bool quotes) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    std::uint32_t cp;
    const std::size_t len = sequence_at(s, n, i, cp);
    // An invalid byte is shown on its own and scanning resumes at the next byte, so "\xC3("
    // becomes \xC3 followed by "(".
    if (len == 0) {
      out += fmt::format("\\x{:02X}", s[i]);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
      case '\\':
        if (quotes) out += '\\';
        out += static_cast<char>(cp);
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escaped(text, false); }

std::string debug_quoted(std::string_view text) { return '"' + escaped(text, true) + '"'; }

// Keeps valid UTF-8 as it is and puts one U+FFFD replacement character for each maximal invalid
// piece.
std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t need = 0;
    // lo and hi bound the first continuation byte, which rules out overlong forms, surrogates and
    // values past 10FFFF; after that byte both widen to 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1, got = 0;
    while (got < need && j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    // On failure, one replacement stands for the lead and the continuation bytes accepted so far.
    // Scanning then resumes at the byte that broke the sequence, so "\xE2\x82(" gives U+FFFD then
    // "(".
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

// The front trims only spaces and tabs, while the back also drops CR and LF, so a header value
// read with its line ending comes out bare.
std::string_view trim_header_value(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Sizes are compared first. Each character reaches tolower as an unsigned char, because its
  // argument must be representable as one or be EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace common
