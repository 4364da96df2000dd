// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The editor documents the end-to-end tests export, on the media of examples/demo/make-media.sh
// (found under "/demo/...") and the media fixtures: a small project of the demo's kind, and the
// demo project itself.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace framekiln::e2e {

// 30 fps, 128x72, 24 frames: "waves" (the media fixtures' moving picture, found under
// "/fixtures/moving.mp4") dissolves over 8 frames into "colony" at frame 14 (the dissolve reads 4
// frames past the first clip's out point and 4 before colony's in point), a title over frames 4
// to 19 on a track above, and music under all of it.
inline std::string small_project(const std::string& colony_url = "/demo/colony.mp4") {
  return R"({"project": {"schema_version": 1, "fps": 30, "width": 128, "height": 72, "tracks": [
      {"id": "v", "kind": "Video", "clips": [
        {"id": "waves", "src_url": "/fixtures/moving.mp4", "src_in_frame": 0, "src_out_frame": 14,
         "timeline_start_frame": 0},
        {"id": "colony", "src_url": ")" +
         colony_url + R"(", "src_in_frame": 10, "src_out_frame": 20,
         "timeline_start_frame": 14}],
       "transitions": [{"after_clip_id": "waves", "kind": "CrossDissolve", "duration_frames": 8}]},
      {"id": "t", "kind": "Video", "clips": [
        {"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": 16,
         "timeline_start_frame": 4, "text": {"content": "Plovik", "font_size": 22, "bold": true}}],
       "transitions": []},
      {"id": "music", "kind": "Audio", "clips": [
        {"id": "bed", "src_url": "/demo/music.wav", "src_in_frame": 0, "src_out_frame": 24,
         "timeline_start_frame": 0}], "transitions": []}]}})";
}

// examples/demo/project.json at width x height (a fraction of its own size): its titles shrink
// with it.
inline std::string demo_project(std::uint32_t width, std::uint32_t height) {
  std::ifstream in(std::string(PLOVIK_SOURCE_DIR) + "/examples/demo/project.json");
  std::ostringstream text;
  text << in.rdbuf();
  auto document = nlohmann::json::parse(text.str());
  const double scale = double(width) / document["project"]["width"].get<double>();
  document["project"]["width"] = width;
  document["project"]["height"] = height;
  for (auto& track : document["project"]["tracks"]) {
    for (auto& clip : track["clips"]) {
      if (!clip.contains("text")) continue;
      auto& t = clip["text"];
      t["font_size"] = t["font_size"].get<double>() * scale;
      t["background"]["padding"] = t["background"]["padding"].get<double>() * scale;
      t["background"]["radius"] = t["background"]["radius"].get<double>() * scale;
    }
  }
  return document.dump();
}

}  // namespace framekiln::e2e
