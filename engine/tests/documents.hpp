// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Small builders of timeline documents for the engine's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine_test {

// One clip reading <id>.mp4 unless `url` is given; `extra` is appended inside the object
// (",\"speed\":2").
inline std::string clip(const std::string& id, std::uint64_t start, std::uint64_t in,
                        std::uint64_t out, const std::string& extra = "",
                        const std::string& url = "") {
  // Builds the JSON by concatenation without escaping, so ids and urls must not contain quotes or
  // backslashes; `extra` lands after timeline_start_frame, just before the closing brace, so it
  // must start with a comma.
  return "{\"id\":\"" + id + "\",\"src_url\":\"" + (url.empty() ? id + ".mp4" : url) +
         "\",\"src_in_frame\":" + std::to_string(in) + ",\"src_out_frame\":" + std::to_string(out) +
         ",\"timeline_start_frame\":" + std::to_string(start) + extra + "}";
}

// Names the clip it follows by id; the kind defaults to CrossDissolve.
inline std::string transition(const std::string& after, std::uint64_t frames,
                              const std::string& kind = "CrossDissolve") {
  return "{\"after_clip_id\":\"" + after + "\",\"kind\":\"" + kind +
         "\",\"duration_frames\":" + std::to_string(frames) + "}";
}

// Puts a comma before every item but the first; an empty vector gives an empty string, so the
// array comes out as [].
inline std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// Places `extra` after the transitions array, so like clip's `extra` it must begin with a comma.
inline std::string track(const std::string& id, const std::string& kind,
                         const std::vector<std::string>& clips,
                         const std::vector<std::string>& transitions = {},
                         const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"kind\":\"" + kind + "\",\"clips\":[" + join(clips) +
         "],\"transitions\":[" + join(transitions) + "]" + extra + "}";
}

// fps is taken as a string and written unquoted, so any JSON number, fractional ones included,
// goes in verbatim; the defaults are 30 fps, 64 by 36 and schema 1.
inline std::string doc(const std::vector<std::string>& tracks, const std::string& fps = "30",
                       std::uint32_t width = 64, std::uint32_t height = 36,
                       std::uint32_t schema = 1) {
  return "{\"schema_version\":" + std::to_string(schema) + ",\"fps\":" + fps +
         ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"tracks\":[" + join(tracks) + "]}";
}

// A document of sound tracks, with the empty video track every document needs.
inline std::string sound_doc(std::vector<std::string> tracks) {
  // Inserts the video track at the front, so the sound tracks keep their order after it.
  tracks.insert(tracks.begin(), track("v", "Video", {}));
  return doc(tracks);
}

}  // namespace engine_test
