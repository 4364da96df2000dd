// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Which `ffmpeg` to run, which video encoder works here and which AAC encoder to use: all found
// by trying, and kept for the life of the process and, in the user's cache folder, for later runs
// of the same ffmpeg on the same GPUs.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <cstring>
#include <charconv>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "common/atomic_file.hpp"
#include "common/cache_folder.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "framekiln/encode/encode.hpp"
#include "platform/gpu/device.hpp"

#ifndef PLOVIK_VERSION
#error "PLOVIK_VERSION must name the program's version"
#endif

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

std::atomic<bool (*)()> g_stop_pending{nullptr};

bool stop_pending() {
  const auto pending = g_stop_pending.load(std::memory_order_acquire);
  return pending != nullptr && pending();
}

// Runs a command with every stream discarded and tells whether it exited with status 0. One
// that has not ended within the probes' limit is killed and counts as not working: a hung check
// must not hold every export (and the stop of the process) behind it. A pending stop ends it
// at once, the same way.
bool runs_cleanly(common::Command cmd) {
  cmd.set_stdin(common::Stdio::null())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::null());
  auto child = cmd.spawn();
  if (!child) return false;
  const auto outcome = child->wait_polling(kProbePoll, kProbeLimit, [] { return !stop_pending(); });
  const auto line = [&cmd] {
    std::string text = cmd.program();
    for (const auto& a : cmd.arguments()) text += " " + a;
    return text;
  };
  if (outcome.end == common::WaitOutcome::End::TimedOut) {
    encode_log()->warn("{} did not end within {} s and was stopped — taken as not working", line(),
                       std::chrono::duration_cast<std::chrono::seconds>(kProbeLimit).count());
  } else if (outcome.end == common::WaitOutcome::End::Canceled) {
    encode_log()->info("{} was cut short — the worker is ending", line());
  }
  return outcome.end == common::WaitOutcome::End::Exited && outcome.status->success();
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

// ---- Answers kept between runs --------------------------------------------------------------
// A probe's answer holds for as long as the ffmpeg it ran is the same file and the hardware
// encoders it may reach are the same, so a run keeps its answers in the user's cache folder under
// that file's identity (resolved path, device, inode, size, modification time), the fingerprint
// of the GPU drivers and device nodes, and this program's version; a later run of the same ffmpeg
// on the same GPUs takes them instead of starting it again. Only answers from the first-choice
// ffmpeg are kept (the one a run can name before any search). The file is a hint: written whole
// through a temporary file and a rename, readable by the user alone; one that is missing,
// damaged, of another build, of another ffmpeg or of other GPUs is ignored with a debug line, the
// probes run as they would without it, and their answers replace it. An encoder taken from it
// that fails on its own, and then fails a probe too, has its answer forgotten
// (choose_again_after_failure()), so that the probes choose again for that key.

constexpr const char* kKeptFile = "encoder-probes.txt";
constexpr std::string_view kKeptMagic = "plovik encoder probes 2";
constexpr std::size_t kKeptMax = 1u << 20;  // far above any real file; a bigger one is not ours

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : text) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// The file `program` starts: a name with a slash as it stands, else the first executable file
// of that name in PATH (as the start of a child process finds it).
std::optional<std::filesystem::path> program_file(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The identity of the file `program` starts, as one line; nothing when it cannot be told.
std::optional<std::string> program_identity(const std::string& program) {
  const auto file = program_file(program);
  if (!file) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(*file, ec);
  struct stat st {};
  if (ec || ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string text = resolved.string();
  if (text.find('\n') != std::string::npos) return std::nullopt;
  return fmt::format("{} {} {} {}.{:09} {}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, text);
}

// The key of a video answer: the in-process cache's key and whether hardware was left out.
std::string video_key(const EncodeTarget& target) {
  return fmt::format("{} {} {} {} {}", target.width, target.height, static_cast<int>(target.codec),
                     env("PLOVIK_ENCODER") == "software" ? 1 : 0, target.bitrate);
}

class KeptAnswers {
 public:
  // Whether the first-choice ffmpeg is known to start (it encoded a probe frame before).
  bool bin_works() {
    std::lock_guard lock(mu_);
    load();
    return !video_.empty();
  }

  std::optional<std::string> aac() {
    std::lock_guard lock(mu_);
    load();
    return aac_;
  }
  void keep_aac(const std::string& encoder) {
    std::lock_guard lock(mu_);
    load();
    if (!identity_ || aac_ == encoder) return;
    aac_ = encoder;
    save();
  }

  // The index of the chosen candidate in `count` candidates.
  std::optional<std::size_t> video(const EncodeTarget& target, std::size_t count) {
    std::lock_guard lock(mu_);
    load();
    const auto it = video_.find(video_key(target));
    if (it == video_.end() || it->second >= count) return std::nullopt;
    return it->second;
  }
  void keep_video(const EncodeTarget& target, std::size_t index) {
    std::lock_guard lock(mu_);
    load();
    const std::string key = video_key(target);
    if (!identity_ || key.find('\n') != std::string::npos) return;
    if (auto it = video_.find(key); it != video_.end() && it->second == index) return;
    video_[key] = index;
    save();
  }

  // Drops the video answer for `target`'s key, here and in the cache folder: that question is
  // answered by probing again. The AAC answer and the other keys' answers stay.
  void forget_video(const EncodeTarget& target) {
    std::lock_guard lock(mu_);
    load();
    if (video_.erase(video_key(target)) == 0) return;
    encode_log()->debug("encoder probe answer for {}x{} forgotten", target.width, target.height);
    save();
  }

 private:
  void load() {
    if (loaded_) return;
    loaded_ = true;
    folder_ = common::cache_folder();
    identity_ = program_identity(first_choice_ffmpeg());
    gpus_ = fmt::format("{:016x}", platform::gpu::drivers_and_gpus_fingerprint());
    if (!folder_ || !identity_) return;
    const std::filesystem::path path = *folder_ / kKeptFile;
    std::string why;
    if (!read(path, why) && !why.empty()) {
      encode_log()->debug("encoder probe answers {} ignored: {}", path.string(), why);
      aac_.reset();
      video_.clear();
    } else if (why.empty() && (aac_ || !video_.empty())) {
      encode_log()->debug("encoder probe answers loaded from {}", path.string());
    }
  }

  // Reads the file into aac_ and video_; `why` is left empty for a file that is not there.
  bool read(const std::filesystem::path& path, std::string& why) {
    const auto text = common::read_cache_file(path, kKeptMax);
    if (!text) {
      why = text.error();
      return false;
    }
    why = parse(*text);
    return why.empty();
  }

  // What is wrong with `text`, or "" once aac_ and video_ hold what it says.
  std::string parse(std::string_view text) {
    const std::size_t sum_at = text.rfind("sum ");
    if (sum_at == std::string_view::npos || (sum_at != 0 && text[sum_at - 1] != '\n')) return "no checksum";
    if (text.substr(sum_at) != fmt::format("sum {:016x}\n", fnv1a(text.substr(0, sum_at)))) {
      return "checksum mismatch";
    }
    std::vector<std::string_view> lines;
    for (std::string_view rest = text.substr(0, sum_at); !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    if (lines.size() < 4 || lines[0] != kKeptMagic) return "not an answers file";
    if (lines[1] != fmt::format("version {}", PLOVIK_VERSION)) return "made by another build";
    if (lines[2] != "ffmpeg " + *identity_) return "made with another ffmpeg";
    if (lines[3] != "gpus " + gpus_) return "made with other GPU drivers or devices";
    for (std::size_t i = 4; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      if (line == "aac aac_at" || line == "aac aac") {
        aac_ = std::string(line.substr(4));
      } else if (line.starts_with("video ")) {
        const std::string_view rest = line.substr(6);
        const std::size_t space = rest.find(' ');
        std::size_t index = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min(space, rest.size()), index);
        if (space == std::string_view::npos || ec != std::errc() || end != rest.data() + space) {
          return "a damaged video line";
        }
        video_[std::string(rest.substr(space + 1))] = index;
      } else {
        return "an unknown line";
      }
    }
    return "";
  }

  void save() {
    if (!folder_) return;
    std::string text = fmt::format("{}\nversion {}\nffmpeg {}\ngpus {}\n", kKeptMagic,
                                   PLOVIK_VERSION, *identity_, gpus_);
    if (aac_) text += fmt::format("aac {}\n", *aac_);
    for (const auto& [key, index] : video_) text += fmt::format("video {} {}\n", index, key);
    text += fmt::format("sum {:016x}\n", fnv1a(text));
    if (::mkdir(folder_->parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
      std::error_code ignored;
      std::filesystem::create_directories(folder_->parent_path(), ignored);
    }
    if (::mkdir(folder_->c_str(), 0700) != 0 && errno != EEXIST) {
      encode_log()->debug("encoder probe answers not kept: {} cannot be made ({})", folder_->string(),
                          std::strerror(errno));
      return;
    }
    if (auto written = common::write_file_atomic(*folder_ / kKeptFile, text, 0600); !written) {
      encode_log()->debug("encoder probe answers not kept: {}", written.error());
      return;
    }
    encode_log()->debug("encoder probe answers kept in {}", (*folder_ / kKeptFile).string());
  }

  std::mutex mu_;
  bool loaded_ = false;                            // mu_
  std::optional<std::filesystem::path> folder_;    // mu_
  std::optional<std::string> identity_;            // mu_: of the first-choice ffmpeg
  std::string gpus_;                               // mu_: the GPU drivers' and devices' fingerprint
  std::optional<std::string> aac_;                 // mu_
  std::map<std::string, std::size_t> video_;       // mu_: video_key → candidate index
};

// Never destroyed: the detached warm-up thread may still be probing when the process ends.
KeptAnswers& kept_answers() {
  static auto* kept = new KeptAnswers;
  return *kept;
}

// Whether the answers kept are about the ffmpeg this process runs.
bool kept_answers_apply() { return ffmpeg_bin() == first_choice_ffmpeg(); }

// How a probe ended. A probe that was stopped (by `stop`, by the end of the process, or by a
// user's signal to the whole group) says nothing about its encoder.
struct Probed {
  common::Status status;
  bool stopped = false;
};

// `stop`, when given, ends the probe early (killed, its answer meaningless) once it reads true;
// so does a pending stop of the process.
Probed probe_with(const std::string& bin, const EncodeTarget& target,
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
  if (!child) return {common::fail("spawn ffmpeg: " + child.error())};

  auto tail = ffmpeg_log::StderrTail::capture(*child, "probe");
  // An encoder that fails at once never reads its input: the write then fails, which is fine.
  std::thread writer([fd = child->take_stdin(), &frame]() noexcept {
    try {
      (void)common::write_all(fd.get(), frame);
    } catch (...) {
    }
  });
  const auto keep_going = [stop] {
    return (stop == nullptr || !stop->load(std::memory_order_relaxed)) && !stop_pending();
  };
  auto outcome = child->wait_polling(kProbePoll, kProbeLimit, keep_going);
  writer.join();
  auto lines = tail.finish();
  if (outcome.end == common::WaitOutcome::End::Exited && outcome.status->success()) return {};
  std::string reason = ffmpeg_log::cause_of(lines);
  if (reason.empty()) reason = "ffmpeg " + ffmpeg_log::status_words(outcome.status);
  const bool stopped =
      outcome.end == common::WaitOutcome::End::Canceled ||
      (outcome.end == common::WaitOutcome::End::Exited && stopped_from_outside(*outcome.status));
  return {common::fail(reason), stopped};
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
  Probed result(std::size_t i) {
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
    std::optional<Probed> status;
  };

  Probed run(std::size_t i) { return probe_with(bin_, target_, list_[i], frame_, &slots_[i].stop); }
  void finish(std::size_t i, Probed status) {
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
    if (!runs_cleanly(std::move(ffmpeg_command(candidate).arg("-version")))) {
      // Stopping: the others are not tried, and no search failed.
      if (stop_pending()) return "ffmpeg";
      continue;
    }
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
  // A check the stop cut short found nothing out: no verdict to tell.
  if (stop_pending()) return "aac";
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
                    black_frame(probe_side(target.width), probe_side(target.height)))
      .status;
}

}  // namespace detail

void set_stop_pending(bool (*pending)()) {
  g_stop_pending.store(pending, std::memory_order_release);
}

const std::string& ffmpeg_bin() {
  // An ffmpeg that encoded a probe frame before is the one the search would settle on first.
  static const std::string bin =
      kept_answers().bin_works() ? first_choice_ffmpeg() : detail::find_ffmpeg();
  return bin;
}

const std::string& aac_encoder() {
  static const std::string encoder = [] {
    if (env("PLOVIK_AAC") == "ffmpeg") return detail::choose_aac_encoder();
    if (auto kept = kept_answers().aac(); kept && kept_answers_apply()) {
      encode_log()->info("aac_at: {}", *kept == "aac_at" ? "available" : "not available — using aac");
      encode_log()->debug("aac encoder: the answer kept from an earlier run");
      return *kept;
    }
    std::string chosen = detail::choose_aac_encoder();
    // A probe the exit killed, or a stop cut short, answered nothing: its "aac" is not kept for
    // later runs.
    if (kept_answers_apply() && !common::all_children_ended() && !stop_pending()) {
      kept_answers().keep_aac(chosen);
    }
    return chosen;
  }();
  return encoder;
}

namespace {

using ChoiceKey = std::tuple<std::uint32_t, std::uint32_t, Codec, std::string>;

ChoiceKey choice_key(const EncodeTarget& target) {
  return {target.width, target.height, target.codec, target.bitrate};
}

// Why no encoder was chosen when a stop came first.
std::string ending_text(const EncodeTarget& target) {
  return fmt::format("no video encoder chosen for {}x{}: the worker is ending", target.width,
                     target.height);
}

// The video encoders this process chose.
struct Choices {
  std::mutex mu;
  std::map<ChoiceKey, VideoEncoder> chosen;  // mu
  std::set<ChoiceKey> from_kept;             // mu: those taken from answers kept by an earlier run
};

// Never destroyed: the detached warm-up thread may still be choosing when the process ends.
Choices& choices() {
  static auto* made = new Choices;
  return *made;
}

}  // namespace

common::Result<VideoEncoder> video_encoder(const EncodeTarget& target) {
  Choices& made = choices();
  std::map<ChoiceKey, VideoEncoder>& chosen = made.chosen;

  // Held through the probes: a concurrent caller with the same key waits and then finds the
  // answer instead of probing again.
  PLOVIK_RETURN_IF_ERROR(check_probe_size(target));
  std::lock_guard lock(made.mu);
  const ChoiceKey key = choice_key(target);
  if (auto it = chosen.find(key); it != chosen.end()) return it->second;

  const std::vector<VideoEncoder> list = detail::candidates(target.codec);
  // Asked only when answers were kept: otherwise the search for ffmpeg runs beside the probes.
  if (kept_answers().bin_works() && kept_answers_apply()) {
    if (auto index = kept_answers().video(target, list.size())) {
      const VideoEncoder& candidate = list[*index];
      encode_log()->info("video encoder for {}x{}: {}", target.width, target.height, candidate.label());
      encode_log()->debug("video encoder for {}x{}: the answer kept from an earlier run", target.width,
                          target.height);
      chosen.emplace(key, candidate);
      made.from_kept.insert(key);
      return candidate;
    }
  }
  // Once a stop is pending no check starts: it would find nothing out.
  if (stop_pending()) return common::fail(ending_text(target));
  const std::string frame = black_frame(probe_side(target.width), probe_side(target.height));
  // The probes start at once; the search for ffmpeg runs meanwhile (on a first call).
  std::optional<ProbeRound> started;
  started.emplace(first_choice_ffmpeg(), target, list, frame);
  if (ffmpeg_bin() != started->bin()) {
    started.reset();
    started.emplace(ffmpeg_bin(), target, list, frame);
  }
  ProbeRound& round = *started;
  std::vector<std::string> kept;
  // A candidate whose probe was stopped might have been the choice: the one below it serves this
  // process, but is not kept for later runs.
  bool stopped_above = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const VideoEncoder& candidate = list[i];
    const Probed probed = round.result(i);
    if (!probed.status && stop_pending()) {
      // The stop cut the checks short: they found nothing out, and no verdict is told.
      round.stop_after(i);
      encode_log()->info("video encoder check for {}x{} cut short — the worker is ending",
                         target.width, target.height);
      return common::fail(ending_text(target));
    }
    if (probed.status) {
      round.stop_after(i);
      encode_log()->info("video encoder for {}x{}: {}", target.width, target.height,
                         candidate.label());
      chosen.emplace(key, candidate);
      // Once the process is ending, the probes above may have been killed by its exit.
      if (stopped_above || common::all_children_ended()) {
        encode_log()->debug("video encoder for {}x{}: not kept, a probe above it was stopped",
                            target.width, target.height);
      } else if (kept_answers_apply()) {
        kept_answers().keep_video(target, i);
      }
      return candidate;
    }
    if (probed.stopped) {
      stopped_above = true;
      encode_log()->info("{}: probe stopped ({})", candidate.label(), probed.status.error());
    } else {
      encode_log()->info("{}: not available ({})", candidate.label(), probed.status.error());
    }
    kept.push_back(fmt::format("{}: {}", candidate.label(), probed.status.error()));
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

std::optional<VideoEncoder> choose_again_after_failure(const EncodeTarget& target,
                                                       const VideoEncoder& failed,
                                                       std::string_view failure,
                                                       const std::function<bool()>& go_on) {
  const auto stopping = [&] { return common::all_children_ended() || (go_on && !go_on()); };
  {
    Choices& made = choices();
    std::lock_guard lock(made.mu);
    const ChoiceKey key = choice_key(target);
    const auto it = made.chosen.find(key);
    if (it == made.chosen.end() || it->second != failed || !made.from_kept.contains(key)) {
      return std::nullopt;
    }
    // A stop ends the encoder from outside; a full disk or a missing folder fails any encoder.
    if (stopping() || ffmpeg_log::outside_the_encoder(failure)) return std::nullopt;
    // The details, in the process's terms, rather than the sentence meant for the user.
    constexpr std::string_view kDetails = "\nDetails: ";
    const std::size_t details = failure.find(kDetails);
    const std::string_view said =
        details == std::string_view::npos ? failure : failure.substr(details + kDetails.size());
    // Only an encoder that fails a probe frame too has lost its place: one that passes failed for
    // a reason of the moment (a session limit, video memory in use), and its answer holds.
    const Probed probed = probe_with(ffmpeg_bin(), target, failed,
                                     black_frame(probe_side(target.width), probe_side(target.height)));
    if (probed.stopped || stopping()) return std::nullopt;
    if (probed.status) {
      encode_log()->warn(
          "video encoder {} (the answer kept from an earlier run) failed: {} — it still encodes a "
          "probe frame, so the answer is kept",
          failed.label(), said);
      return std::nullopt;
    }
    encode_log()->warn(
        "video encoder {} (the answer kept from an earlier run) failed: {} — probing the encoders "
        "again",
        failed.label(), said);
    kept_answers().forget_video(target);
    made.chosen.erase(key);
    made.from_kept.erase(key);
  }
  auto again = video_encoder(target);
  if (!again || *again == failed) return std::nullopt;
  return std::move(*again);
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
