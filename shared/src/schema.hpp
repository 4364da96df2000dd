// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Field tables of the document types, and the two readers that walk them: TextReader reads
// straight from the text (types of the document proper); TreeReader reads from a buffered value
// (everything inside an effect). Each type declares its fields once, in declaration order, which
// is also the order of its array form.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dwelmor_shared/project.hpp"
#include "json_text.hpp"

namespace dwelmor_shared::detail {

// ---- Enumerations --------------------------------------------------------------------------

template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names

// enum_from_name casts a matched position back into the enum, and name() indexes this array by
// value, so position k must name the enumerator whose value is k.
template <>
struct EnumNames<TrackKind> {
  static constexpr std::array<std::string_view, 2> names = {"Video", "Audio"};
};
template <>
struct EnumNames<TransitionKind> {
  // The declared size must equal the number of names; any extra slots would hold empty names.
  static constexpr std::array<std::string_view, 23> names = {
      "CrossDissolve", "DipToBlack", "Wipe", "Slide", "Push", "Iris", "ClockWipe", "ZoomPunch",
      "AdditiveDissolve", "DipToWhite", "Flash", "BlurDissolve", "WhipPan", "Spin",
      "ZoomThrough", "Glitch", "LumaFade", "LightLeak", "Split", "Pixelate", "Ripple", "Diamond",
      "Blinds"};
};
template <>
struct EnumNames<TransitionDirection> {
  static constexpr std::array<std::string_view, 4> names = {"LeftToRight", "RightToLeft",
                                                            "TopToBottom", "BottomToTop"};
};
template <>
struct EnumNames<TransitionEasing> {
  static constexpr std::array<std::string_view, 2> names = {"Linear", "Smooth"};
};
template <>
struct EnumNames<BlendMode> {
  static constexpr std::array<std::string_view, 19> names = {
      "Normal", "Multiply", "Screen", "Add", "Overlay", "SoftLight", "HardLight", "ColorDodge",
      "ColorBurn", "Darken", "Lighten", "Difference", "Exclusion", "Hue", "Saturation", "Color",
      "Luminosity", "StencilAlpha", "SilhouetteAlpha"};
};

// This gates the enum overloads of both readers, so only enums that have a names table are read by
// name.
template <class E>
concept DocumentEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// "`a` or `b`" for two names, else "one of `a`, `b`, ...".
std::string one_of(const std::string_view* names, std::size_t count);

// For TrackKind and "Foo" this gives "unknown variant `Foo`, expected `Video` or `Audio`".
template <DocumentEnum E>
std::string unknown_variant(std::string_view got) {
  const auto& n = EnumNames<E>::names;
  return "unknown variant `" + std::string(got) + "`, expected " + one_of(n.data(), n.size());
}

// The match is exact and case-sensitive, so "video" fails; out is left untouched on failure.
template <DocumentEnum E>
bool enum_from_name(std::string_view s, E& out) {
  const auto& n = EnumNames<E>::names;
  for (std::size_t k = 0; k < n.size(); ++k) {
    if (n[k] == s) {
      out = static_cast<E>(k);
      return true;
    }
  }
  return false;
}

// ---- Field tables ----------------------------------------------------------------------------

template <class S, class M>
struct Field {
  using Struct = S;
  using Member = M;
  // The JSON key in the object form; it also names the field in missing and duplicate messages.
  std::string_view key;
  // The member of S that the readers fill in through out.*member.
  M S::*member;
  // When a required field is absent, the read fails with a missing field error; an absent optional
  // field keeps its value from the reset to T{}.
  bool required;
};

// S and M are deduced from the member pointer, so a table entry names only the key and the member.
template <class S, class M>
constexpr Field<S, M> req(std::string_view key, M S::*m) {
  return {key, m, true};
}
template <class S, class M>
constexpr Field<S, M> opt(std::string_view key, M S::*m) {
  return {key, m, false};
}

// name appears in expectation messages, and the order of the fields tuple is the order of the
// array form.
template <class T>
struct Schema;  // static constexpr std::string_view name; static constexpr auto fields (tuple)

// Any type with a Schema specialisation takes the record overloads of both readers.
template <class T>
concept Record = requires { Schema<T>::fields; };

template <Record T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
}

template <Record T>
std::string struct_expectation() {
  return "struct " + std::string(Schema<T>::name);
}

// For Grade this gives "struct Grade with 4 elements", and for a one-field record it gives "1
// element".
template <Record T>
std::string struct_length_expectation() {
  std::size_t n = field_count<T>();
  return "struct " + std::string(Schema<T>::name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// Index of the field called `key`, or -1.
template <Record T>
int field_index(std::string_view key) {
  // The fold compares the key against every field in turn, and the found < 0 test keeps the first
  // match if two fields share a key.
  int found = -1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((found < 0 && std::get<I>(Schema<T>::fields).key == key ? (found = static_cast<int>(I)) : 0),
     ...);
  }(std::make_index_sequence<field_count<T>()>{});
  return found;
}

// Calls f(field) for field number `index`.
template <Record T, class F>
bool with_field(std::size_t index, F&& f) {
  // A runtime index is matched against each compile-time tuple position; an index out of range
  // calls nothing and returns false.
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (ok = f(std::get<I>(Schema<T>::fields)), 0) : 0), ...);
  }(std::make_index_sequence<field_count<T>()>{});
  return ok;
}

template <Record T>
bool field_required(std::size_t index) {
  // An index out of range reads as not required.
  bool r = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (r = std::get<I>(Schema<T>::fields).required, 0) : 0), ...);
  }(std::make_index_sequence<field_count<T>()>{});
  return r;
}

template <Record T>
std::string_view field_key(std::size_t index) {
  std::string_view k;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (k = std::get<I>(Schema<T>::fields).key, 0) : 0), ...);
  }(std::make_index_sequence<field_count<T>()>{});
  return k;
}

// The first required field not in `seen`, in declaration order, or -1.
template <Record T, std::size_t N>
int first_missing(const std::bitset<N>& seen) {
  // N must cover field_count<T>(); both readers pass 64. Scanning in declaration order reports the
  // earliest field, so a Clip missing both id and src_url reports id.
  for (std::size_t k = 0; k < field_count<T>(); ++k) {
    if (!seen[k] && field_required<T>(k)) return static_cast<int>(k);
  }
  return -1;
}

template <Record T>
bool any_required_from(std::size_t index) {
  // This decides whether a short array form is enough. A Transition with 3 elements passes because
  // fields 3 to 5 are optional; one with 2 elements fails because duration_frames is required.
  for (std::size_t k = index; k < field_count<T>(); ++k) {
    if (field_required<T>(k)) return true;
  }
  return false;
}

inline std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
inline std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
inline std::string invalid_length(std::size_t n, std::string_view expected) {
  // For example "invalid length 2, expected an array of length 3".
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
inline std::string in_sequence(std::size_t n) {
  // A count of 4 gives "4 elements in sequence".
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// The array form is [from_src, speed].
template <>
struct Schema<SpeedRampPoint> {
  static constexpr std::string_view name = "SpeedRampPoint";
  static constexpr auto fields = std::make_tuple(req("from_src", &SpeedRampPoint::from_src),
                                                 req("speed", &SpeedRampPoint::speed));
};

template <>
struct Schema<Grade> {
  static constexpr std::string_view name = "Grade";
  static constexpr auto fields = std::make_tuple(
      req("brightness", &Grade::brightness), req("contrast", &Grade::contrast),
      req("saturation", &Grade::saturation), req("temperature", &Grade::temperature));
};

template <>
struct Schema<SequenceRef> {
  static constexpr std::string_view name = "SequenceRef";
  static constexpr auto fields =
      std::make_tuple(req("width", &SequenceRef::width), req("height", &SequenceRef::height));
};

// The array form needs the first three fields and may stop after any of the optional ones.
template <>
struct Schema<Transition> {
  static constexpr std::string_view name = "Transition";
  static constexpr auto fields = std::make_tuple(
      req("after_clip_id", &Transition::after_clip_id), req("kind", &Transition::kind),
      req("duration_frames", &Transition::duration_frames),
      opt("direction", &Transition::direction), opt("softness", &Transition::softness),
      opt("easing", &Transition::easing));
};

// 22 fields, well within the readers' 64-bit seen sets; the array form needs at least the first
// five.
template <>
struct Schema<Clip> {
  static constexpr std::string_view name = "Clip";
  static constexpr auto fields = std::make_tuple(
      req("id", &Clip::id), req("src_url", &Clip::src_url),
      req("src_in_frame", &Clip::src_in_frame), req("src_out_frame", &Clip::src_out_frame),
      req("timeline_start_frame", &Clip::timeline_start_frame), opt("src_fps", &Clip::src_fps),
      opt("rate", &Clip::rate), opt("timeline_duration_frames", &Clip::timeline_duration_frames),
      opt("src_in_frac", &Clip::src_in_frac), opt("blend_mode", &Clip::blend_mode),
      opt("effects", &Clip::effects), opt("grade", &Clip::grade), opt("speed", &Clip::speed),
      opt("preserve_pitch", &Clip::preserve_pitch), opt("speed_ramp", &Clip::speed_ramp),
      opt("text", &Clip::text), opt("adjustment", &Clip::adjustment),
      opt("still", &Clip::still), opt("reverse", &Clip::reverse),
      opt("frame_blend", &Clip::frame_blend), opt("sequence", &Clip::sequence),
      opt("group", &Clip::group));
};

template <>
struct Schema<Track> {
  static constexpr std::string_view name = "Track";
  static constexpr auto fields = std::make_tuple(
      req("id", &Track::id), req("kind", &Track::kind), req("clips", &Track::clips),
      opt("transitions", &Track::transitions), opt("gain", &Track::gain),
      opt("pan", &Track::pan));
};

// All five fields are required in either form.
template <>
struct Schema<Project> {
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = std::make_tuple(
      req("schema_version", &Project::schema_version), req("fps", &Project::fps),
      req("width", &Project::width), req("height", &Project::height),
      req("tracks", &Project::tracks));
};

// ---- Reading from a buffered value ---------------------------------------------------------

// Reads typed values out of a Tree. Failures carry no position: the reader of the enclosing
// effect list places them.
class TreeReader {
 public:
  // Only a reference to the tree is held, so the tree must outlive the reader; error_ keeps the
  // last message passed to fail.
  explicit TreeReader(const Tree& tree) : tree_(tree) {}
  const std::string& error() const { return error_; }
  // Returning false lets call sites write return fail(...).
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool invalid_type(const Node& n, std::string_view expected) {
    return fail("invalid type: " + describe(n) + ", expected " + std::string(expected));
  }

  bool read(const Node& n, std::string& out) {
    if (n.kind != Node::Str) return invalid_type(n, "a string");
    out.assign(n.s);
    return true;
  }
  bool read(const Node& n, bool& out) {
    if (n.kind != Node::Bool) return invalid_type(n, "a boolean");
    out = n.b;
    return true;
  }
  bool read_unsigned(const Node& n, std::uint64_t& out, std::uint64_t max, std::string_view exp);
  bool read(const Node& n, std::uint64_t& out) { return read_unsigned(n, out, UINT64_MAX, "u64"); }
  bool read(const Node& n, std::uint32_t& out) {
    std::uint64_t v;
    if (!read_unsigned(n, v, UINT32_MAX, "u32")) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  // Values above 255 are invalid values, like any over-max integer in read_unsigned.
  bool read(const Node& n, std::uint8_t& out) {
    std::uint64_t v;
    if (!read_unsigned(n, v, UINT8_MAX, "u8")) return false;
    out = static_cast<std::uint8_t>(v);
    return true;
  }
  bool read(const Node& n, std::int64_t& out);
  bool read(const Node& n, double& out) {
    if (!number(n, out)) return invalid_type(n, "f64");
    return true;
  }
  // Any numeric kind is narrowed through to_f32; other kinds are invalid types.
  bool read(const Node& n, float& out) {
    if (n.kind != Node::U64 && n.kind != Node::I64 && n.kind != Node::F64) {
      return invalid_type(n, "f32");
    }
    out = n.num.to_f32();
    return true;
  }
  template <class T>
  bool read(const Node& n, std::optional<T>& out) {
    // Null clears the optional. Anything else default-constructs T in place and reads into it, so
    // after a failure the optional stays engaged with a partial value.
    if (n.kind == Node::Null) {
      out.reset();
      return true;
    }
    return read(n, out.emplace());
  }
  template <class T>
  bool read(const Node& n, std::vector<T>& out) {
    // out is cleared first; after a failure it keeps the elements read so far, including the
    // partly read last one.
    if (n.kind != Node::Arr) return invalid_type(n, "a sequence");
    out.clear();
    out.reserve(n.count);
    for (std::uint32_t k = 0; k < n.count; ++k) {
      if (!read(tree_.node(tree_.kid(n, k)), out.emplace_back())) return false;
    }
    return true;
  }
  // Fixed-length arrays (colours, pairs).
  template <class T, std::size_t N>
  bool read(const Node& n, std::array<T, N>& out) {
    // A short array reports how many elements it had: for N = 3 with 2 elements, "invalid length
    // 2, expected an array of length 3". A long one is read up to N and then fails with, for
    // example, "invalid length 4, expected 3 elements in sequence".
    if (n.kind != Node::Arr) return invalid_type(n, "an array of length " + std::to_string(N));
    for (std::size_t k = 0; k < N; ++k) {
      if (k >= n.count) return fail(invalid_length(k, "an array of length " + std::to_string(N)));
      if (!read(tree_.node(tree_.kid(n, static_cast<std::uint32_t>(k))), out[k])) return false;
    }
    if (n.count > N) return fail(invalid_length(n.count, in_sequence(N)));
    return true;
  }
  // The forms are a string, or a map with one key whose value is null, such as {"Video": null}. In
  // the map form the name is checked before the value, so an unknown name is reported first.
  template <DocumentEnum E>
  bool read(const Node& n, E& out) {
    std::string_view name;
    if (n.kind == Node::Str) {
      name = n.s;
    } else if (n.kind == Node::Obj) {
      if (n.count != 1) return fail("invalid value: map, expected map with a single key");
      name = tree_.key(n, 0);
      const Node& v = tree_.node(tree_.kid(n, 0));
      if (!enum_from_name(name, out)) return fail(unknown_variant<E>(name));
      if (v.kind != Node::Null) return invalid_type(v, "unit");
      return true;
    } else {
      return invalid_type(n, "string or map");
    }
    if (!enum_from_name(name, out)) return fail(unknown_variant<E>(name));
    return true;
  }
  bool read(const Node& n, Property& out);
  bool read(const Node& n, Keyframe& out);
  bool read(const Node& n, Interp& out);

  template <Record T>
  bool read(const Node& n, T& out) {
    // A nested record starts from its own defaults, not from the enclosing record's default for
    // the member (a present qualifier `sat` is off unless it says otherwise).
    out = T{};
    // The array form starts at element 0 and the object form skips no pair.
    if (n.kind == Node::Arr) return read_elements(n, 0, out);
    if (n.kind == Node::Obj) return read_pairs(n, out);
    return invalid_type(n, struct_expectation<T>());
  }

  // Array form from element `skip` on (an effect's array form starts after its tag).
  template <Record T>
  bool read_elements(const Node& n, std::uint32_t skip, T& out) {
    constexpr std::size_t kFields = field_count<T>();
    // skip must not exceed n.count, or the unsigned subtraction wraps.
    const std::uint32_t present = n.count - skip;
    for (std::size_t k = 0; k < kFields; ++k) {
      // Once the elements run out, the remaining fields keep their T{} defaults, provided none of
      // them is required.
      if (k >= present) {
        if (any_required_from<T>(k)) {
          return fail(invalid_length(present, struct_length_expectation<T>()));
        }
        break;
      }
      const Node& v = tree_.node(tree_.kid(n, skip + static_cast<std::uint32_t>(k)));
      if (!with_field<T>(k, [&](const auto& f) { return read(v, out.*(f.member)); })) {
        return false;
      }
    }
    // Elements beyond the last field fail; for Grade, 5 elements give "invalid length 5, expected
    // 4 elements in sequence".
    if (present > kFields) return fail(invalid_length(present, in_sequence(kFields)));
    return true;
  }

  // Object form from the pairs of `n`, leaving out the pair at `skip_pair` (an effect's tag).
  template <Record T>
  bool read_pairs(const Node& n, T& out, std::uint32_t skip_pair = UINT32_MAX) {
    // The 64-bit set caps a record at 64 fields.
    std::bitset<64> seen;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      if (k == skip_pair) continue;
      int idx = field_index<T>(tree_.key(n, k));
      // Unknown keys are ignored, which in an effect container includes keys meant for other
      // alternatives.
      if (idx < 0) continue;
      // Only keys the record knows count as duplicates; a repeated unknown key passes.
      if (seen[static_cast<std::size_t>(idx)]) return fail(duplicate_field(tree_.key(n, k)));
      seen.set(static_cast<std::size_t>(idx));
      const Node& v = tree_.node(tree_.kid(n, k));
      if (!with_field<T>(static_cast<std::size_t>(idx),
                         [&](const auto& f) { return read(v, out.*(f.member)); })) {
        return false;
      }
    }
    // Missing fields are checked only after every pair is read, so a type error in a present field
    // is reported first.
    if (int m = first_missing<T>(seen); m >= 0) return fail(missing_field(field_key<T>(m)));
    return true;
  }

 private:
  static bool number(const Node& n, double& out) {
    switch (n.kind) {
      case Node::U64: out = static_cast<double>(n.num.u); return true;
      case Node::I64: out = static_cast<double>(n.num.i); return true;
      case Node::F64: out = n.num.f; return true;
      default: return false;
    }
  }
  // A reference to the tree the reader was built with; error_ holds the last failure message.
  const Tree& tree_;
  std::string error_;
};

}  // namespace dwelmor_shared::detail
