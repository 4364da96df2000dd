// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Lowering speed: a generated editor project of 1,000 clips, 600 on the live timeline's five
// tracks (40 of them nested sequences, some two levels deep) and 400 on four shelved timelines,
// with fades, fade echo, presets and embedded sound. Reports the lowering alone and parsing plus
// lowering, with the size of the result.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "framekiln/lower/lower.hpp"

namespace {

using Json = nlohmann::json;

// Picks one of six extras by variant % 6; for example variant 7 gives case 1, a slide-left
// entrance and a 6-frame fade out. The source index variant % 17 always names one of the 17 media
// entries built in make_project.
Json media_clip(const std::string& id, int start, int length, int variant) {
  Json c = {{"id", id},
            {"src_url", "media/source-" + std::to_string(variant % 17) + ".mp4"},
            {"src_in_frame", variant % 50},
            {"src_out_frame", variant % 50 + length},
            {"timeline_start_frame", start}};
  switch (variant % 6) {
    case 0:
      c["fade_in_frames"] = 8;
      c["fade_in_curve"] = "smooth";
      break;
    case 1:
      c["animation_in"] = {{"preset", "slide_left"}, {"duration_frames", 10}};
      c["fade_out_frames"] = 6;
      break;
    case 2:
      c["embedded_audio"] = true;
      c["audio_xfade_frames"] = 6;
      c["audio_fade_out_frames"] = 12;
      break;
    case 3:
      c["animation_loop"] = {{"preset", "shake"}, {"duration_frames", 30}};
      break;
    case 4:
      c["speed_ramp"] =
          Json::array({{{"from_src", 0}, {"speed", 2}}, {{"from_src", 20}, {"speed", 1}}});
      break;
    // Covers variant % 6 == 5 only.
    default:
      c["effects"] = Json::array({{{"type", "volume"}, {"volume", {{"static_value", 0.8}}}}});
      c["label"] = "take " + std::to_string(variant);
  }
  return c;
}

// A clip whose source is another timeline, named by "seq:" plus its id, playing 30 of its frames
// from `in`.
Json sequence_clip(const std::string& id, const std::string& timeline, int start, int in) {
  return {{"id", id},
          {"src_url", "seq:" + timeline},
          {"src_in_frame", in},
          {"src_out_frame", in + 30},
          {"timeline_start_frame", start},
          {"effects", Json::array({{{"type", "volume"}, {"volume", {{"static_value", 0.9}}}}})}};
}

// 100 clips on two tracks, butted 10-frame clips; timelines t0 and t1 also hold sequence clips of
// t2 and t3.
Json shelved(int t) {
  // Each shelved timeline holds 80 butted video clips and 20 audio clips of 40 frames, 100 in all.
  Json video = Json::array();
  Json audio = Json::array();
  Json transitions = Json::array();
  for (int i = 0; i < 80; ++i) {
    const std::string id = "t" + std::to_string(t) + "c" + std::to_string(i);
    // Only t0 and t1 nest: at i = 5, 15, ..., 75 they place 8 sequence clips of t2 or t3, which
    // hold none, so nesting from main stops two levels down.
    if (t < 2 && i % 10 == 5) {
      video.push_back(sequence_clip(id, "t" + std::to_string(t + 2), i * 10, i * 5));
    } else {
      video.push_back(media_clip(id, i * 10, 10, i + t));
    }
    // A 4-frame cross-dissolve after every fourth video clip, 20 per timeline.
    if (i % 4 == 0) {
      transitions.push_back(
          {{"after_clip_id", id}, {"kind", "CrossDissolve"}, {"duration_frames", 4}});
    }
  }
  for (int i = 0; i < 20; ++i) {
    // Every audio clip uses variant 5, so all of them take the volume-and-label case.
    audio.push_back(media_clip("t" + std::to_string(t) + "a" + std::to_string(i), i * 40, 40, 5));
  }
  return {{"id", "t" + std::to_string(t)},
          {"name", "Shelf " + std::to_string(t)},
          {"shelved",
           {{"fps", 30},
            {"width", 1280},
            {"height", 720},
            {"tracks",
             {{{"id", "v"}, {"kind", "Video"}, {"clips", video}, {"transitions", transitions}},
              {{"id", "a"}, {"kind", "Audio"}, {"clips", audio}}}}}}};
}

// Five tracks of 120 butted 30-frame clips; the first three are video.
Json make_project() {
  Json tracks = Json::array();
  int sequences = 0;
  for (int t = 0; t < 5; ++t) {
    const bool video = t < 3;
    Json clips = Json::array();
    for (int i = 0; i < 120; ++i) {
      const std::string id = "m" + std::to_string(t) + "-" + std::to_string(i);
      // Each video track has 13 positions with i % 9 == 4 (4, 13, ..., 112), 39 in all, so the cap
      // of 40 is not reached; sequences % 4 cycles the target through t0..t3.
      if (video && i % 9 == 4 && sequences < 40) {
        clips.push_back(
            sequence_clip(id, "t" + std::to_string(sequences % 4), i * 30, (i * 7) % 700));
        ++sequences;
      } else {
        clips.push_back(media_clip(id, i * 30, 30, i * 5 + t));
      }
    }
    tracks.push_back({{"id", "track-" + std::to_string(t)},
                      {"kind", video ? "Video" : "Audio"},
                      {"clips", std::move(clips)},
                      {"transitions", Json::array()}});
  }
  // The live timeline is listed by id and name alone; the four shelved ones follow it.
  Json timelines = Json::array({{{"id", "main"}, {"name", "Edit"}}});
  for (int t = 0; t < 4; ++t) timelines.push_back(shelved(t));
  Json media = Json::array();
  // One entry per source file the clips name; every third runs at 29.97 fps.
  for (int m = 0; m < 17; ++m) {
    media.push_back({{"url", "media/source-" + std::to_string(m) + ".mp4"},
                     {"fps", m % 3 == 0 ? 29.97 : 30.0},
                     {"durationFrames", 5000}});
  }
  return {
      {"project",
       {{"schema_version", 1}, {"fps", 30}, {"width", 1920}, {"height", 1080}, {"tracks", tracks}}},
      {"trackUi", {{"track-4", {{"muted", true}}}}},
      {"timelines", std::move(timelines)},
      {"media", std::move(media)}};
}

// Parses the lowered output and sums the clip counts of its top-level tracks; it runs once after
// the timed loop.
std::size_t count_clips(const std::string& timeline) {
  const Json doc = Json::parse(timeline);
  std::size_t n = 0;
  for (const Json& t : doc["tracks"]) n += t["clips"].size();
  return n;
}

// The project is built once and kept across runs, so only lowering is timed.
void BM_Lower(benchmark::State& state) {
  static const Json project = make_project();
  std::size_t bytes = 0;
  std::string last;
  for (auto _ : state) {
    auto out = framekiln::engine_view_json(project);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    bytes = out->size();
    // The last output is kept so its clips can be counted after the loop, outside the timing.
    last = std::move(*out);
  }
  state.counters["out_KB"] = static_cast<double>(bytes) / 1e3;
  state.counters["out_clips"] = static_cast<double>(count_clips(last));
}
BENCHMARK(BM_Lower)->Unit(benchmark::kMillisecond);

// Times parsing of the dumped text plus lowering, and reports throughput against the input's size.
void BM_ParseAndLower(benchmark::State& state) {
  static const std::string text = make_project().dump();
  for (auto _ : state) {
    auto doc = framekiln::parse_editor_document(text);
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    auto out = framekiln::engine_view_json(*doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["in_KB"] = static_cast<double>(text.size()) / 1e3;
}
BENCHMARK(BM_ParseAndLower)->Unit(benchmark::kMillisecond);

}  // namespace
