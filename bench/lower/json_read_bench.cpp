// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The bounded JSON reader that every editor document and every server answer goes through:
//   - BM_WideArray: one array of 200,000 small objects (about 4.1 MB), the shape that made a
//     depth bound kept in a parser callback quadratic in the array's width; it should take well
//     under a second.
//   - BM_EditorDocument: a generated editor document of about 10 MB (tracks of clips with
//     effects, bezier and linear keyframes, transitions, titles); reported in bytes per second
//     (at least 50 MB/s expected).
//   - BM_Unbounded*: nlohmann's own parser on the same texts, for comparison.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "framekiln/lower/json_read.hpp"

namespace {

using Json = nlohmann::json;

std::string wide_array() {
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) {
    if (i > 0) text += ',';
    text += R"({"a":)" + std::to_string(i) + R"(,"b":"x"})";
  }
  return text + "]";
}

Json keyframes(int seed, int count) {
  Json out = Json::array();
  for (int k = 0; k < count; ++k) {
    Json interp = {{"kind", "linear"}};
    if ((seed + k) % 3 == 1) interp = {{"kind", "hold"}};
    if ((seed + k) % 3 == 2) {
      interp = {{"kind", "bezier"},
                {"in", {{"dx", 0.25}, {"dy", 0.1 * (k % 7)}}},
                {"out", {{"dx", 0.75}, {"dy", 0.9}}}};
    }
    out.push_back(
        {{"frame", k * 12}, {"value", 0.5 + 0.013 * ((seed * 31 + k) % 37)}, {"interp", interp}});
  }
  return out;
}

Json clip(const std::string& id, int start, int variant) {
  Json c = {{"id", id},
            {"src_url", "media/source-" + std::to_string(variant % 23) + ".mp4"},
            {"src_in_frame", variant % 90},
            {"src_out_frame", variant % 90 + 48},
            {"timeline_start_frame", start},
            {"speed", 1},
            {"preserve_pitch", variant % 2 == 0},
            {"blend_mode", variant % 5 == 0 ? "Screen" : "Normal"}};
  c["effects"] =
      Json::array({{{"type", "volume"}, {"volume", {{"keyframes", keyframes(variant, 6)}}}},
                   {{"type", "transform"},
                    {"scale", {{"keyframes", keyframes(variant + 1, 4)}}},
                    {"position_x", {{"static_value", 0.125 * (variant % 9)}}},
                    {"rotation", {{"keyframes", keyframes(variant + 2, 3)}}}},
                   {{"type", "color"}, {"saturation", {{"static_value", 1.05}}}}});
  if (variant % 4 == 0) {
    c["fade_in_frames"] = 6;
    c["animation_in"] = {{"preset", "slide_left"}, {"duration_frames", 10}};
  }
  if (variant % 7 == 3) {
    c["title"] = {{"text", "Scene " + std::to_string(variant) + " — \u00e9t\u00e9 \"take\" two"},
                  {"font", "Sans"},
                  {"size", 48},
                  {"color", "#ffffffff"}};
  }
  return c;
}

// About 10 MB once dumped.
std::string editor_document() {
  Json tracks = Json::array();
  for (int t = 0; t < 12; ++t) {
    Json clips = Json::array();
    Json transitions = Json::array();
    for (int i = 0; i < 600; ++i) {
      const std::string id = "clip-" + std::to_string(t) + "-" + std::to_string(i);
      clips.push_back(clip(id, i * 48, i * 13 + t));
      if (i % 5 == 0) {
        transitions.push_back(
            {{"after_clip_id", id}, {"kind", "CrossDissolve"}, {"duration_frames", 12}});
      }
    }
    tracks.push_back({{"id", "track-" + std::to_string(t)},
                      {"kind", t < 8 ? "Video" : "Audio"},
                      {"clips", std::move(clips)},
                      {"transitions", std::move(transitions)}});
  }
  return Json{{"project",
               {{"schema_version", 1},
                {"fps", 30},
                {"width", 1920},
                {"height", 1080},
                {"tracks", std::move(tracks)}}},
              {"trackUi", {{"track-9", {{"muted", true}}}}}}
      .dump();
}

// The parse alone is timed: freeing the value (about half the parse's time again for the
// document) happens whenever its user is done with it.
void parse_bounded(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto parsed = framekiln::parse_bounded_json(text);
    if (!parsed) {
      state.SkipWithError(parsed.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(parsed);
    state.PauseTiming();
    parsed = Json();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["in_MB"] = static_cast<double>(text.size()) / 1e6;
}

void parse_unbounded(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Json parsed = Json::parse(text);
    benchmark::DoNotOptimize(parsed);
    state.PauseTiming();
    parsed = Json();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WideArray(benchmark::State& state) {
  static const std::string text = wide_array();
  parse_bounded(state, text);
}
BENCHMARK(BM_WideArray)->Unit(benchmark::kMillisecond);

void BM_EditorDocument(benchmark::State& state) {
  static const std::string text = editor_document();
  parse_bounded(state, text);
}
BENCHMARK(BM_EditorDocument)->Unit(benchmark::kMillisecond);

void BM_UnboundedWideArray(benchmark::State& state) {
  static const std::string text = wide_array();
  parse_unbounded(state, text);
}
BENCHMARK(BM_UnboundedWideArray)->Unit(benchmark::kMillisecond);

void BM_UnboundedEditorDocument(benchmark::State& state) {
  static const std::string text = editor_document();
  parse_unbounded(state, text);
}
BENCHMARK(BM_UnboundedEditorDocument)->Unit(benchmark::kMillisecond);

}  // namespace
