// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Compact JSON writers of the model: no spaces, keys in the record's order, floats in the
// document's float form.
#include "dwelmor_shared/write.hpp"

#include "dwelmor_shared/float_format.hpp"
#include "dwelmor_shared/property.hpp"

namespace dwelmor_shared {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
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

void append_pair(std::string& out, const std::array<double, 2>& p) {
  out.push_back('[');
  append_f64(out, p[0]);
  out.push_back(',');
  append_f64(out, p[1]);
  out.push_back(']');
}

}  // namespace

void write_property(std::string& out, const Property& p) {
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
    out += std::to_string(k.frame);
    out += ",\"value\":";
    append_f64(out, k.value);
    out += ",\"interp\":{\"kind\":";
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

}  // namespace dwelmor_shared
