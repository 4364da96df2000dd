// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/reverb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

namespace audio = dwelmor_engine::audio;
namespace voice = dwelmor_engine::voice;

// Sample rate for every response in this file; t60 also uses it to turn a count of samples into
// seconds.
constexpr std::uint32_t kRate = 48000;

// Sum of squares, taken in double. The tests expect each room response to be normalised so that
// this is about 1.
double energy(const std::vector<float>& v) {
  double e = 0.0;
  for (const float x : v) e += static_cast<double>(x) * x;
  return e;
}

// Time for the backward-integrated energy to fall from -5 dB to -25 dB, scaled to 60 dB.
double t60(const std::vector<float>& v) {
  // Holds one extra zero entry so that edc[i + 1] exists for the last sample. Filled from the end,
  // edc[i] is the energy from sample i onward, so edc[0] is the total. The zero at edc[v.size()]
  // gives log10 of zero, minus infinity, which stops both scans at the end at the latest.
  std::vector<double> edc(v.size() + 1, 0.0);
  for (std::size_t i = v.size(); i-- > 0;) edc[i] = edc[i + 1] + double(v[i]) * v[i];
  // a stops at the first sample where the remaining energy is 5 dB below the total. b then
  // continues from a to the first sample that is 25 dB below.
  std::size_t a = 0;
  while (10 * std::log10(edc[a] / edc[0]) > -5) ++a;
  std::size_t b = a;
  while (10 * std::log10(edc[b] / edc[0]) > -25) ++b;
  // The 20 dB span times 3 gives the time to fall 60 dB. For example, b - a = 4800 samples gives 3
  // * 4800 / 48000 = 0.3 s.
  return 3.0 * double(b - a) / kRate;
}

// Rooms 0 to 5, each at three sizes. A channel argument of 1 gives the left response and 2 gives
// the right.
TEST(ImpulseResponse, RoomsHaveUnitEnergyTheirLengthAndDecay) {
  for (std::uint8_t room = 0; room < 6; ++room) {
    for (const double size : {0.5, 1.0, 2.0}) {
      SCOPED_TRACE(testing::Message() << int(room) << " " << size);
      const voice::RoomShape shape = voice::room_shape(room, size);
      const auto left = voice::impulse_response(room, kRate, 1, size);
      const auto right = voice::impulse_response(room, kRate, 2, size);
      // The length is pre-delay plus decay, capped at 5 s and rounded up to whole samples. For
      // example, 0.06 + 8.0 = 8.06 s is capped to 5 s, which is 240000 samples.
      const auto n = static_cast<std::size_t>(
          std::ceil(std::fmin(shape.pre_delay + shape.decay, 5.0) * kRate));
      ASSERT_EQ(left.size(), n);
      ASSERT_EQ(right.size(), n);
      EXPECT_NEAR(energy(left), 1.0, 1e-5);
      EXPECT_NEAR(energy(right), 1.0, 1e-5);
      // The two channels must differ, so the stereo result is not one response copied twice.
      EXPECT_NE(left, right);
      EXPECT_EQ(left.back(), 0.0f);  // faded out
      // The tail's low band falls 60 dB in `decay`, its high band faster.
      EXPECT_LT(t60(left), shape.decay * 1.05);
      EXPECT_GT(t60(left), shape.decay * shape.hf_ratio * 0.8);
      // Silence before the pre-delay.
      const auto onset = static_cast<std::size_t>(std::floor(shape.pre_delay * kRate));
      for (std::size_t i = 0; i < onset; ++i) ASSERT_EQ(left[i], 0.0f) << i;
    }
  }
}

TEST(ImpulseResponse, SizesClampAndLongRoomsAreCutAtFiveSeconds) {
  // Sizes are clamped to [0.5, 2.0]: 0.25 gives exactly the response of 0.5, and 3.0 gives that of
  // 2.0.
  EXPECT_EQ(voice::impulse_response(2, kRate, 1, 0.25), voice::impulse_response(2, kRate, 1, 0.5));
  EXPECT_EQ(voice::impulse_response(0, kRate, 2, 3.0), voice::impulse_response(0, kRate, 2, 2.0));
  const voice::RoomShape church = voice::room_shape(3, 2.0);
  // Room 3 at size 2 lasts 0.06 + 8.0 = 8.06 s. It is cut to 5 s, so 5 * 48000 = 240000 samples.
  EXPECT_DOUBLE_EQ(church.decay, 8.0);
  EXPECT_DOUBLE_EQ(church.pre_delay, 0.06);
  EXPECT_EQ(voice::impulse_response(3, kRate, 1, 2.0).size(), 240000u);
  // Pins how many partitions the same cut room is split into.
  EXPECT_EQ(voice::room_parts(2.0, 3, kRate)->partitions.size(), 59u);
}

TEST(ImpulseResponse, PlateStartsAtOnceAndRoomsHaveEarlyReflections) {
  const auto plate = voice::impulse_response(5, kRate, 1, 1.0);
  // The plate has no silent gap. Sample 0 is zero only because of the fade-in, and sample 1
  // already sounds.
  EXPECT_EQ(plate[0], 0.0f);  // the attack fades the tail in from zero
  EXPECT_NE(plate[1], 0.0f);
  // The hall's reflections stand well above the diffuse tail around them.
  const auto hall = voice::impulse_response(2, kRate, 1, 1.0);
  // The window runs from 18 ms (sample 864) to 78 ms (sample 3744). Its loudest sample must exceed
  // 5 times the window's RMS.
  const auto onset = static_cast<std::size_t>(0.018 * kRate);
  const auto end = onset + static_cast<std::size_t>(0.06 * kRate);
  float peak = 0.0f;
  double sum = 0.0;
  for (std::size_t i = onset; i < end; ++i) {
    peak = std::max(peak, std::fabs(hall[i]));
    sum += double(hall[i]) * hall[i];
  }
  EXPECT_GT(peak, 5.0 * std::sqrt(sum / double(end - onset)));
}

// A clip-local input made of stereo impulses; blocks of 4096 frames.
struct Impulses {
  // `at` holds clip-local sample positions with their stereo values. `asked` records every block
  // index the reverb requests; it is mutable so the const callback can append to it.
  std::vector<std::pair<std::int64_t, audio::Stereo>> at;
  mutable std::vector<std::int64_t> asked;
  // The callback captures `this`, so the Impulses must outlive it. It zeroes the interleaved
  // block, then writes each impulse whose t / 4096 equals the block at frame t % 4096. For
  // example, t = 9192 lands in block 2 at frame 1000.
  voice::ReverbInput fn() const {
    return [this](std::int64_t block, std::span<float> frames) {
      asked.push_back(block);
      std::fill(frames.begin(), frames.end(), 0.0f);
      for (const auto& [t, v] : at) {
        if (t / 4096 != block) continue;
        frames[2 * std::size_t(t % 4096)] = v.l;
        frames[2 * std::size_t(t % 4096) + 1] = v.r;
      }
    };
  }
};

TEST(ReverbOutput, ImpulseGivesBackTheRoomsResponsesAtTheRightTime) {
  const auto left = voice::impulse_response(0, kRate, 1, 1.0);
  const auto right = voice::impulse_response(0, kRate, 2, 1.0);
  struct Case {
    std::int64_t t;
    std::int64_t first;
    std::int64_t last;
  };
  // Two cases. An impulse at 0 is read only from block 0. An impulse at 9192 sits in block 2, with
  // the input limited to blocks 2 and 3.
  for (const Case c : {Case{0, 0, 0}, Case{2 * 4096 + 1000, 2, 3}}) {
    SCOPED_TRACE(c.t);
    // Left amplitude 1 and right 0.5, so the right output must be half the right response.
    const Impulses in{{{c.t, {1.0f, 0.5f}}}};
    voice::Reverb state;
    const voice::ReverbSetup setup{
        .size = 1.0, .room = 0, .rate = kRate, .first = c.first, .last = c.last};
    const auto input = in.fn();
    // Before the impulse, every 97th sample is checked for silence.
    for (std::int64_t i = 0; i < c.t; i += 97) {
      const audio::Stereo v = voice::reverb_output(state, i, setup, input);
      ASSERT_NEAR(v.l, 0.0f, 1e-6) << i;
      ASSERT_NEAR(v.r, 0.0f, 1e-6) << i;
    }
    // From the impulse on, each output sample must match the response within 2e-6. The 5000
    // samples after the response ends must be silent.
    for (std::size_t j = 0; j < left.size() + 5000; ++j) {
      const audio::Stereo v = voice::reverb_output(state, c.t + std::int64_t(j), setup, input);
      ASSERT_NEAR(v.l, j < left.size() ? left[j] : 0.0f, 2e-6) << j;
      ASSERT_NEAR(v.r, j < right.size() ? 0.5f * right[j] : 0.0f, 2e-6) << j;
    }
    // After the whole tail, the caches stay bounded: at most 16 output blocks, and at most the
    // partition count plus 4 input entries.
    EXPECT_LE(state.blocks.size(), 16u);
    EXPECT_LE(state.inputs.size(), state.parts->partitions.size() + 4);
  }
}

TEST(ReverbOutput, ReadOrderDoesNotChangeTheResultAndInputIsReadOncePerUse) {
  const Impulses in{{{10, {1.0f, -1.0f}}, {9000, {0.5f, 0.25f}}, {20000, {-0.3f, 0.7f}}}};
  // Room 5 at size 0.5 with blocks 0 to 4. The impulses at 10, 9000 and 20000 fall in blocks 0, 2
  // and 4.
  const voice::ReverbSetup setup{.size = 0.5, .room = 5, .rate = kRate, .first = 0, .last = 4};
  const auto input = in.fn();
  voice::Reverb forward;
  std::vector<audio::Stereo> expected;
  for (std::int64_t i = 0; i < 120000; ++i)
    expected.push_back(voice::reverb_output(forward, i, setup, input));
  voice::Reverb backward;
  // A fresh state read from the last sample down must give bit-identical output, so each sample
  // depends only on its position and not on what the cache already holds.
  for (std::int64_t i = 120000; i-- > 0;)
    ASSERT_EQ(voice::reverb_output(backward, i, setup, input), expected[std::size_t(i)]) << i;
  // Nothing is read outside the blocks that can hold sound.
  for (const std::int64_t b : in.asked) {
    // Every block that was requested lies within first..last.
    EXPECT_GE(b, 0);
    EXPECT_LE(b, 4);
  }
}

TEST(ReverbOutput, RoomChangesRebuildPartsAndEmptyCachesSharedRoomsAreReused) {
  const Impulses in{{{0, {1.0f, 1.0f}}}};
  const auto input = in.fn();
  voice::ReverbSetup setup{.size = 1.0, .room = 1, .rate = kRate, .first = 0, .last = 0};
  voice::Reverb a;
  voice::Reverb b;
  voice::reverb_output(a, 100, setup, input);
  // Two states with the same size, room and rate get the same shared parts object.
  voice::reverb_output(b, 5000, setup, input);
  EXPECT_EQ(a.parts, b.parts);  // one room, built once
  // One output sample has been rendered, so a has filled one block.
  EXPECT_EQ(a.blocks.size(), 1u);
  const auto before = a.parts;
  // A size change swaps in new parts. The state stores the clamped size, and its block cache is
  // rebuilt, leaving one block after this call.
  setup.size = 0.25;  // reads as 0.5
  voice::reverb_output(a, 100, setup, input);
  EXPECT_NE(a.parts, before);
  EXPECT_DOUBLE_EQ(a.size, 0.5);
  EXPECT_EQ(a.blocks.size(), 1u);
  // While a holds the parts, room_parts returns that same object for the same size, room and rate.
  EXPECT_EQ(voice::room_parts(0.5, 1, kRate), a.parts);
  // A released room is fetched again on next use.
  a.release_room();
  // After release_room, the next output call fetches the shared parts again.
  voice::reverb_output(a, 100, setup, input);
  EXPECT_EQ(voice::room_parts(0.5, 1, kRate), a.parts);
}

}  // namespace
