// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The export's sound mixdown of a 10-minute three-track timeline, decoding included: music (FLAC,
// 44.1 kHz stereo, one clip), dialogue (AAC in M4A, 48 kHz stereo, cut into four clips with
// cross-dissolves, or as one clip) and the sound of a camera file (AAC beside H.264 in MP4, one
// clip). Reports the wall time of a whole mixdown and the peak resident memory while it ran
// (sampled every 5 ms, and above the process's resident memory before it started). Also what
// it costs to decode the sound of a short 1080p camera file, and to open its pictures (which
// finding where its sound starts needs only for a file without an index).
//
// The sources are made with the ffmpeg program into a temporary folder on first use (about a
// minute); PLOVIK_BENCH_MEDIA_DIR keeps them in a folder of your choice between runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "dwelmor_engine/engine.hpp"
#include "framekiln/encode/mixdown.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMinutes = 10;
constexpr std::uint64_t kFrames = kMinutes * 60 * 30;  // at 30 fps

struct NoCompositor : dwelmor_engine::compositor::Compositor {
  void clear_slots() override {}
  void insert_lut(const std::string&, dwelmor_engine::lut::CubeLut) override {}
};

const fs::path& media_dir() {
  static const fs::path dir = [] {
    if (const char* d = std::getenv("PLOVIK_BENCH_MEDIA_DIR")) {
      fs::create_directories(d);
      return fs::path(d);
    }
    const auto p = fs::temp_directory_path() / fmt::format("plovik-mixdown-bench-{}", ::getpid());
    fs::create_directories(p);
    static const struct Remover {
      fs::path path;
      ~Remover() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } remover{p};
    return p;
  }();
  return dir;
}

fs::path make(const std::string& name, const std::vector<std::string>& args) {
  const auto path = media_dir() / name;
  if (fs::exists(path)) return path;
  std::vector<std::string> all = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  const auto part = media_dir() / ("part-" + name);
  all.push_back(part.string());
  auto child = common::Command("ffmpeg").args(all).set_stdin(common::Stdio::null()).spawn();
  if (!child || !child->wait().value().success()) throw std::runtime_error("ffmpeg: " + name);
  fs::rename(part, path);
  return path;
}

struct Sources {
  fs::path music, dialogue, camera;
};

const Sources& sources() {
  static const Sources s = [] {
    const std::string d = std::to_string(kMinutes * 60);
    return Sources{
        .music = make("music.flac", {"-f", "lavfi", "-i",
                                     "aevalsrc=0.3*sin(2*PI*220*t)*(1+0.5*sin(2*PI*0.3*t))|"
                                     "0.3*sin(2*PI*277*t)*(1+0.5*sin(2*PI*0.2*t)):s=44100:d=" +
                                         d,
                                     "-c:a", "flac"}),
        .dialogue = make("dialogue.m4a",
                         {"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.2:r=48000:d=" + d,
                          "-ac", "2", "-c:a", "aac", "-b:a", "128k"}),
        .camera = make("camera.mp4",
                       {"-f", "lavfi", "-i", "color=size=64x36:rate=1:duration=" + d, "-f", "lavfi",
                        "-i", "sine=frequency=330:sample_rate=48000:duration=" + d, "-ac", "2",
                        "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"}),
    };
  }();
  return s;
}

std::string clip(const std::string& id, const std::string& url, std::uint64_t start,
                 std::uint64_t in, std::uint64_t out) {
  return fmt::format(
      R"({{"id":"{}","src_url":"{}","src_in_frame":{},"src_out_frame":{},"timeline_start_frame":{}}})",
      id, url, in, out, start);
}

// Dialogue cut into `pieces` butted clips with a 10-frame cross-dissolve at every cut.
std::string document(int pieces) {
  std::string dialogue, dissolves;
  const std::uint64_t len = kFrames / pieces;
  for (int i = 0; i < pieces; ++i) {
    // The source keeps running under the cuts, so every dissolve has its handles.
    const std::uint64_t start = i * len;
    dialogue +=
        (i ? "," : "") + clip(fmt::format("d{}", i), "dialogue.m4a", start, start, start + len);
    if (i + 1 < pieces) {
      dissolves +=
          fmt::format(R"({}{{"after_clip_id":"d{}","kind":"CrossDissolve","duration_frames":10}})",
                      i ? "," : "", i);
    }
  }
  return fmt::format(R"({{"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[)"
                     R"({{"id":"v","kind":"Video","clips":[],"transitions":[]}},)"
                     R"({{"id":"music","kind":"Audio","clips":[{}],"transitions":[]}},)"
                     R"({{"id":"dialogue","kind":"Audio","clips":[{}],"transitions":[{}]}},)"
                     R"({{"id":"cam::ea","kind":"Audio","clips":[{}],"transitions":[]}}]}})",
                     clip("m", "music.flac", 0, 0, kFrames), dialogue, dissolves,
                     clip("c", "camera.mp4", 0, 0, kFrames));
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The largest resident memory seen while it lives.
class PeakSampler {
 public:
  PeakSampler() : peak_(resident_bytes()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max<std::uint64_t>(peak_, resident_bytes());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::uint64_t stop() {
    stop_ = true;
    thread_.join();
    return std::max<std::uint64_t>(peak_, resident_bytes());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_;
  std::thread thread_;
};

void mixdown(benchmark::State& state, int pieces, std::optional<double> target) {
  const Sources& src = sources();
  framekiln::encode::ResolvedAudio files;
  for (const auto& [key, path] :
       {std::pair{"music.flac", src.music}, std::pair{"dialogue.m4a", src.dialogue},
        std::pair{"camera.mp4", src.camera}}) {
    files.files[key] = {.original = path, .copy = path};
  }
  const auto wav = media_dir() / "bench.mixdown.wav";
  const std::string doc = document(pieces);
  double peak_mb = 0.0, base_mb = 0.0, decode_s = 0.0;
  for (auto _ : state) {
    const auto before = resident_bytes();
    PeakSampler sampler;
    const auto t0 = std::chrono::steady_clock::now();
    {
      dwelmor_engine::Engine engine(std::make_unique<NoCompositor>());
      if (!engine.load_timeline_json(doc)) state.SkipWithError("load_timeline");
      // Decoding ends where the mixdown reports half of its work.
      auto mixed =
          framekiln::encode::mixdown(engine, files, wav, 0, kFrames, 30.0, target, [&](double f) {
            if (f == 0.5 && decode_s == 0.0) {
              decode_s =
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            return true;
          });
      if (!mixed) state.SkipWithError(mixed.error().c_str());
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const auto peak = sampler.stop();
    peak_mb = std::max(peak_mb, static_cast<double>(peak - before) / 1e6);
    base_mb = static_cast<double>(before) / 1e6;
  }
  std::error_code ignored;
  fs::remove(wav, ignored);
  state.counters["peak_MB"] = peak_mb;
  state.counters["decode_s"] = decode_s;
  state.counters["before_MB"] = base_mb;
  state.counters["x_realtime"] =
      benchmark::Counter(kMinutes * 60.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Mixdown_ThreeTracks(benchmark::State& state) { mixdown(state, 4, std::nullopt); }
void BM_Mixdown_ThreeTracks_OneClipEach(benchmark::State& state) {
  mixdown(state, 1, std::nullopt);
}
void BM_Mixdown_ThreeTracks_Normalised(benchmark::State& state) { mixdown(state, 4, -14.0); }

const fs::path& camera_1080p() {
  static const fs::path path =
      make("camera_1080p.mp4",
           {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=330:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset",
            "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  return path;
}

void BM_SoundOfACameraFile(benchmark::State& state) {
  const std::string path = camera_1080p().string();
  for (auto _ : state) {
    auto sound = framekiln::encode::decode_audio(path);
    if (!sound || !*sound) state.SkipWithError("no sound");
    benchmark::DoNotOptimize(sound);
  }
}

void BM_PicturesOfACameraFileOpened(benchmark::State& state) {
  const std::string path = camera_1080p().string();
  for (auto _ : state) {
    auto source = framekiln::media_ffmpeg::FfmpegSource::open_sharing(path, 1);
    if (!source) state.SkipWithError(source.error().c_str());
    benchmark::DoNotOptimize(source);
  }
}

BENCHMARK(BM_SoundOfACameraFile)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PicturesOfACameraFileOpened)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Mixdown_ThreeTracks)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_Mixdown_ThreeTracks_OneClipEach)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_Mixdown_ThreeTracks_Normalised)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
