// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_shared/read.hpp"

#include <algorithm>

#include "effect_table.hpp"
#include "text_reader.hpp"

namespace dwelmor_shared {
namespace detail {
namespace {

// The one message every failed Property read reports, whether a keyframe, an interpolation or the
// static value was at fault.
constexpr const char* kUntaggedProperty = "data did not match any variant of untagged enum Property";

// Any of the three numeric kinds is accepted and integers are widened to double, so integers
// beyond 2^53 lose precision; strings, booleans, null and containers fail with out left unchanged.
bool node_number(const Node& n, double& out) {
  switch (n.kind) {
    case Node::U64: out = static_cast<double>(n.num.u); return true;
    case Node::I64: out = static_cast<double>(n.num.i); return true;
    case Node::F64: out = n.num.f; return true;
    default: return false;
  }
}

// A U64 is taken only up to INT64_MAX, so 9223372036854775808 fails; an F64 fails even when it is
// integral, such as 3.0.
bool node_i64(const Node& n, std::int64_t& out) {
  if (n.kind == Node::U64 && n.num.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(n.num.u);
    return true;
  }
  if (n.kind == Node::I64) {
    out = n.num.i;
    return true;
  }
  return false;
}

// The node needs exactly two numeric children; out[0] may already be written when the second child
// fails.
bool node_pair(const Tree& tree, const Node& n, std::array<double, 2>& out) {
  if (n.kind != Node::Arr || n.count != 2) return false;
  return node_number(tree.node(tree.kid(n, 0)), out[0]) &&
         node_number(tree.node(tree.kid(n, 1)), out[1]);
}

// The interpolation kind by lower-case name or by index.
bool interp_kind(const Node& n, InterpKind& out) {
  if (n.kind == Node::Str) {
    if (n.s == "hold") out = InterpKind::Hold;
    else if (n.s == "linear") out = InterpKind::Linear;
    else if (n.s == "bezier") out = InterpKind::Bezier;
    else return false;
    return true;
  }
  // Indices 0 to 2 are cast straight to InterpKind; 3 and above fail, and so does a negative
  // index, which arrives as I64.
  if (n.kind == Node::U64 && n.num.u <= 2) {
    out = static_cast<InterpKind>(n.num.u);
    return true;
  }
  return false;
}

}  // namespace

// Two names give "`a` or `b`". Any other count, 1 and 0 included, gives "one of " followed by the
// backquoted names joined by ", ", so three names give "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    return out;
  }
  out = "one of ";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += ", ";
    out += "`";
    out += names[k];
    out += "`";
  }
  return out;
}

// Only a U64 within max succeeds. An I64 is reported as an invalid value, like an oversized U64,
// while a float or a non-number is reported as an invalid type.
bool TreeReader::read_unsigned(const Node& n, std::uint64_t& out, std::uint64_t max,
                               std::string_view exp) {
  if (n.kind == Node::U64) {
    if (n.num.u > max) {
      return fail("invalid value: " + describe(n) + ", expected " + std::string(exp));
    }
    out = n.num.u;
    return true;
  }
  if (n.kind == Node::I64) {
    return fail("invalid value: " + describe(n) + ", expected " + std::string(exp));
  }
  return invalid_type(n, exp);
}

// A U64 above INT64_MAX is an invalid value; every other non-integer is an invalid type.
bool TreeReader::read(const Node& n, std::int64_t& out) {
  if (node_i64(n, out)) return true;
  if (n.kind == Node::U64) return fail("invalid value: " + describe(n) + ", expected i64");
  return invalid_type(n, "i64");
}

// Failures here return false without calling fail(), so no message is stored; Keyframe and then
// Property turn any false into kUntaggedProperty. In the object form, keys other than the three
// known ones are ignored.
bool TreeReader::read(const Node& n, Interp& out) {
  // The reset means hold and linear leave both handles at Interp's defaults.
  out = Interp{};
  if (n.kind == Node::Obj) {
    const Node* kind = nullptr;
    const Node* in = nullptr;
    const Node* outh = nullptr;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      std::string_view key = tree_.key(n, k);
      const Node* v = &tree_.node(tree_.kid(n, k));
      const Node** slot = key == "kind" ? &kind : key == "in_handle" ? &in
                          : key == "out_handle" ? &outh : nullptr;
      // A repeated kind key fails at once, whatever kind it names.
      if (slot == &kind && kind != nullptr) return false;
      if (slot != nullptr) *slot = v;
    }
    if (kind == nullptr || !interp_kind(*kind, out.kind)) return false;
    // Hold and linear return here, so their handle keys are never checked, even when malformed or
    // repeated.
    if (out.kind != InterpKind::Bezier) return true;
    // A repeated handle key is an error only for bezier, whose fields they are.
    std::size_t in_count = 0, out_count = 0;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      in_count += tree_.key(n, k) == "in_handle";
      out_count += tree_.key(n, k) == "out_handle";
    }
    // This also covers absent handles: a count of 1 guarantees in and outh are non-null before
    // they are dereferenced below.
    if (in_count != 1 || out_count != 1) return false;
    return node_pair(tree_, *in, out.in_handle) && node_pair(tree_, *outh, out.out_handle);
  }
  // The array form is ["hold"], [1] and the like; bezier needs ["bezier", [x, y], [x, y]].
  if (n.kind == Node::Arr) {
    if (n.count == 0 || !interp_kind(tree_.node(tree_.kid(n, 0)), out.kind)) return false;
    // A non-bezier array must hold only its kind, so ["linear", [0, 0]] fails.
    if (out.kind != InterpKind::Bezier) return n.count == 1;
    return n.count == 3 && node_pair(tree_, tree_.node(tree_.kid(n, 1)), out.in_handle) &&
           node_pair(tree_, tree_.node(tree_.kid(n, 2)), out.out_handle);
  }
  return false;
}

// Unknown keys are skipped, a repeated frame, value or interp fails, and all three are required.
// The array form is exactly [frame, value, interp]. Like Interp, this returns false without
// storing a message.
bool TreeReader::read(const Node& n, Keyframe& out) {
  const Node* frame = nullptr;
  const Node* value = nullptr;
  const Node* interp = nullptr;
  if (n.kind == Node::Obj) {
    for (std::uint32_t k = 0; k < n.count; ++k) {
      std::string_view key = tree_.key(n, k);
      const Node** slot = key == "frame" ? &frame : key == "value" ? &value
                          : key == "interp" ? &interp : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return false;
      *slot = &tree_.node(tree_.kid(n, k));
    }
    if (frame == nullptr || value == nullptr || interp == nullptr) return false;
  } else if (n.kind == Node::Arr && n.count == 3) {
    frame = &tree_.node(tree_.kid(n, 0));
    value = &tree_.node(tree_.kid(n, 1));
    interp = &tree_.node(tree_.kid(n, 2));
  } else {
    return false;
  }
  // The frame must be an integer (1.0 fails), while the value may be any number.
  return node_i64(*frame, out.frame) && node_number(*value, out.value) && read(*interp, out.interp);
}

// The static form is tried first. A single numeric static_value wins even when keyframes is also
// present. A static_value that is repeated or not a number falls through to the keyframed form.
bool TreeReader::read(const Node& n, Property& out) {
  if (n.kind != Node::Obj) return fail(kUntaggedProperty);
  // First the static form: exactly one `static_value` holding a number.
  const Node* stat = nullptr;
  std::size_t stat_count = 0;
  const Node* keys = nullptr;
  std::size_t keys_count = 0;
  for (std::uint32_t k = 0; k < n.count; ++k) {
    std::string_view key = tree_.key(n, k);
    if (key == "static_value") {
      ++stat_count;
      stat = &tree_.node(tree_.kid(n, k));
    } else if (key == "keyframes") {
      ++keys_count;
      keys = &tree_.node(tree_.kid(n, k));
    }
  }
  double v;
  if (stat_count == 1 && node_number(*stat, v)) {
    out = Property::constant(v);
    return true;
  }
  // Then the keyframed form.
  if (keys_count != 1 || keys->kind != Node::Arr) return fail(kUntaggedProperty);
  // The list is sized up front so each keyframe is read in place; any failure drops the list and
  // leaves out unchanged.
  std::vector<Keyframe> list(keys->count);
  for (std::uint32_t k = 0; k < keys->count; ++k) {
    if (!read(tree_.node(tree_.kid(*keys, k)), list[k])) return fail(kUntaggedProperty);
  }
  out = Property::keyframes(std::move(list));
  return true;
}

// Only '-' or a digit can start a number, so a quoted "1" or a leading '+' is reported as an
// invalid type. The minus sign is eaten here and passed to parse_number as a flag.
bool TextReader::number(Number& n, std::string_view expected) {
  int c = t_.peek_ws();
  if (c < 0) return t_.fail_peek(kEofValue);
  bool negative = c == '-';
  if (!negative && !(c >= '0' && c <= '9')) return t_.invalid_type_here(expected);
  if (negative) t_.eat();
  return t_.parse_number(n, negative);
}

// A float such as 2.5 is an invalid type, while a negative or an over-max integer is an invalid
// value, for example 4294967296 for u32. fix_position gives the custom message the current place
// in the text.
bool TextReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  if (!number(n, expected)) return false;
  std::string problem;
  if (n.kind == Number::U64 && n.u <= max) {
    out = n.u;
    return true;
  }
  if (n.kind == Number::F64) {
    problem = "invalid type: " + describe(n) + ", expected " + std::string(expected);
  } else {
    problem = "invalid value: " + describe(n) + ", expected " + std::string(expected);
  }
  t_.fail_custom(std::move(problem));
  t_.fix_position();
  return false;
}

namespace {

// Reads the record of effect alternative T from a buffered object or array node.
template <class T>
bool read_record(TreeReader& r, const Node& n, Effect& out) {
  // out.v is assigned only on success, so a failed read leaves the earlier alternative in out.
  T rec;
  // The container holds neither the tag nor the type pair, so the array form starts at element 0
  // and the object form skips no pair.
  bool ok = n.kind == Node::Arr ? r.read_elements(n, 0, rec) : r.read_pairs(n, rec);
  if (ok) out.v = std::move(rec);
  return ok;
}

using RecordReader = bool (*)(TreeReader&, const Node&, Effect&);

template <std::size_t... I>
constexpr std::array<RecordReader, sizeof...(I)> record_readers(std::index_sequence<I...>) {
  return {&read_record<std::variant_alternative_t<I, EffectVariant>>...};
}

// Indexed by tag position, which is also the variant index.
constexpr auto kRecordReaders = record_readers(std::make_index_sequence<kEffectTags.size()>{});

}  // namespace

// The effect is read in two passes. First the text is scanned for the type tag, which may appear
// anywhere among the keys of the object form or first in the array form, and every other value is
// buffered in tree_. Then the tag picks the TreeReader routine that reads the buffered record.
// Buffering is needed because in the object form the tag can come after the fields.
bool TextReader::read_effect(Effect& out) {
  int c = t_.peek_ws();
  if (c != '{' && c != '[') {
    if (c < 0) return t_.fail_peek(kEofValue);
    return t_.invalid_type_here("internally tagged enum Effect");
  }
  if (!t_.enter()) return false;
  t_.eat();
  // tree_ is reused by every effect; clearing it here drops the nodes of the previous effect.
  tree_.clear();
  std::vector<std::pair<std::string_view, std::uint32_t>> items;
  int tag = -1;
  bool first = true, has = false, ok = true;

  // The tag must be a string listed in kEffectTags; tag is set to its position there.
  auto read_tag = [&]() -> bool {
    int d = t_.peek_ws();
    if (d < 0) return t_.fail_peek(kEofValue);
    if (d != '"') return t_.invalid_type_here("variant identifier");
    t_.eat();
    std::string_view s;
    if (!t_.parse_string(s, scratch_)) return false;
    auto it = std::find(kEffectTags.begin(), kEffectTags.end(), s);
    if (it == kEffectTags.end()) {
      t_.fail_custom("unknown variant `" + std::string(s) + "`, expected " +
                     one_of(kEffectTags.data(), kEffectTags.size()));
      t_.fix_position();
      return false;
    }
    tag = static_cast<int>(it - kEffectTags.begin());
    return true;
  };

  Node::Kind kind;
  if (c == '{') {
    kind = Node::Obj;
    std::string_view key;
    for (;;) {
      if (!(ok = t_.next_key(first, has, key, scratch_)) || !has) break;
      if (key == "type") {
        // A second type key is a duplicate even when it names the same variant.
        if (tag >= 0) {
          ok = t_.fail_custom(duplicate_field("type"));
          break;
        }
        if (!(ok = t_.object_colon() && read_tag())) break;
        continue;
      }
      // Keys the chosen alternative does not know are buffered too; read_pairs later ignores them.
      key = tree_.keep(key, scratch_, t_);
      std::uint32_t v;
      if (!(ok = t_.object_colon() && tree_.parse(t_, v))) break;
      items.emplace_back(key, v);
    }
    // The type key may appear at any position, but it must have appeared by the time the map ends.
    if (ok && tag < 0) ok = t_.fail_custom(missing_field("type"));
    // close_map runs even after a failure, so the closing brace is looked for and the error gets a
    // position.
    if (!close_map(ok)) return false;
  } else {
    kind = Node::Arr;
    ok = t_.next_element(first, has);
    // An empty array [] is reported as a missing type field.
    if (ok && !has) ok = t_.fail_custom(missing_field("type"));
    if (ok) ok = read_tag();
    while (ok) {
      if (!(ok = t_.next_element(first, has)) || !has) break;
      std::uint32_t v;
      if (!(ok = tree_.parse(t_, v))) break;
      // Array items get empty keys, since read_elements goes only by position.
      items.emplace_back(std::string_view{}, v);
    }
    if (!close_seq(ok)) return false;
  }

  // By this point tag is at least 0: every path that read no tag has failed and returned through
  // close_map or close_seq.
  std::uint32_t node = tree_.add_container(kind, items);
  TreeReader r(tree_);
  // The container holds only the non-tag items, so the record reader sees neither the type pair
  // nor the leading tag.
  if (!kRecordReaders[static_cast<std::size_t>(tag)](r, tree_.node(node), out)) {
    // No position yet: the effect list gives it the place where its own reading stops.
    return t_.fail_custom(r.error());
  }
  return true;
}

}  // namespace detail

std::string ReadError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The whole Project must be read and end_document must succeed. On failure, the byte index of the
// failure is turned into a line and a column.
std::expected<Project, ReadError> read_project(std::string_view json) {
  detail::TextReader r(json);
  Project project;
  if (r.read(project) && r.text().end_document()) return project;
  const detail::Failure& f = r.text().failure();
  ReadError e;
  e.message = f.message;
  // The clamp keeps the scan inside json even when the failure index lies past its end.
  std::size_t idx = std::min(f.index, json.size());
  std::size_t line_start = 0;
  e.line = 1;
  for (std::size_t k = 0; k < idx; ++k) {
    if (json[k] == '\n') {
      ++e.line;
      line_start = k + 1;
    }
  }
  e.column = idx - line_start;
  return std::unexpected(std::move(e));
}

// name() indexes the enum's EnumNames table with the enumerator's underlying value, so each table
// must list its names in the enum's value order.
#define DWELMOR_ENUM_NAME(E) \
  std::string_view name(E v) { return detail::EnumNames<E>::names[static_cast<std::size_t>(v)]; }
DWELMOR_ENUM_NAME(TrackKind)
DWELMOR_ENUM_NAME(TransitionKind)
DWELMOR_ENUM_NAME(TransitionDirection)
DWELMOR_ENUM_NAME(TransitionEasing)
DWELMOR_ENUM_NAME(BlendMode)
DWELMOR_ENUM_NAME(MaskShape)
DWELMOR_ENUM_NAME(MatteMode)
DWELMOR_ENUM_NAME(MirrorMode)
DWELMOR_ENUM_NAME(ReverbRoom)
DWELMOR_ENUM_NAME(VoiceFilterMode)
DWELMOR_ENUM_NAME(WindowShape)
DWELMOR_ENUM_NAME(WindowMode)
DWELMOR_ENUM_NAME(NodeInput)
DWELMOR_ENUM_NAME(TextCase)
DWELMOR_ENUM_NAME(TextAlign)
DWELMOR_ENUM_NAME(WordStyle)
#undef DWELMOR_ENUM_NAME

std::string_view effect_tag(std::size_t index) { return detail::kEffectTags.at(index); }

}  // namespace dwelmor_shared
