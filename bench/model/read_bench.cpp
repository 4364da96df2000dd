// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reading speed of the timeline document: a generated document of about 5 MB (1,000 clips on
// four tracks, each with keyframed transform and volume effects), reported in bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "dwelmor_shared/dwelmor_shared.hpp"

namespace {

// Builds a keyframed property as JSON with `keys` keyframes 12 frames apart; even-indexed keys are
// bezier with values shifted by `seed`, odd ones linear. For example, keys=3 gives frames 0, 12
// and 24, with bezier, linear, bezier.
std::string keyframed(int seed, int keys) {
  std::string s = R"({"keyframes":[)";
  for (int k = 0; k < keys; ++k) {
    if (k > 0) s += ',';
    char buf[200];
    if (k % 2 == 0) {
      std::snprintf(buf, sizeof buf,
                    R"({"frame":%d,"value":%.17g,"interp":{"kind":"bezier","in_handle":[-4.0,0.25],"out_handle":[4.0,-0.125]}})",
                    k * 12, 0.001 * seed + k * 1.37);
    } else {
      std::snprintf(buf, sizeof buf, R"({"frame":%d,"value":%.17g,"interp":{"kind":"linear"}})",
                    k * 12, 0.5 + k * 0.01);
    }
    s += buf;
  }
  return s + "]}";
}

std::string make_document(int clips) {
  std::string d = R"({"schema_version":1,"fps":29.97002997002997,"width":1920,"height":1080,"tracks":[)";
  const int tracks = 4;
  for (int t = 0; t < tracks; ++t) {
    if (t > 0) d += ',';
    d += R"({"id":"track-)" + std::to_string(t) + R"(","kind":"Video","clips":[)";
    // Clips are dealt round-robin: clip c goes to track c % 4 and is the n-th clip there. For
    // example, c=5 lands on track 1 with n=1, source frames 3..243, starting at timeline frame
    // 240.
    for (int c = t; c < clips; c += tracks) {
      // The first clip of track t has c == t < 4, so the comma is written before every clip but
      // the first of each track.
      if (c >= tracks) d += ',';
      int n = c / tracks;
      d += R"({"id":"clip-)" + std::to_string(c) + R"(","src_url":"media/source-)" +
           std::to_string(c % 17) + R"(.mp4","src_in_frame":)" + std::to_string(n * 3) +
           R"(,"src_out_frame":)" + std::to_string(n * 3 + 240) +
           R"(,"timeline_start_frame":)" + std::to_string(n * 240) +
           R"(,"src_fps":23.976,"blend_mode":"Normal","speed":1.0,"effects":[{"type":"transform","position_x":)" +
           keyframed(c, 10) + R"(,"position_y":)" + keyframed(c + 1, 10) + R"(,"scale":)" +
           keyframed(c + 2, 7) + R"(,"rotation":)" + keyframed(c + 3, 7) +
           R"(,"opacity":{"static_value":0.85}},{"type":"volume","volume":)" + keyframed(c + 4, 14) +
           R"(}],"grade":{"brightness":1.05,"contrast":0.98,"saturation":1.1,"temperature":-0.2}})";
    }
    d += "]}";
  }
  return d + "]}";
}

void BM_ReadProject(benchmark::State& state) {
  // Static, so the document is built once and outside the timed loop.
  static const std::string doc = make_document(1000);
  for (auto _ : state) {
    auto p = dwelmor_shared::read_project(doc);
    // A failed read marks the run as an error instead of reporting a rate for it.
    if (!p) state.SkipWithError(p.error().to_string().c_str());
    benchmark::DoNotOptimize(p);
  }
  // Each iteration reads the whole document, so the rate comes out in bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_ReadProject)->Unit(benchmark::kMillisecond);

}  // namespace
