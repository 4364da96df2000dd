// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Every frame of a job's timeline through the frame pump, into an "encoder" that keeps what it is
// sent in a file: the bytes as an encoder receives them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "framekiln/encode/pump.hpp"
#include "framekiln/frames/job.hpp"

namespace encode_test {

// Pumps frames 0 to the job's frame count - 1 through a `cat` into `file` and returns its bytes.
// With a poster frame, the pump keeps that frame's RGBA in `poster`.
inline std::string pumped(framekiln::Job& job, const std::filesystem::path& file,
                          std::optional<std::uint64_t> poster_frame = std::nullopt,
                          std::optional<std::vector<std::uint8_t>>* poster = nullptr) {
  auto encoder = common::Command("sh")
                     .args({"-c", "cat > '" + file.string() + "'"})
                     .set_stdin(common::Stdio::pipe())
                     .spawn();
  EXPECT_TRUE(encoder) << encoder.error();
  if (!encoder) return {};
  std::vector<std::uint64_t> frames(job.frame_count);
  std::iota(frames.begin(), frames.end(), 0);
  std::optional<std::vector<std::uint8_t>> kept;
  auto done = framekiln::encode::pump_frames(job, *encoder, frames, poster_frame.has_value(),
                                             poster_frame.value_or(0), poster ? *poster : kept, 88,
                                             [](std::uint8_t, double) { return true; });
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(encoder->wait()->success());
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace encode_test
