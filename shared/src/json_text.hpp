// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The pull reader under the timeline document's readers: a tokeniser over the whole text with
// byte positions, a nesting guard, number classification, value skipping and a compact buffered
// tree for values that must be read twice (effects, properties).
//
// Every operation returns false on failure and leaves one Failure behind. A failure raised by a
// type's own rules ("missing field", "invalid type") has no position yet; the reader of the
// enclosing value gives it the position where that reader stopped (fix_position), so the error
// names the place the reading had reached, not where the bad value began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace dwelmor_shared::detail {

// Syntax error words.
inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kInvalidCodePoint = "invalid unicode code point";
inline constexpr const char* kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr const char* kRecursionLimit = "recursion limit exceeded";

struct Failure {
  std::string message;
  bool positioned = false;
  std::size_t index = 0;  // byte index where the reader stopped
};

struct Number {
  enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  // The number as written (floats only): 32-bit fields round from the text itself, so the
  // nearest 32-bit value is found without rounding twice.
  std::string_view text;

  float to_f32() const;
};

// How an unexpected value is shown in "invalid type: {}, expected {}".
std::string describe(const Number& n);
std::string describe_string(std::string_view s);  // string "..." with escapes

class Text {
 public:
  explicit Text(std::string_view s) : p_(s.data()), n_(s.size()) {}

  // Next byte after white space (not consumed), or -1 at the end.
  int peek_ws() {
    while (i_ < n_) {
      char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  void eat() { ++i_; }
  std::size_t index() const { return i_; }
  std::string_view source() const { return {p_, n_}; }

  // Failures; each returns false.
  bool fail_at(std::string message);    // where the reader stands
  bool fail_peek(std::string message);  // one byte further (the byte that was looked at)
  bool fail_custom(std::string message);
  void fix_position() {
    if (!failure_.positioned) {
      failure_.positioned = true;
      failure_.index = i_;
    }
  }
  const Failure& failure() const { return failure_; }

  // Nesting guard around one array or object; call enter() before eating the bracket.
  bool enter() {
    if (--depth_left_ == 0) return fail_peek(kRecursionLimit);
    return true;
  }
  void leave() { ++depth_left_; }

  bool parse_ident(const char* rest);
  // After the opening quote. `out` views the source when the string has no escapes, else
  // `scratch`.
  bool parse_string(std::string_view& out, std::string& scratch);
  // After an optional '-' has been eaten (negative says whether it was there).
  bool parse_number(Number& out, bool negative);
  // Skips one well-formed value; nesting counts toward the limit.
  bool skip_value();

  // Builds "invalid type: <what is here>, expected <expected>" at the position after the value.
  // The caller has checked that the text does not end here.
  bool invalid_type_here(std::string_view expected);

  // Element and key iteration of arrays and objects, after the opening bracket.
  bool next_element(bool& first, bool& has);
  bool next_key(bool& first, bool& has, std::string_view& key, std::string& scratch);
  bool object_colon();
  bool end_seq();
  bool end_map();
  // The same walk when an error is already pending: moves on, records nothing.
  void end_seq_quietly();
  void end_map_quietly();
  // Only white space may follow the document.
  bool end_document();

 private:
  bool skip_integer();
  bool decode_hex4(std::uint16_t& out);
  bool parse_escape(std::string& scratch);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_left_ = 128;
  Failure failure_;
};

// A buffered value: parsed once, read later (possibly twice).
struct Node {
  enum Kind : std::uint8_t { Null, Bool, U64, I64, F64, Str, Arr, Obj } kind = Null;
  bool b = false;
  std::uint32_t first = 0;  // Arr/Obj: first child in Tree::kids / Tree::keys
  std::uint32_t count = 0;
  Number num;
  std::string_view s;
};

class Tree {
 public:
  void clear() {
    nodes.clear();
    kids.clear();
    keys.clear();
    owned.clear();
  }
  // Parses one value at the reader's position; `root` receives its node index.
  bool parse(Text& t, std::uint32_t& root);

  // A view that outlives the next parse: views into the source are kept as they are, decoded
  // text is copied out of `scratch`.
  std::string_view keep(std::string_view s, const std::string& scratch, const Text& t);
  // Appends a container node whose children are `items`; returns its index.
  std::uint32_t add_container(Node::Kind kind,
                              const std::vector<std::pair<std::string_view, std::uint32_t>>& items);

  const Node& node(std::uint32_t i) const { return nodes[i]; }
  std::uint32_t kid(const Node& n, std::uint32_t k) const { return kids[n.first + k]; }
  std::string_view key(const Node& n, std::uint32_t k) const { return keys[n.first + k]; }

  std::vector<Node> nodes;
  std::vector<std::uint32_t> kids;
  std::vector<std::string_view> keys;

 private:
  std::deque<std::string> owned;
  std::vector<std::pair<std::string_view, std::uint32_t>> stack_;
  std::string scratch_;
};

std::string describe(const Node& n);

}  // namespace dwelmor_shared::detail
