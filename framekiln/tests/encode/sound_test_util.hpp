// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shared by the sound tests: sources made with the real ffmpeg, WAV files read back through
// ffmpeg and ffprobe, libebur128 as the loudness reference, and engines without a GPU.
#pragma once

#include <ebur128.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "documents.hpp"
#include "dwelmor_engine/engine.hpp"
#include "fake_compositor.hpp"
#include "support/command_output.hpp"

namespace sound_test {

// A folder of its own for each test program, removed at its end.
inline const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "plovik-sound-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(pattern);
  }();
  static const struct Remover {
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remover;
  return dir;
}

// Standard output of a program run to its end, and whether it succeeded.
inline std::pair<std::string, bool> run(const std::string& program,
                                        const std::vector<std::string>& args) {
  common::Command cmd(program);
  cmd.args(args);
  auto [text, status] = framekiln::testing::command_output(std::move(cmd));
  return {text, status.success()};
}

// Makes `name` in the work folder with ffmpeg from the arguments between "-y" and the output
// (once per test program); returns its path.
inline std::filesystem::path make_media(const std::string& name, std::vector<std::string> args) {
  const auto path = work_dir() / name;
  if (std::filesystem::exists(path)) return path;
  std::vector<std::string> all = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(path.string());
  if (!run("ffmpeg", all).second) throw std::runtime_error("ffmpeg could not make " + name);
  return path;
}

// A sine of `seconds` at `hz` as a 48 kHz stereo float WAV (exact when decoded).
inline std::filesystem::path sine_wav(const std::string& name, double hz, double seconds,
                                      double amplitude = 0.5) {
  const std::string expr = std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(hz) + "*t)";
  return make_media(
      name, {"-f", "lavfi", "-i",
             "aevalsrc=" + expr + "|" + expr + ":s=48000:d=" + std::to_string(seconds), "-c:a",
             "pcm_f32le"});
}

// A file's samples as interleaved stereo float at 48 kHz, decoded by ffmpeg.
inline std::vector<float> decode_with_ffmpeg(const std::filesystem::path& file) {
  auto [bytes, ok] = run("ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(), "-f", "f32le",
                                    "-ac", "2", "-ar", "48000", "-"});
  EXPECT_TRUE(ok) << file;
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// ffprobe's first stream of a file.
inline nlohmann::json probe_stream(const std::filesystem::path& file) {
  auto [text, ok] = run("ffprobe", {"-v", "error", "-show_streams", "-of", "json", file.string()});
  if (!ok) return nlohmann::json::object();
  return nlohmann::json::parse(text).at("streams").at(0);
}

// The integrated loudness of interleaved stereo at 48 kHz by libebur128; none for -inf.
inline std::optional<double> reference_lufs(std::span<const float> stereo) {
  std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(
      ebur128_init(2, 48000, EBUR128_MODE_I), [](ebur128_state* s) { ebur128_destroy(&s); });
  ebur128_add_frames_float(st.get(), stereo.data(), stereo.size() / 2);
  double lufs = 0.0;
  if (ebur128_loudness_global(st.get(), &lufs) != EBUR128_SUCCESS || std::isinf(lufs)) {
    return std::nullopt;
  }
  return lufs;
}

inline float peak_of(std::span<const float> samples) {
  float p = 0.0f;
  for (float v : samples) p = std::max(p, std::fabs(v));
  return p;
}

// The largest magnitude over frames [from, to) of channel `ch`.
inline float peak_between(const std::vector<float>& stereo, std::size_t from, std::size_t to,
                          int ch = 0) {
  float p = 0.0f;
  for (std::size_t i = from; i < to && 2 * i + 1 < stereo.size(); ++i) {
    p = std::max(p, std::fabs(stereo[2 * i + ch]));
  }
  return p;
}

// The magnitude of frequency `hz` in frames [from, to) of the left channel (Goertzel),
// normalised so that a sine of amplitude a gives about a.
inline double tone(const std::vector<float>& stereo, std::size_t from, std::size_t to, double hz) {
  const double w = 2.0 * M_PI * hz / 48000.0;
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = stereo[2 * i] + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(to - from);
}

// The raw bytes of a file.
inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The samples after a 44-byte WAV header, as they are stored.
inline std::vector<float> wav_samples(const std::filesystem::path& file) {
  const std::string bytes = read_bytes(file);
  if (bytes.size() < 44) return {};
  std::vector<float> out((bytes.size() - 44) / 4);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 4);
  return out;
}

// An engine without a GPU with a document loaded.
inline std::unique_ptr<dwelmor_engine::Engine> engine_for(const std::string& document) {
  static int clears = 0;
  auto engine = std::make_unique<dwelmor_engine::Engine>(
      std::make_unique<engine_test::FakeCompositor>(&clears));
  auto loaded = engine->load_timeline_json(document);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
  return engine;
}

}  // namespace sound_test
