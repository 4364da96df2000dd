// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.hpp"
#include "dwelmor_shared/float_format.hpp"

namespace dwelmor_shared::detail {
namespace {

// Takes int so it can be fed peek() directly, whose end-of-text value -1 is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex byte; decode_hex4 uses that as its rejection signal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes by its size; for example 0xE9 becomes C3 A9 and
// 0x1F600 becomes F0 9F 98 80.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Integers convert directly. Floats are parsed again from their written text as a float, so the
// result is the nearest float rather than a rounded double rounded a second time.
float Number::to_f32() const {
  switch (kind) {
    case U64: return static_cast<float>(u);
    case I64: return static_cast<float>(i);
    case F64: break;
  }
  float v = 0.0f;
  // Floats with no text, such as "-0" or a negative integer too large for I64, fall back to the
  // stored double.
  if (text.empty()) return static_cast<float>(f);
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the 32-bit range the value rounds to infinity; below it, to zero.
    return static_cast<float>(f);
  }
  return v;
}

// F64 goes through format_f64, so "-0" is described as floating point `-0.0`.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::F64:
      return "floating point `" + format_f64(n.f) + "`";
  }
  return {};
}

std::string describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Containers are described only by kind, never by content.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Null: return "null";
    case Node::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Node::U64:
    case Node::I64:
    case Node::F64: return describe(n.num);
    case Node::Str: return describe_string(n.s);
    case Node::Arr: return "sequence";
    case Node::Obj: return "map";
  }
  return {};
}

// The three failure makers differ only in position: the reader's index, one byte past it (clamped
// to the end), or none until fix_position supplies one.
bool Text::fail_at(std::string message) {
  failure_ = {std::move(message), true, i_};
  return false;
}

bool Text::fail_peek(std::string message) {
  failure_ = {std::move(message), true, i_ < n_ ? i_ + 1 : n_};
  return false;
}

bool Text::fail_custom(std::string message) {
  failure_ = {std::move(message), false, 0};
  return false;
}

// Each byte is consumed before it is compared, so a mismatch is reported just after the wrong
// byte. Text that ends early ("nul") fails with the end-of-value message instead.
bool Text::parse_ident(const char* rest) {
  for (const char* r = rest; *r != '\0'; ++r) {
    if (i_ >= n_) return fail_at(kEofValue);
    char c = p_[i_++];
    if (c != *r) return fail_at(kExpectedIdent);
  }
  return true;
}

bool Text::decode_hex4(std::uint16_t& out) {
  // With fewer than four bytes left, the reader jumps to the end so the EOF error is positioned
  // there.
  if (n_ - i_ < 4) {
    i_ = n_;
    return fail_at(kEofString);
  }
  int v = 0;
  bool ok = true;
  // All four bytes are read even after a bad one, so an invalid digit is reported after the whole
  // group.
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p_[i_ + k]);
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return fail_at(kInvalidEscape);
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Called just after the backslash; a decoded escape is appended to scratch.
bool Text::parse_escape(std::string& scratch) {
  if (i_ >= n_) return fail_at(kEofString);
  char c = p_[i_++];
  switch (c) {
    case '"': scratch.push_back('"'); return true;
    case '\\': scratch.push_back('\\'); return true;
    case '/': scratch.push_back('/'); return true;
    case 'b': scratch.push_back('\b'); return true;
    case 'f': scratch.push_back('\f'); return true;
    case 'n': scratch.push_back('\n'); return true;
    case 'r': scratch.push_back('\r'); return true;
    case 't': scratch.push_back('\t'); return true;
    case 'u': break;
    default: return fail_at(kInvalidEscape);
  }
  std::uint16_t n;
  if (!decode_hex4(n)) return false;
  // A trailing surrogate with no leading one is rejected with the lone surrogate message.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_at(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (i_ >= n_) return fail_at(kEofString);
  // The byte that breaks the pair is consumed before failing, so the error points just after it.
  if (p_[i_] != '\\') {
    ++i_;
    return fail_at(kUnexpectedEndOfHex);
  }
  ++i_;
  if (i_ >= n_) return fail_at(kEofString);
  if (p_[i_] != 'u') {
    ++i_;
    return fail_at(kUnexpectedEndOfHex);
  }
  ++i_;
  std::uint16_t n2;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_at(kLoneSurrogate);
  std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  push_utf8(scratch, cp);
  return true;
}

// Without escapes the result views the source directly. After the first escape, every unescaped
// run and decoded escape is appended to scratch, and the result views scratch. UTF-8 is checked
// once on the final text, after the closing quote.
bool Text::parse_string(std::string_view& out, std::string& scratch) {
  const std::size_t start = i_;
  bool escaped = false;
  std::size_t run = i_;  // start of the not yet copied run (escaped strings only)
  for (;;) {
    // Fast scan to the next byte that needs attention.
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= n_) return fail_at(kEofString);
    unsigned char c = static_cast<unsigned char>(p_[i_]);
    if (c == '"') {
      if (!escaped) {
        out = std::string_view(p_ + start, i_ - start);
      } else {
        scratch.append(p_ + run, i_ - run);
        out = scratch;
      }
      ++i_;
      if (!common::valid_utf8(out)) {
        return fail_at(kInvalidCodePoint);
      }
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        escaped = true;
        // Scratch is cleared only at the first escape, so one buffer can be reused across strings.
        // The view it backs is valid only until the next escaped string reuses it.
        scratch.clear();
      }
      scratch.append(p_ + run, i_ - run);
      ++i_;
      if (!parse_escape(scratch)) return false;
      run = i_;
      continue;
    }
    // A raw byte below 0x20 is consumed and then rejected.
    ++i_;
    return fail_at(kControlChar);
  }
}

bool Text::parse_number(Number& out, bool negative) {
  // start includes an already eaten '-', so from_chars and the kept text both carry the sign.
  const std::size_t start = negative ? i_ - 1 : i_;
  if (i_ >= n_) return fail_at(kEofValue);
  char c = p_[i_++];
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero may not be followed by a digit, so "01" is rejected at the second digit.
    if (is_digit(peek())) return fail_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      std::uint64_t d = static_cast<std::uint64_t>(p_[i_] - '0');
      // Overflow test before multiplying: 18446744073709551615 still fits, but one more in the
      // last digit turns the number into a float.
      if (sig > (UINT64_MAX - d) / 10) {
        // Too large for an integer: the rest of the digits make it a float.
        is_float = true;
        while (is_digit(peek())) ++i_;
        break;
      }
      sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return fail_at(kInvalidNumber);
  }
  if (peek() == '.') {
    is_float = true;
    ++i_;
    // A point must be followed by a digit: "1." at the very end is an EOF error, and "1.x" is an
    // invalid number.
    if (!is_digit(peek())) return fail_peek(i_ < n_ ? kInvalidNumber : kEofValue);
    while (is_digit(peek())) ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (i_ >= n_) return fail_at(kEofValue);
    if (!is_digit(p_[i_++])) return fail_at(kInvalidNumber);
    while (is_digit(peek())) ++i_;
  }
  // Non-negative integers become U64. A negative value up to 2^63 becomes I64, where 0 - sig wraps
  // so that 2^63 lands on INT64_MIN. Anything larger becomes a negative double with no kept text.
  if (!is_float) {
    if (!negative) {
      out.kind = Number::U64;
      out.u = sig;
    } else if (sig == 0) {
      out.kind = Number::F64;  // "-0" is a float
      out.f = -0.0;
    } else if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.kind = Number::I64;
      out.i = static_cast<std::int64_t>(0 - sig);
    } else {
      out.kind = Number::F64;
      out.f = -static_cast<double>(sig);
    }
    return true;
  }
  double v = 0.0;
  auto r = std::from_chars(p_ + start, p_ + i_, v);
  // Worked case: "12.5e400" has first-digit exponent 1 plus 400, which is positive, so it fails as
  // out of range. "0.000123e-400" has -4 plus -400, so it becomes a signed zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Either beyond the largest double or below the smallest subnormal: tell them apart by the
    // decimal exponent of the first significant digit.
    const char* q = p_ + start + (negative ? 1 : 0);
    const char* end = p_ + i_;
    long e10 = -1;
    bool seen_point = false, seen_digit = false;
    long leading = 0;
    for (; q < end && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_digit && *q == '0') {
        // Zeros after the point but before the first significant digit push e10 down; zeros before
        // the point change nothing.
        if (seen_point) ++leading;
        continue;
      }
      if (!seen_digit) {
        seen_digit = true;
        e10 = seen_point ? -(leading + 1) : 0;
      } else if (!seen_point) {
        ++e10;
      }
    }
    long exp = 0;
    if (q < end) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = (*q++ == '-');
      // Exponent accumulation stops growing past 100000, so a very long exponent cannot overflow
      // long.
      for (; q < end; ++q) exp = exp > 100000 ? exp : exp * 10 + (*q - '0');
      if (neg) exp = -exp;
    }
    if (seen_digit && e10 + exp > 0) return fail_at(kNumberOutOfRange);
    v = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p_ + i_) {
    return fail_at(kInvalidNumber);
  }
  out.kind = Number::F64;
  out.f = v;
  // Only floats keep their text, which is what lets to_f32 reparse them.
  out.text = std::string_view(p_ + start, i_ - start);
  return true;
}

// Checks the full number syntax (fraction and exponent included) without converting it. It is
// reached after an eaten '-' or at a first digit.
bool Text::skip_integer() {
  char c = i_ < n_ ? p_[i_] : '\0';
  if (c == '0') {
    ++i_;
    if (is_digit(peek())) return fail_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    ++i_;
    while (is_digit(peek())) ++i_;
  } else {
    if (i_ < n_) ++i_;
    return fail_at(kInvalidNumber);
  }
  if (peek() == '.') {
    ++i_;
    if (!is_digit(peek())) return fail_peek(kInvalidNumber);
    while (is_digit(peek())) ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    c = i_ < n_ ? p_[i_] : '\0';
    if (!is_digit(c)) {
      if (i_ < n_) ++i_;
      return fail_at(kInvalidNumber);
    }
    while (is_digit(peek())) ++i_;
  }
  return true;
}

// Validates one value and discards it. Strings still go through full decoding and UTF-8 checks,
// and each bracket passes the same depth guard as a parsed value.
bool Text::skip_value() {
  int c = peek_ws();
  std::string scratch;
  std::string_view s;
  switch (c) {
    case -1: return fail_peek(kEofValue);
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '-': eat(); return skip_integer();
    case '"': eat(); return parse_string(s, scratch);
    case '[': {
      // enter() is checked before the bracket is eaten, so a recursion-limit error points just
      // past that bracket.
      if (!enter()) return false;
      eat();
      if (peek_ws() == ']') {
        eat();
        leave();
        return true;
      }
      for (;;) {
        if (!skip_value()) return false;
        int d = peek_ws();
        if (d == ',') {
          eat();
          continue;
        }
        if (d == ']') {
          eat();
          leave();
          return true;
        }
        return fail_peek(d < 0 ? kEofList : kExpectedListCommaOrEnd);
      }
    }
    case '{': {
      if (!enter()) return false;
      eat();
      if (peek_ws() == '}') {
        eat();
        leave();
        return true;
      }
      for (;;) {
        int d = peek_ws();
        if (d != '"') return fail_peek(d < 0 ? kEofObject : kKeyMustBeString);
        eat();
        if (!parse_string(s, scratch)) return false;
        d = peek_ws();
        if (d != ':') return fail_peek(d < 0 ? kEofObject : kExpectedColon);
        eat();
        if (!skip_value()) return false;
        d = peek_ws();
        if (d == ',') {
          eat();
          continue;
        }
        if (d == '}') {
          eat();
          leave();
          return true;
        }
        return fail_peek(d < 0 ? kEofObject : kExpectedObjectCommaOrEnd);
      }
    }
    default:
      if (is_digit(c)) return skip_integer();
      return fail_peek(kExpectedValue);
  }
}

// Scalars are consumed so they can be described, which leaves the error positioned after them. For
// a bracket nothing is consumed, and the position stays at the bracket.
bool Text::invalid_type_here(std::string_view expected) {
  int c = peek_ws();
  std::string what;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      what = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      what = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string scratch;
      std::string_view s;
      if (!parse_string(s, scratch)) return false;
      what = describe_string(s);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: {
      bool negative = c == '-';
      if (!negative && !is_digit(c)) return fail_peek(kExpectedValue);
      if (negative) eat();
      Number n;
      if (!parse_number(n, negative)) return false;
      what = describe(n);
    }
  }
  fail_custom("invalid type: " + what + ", expected " + std::string(expected));
  fix_position();
  return false;
}

// Iteration protocol: pass first = true before the first call. has = false means ']' is next and
// has not been consumed; end_seq then eats it. A comma is required between elements and refused
// before the first one.
bool Text::next_element(bool& first, bool& has) {
  int c = peek_ws();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(kExpectedListCommaOrEnd);
    first = false;
  } else {
    return fail_peek(kEofList);
  }
  // "[1,]" fails here as a trailing comma.
  if (c == ']') return fail_peek(kTrailingComma);
  if (c < 0) return fail_peek(kEofValue);
  has = true;
  return true;
}

// Same protocol as next_element for objects. The key lands in key, possibly viewing scratch.
bool Text::next_key(bool& first, bool& has, std::string_view& key, std::string& scratch) {
  int c = peek_ws();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(kExpectedObjectCommaOrEnd);
    first = false;
  } else {
    return fail_peek(kEofObject);
  }
  if (c == '"') {
    eat();
    has = true;
    return parse_string(key, scratch);
  }
  if (c == '}') return fail_peek(kTrailingComma);
  if (c < 0) return fail_peek(kEofValue);
  return fail_peek(kKeyMustBeString);
}

bool Text::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? kEofObject : kExpectedColon);
}

// Normally meets ']'. When a caller stops reading while elements remain, a comma followed by ']'
// is reported as a trailing comma, and anything else as trailing characters.
bool Text::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return fail_peek(c < 0 ? kEofList : kTrailingCharacters);
}

bool Text::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(kTrailingComma);
  return fail_peek(c < 0 ? kEofObject : kTrailingCharacters);
}

// Moves past the closing bracket or a comma so an outer reader can continue, without recording
// anything.
void Text::end_seq_quietly() {
  int c = peek_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    peek_ws();
  }
}

void Text::end_map_quietly() {
  if (peek_ws() == '}') eat();
}

// Only white space may remain after the document.
bool Text::end_document() {
  if (peek_ws() >= 0) return fail_peek(kTrailingCharacters);
  return true;
}

// A view whose data pointer falls inside the source is returned unchanged. Any other view is
// assumed to view scratch and is copied into owned. A deque keeps earlier copies in place when new
// ones are added.
std::string_view Tree::keep(std::string_view s, const std::string& scratch, const Text& t) {
  // Views into the source stay valid; decoded escapes must be copied out of the scratch.
  auto src = t.source();
  if (s.data() >= src.data() && s.data() <= src.data() + src.size()) return s;
  owned.emplace_back(scratch);
  return owned.back();
}

// The children are appended contiguously to kids and keys, so the new node's first and count
// address exactly them.
std::uint32_t Tree::add_container(
    Node::Kind kind, const std::vector<std::pair<std::string_view, std::uint32_t>>& items) {
  Node n;
  n.kind = kind;
  n.first = static_cast<std::uint32_t>(kids.size());
  n.count = static_cast<std::uint32_t>(items.size());
  for (const auto& [k, v] : items) {
    keys.push_back(k);
    kids.push_back(v);
  }
  nodes.push_back(n);
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

// Builds nodes in post-order: children are appended before their parent, so the node for the whole
// value is the last one added. Child links gather on stack_, which all recursion levels share.
bool Tree::parse(Text& t, std::uint32_t& root) {
  int c = t.peek_ws();
  Node n;
  switch (c) {
    case -1: return t.fail_peek(kEofValue);
    case 'n':
      t.eat();
      if (!t.parse_ident("ull")) return false;
      n.kind = Node::Null;
      break;
    case 't':
      t.eat();
      if (!t.parse_ident("rue")) return false;
      n.kind = Node::Bool;
      n.b = true;
      break;
    case 'f':
      t.eat();
      if (!t.parse_ident("alse")) return false;
      n.kind = Node::Bool;
      break;
    case '"': {
      t.eat();
      std::string_view s;
      if (!t.parse_string(s, scratch_)) return false;
      n.kind = Node::Str;
      n.s = keep(s, scratch_, t);
      break;
    }
    case '[':
    case '{': {
      if (!t.enter()) return false;
      t.eat();
      // base marks where this container's entries begin. A nested container pushes and removes its
      // own entries above base before returning, so the two levels never mix.
      const std::size_t base = stack_.size();
      bool first = true, has = false;
      if (c == '[') {
        for (;;) {
          if (!t.next_element(first, has)) return false;
          if (!has) break;
          std::uint32_t child;
          if (!parse(t, child)) return false;
          stack_.emplace_back(std::string_view{}, child);
        }
        if (!t.end_seq()) return false;
        n.kind = Node::Arr;
      } else {
        for (;;) {
          std::string_view k;
          if (!t.next_key(first, has, k, scratch_)) return false;
          if (!has) break;
          // The key is secured before the value is parsed, because nested strings reuse scratch_.
          k = keep(k, scratch_, t);
          if (!t.object_colon()) return false;
          std::uint32_t child;
          if (!parse(t, child)) return false;
          stack_.emplace_back(k, child);
        }
        if (!t.end_map()) return false;
        n.kind = Node::Obj;
      }
      t.leave();
      n.first = static_cast<std::uint32_t>(kids.size());
      n.count = static_cast<std::uint32_t>(stack_.size() - base);
      // This container's slice of stack_ is copied into kids and keys as one run; array entries
      // carry empty keys.
      for (std::size_t k = base; k < stack_.size(); ++k) {
        keys.push_back(stack_[k].first);
        kids.push_back(stack_[k].second);
      }
      stack_.resize(base);
      break;
    }
    default: {
      bool negative = c == '-';
      if (!negative && !(c >= '0' && c <= '9')) return t.fail_peek(kExpectedValue);
      if (negative) t.eat();
      if (!t.parse_number(n.num, negative)) return false;
      n.kind = n.num.kind == Number::U64 ? Node::U64 : n.num.kind == Number::I64 ? Node::I64 : Node::F64;
    }
  }
  // The root index is taken only after every child has been appended.
  root = static_cast<std::uint32_t>(nodes.size());
  nodes.push_back(n);
  return true;
}

}  // namespace dwelmor_shared::detail
