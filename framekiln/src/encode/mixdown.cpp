// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The mixdown: decode every source, hand the sound to the engine, write the mix as a float WAV.
#include "framekiln/encode/mixdown.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "dwelmor_engine/engine.hpp"
#include "dwelmor_engine/sound/clip_reader.hpp"
#include "framekiln/encode/encode.hpp"

namespace framekiln::encode {
namespace {

using namespace std::chrono_literals;

const auto& logger() {
  static const auto log = common::log::get("framekiln::encode");
  return log;
}

constexpr std::uint64_t kWavHeaderBytes = 44;
constexpr std::uint64_t kWavLimit = 4'294'967'295;
// How often a cancel is looked for while sources decode.
constexpr auto kDecodePoll = 50ms;
constexpr std::size_t kWriteBuffer = 1 << 20;

using Decoded = common::Result<std::optional<DecodedSound>>;

// Decodes every path at once, one thread each, keeping at most `limits[i]` frames of path i;
// while they run, a "stop" answer of `progress` makes them give up. A decode that throws counts
// as "audio decode panicked".
std::vector<Decoded> decode_all(const std::vector<std::string>& paths,
                                const std::vector<std::uint64_t>& limits,
                                const FractionFn& progress, bool& canceled) {
  std::vector<Decoded> results(paths.size(), common::fail("audio decode panicked"));
  std::atomic<bool> stop{false};
  // The caller wakes as each decode ends, not at its next look for a cancel: a short export's
  // decodes take less than one poll.
  std::mutex mu;
  std::condition_variable ended;
  std::size_t running = paths.size();  // mu
  std::vector<pid_t> tids;             // mu: the decode threads, as they start
  {
    std::vector<std::jthread> threads;
    threads.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      try {
        threads.emplace_back([&, i] {
          {
            std::lock_guard lock(mu);
            tids.push_back(common::progress::this_thread_id());
          }
          try {
            results[i] = decode_audio(paths[i], stop, limits[i]);
          } catch (const std::exception& e) {
            logger()->error("audio decode of {} failed: {}", paths[i], e.what());
          } catch (...) {
            logger()->error("audio decode of {} failed", paths[i]);
          }
          std::lock_guard lock(mu);
          --running;
          ended.notify_all();
        });
      } catch (const std::system_error& e) {
        stop = true;
        throw common::Panic(fmt::format("cannot start an audio decode thread: {}", e.what()));
      }
    }
    // The decodes' own CPU time and reads are what moves while they run; a look that sees
    // nothing move only asks whether to go on.
    common::progress::Meter meter;
    std::size_t watched = 0;
    std::unique_lock lock(mu);
    while (running > 0) {
      if (ended.wait_for(lock, kDecodePoll, [&] { return running == 0; })) break;
      for (; watched < tids.size(); ++watched) meter.watch_thread(tids[watched]);
      lock.unlock();
      if (!stop.load()) {
        const bool moved = meter.moved();
        std::optional<common::progress::AskingOnly> asking;
        if (!moved) asking.emplace();
        if (!progress(0.0)) stop = true;
      }
      lock.lock();
    }
  }
  canceled = stop.load();
  return results;
}

// Writes the WAV through one buffer, so that the file sees large writes only.
class WavWriter {
 public:
  explicit WavWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }

  common::Status put(const void* bytes, std::size_t n) {
    if (buffer_.size() + n > kWriteBuffer) {
      if (auto drained = drain(); !drained) return common::fail("wav: " + drained.error());
    }
    const auto* p = static_cast<const char*>(bytes);
    buffer_.insert(buffer_.end(), p, p + n);
    return {};
  }
  common::Status put_u32(std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    return put(b, 4);
  }
  common::Status put_u16(std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    return put(b, 2);
  }
  common::Status put_samples(std::span<const float> block) {
    static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
    return put(block.data(), block.size_bytes());
  }
  common::Status flush() {
    if (auto drained = drain(); !drained) return common::fail("wav flush: " + drained.error());
    return {};
  }

 private:
  common::Status drain() {
    auto written = common::write_all(fd_, std::string_view(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return written;
  }

  int fd_;
  std::vector<char> buffer_;
};

common::Status write_header(WavWriter& w, std::uint32_t data_bytes) {
  PLOVIK_RETURN_IF_ERROR(w.put("RIFF", 4));
  PLOVIK_RETURN_IF_ERROR(w.put_u32(data_bytes + 36));
  PLOVIK_RETURN_IF_ERROR(w.put("WAVEfmt ", 8));
  PLOVIK_RETURN_IF_ERROR(w.put_u32(16));
  PLOVIK_RETURN_IF_ERROR(w.put_u16(3));  // IEEE float
  PLOVIK_RETURN_IF_ERROR(w.put_u16(2));
  PLOVIK_RETURN_IF_ERROR(w.put_u32(kMixRate));
  PLOVIK_RETURN_IF_ERROR(w.put_u32(kMixRate * 8));
  PLOVIK_RETURN_IF_ERROR(w.put_u16(8));
  PLOVIK_RETURN_IF_ERROR(w.put_u16(32));
  PLOVIK_RETURN_IF_ERROR(w.put("data", 4));
  return w.put_u32(data_bytes);
}

common::Status patch_u32(int fd, off_t at, std::uint32_t v) {
  if (::lseek(fd, at, SEEK_SET) < 0) {
    return common::fail(fmt::format("wav seek: {}", common::os_error_text(errno)));
  }
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  auto written = common::write_all(fd, std::string_view(b, 4));
  if (!written) return common::fail(fmt::format("wav: {}", written.error()));
  return {};
}

// The sources of the timeline's audio clips, each decoded once.
struct Sources {
  std::vector<std::string> keys;                   // first-seen order
  std::vector<std::size_t> first_clip;             // per key: its first clip, for messages
  std::vector<std::uint64_t> needed;               // per key: the frames its clips can hear
  std::vector<std::size_t> key_of;                 // per clip: its key
  std::vector<std::optional<DecodedSound>> sound;  // per key
};

// Seconds of source beyond the furthest point a clip plays, at its speed, for the reads around
// that point (time stretch and voice processing look a little ahead).
constexpr double kReadAroundSeconds = 2.0;

// How much of its source (frames at the mix rate, from the start of the file) audio clip `flat`
// can be heard from before the export's end `until` (a timeline frame): the furthest source point
// its mix window reaches, plus room around it. A source that is longer, or whose header says it
// is, is decoded only that far: a short export of a long clip decodes a short part of it.
std::uint64_t frames_needed(const dwelmor_engine::timeline::Timeline& tl, std::uint64_t flat,
                            std::uint64_t until) {
  const dwelmor_shared::Clip& clip = *tl.audio_clip(flat);
  const auto map = dwelmor_engine::audio::SrcMap::build(clip, tl.fps, kMixRate, kMixRate);
  // The map moves one way through the window (forwards, or backwards for a reversed clip), so
  // its ends and the out point bound every source point the window reads; a window the export
  // cuts short is bounded by its ends alone.
  const std::uint64_t window_end = tl.mix.at(flat).end;
  const bool cut = until < window_end;
  const double last =
      std::round(static_cast<double>(std::min(window_end, until)) * kMixRate / tl.fps);
  const double reach = std::max({map.at(static_cast<double>(map.offset)), map.at(last),
                                 cut ? 0.0 : map.src_end});
  double speed = map.ratio;
  for (const auto& section : map.sections)
    speed = std::max(speed, map.rate_ratio * section.speed * map.conform);
  const double frames = reach + kReadAroundSeconds * kMixRate * std::max(speed, 1.0);
  // A window the map cannot bound (no finite rate or point) limits nothing.
  if (!(frames < 1.8e19)) return std::numeric_limits<std::uint64_t>::max();
  return frames > 0.0 ? static_cast<std::uint64_t>(frames) : 0;
}

Sources list_sources(const dwelmor_engine::Engine& engine, std::uint64_t until) {
  Sources s;
  if (!engine.timeline) return s;
  const auto& tl = *engine.timeline;
  std::map<std::string, std::size_t> seen;
  for (std::uint64_t i = 0; i < tl.audio_clip_count; ++i) {
    const std::string& key = tl.audio_clip(i)->src_url;
    auto [it, fresh] = seen.emplace(key, s.keys.size());
    if (fresh) {
      s.keys.push_back(key);
      s.first_clip.push_back(i);
      s.needed.push_back(0);
    }
    s.key_of.push_back(it->second);
    s.needed[it->second] = std::max(s.needed[it->second], frames_needed(tl, i, until));
  }
  s.sound.resize(s.keys.size());
  return s;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || a == b;
}

// Decodes every source's original, falling back to its playable copy where the original has no
// sound or does not decode.
common::Status decode_sources(Sources& s, AudioFiles& files, const FractionFn& progress) {
  std::vector<std::filesystem::path> originals;
  originals.reserve(s.keys.size());
  for (const auto& key : s.keys) {
    PLOVIK_ASSIGN_OR_RETURN(auto path, files.original(key));
    originals.push_back(std::move(path));
  }
  std::vector<std::string> paths;
  for (const auto& p : originals) paths.push_back(p.string());
  bool canceled = false;
  auto decoded = decode_all(paths, s.needed, progress, canceled);
  if (canceled) return common::fail(std::string(kCanceledByUser));

  for (std::size_t k = 0; k < s.keys.size(); ++k) {
    const std::string& key = s.keys[k];
    auto& d = decoded[k];
    if (d && *d) {
      s.sound[k] = std::move(**d);
      continue;
    }
    PLOVIK_ASSIGN_OR_RETURN(auto copy, files.copy(key));
    if (same_path(copy, originals[k])) {
      if (!d)
        return common::fail(fmt::format("audio clip {} ({}): {}", s.first_clip[k], key, d.error()));
      continue;  // no sound in it, and nothing else to try
    }
    if (!d) {
      logger()->warn("audio original for {} won't decode ({}) — mixing the playable copy", key,
                     d.error());
    } else {
      logger()->warn("audio original for {} has no sound in it — mixing the playable copy", key);
    }
    auto again = decode_all({copy.string()}, {s.needed[k]}, progress, canceled);
    if (canceled) return common::fail(std::string(kCanceledByUser));
    if (!again[0]) {
      return common::fail(
          fmt::format("audio clip {} ({}): {}", s.first_clip[k], key, again[0].error()));
    }
    s.sound[k] = std::move(*again[0]);
  }
  return {};
}

}  // namespace

common::Result<std::filesystem::path> ResolvedAudio::original(const std::string& key) {
  const auto it = files.find(key);
  if (it == files.end() || !it->second.original)
    return common::fail(fmt::format("{}: not resolved", key));
  return *it->second.original;
}

common::Result<std::filesystem::path> ResolvedAudio::copy(const std::string& key) {
  const auto it = files.find(key);
  if (it == files.end() || !it->second.copy) {
    return common::fail(fmt::format("{}: no local copy to fall back on", key));
  }
  return *it->second.copy;
}

common::Result<MixSpan> mix_span(std::uint64_t start, std::uint64_t end, double frame_rate) {
  const double length = end > start ? static_cast<double>(end - start) : 0.0;
  const double frames = std::ceil(length / frame_rate * kMixRate);
  // Also refuses a frame rate that gives no length at all (zero, negative, not a number).
  if (!(frames >= 0.0 && frames * 8.0 + 36.0 <= static_cast<double>(kWavLimit))) {
    return common::fail("mixdown exceeds the WAV 4 GB limit");
  }
  const double first = std::round(static_cast<double>(start) / frame_rate * kMixRate);
  return MixSpan{.frames = static_cast<std::uint64_t>(frames),
                 .start_sample = first > 0.0 ? static_cast<std::uint64_t>(first) : 0};
}

common::Status mixdown(dwelmor_engine::Engine& engine, AudioFiles& files,
                       const std::filesystem::path& wav, std::uint64_t start, std::uint64_t end,
                       double frame_rate, std::optional<double> target,
                       const FractionFn& progress) {
  engine.sample_rate = kMixRate;
  Sources sources = list_sources(engine, end);
  PLOVIK_RETURN_IF_ERROR(decode_sources(sources, files, progress));
  if (!progress(0.5)) return common::fail(std::string(kCanceledByUser));

  // Every clip of a source holds the one decoded copy.
  std::vector<std::shared_ptr<const std::vector<float>>> shared(sources.keys.size());
  for (std::size_t k = 0; k < shared.size(); ++k) {
    if (sources.sound[k]) {
      shared[k] = std::make_shared<const std::vector<float>>(std::move(sources.sound[k]->samples));
    }
  }
  for (std::size_t clip = 0; clip < sources.key_of.size(); ++clip) {
    const std::size_t k = sources.key_of[clip];
    const auto& sound = sources.sound[k];
    if (!sound) {
      logger()->warn("audio clip {} ({}): no audio stream", clip, sources.keys[k]);
      continue;
    }
    // The whole source in one push: a store is ready only once it holds all of it, so that a
    // stretched copy is never made from a part of the source.
    auto pushed = engine.push_audio(clip, sound->rate, sound->channels, shared[k]);
    if (!pushed) return common::fail(fmt::format("push_audio: {}", pushed.error().to_string()));
  }

  PLOVIK_ASSIGN_OR_RETURN(const MixSpan span, mix_span(start, end, frame_rate));
  const std::uint64_t data_bytes = span.frames * 8;
  GainChoice choice;
  if (target) {
    PLOVIK_ASSIGN_OR_RETURN(choice,
                            choose_gain(engine, span.start_sample, span.frames, *target, progress));
  }

  // The project's sound: for the user alone, and always a new file (a sound thread that failed
  // leaves its part for this mix to replace). The export's driver puts the file in a folder of
  // its own, reached through its descriptor; a link at the name is still never followed.
  ::unlink(wav.c_str());
  common::UniqueFd fd(
      ::open(wav.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || ::fchmod(fd.get(), 0600) != 0) {
    return common::fail(fmt::format("{:?}: {}", wav.string(), common::os_error_text(errno)));
  }
  WavWriter writer(fd.get());
  PLOVIK_RETURN_IF_ERROR(write_header(writer, static_cast<std::uint32_t>(data_bytes)));

  std::uint64_t counted = 0;
  const auto pass_progress = [&](double f) {
    return progress(target ? 0.8 + 0.2 * f : 0.5 + 0.5 * f);
  };
  PLOVIK_RETURN_IF_ERROR(stream_master(
      engine, span.start_sample, span.frames, choice.limiter, pass_progress,
      [&](std::span<const float> block) -> common::Status {
        counted += block.size() / 2;
        return writer.put_samples(block);
      },
      choice.gain));

  PLOVIK_RETURN_IF_ERROR(writer.flush());
  if (counted * 8 != data_bytes) {
    PLOVIK_RETURN_IF_ERROR(patch_u32(fd.get(), 4, static_cast<std::uint32_t>(counted * 8 + 36)));
    PLOVIK_RETURN_IF_ERROR(patch_u32(fd.get(), 40, static_cast<std::uint32_t>(counted * 8)));
  }
  if (::fsync(fd.get()) != 0) {
    return common::fail(fmt::format("wav sync: {}", common::os_error_text(errno)));
  }
  return {};
}

}  // namespace framekiln::encode
