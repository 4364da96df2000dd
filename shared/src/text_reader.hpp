// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reads the document types straight from the text, by the field tables of schema.hpp.
#pragma once

#include "effect_table.hpp"
#include "schema.hpp"
#include "title_table.hpp"

namespace dwelmor_shared::detail {

// Reads straight from t_. tree_ and scratch_ are shared across calls: effect reading rebuilds
// tree_ each time, and every string or key parse goes through scratch_. Each container read calls
// enter() before eating its opening bracket and leaves through close_seq or close_map.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : t_(text) {}
  Text& text() { return t_; }

  // The parsed view is copied into out at once, before scratch_ is used again.
  bool read(std::string& out) {
    int c = t_.peek_ws();
    if (c < 0) return t_.fail_peek(kEofValue);
    if (c != '"') return t_.invalid_type_here("a string");
    t_.eat();
    std::string_view s;
    if (!t_.parse_string(s, scratch_)) return false;
    out.assign(s);
    return true;
  }
  // The first character picks the value, and parse_ident checks the rest; out is set before that
  // check.
  bool read(bool& out) {
    int c = t_.peek_ws();
    if (c < 0) return t_.fail_peek(kEofValue);
    if (c == 't') {
      t_.eat();
      out = true;
      return t_.parse_ident("rue");
    }
    if (c == 'f') {
      t_.eat();
      out = false;
      return t_.parse_ident("alse");
    }
    return t_.invalid_type_here("a boolean");
  }
  bool read(std::uint64_t& out) { return read_unsigned(out, UINT64_MAX, "u64"); }
  bool read(std::uint32_t& out) {
    std::uint64_t v;
    if (!read_unsigned(v, UINT32_MAX, "u32")) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool read(double& out) {
    Number n;
    if (!number(n, "f64")) return false;
    out = n.kind == Number::U64 ? static_cast<double>(n.u)
          : n.kind == Number::I64 ? static_cast<double>(n.i)
                                  : n.f;
    return true;
  }
  bool read(float& out) {
    Number n;
    if (!number(n, "f32")) return false;
    out = n.to_f32();
    return true;
  }
  template <class T>
  bool read(std::optional<T>& out) {
    // Only 'n' means null; any other start, including end of input, goes to the reader of T, which
    // reports it.
    if (t_.peek_ws() == 'n') {
      t_.eat();
      out.reset();
      return t_.parse_ident("ull");
    }
    return read(out.emplace());
  }
  template <class T>
  bool read(std::vector<T>& out) {
    int c = t_.peek_ws();
    if (c < 0) return t_.fail_peek(kEofValue);
    if (c != '[') return t_.invalid_type_here("a sequence");
    if (!t_.enter()) return false;
    t_.eat();
    out.clear();
    bool first = true, has = false, ok = true;
    for (;;) {
      if (!(ok = t_.next_element(first, has)) || !has) break;
      if (!(ok = read(out.emplace_back()))) break;
    }
    return close_seq(ok);
  }
  template <DocumentEnum E>
  bool read(E& out) {
    int c = t_.peek_ws();
    if (c < 0) return t_.fail_peek(kEofValue);
    if (c == '"') return enum_name(out);
    // A value that is neither a string nor an object is reported as an expected value, not as an
    // invalid type.
    if (c != '{') return t_.fail_peek(kExpectedValue);
    if (!t_.enter()) return false;
    t_.eat();
    c = t_.peek_ws();
    if (c < 0) return t_.fail_peek(kEofValue);
    if (c != '"') return t_.invalid_type_here("variant identifier");
    if (!enum_name(out) || !t_.object_colon()) return false;
    c = t_.peek_ws();
    if (c < 0) return t_.fail_peek(kEofValue);
    if (c != 'n') return t_.invalid_type_here("unit");
    t_.eat();
    if (!t_.parse_ident("ull")) return false;
    t_.leave();
    c = t_.peek_ws();
    if (c == '}') {
      t_.eat();
      return true;
    }
    return t_.fail_at(c < 0 ? kEofObject : kExpectedValue);
  }
  // Fixed-length arrays (colours, pairs): a short array is an invalid length, a long one
  // leaves trailing characters.
  template <class T, std::size_t N>
  bool read(std::array<T, N>& out) {
    int c = t_.peek_ws();
    if (c < 0) return t_.fail_peek(kEofValue);
    if (c != '[') return t_.invalid_type_here("an array of length " + std::to_string(N));
    if (!t_.enter()) return false;
    t_.eat();
    bool first = true, has = false, ok = true;
    // At most N elements are read; when the array ends early, k is the count seen, as in the
    // TreeReader message.
    for (std::size_t k = 0; ok && k < N; ++k) {
      if (!(ok = t_.next_element(first, has))) break;
      if (!has) {
        ok = t_.fail_custom(invalid_length(k, "an array of length " + std::to_string(N)));
        break;
      }
      ok = read(out[k]);
    }
    return close_seq(ok);
  }
  // One element of an effect list: its record is read from a buffered copy.
  bool read(Effect& out) { return read_effect(out); }

  template <Record T>
  bool read(T& out) {
    // As in TreeReader, a nested record starts from its own defaults.
    out = T{};
    int c = t_.peek_ws();
    if (c < 0) return t_.fail_peek(kEofValue);
    if (c == '[') {
      if (!t_.enter()) return false;
      t_.eat();
      // close_seq and close_map run even when the contents failed, so the end is looked for and
      // the failure gets a position.
      return close_seq(read_elements(out));
    }
    if (c == '{') {
      if (!t_.enter()) return false;
      t_.eat();
      return close_map(read_pairs(out));
    }
    return t_.invalid_type_here(struct_expectation<T>());
  }

 private:
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool number(Number& n, std::string_view expected);
  bool read_effect(Effect& out);

  template <DocumentEnum E>
  bool enum_name(E& out) {
    t_.eat();
    std::string_view s;
    if (!t_.parse_string(s, scratch_)) return false;
    if (enum_from_name(s, out)) return true;
    t_.fail_custom(unknown_variant<E>(s));
    t_.fix_position();
    return false;
  }

  // Ends an array or object whose contents were read with result `ok`; the end is looked for
  // even after a failure, and a failure without a position takes the place reached.
  bool close_seq(bool ok) {
    if (ok) {
      ok = t_.end_seq();
    } else {
      t_.end_seq_quietly();
    }
    t_.leave();
    if (!ok) t_.fix_position();
    return ok;
  }
  bool close_map(bool ok) {
    if (ok) {
      ok = t_.end_map();
    } else {
      t_.end_map_quietly();
    }
    t_.leave();
    if (!ok) t_.fix_position();
    return ok;
  }

  template <Record T>
  bool read_elements(T& out) {
    // After the last field, whatever follows in the array is left for close_seq.
    constexpr std::size_t kFields = field_count<T>();
    bool first = true, has = false;
    for (std::size_t k = 0; k < kFields; ++k) {
      if (!t_.next_element(first, has)) return false;
      if (!has) {
        if (any_required_from<T>(k)) {
          // k is the number of elements seen, so a Track given as [1] yields "invalid length 1,
          // expected struct Track with 6 elements".
          return t_.fail_custom(invalid_length(k, struct_length_expectation<T>()));
        }
        return true;
      }
      if (!with_field<T>(k, [&](const auto& f) { return read(out.*(f.member)); })) return false;
    }
    return true;
  }

  template <Record T>
  bool read_pairs(T& out) {
    std::bitset<64> seen;
    bool first = true, has = false;
    std::string_view key;
    for (;;) {
      if (!t_.next_key(first, has, key, scratch_)) return false;
      if (!has) break;
      int idx = field_index<T>(key);
      // The duplicate check comes before the colon is read, so the error is placed at the repeated
      // key.
      if (idx >= 0 && seen[static_cast<std::size_t>(idx)]) {
        return t_.fail_custom(duplicate_field(key));
      }
      if (!t_.object_colon()) return false;
      if (idx < 0) {
        // The value of an unknown key is skipped without being read as any type.
        if (!t_.skip_value()) return false;
        continue;
      }
      seen.set(static_cast<std::size_t>(idx));
      if (!with_field<T>(static_cast<std::size_t>(idx),
                         [&](const auto& f) { return read(out.*(f.member)); })) {
        return false;
      }
    }
    // A missing field fails only after the whole map has been read; the caller's close_map then
    // runs with false.
    if (int m = first_missing<T>(seen); m >= 0) {
      return t_.fail_custom(missing_field(field_key<T>(static_cast<std::size_t>(m))));
    }
    return true;
  }

  Text t_;
  // The buffer for one effect at a time; read_effect clears it before use.
  Tree tree_;
  // The buffer passed to every parse_string and next_key call.
  std::string scratch_;
};

}  // namespace dwelmor_shared::detail
