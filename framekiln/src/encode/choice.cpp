// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Which `ffmpeg` to run, which video encoder works here and which AAC encoder to use: all found
// by trying, and kept for the life of the process.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "framekiln/encode/encode.hpp"

namespace framekiln::encode {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 10s;
constexpr auto kProbePoll = 5ms;

std::shared_ptr<spdlog::logger> encode_log() {
  static auto logger = common::log::get("framekiln::encode");
  return logger;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Runs a command with every stream discarded and tells whether it exited with status 0.
bool runs_cleanly(common::Command cmd) {
  cmd.set_stdin(common::Stdio::null())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::null());
  auto child = cmd.spawn();
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The largest side an export can have (the GPU's texture limit).
constexpr std::uint32_t kMaxSide = 8192;

// SECURITY: sizes come from the export's options; a probe picture is allocated only within the
// sides a GPU can render.
common::Status check_probe_size(const EncodeTarget& target) {
  if (target.width <= kMaxSide && target.height <= kMaxSide) return {};
  return common::fail(fmt::format(
      "The export size {}x{} is too large — each side can be at most {} pixels. Choose a smaller "
      "size, then export again.",
      target.width, target.height, kMaxSide));
}

// A black 4:2:0 picture: luma 16, chroma 128 (sides at most kMaxSide: no overflow).
std::string black_frame(std::uint32_t width, std::uint32_t height) {
  const std::size_t luma = std::size_t{width} * height;
  std::string frame(luma * 3 / 2, static_cast<char>(128));
  std::fill_n(frame.begin(), luma, static_cast<char>(16));
  return frame;
}

// Probed at 2 pixels a side at least: encoders refuse a 1-pixel picture.
std::uint32_t probe_side(std::uint32_t side) { return side < 3 ? 2 : side; }

// The ffmpeg that probes start with before ffmpeg_bin() has decided: FFMPEG_BIN, or the first of
// the search order. The search checks it while they run; should it settle on another, the probes
// run again with that one.
std::string first_choice_ffmpeg() { return env("FFMPEG_BIN").value_or("ffmpeg"); }

// `stop`, when given, ends the probe early (killed, its answer meaningless) once it reads true.
common::Status probe_with(const std::string& bin, const EncodeTarget& target,
                          const VideoEncoder& candidate, const std::string& frame,
                          const std::atomic<bool>* stop = nullptr) {
  common::Command cmd = ffmpeg_command(bin);
  cmd.args({"-hide_banner", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
            fmt::format("{}x{}", probe_side(target.width), probe_side(target.height)), "-r",
            rate_text(target.frame_rate), "-i", "-"});
  codec_args(cmd, candidate, target.bitrate, keyframe_interval(target.frame_rate),
             target.prores_profile);
  cmd.args({"-frames:v", "1", "-f", "null", "-"});
  cmd.set_stdin(common::Stdio::pipe())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::pipe());
  auto child = cmd.spawn();
  if (!child) return common::fail("spawn ffmpeg: " + child.error());

  auto tail = ffmpeg_log::StderrTail::capture(*child, "probe");
  // An encoder that fails at once never reads its input: the write then fails, which is fine.
  std::thread writer([fd = child->take_stdin(), &frame]() noexcept {
    try {
      (void)common::write_all(fd.get(), frame);
    } catch (...) {
    }
  });
  std::function<bool()> keep_going;
  if (stop != nullptr) keep_going = [stop] { return !stop->load(std::memory_order_relaxed); };
  auto outcome = child->wait_polling(kProbePoll, kProbeLimit, keep_going);
  writer.join();
  auto lines = tail.finish();
  if (outcome.end == common::WaitOutcome::End::Exited && outcome.status->success()) return {};
  std::string reason = ffmpeg_log::cause_of(lines);
  if (reason.empty()) reason = "ffmpeg " + ffmpeg_log::status_words(outcome.status);
  return common::fail(reason);
}

// Every candidate's probe of one choice, all started at once: each probe is mostly the start-up
// of an ffmpeg process, so together they take about as long as the slowest one instead of the
// sum. The answers are read in trial order, so the choice, its log lines and its error are those
// of probing one after another; once a candidate wins, the probes after it are stopped.
class ProbeRound {
 public:
  ProbeRound(std::string bin, const EncodeTarget& target, const std::vector<VideoEncoder>& list,
             const std::string& frame)
      : bin_(std::move(bin)), target_(target), list_(list), frame_(frame), slots_(list.size()) {
    threads_.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      try {
        threads_.emplace_back([this, i] { finish(i, run(i)); });
      } catch (const std::system_error&) {
        // No thread to spare: this one is probed when its answer is asked for.
        slots_[i].inline_probe = true;
      }
    }
  }
  ProbeRound(const ProbeRound&) = delete;
  ProbeRound& operator=(const ProbeRound&) = delete;
  ~ProbeRound() {
    stop_after(0);
    for (auto& t : threads_) t.join();
  }

  const std::string& bin() const { return bin_; }

  // Candidate i's answer, waiting for its probe.
  common::Status result(std::size_t i) {
    if (slots_[i].inline_probe) return run(i);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return slots_[i].status.has_value(); });
    return *slots_[i].status;
  }

  // Stops the probes of the candidates after `i`; their answers are no longer needed.
  void stop_after(std::size_t i) {
    for (std::size_t j = i + 1; j < slots_.size(); ++j) slots_[j].stop = true;
  }

 private:
  struct Slot {
    std::atomic<bool> stop = false;
    bool inline_probe = false;
    std::optional<common::Status> status;
  };

  common::Status run(std::size_t i) {
    return probe_with(bin_, target_, list_[i], frame_, &slots_[i].stop);
  }
  void finish(std::size_t i, common::Status status) {
    {
      std::lock_guard lock(mu_);
      slots_[i].status = std::move(status);
    }
    done_.notify_all();
  }

  const std::string bin_;
  const EncodeTarget& target_;
  const std::vector<VideoEncoder>& list_;
  const std::string& frame_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
};

}  // namespace

namespace detail {

std::string find_ffmpeg() {
  if (auto bin = env("FFMPEG_BIN")) return *bin;
  for (const char* candidate :
       {"ffmpeg", "/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    if (!runs_cleanly(std::move(ffmpeg_command(candidate).arg("-version")))) continue;
    if (std::string_view(candidate) != "ffmpeg") encode_log()->info("using ffmpeg at {}", candidate);
    return candidate;
  }
  encode_log()->warn("no ffmpeg found on PATH or in standard locations — encode will fail");
  return "ffmpeg";
}

std::string choose_aac_encoder() {
  if (env("PLOVIK_AAC") == "ffmpeg") return "aac";
  auto aac_at_runs = [](const std::string& bin) {
    common::Command cmd = ffmpeg_command(bin);
    cmd.args({"-hide_banner", "-v", "error", "-f", "lavfi", "-i",
              "sine=f=440:d=0.1:sample_rate=48000", "-c:a", "aac_at", "-b:a", "192k", "-f", "null",
              "-"});
    return runs_cleanly(std::move(cmd));
  };
  const std::string first = first_choice_ffmpeg();
  bool runs = aac_at_runs(first);
  if (ffmpeg_bin() != first) runs = aac_at_runs(ffmpeg_bin());
  if (runs) {
    encode_log()->info("aac_at: {}", "available");
    return "aac_at";
  }
  encode_log()->info("aac_at: {}", "not available — using aac");
  return "aac";
}

std::vector<VideoEncoder> candidates(Codec codec) {
  const bool software_only = env("PLOVIK_ENCODER") == "software";
  switch (codec) {
    case Codec::H264:
      if (software_only) {
        return {VideoEncoder::videotoolbox("h264_videotoolbox", true), VideoEncoder::x26x("libx264")};
      }
      return {VideoEncoder::nvenc("h264_nvenc"), VideoEncoder::videotoolbox("h264_videotoolbox", false),
              VideoEncoder::videotoolbox("h264_videotoolbox", true), VideoEncoder::x26x("libx264")};
    case Codec::Hevc:
      if (software_only) {
        return {VideoEncoder::videotoolbox("hevc_videotoolbox", true), VideoEncoder::x26x("libx265")};
      }
      return {VideoEncoder::nvenc("hevc_nvenc"), VideoEncoder::videotoolbox("hevc_videotoolbox", false),
              VideoEncoder::videotoolbox("hevc_videotoolbox", true), VideoEncoder::x26x("libx265")};
    case Codec::ProRes: break;
  }
  return {VideoEncoder::prores()};
}

common::Status probe(const EncodeTarget& target, const VideoEncoder& candidate) {
  PLOVIK_RETURN_IF_ERROR(check_probe_size(target));
  return probe_with(ffmpeg_bin(), target, candidate,
                    black_frame(probe_side(target.width), probe_side(target.height)));
}

}  // namespace detail

const std::string& ffmpeg_bin() {
  static const std::string bin = detail::find_ffmpeg();
  return bin;
}

const std::string& aac_encoder() {
  static const std::string encoder = detail::choose_aac_encoder();
  return encoder;
}

common::Result<VideoEncoder> video_encoder(const EncodeTarget& target) {
  using Key = std::tuple<std::uint32_t, std::uint32_t, Codec, std::string>;
  static std::mutex mu;
  static std::map<Key, VideoEncoder> chosen;

  // Held through the probes: a concurrent caller with the same key waits and then finds the
  // answer instead of probing again.
  PLOVIK_RETURN_IF_ERROR(check_probe_size(target));
  std::lock_guard lock(mu);
  Key key{target.width, target.height, target.codec, target.bitrate};
  if (auto it = chosen.find(key); it != chosen.end()) return it->second;

  const std::string frame = black_frame(probe_side(target.width), probe_side(target.height));
  const std::vector<VideoEncoder> list = detail::candidates(target.codec);
  // The probes start at once; the search for ffmpeg runs meanwhile (on a first call).
  std::optional<ProbeRound> started;
  started.emplace(first_choice_ffmpeg(), target, list, frame);
  if (ffmpeg_bin() != started->bin()) {
    started.reset();
    started.emplace(ffmpeg_bin(), target, list, frame);
  }
  ProbeRound& round = *started;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const VideoEncoder& candidate = list[i];
    const common::Status probed = round.result(i);
    if (probed) {
      round.stop_after(i);
      encode_log()->info("video encoder for {}x{}: {}", target.width, target.height,
                         candidate.label());
      chosen.emplace(key, candidate);
      return candidate;
    }
    encode_log()->info("{}: not available ({})", candidate.label(), probed.error());
    kept.push_back(fmt::format("{}: {}", candidate.label(), probed.error()));
  }
  // Every candidate's reason goes into the details: on a machine without VideoToolbox its
  // option errors alone would hide why the software encoder failed.
  std::optional<ffmpeg_log::FrameSize> h264_size;
  if (target.codec == Codec::H264) h264_size = ffmpeg_log::FrameSize{target.width, target.height};
  return common::fail(ffmpeg_log::failure(
      ffmpeg_log::plain_words(join(kept, " "), h264_size),
      fmt::format("no video encoder would start for {}x{}: {}", target.width, target.height,
                  join(kept, " | "))));
}

void warm_up(const EncodeTarget& target) {
  // The AAC check is one more ffmpeg start: it runs beside the video probes, not after them
  // (the handle joins when the warm-up returns).
  auto aac = common::try_spawn_named("aac-probe", [] {
    try {
      (void)aac_encoder();
    } catch (const std::exception& e) {
      encode_log()->warn("encoder warm-up: {}", e.what());
    }
  });
  (void)video_encoder(target);
  if (!aac) (void)aac_encoder();
}

}  // namespace framekiln::encode
