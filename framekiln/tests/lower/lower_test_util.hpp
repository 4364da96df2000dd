// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Helpers of the lowering tests: JSON literals, exact text forms and a short notation for
// keyframe lists.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "framekiln/lower/json_write.hpp"
#include "framekiln/lower/lower.hpp"

namespace lower_test {

using Json = nlohmann::json;

inline Json J(std::string_view text) { return Json::parse(text); }

// The elements of an array value, for the functions that take lists.
inline std::span<const Json> elems(const Json& array) {
  const auto& list = array.get_ref<const Json::array_t&>();
  return {list.data(), list.size()};
}

// The exact compact text of a value: tells 1 from 1.0, which JSON equality does not.
inline std::string text(const Json& v) {
  auto t = framekiln::write_compact_json(v);
  EXPECT_TRUE(t.has_value()) << t.error();
  return t.value_or("");
}

// One clip lowered on a track of `kind`, in `document`.
inline Json lower_one(const Json& clip, std::string_view kind,
                      const Json& document = Json::object(), double width = 1920.0,
                      double height = 1080.0) {
  framekiln::Lowering ctx(document);
  auto lowered = framekiln::lower_clip(ctx, clip, kind, width, height);
  EXPECT_TRUE(lowered.has_value()) << lowered.error();
  return lowered.value_or(Json());
}

// The lowered document, parsed back.
inline Json lower(const Json& document) {
  auto out = framekiln::engine_view_json(document);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out ? Json::parse(*out) : Json();
}

// Keyframes as "frame:value", followed by " hold" or " in(dx,dy) out(dx,dy)" for those kinds,
// joined by "; ". Numbers keep their exact text (0.0, not 0).
inline std::string keys(const Json& keyframes) {
  std::string out;
  for (const Json& k : keyframes) {
    if (!out.empty()) out += "; ";
    out += text(k.at("frame")) + ":" + text(k.at("value"));
    const Json& interp = k.at("interp");
    const std::string kind = interp.at("kind");
    if (kind == "hold") out += " hold";
    if (kind == "bezier") {
      const auto pair = [&](const char* name) {
        const Json& h = interp.at(name);
        return "(" + text(h.at(0)) + "," + text(h.at(1)) + ")";
      };
      out += " in" + pair("in_handle") + " out" + pair("out_handle");
    }
  }
  return out;
}

// The clip with id `id` anywhere in a lowered document's tracks.
inline Json find_clip(const Json& doc, std::string_view id) {
  for (const Json& t : doc.at("tracks")) {
    for (const Json& c : t.at("clips")) {
      if (c.value("id", "") == id) return c;
    }
  }
  ADD_FAILURE() << "no clip " << id;
  return Json();
}

// Track ids of a lowered document, in order.
inline std::vector<std::string> track_ids(const Json& doc) {
  std::vector<std::string> ids;
  for (const Json& t : doc.at("tracks")) ids.push_back(t.value("id", ""));
  return ids;
}

// Clip ids of one track.
inline std::vector<std::string> clip_ids(const Json& track) {
  std::vector<std::string> ids;
  for (const Json& c : track.at("clips")) ids.push_back(c.value("id", ""));
  return ids;
}

}  // namespace lower_test
