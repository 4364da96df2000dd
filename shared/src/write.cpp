// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Compact JSON writers of the model: no spaces, keys in the record's order, floats in the
// document's float form.
#include "dwelmor_shared/write.hpp"

#include <charconv>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "dwelmor_shared/float_format.hpp"
#include "dwelmor_shared/project.hpp"
#include "dwelmor_shared/property.hpp"
#include "effect_table.hpp"
#include "title_table.hpp"

namespace dwelmor_shared {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Reading bytes as unsigned char keeps values from 0x80 up out of the c < 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {

// Writes a two-number array, used for the Bezier handles.
void append_pair(std::string& out, const std::array<double, 2>& p) {
  out.push_back('[');
  append_f64(out, p[0]);
  out.push_back(',');
  append_f64(out, p[1]);
  out.push_back(']');
}

}  // namespace

void write_property(std::string& out, const Property& p) {
  // A static property is written as a single static_value member. Otherwise its keyframes are
  // written in stored order, and an empty list gives {"keyframes":[]}.
  if (p.is_static()) {
    out += "{\"static_value\":";
    append_f64(out, p.static_value());
    out.push_back('}');
    return;
  }
  out += "{\"keyframes\":[";
  bool first = true;
  for (const Keyframe& k : p.keys()) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"frame\":";
    // Frame numbers are written as integers, values through append_f64.
    out += std::to_string(k.frame);
    out += ",\"value\":";
    append_f64(out, k.value);
    out += ",\"interp\":{\"kind\":";
    // Each case closes the interp object itself, since only Bezier adds the two handle members.
    switch (k.interp.kind) {
      case InterpKind::Hold: out += "\"hold\"}"; break;
      case InterpKind::Linear: out += "\"linear\"}"; break;
      case InterpKind::Bezier:
        out += "\"bezier\",\"in_handle\":";
        append_pair(out, k.interp.in_handle);
        out += ",\"out_handle\":";
        append_pair(out, k.interp.out_handle);
        out.push_back('}');
        break;
    }
    out.push_back('}');
  }
  out += "]}";
}


namespace detail {
namespace {

// Records of the grade node graph leave out every key whose value equals the record's own
// default; effect records, title content and the clip write their keys by the rules in written().
template <class T>
constexpr bool kOmitsDefaults = false;
template <> constexpr bool kOmitsDefaults<GradeNode> = true;
template <> constexpr bool kOmitsDefaults<NodeKey> = true;
template <> constexpr bool kOmitsDefaults<Qualifier> = true;
template <> constexpr bool kOmitsDefaults<QualHue> = true;
template <> constexpr bool kOmitsDefaults<QualRange> = true;
template <> constexpr bool kOmitsDefaults<Window> = true;
template <> constexpr bool kOmitsDefaults<NodePrimaries> = true;
template <> constexpr bool kOmitsDefaults<NodeLog> = true;
template <> constexpr bool kOmitsDefaults<NodeCurves> = true;
template <> constexpr bool kOmitsDefaults<NodeHueCurves> = true;
template <> constexpr bool kOmitsDefaults<NodeLut> = true;

// Used by written() to spot optional and vector members.
template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
constexpr bool kIsVector = false;
template <class T>
constexpr bool kIsVector<std::vector<T>> = true;

// Declared before any body so each overload can reach the others, as when a record holds vectors
// or optionals of records.
void write_value(std::string& out, const std::string& v);
void write_value(std::string& out, bool v);
void write_value(std::string& out, std::uint8_t v);
void write_value(std::string& out, std::uint32_t v);
void write_value(std::string& out, std::uint64_t v);
void write_value(std::string& out, double v);
void write_value(std::string& out, float v);
void write_value(std::string& out, const Property& v);
void write_value(std::string& out, const Effect& v);
template <DocumentEnum E>
void write_value(std::string& out, E v);
template <class T, std::size_t N>
void write_value(std::string& out, const std::array<T, N>& v);
template <class T>
void write_value(std::string& out, const std::vector<T>& v);
template <class T>
void write_value(std::string& out, const std::optional<T>& v);
template <Record T>
void write_value(std::string& out, const T& v);

// Whether field `f` of `rec` is written.
template <class T, class F>
bool written(const T& rec, const F& f) {
  using M = typename F::Member;
  const M& v = rec.*(f.member);
  // The branches are tried in order, so the Clip grade rule must stay before the general optional
  // rule, and records that omit defaults ignore every later rule.
  if constexpr (kOmitsDefaults<T>) {
    // Exact equality: a NaN never equals the default, so it is written (as null).
    static const T kDefault{};
    // kDefault is a value-initialised T built once per record type; a member is left out only when
    // it equals that default's member.
    return !(v == kDefault.*(f.member));
  } else if constexpr (std::is_same_v<T, Clip> && std::is_same_v<M, std::optional<Grade>>) {
    return true;  // the one optional key written as null when absent
  } else if constexpr (kIsOptional<M>) {
    return v.has_value();
  } else if constexpr (std::is_same_v<T, Clip> && std::is_same_v<M, double>) {
    // Of the Clip doubles only src_in_frac can be left out, and only when zero.
    return f.member != &Clip::src_in_frac || v != 0.0;  // -0.0 counts as 0
  } else if constexpr (std::is_same_v<T, Clip> && std::is_same_v<M, bool>) {
    // frame_blend is left out when false; every other Clip bool is always written.
    return f.member != &Clip::frame_blend || v;
  } else if constexpr (std::is_same_v<T, Clip> && std::is_same_v<M, std::vector<Effect>>) {
    return true;  // [] when empty
  } else if constexpr (std::is_same_v<T, Clip> && kIsVector<M>) {
    // Other Clip vectors are left out when empty, unlike the effect list.
    return !v.empty();
  } else if constexpr (std::is_same_v<T, MaskEffect> && std::is_same_v<M, bool>) {
    // A mask's effects_only is left out when false.
    return f.member != &MaskEffect::effects_only || v;
  } else if constexpr (std::is_same_v<T, GradeEffect> && kIsVector<M>) {
    return !v.empty();
  } else {
    // Every remaining non-optional member is always written.
    return true;
  }
}

// Appends the written fields of `rec` as object members; `first` says whether a member has
// been written before them.
template <Record T>
void write_fields(std::string& out, const T& rec, bool first) {
  // The comma fold runs one lambda per field in tuple order, so keys follow the Schema order;
  // first is shared by reference across them.
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!written(rec, f)) return;
              // A comma precedes every written member except the first one of the object.
              if (!first) out.push_back(',');
              first = false;
              out.push_back('"');
              out += f.key;
              out += "\":";
              write_value(out, rec.*(f.member));
            }(),
            ...);
      },
      Schema<T>::fields);
}

void append_unsigned(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest 64-bit value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const std::string& v) { append_json_string(out, v); }
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
// Routed through append_unsigned so the byte prints as a number, not a character.
void write_value(std::string& out, std::uint8_t v) { append_unsigned(out, v); }
void write_value(std::string& out, std::uint32_t v) { append_unsigned(out, v); }
void write_value(std::string& out, std::uint64_t v) { append_unsigned(out, v); }
void write_value(std::string& out, double v) { append_f64(out, v); }
void write_value(std::string& out, float v) { append_f32(out, v); }
void write_value(std::string& out, const Property& v) { write_property(out, v); }
void write_value(std::string& out, const Effect& v) { v.serialize(out); }

template <DocumentEnum E>
void write_value(std::string& out, E v) {
  out.push_back('"');
  out += EnumNames<E>::names[static_cast<std::size_t>(v)];
  out.push_back('"');
}

template <class T, std::size_t N>
void write_value(std::string& out, const std::array<T, N>& v) {
  out.push_back('[');
  // All N elements are written; fixed arrays have no omission rule.
  for (std::size_t k = 0; k < N; ++k) {
    if (k > 0) out.push_back(',');
    write_value(out, v[k]);
  }
  out.push_back(']');
}

template <class T>
void write_value(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k > 0) out.push_back(',');
    write_value(out, v[k]);
  }
  out.push_back(']');
}

template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
  // An empty optional becomes null; written() has already decided whether such a member appears at
  // all.
  if (v) {
    write_value(out, *v);
  } else {
    out += "null";
  }
}

template <Record T>
void write_value(std::string& out, const T& v) {
  out.push_back('{');
  write_fields(out, v, true);
  out.push_back('}');
}

}  // namespace
}  // namespace detail

void Effect::serialize(std::string& out) const {
  // The type tag comes first, picked by the variant's alternative index. That alternative's fields
  // follow with first set to false, so each gets a leading comma, and an alternative whose fields
  // are all left out gives just the type member.
  out += "{\"type\":\"";
  out += detail::kEffectTags[v.index()];
  out.push_back('"');
  std::visit([&](const auto& rec) { detail::write_fields(out, rec, false); }, v);
  out.push_back('}');
}

std::string Effect::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

// A clip is written as a plain record through its Schema, under the omission rules of written().
void Clip::serialize(std::string& out) const { detail::write_value(out, *this); }

std::string Clip::serialize() const {
  std::string out;
  // Reserves 128 bytes up front to cut early reallocations.
  out.reserve(128);
  serialize(out);
  return out;
}

// Each is true when the value equals a value-initialised one of its type.
bool is_default(const NodeKey& v) { return v == NodeKey{}; }
bool is_default(const NodePrimaries& v) { return v == NodePrimaries{}; }
bool is_default(const NodeLog& v) { return v == NodeLog{}; }
bool is_default(const NodeCurves& v) { return v == NodeCurves{}; }
bool is_default(const NodeHueCurves& v) { return v == NodeHueCurves{}; }

}  // namespace dwelmor_shared
