// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/clip_state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "dwelmor_engine/sound/siphash.hpp"

namespace {

namespace audio = dwelmor_engine::audio;
namespace voice = dwelmor_engine::voice;
using dwelmor_engine::timeline::FrameSpan;
using dwelmor_engine::timeline::MixEntry;

// Output sample rate of the mix. The fixture's store uses the same rate, so source and output
// samples line up one to one.
constexpr std::uint32_t kRate = 48000;

TEST(SipHash, MatchesTheReferenceVectors) {
  // The reference SipHash-2-4 outputs under the key 00 01 .. 0f for messages 00 01 .. (n-1).
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::array<std::uint8_t, 15> msg{};
  std::iota(msg.begin(), msg.end(), std::uint8_t{0});
  EXPECT_EQ(voice::siphash({}, k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(voice::siphash(std::span(msg).first(8), k0, k1, 2, 4), 0x93f5f5799a932462ULL);
  EXPECT_EQ(voice::siphash(msg, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  // Only checks that the 1-3 variant and 2-4 under a zero key produce different hashes.
  EXPECT_NE(voice::siphash13(msg), voice::siphash(msg, 0, 0, 2, 4));
}

// One clip of 10 frames at 30 fps (16000 samples) with a denoiser, as the mixer would see it.
struct ClipFixture {
  // 10 frames at 30 fps is a third of a second, which is 16000 samples at 48000 Hz. The store is a
  // mono buffer of that many zero samples.
  ClipFixture() {
    clip.id = "c";
    clip.src_out_frame = 10;
    clip.effects.push_back({dwelmor_shared::DenoiseEffect{}});
    store =
        audio::AudioStore{.samples = std::vector<float>(16000, 0.0f), .rate = kRate, .channels = 1};
  }
  // The SrcMap is rebuilt on every call, so edits to the clip or the store rate made after
  // construction reach update_clip_dsp.
  voice::ClipContext ctx() {
    map = audio::SrcMap::build(clip, 30, kRate, store.rate);
    return {clip, entry, store, kRate, stretched, map, span};
  }
  // Every call passes the same states map, so repeated updates find and revise the entry for clip
  // "c" rather than making a new one.
  voice::ClipDsp& update(bool denoise = false) {
    return voice::update_clip_dsp(states, ctx(), denoise, analyser);
  }

  dwelmor_shared::Clip clip;
  MixEntry entry;
  audio::AudioStore store;
  std::optional<audio::StretchedView> stretched;
  audio::SrcMap map;
  audio::ClipSpan span{0, 0, 16000};
  std::map<std::string, voice::ClipDsp> states;
  std::vector<std::int64_t> analysed;  // first sample of every analysed frame
  // Records where each analysed frame starts and returns a synthetic result. The n-th call gets
  // loudness -n and power n in all 1025 bins, so later frames read as quieter and the averaged
  // profile reveals which frames were chosen.
  voice::NoiseAnalyser analyser = [this](std::int64_t first) {
    analysed.push_back(first);
    voice::Analysis a;
    a.loudness = -static_cast<float>(analysed.size());  // later frames are quieter
    a.power.assign(1025, static_cast<float>(analysed.size()));
    return a;
  };
};

// Puts marker data in every block cache, the noise profile and the room, so a test can see exactly
// what an update or an aging call cleared. The profile key carries the current state_hash and 8
// eighths, matching a profile taken from the whole source.
void fill(voice::ClipDsp& d) {
  d.spectral.current_block = 3;
  d.spectral.analyses[0] = {1, voice::Analysis{}};
  d.spectral.frames[0] = {1, std::vector<float>(4, 1.0f)};
  d.spectral.blocks[0] = {1, std::vector<float>(4, 1.0f)};
  d.spectral.noise_profile = std::vector<float>(1025, 1.0f);
  d.spectral.profile_key = {true, d.state_hash, 8};
  d.reverb.current_block = 2;
  d.reverb.inputs[0] = {};
  d.reverb.blocks[0] = {};
  d.reverb.room = 2;
  d.reverb.parts = std::make_shared<voice::RoomParts>();
}

// Checks the block caches only. The noise profile and the reverb room outlive them, so tests check
// those separately.
bool caches_empty(const voice::ClipDsp& d) {
  return !d.spectral.current_block && d.spectral.analyses.empty() && d.spectral.frames.empty() &&
         d.spectral.blocks.empty() && !d.reverb.current_block && d.reverb.inputs.empty() &&
         d.reverb.blocks.empty();
}

TEST(ClipState, SameIdentityKeepsEverything) {
  ClipFixture f;
  voice::ClipDsp& d = f.update();
  // The first update marks the clip as touched, which age_clip_dsp later reads to decide whether
  // the clip was idle.
  EXPECT_TRUE(d.touched);
  fill(d);
  f.update();
  EXPECT_FALSE(caches_empty(d));
  EXPECT_TRUE(d.spectral.noise_profile.has_value());
}

// Growing the store changes the fingerprint but not the clip's identity. The test expects blocks
// computed from the shorter source to be dropped while the noise estimate and room survive.
TEST(ClipState, MoreSourceEmptiesCachesButKeepsTheNoiseProfileAndRoom) {
  ClipFixture f;
  voice::ClipDsp& d = f.update();
  fill(d);
  const std::uint64_t before = d.fingerprint;
  f.store.samples.resize(20000);
  f.update();
  EXPECT_NE(d.fingerprint, before);
  EXPECT_TRUE(caches_empty(d));
  EXPECT_TRUE(d.spectral.noise_profile.has_value());
  EXPECT_EQ(d.reverb.room, 2);
  EXPECT_NE(d.reverb.parts, nullptr);
}

// Each edit changes state_hash. After that change no cached block and no noise profile may
// survive, but the reverb parts are left for the reverb to re-check against its room.
TEST(ClipState, AnyChangeOfIdentityResetsAndDropsTheNoiseProfile) {
  struct Case {
    const char* name;
    void (*edit)(ClipFixture&);
  };
  const Case cases[] = {
      {"volume keyframe",
       [](ClipFixture& f) {
         f.clip.effects.push_back({dwelmor_shared::VolumeEffect{
             .volume = dwelmor_shared::Property::keyframes({{0, 0.5, {}}})}});
       }},
      {"fade window",
       [](ClipFixture& f) {
         f.entry.fade_in = FrameSpan{0, 4};
       }},
      {"store channels", [](ClipFixture& f) { f.store.channels = 2; }},
      {"store rate", [](ClipFixture& f) { f.store.rate = 44100; }},
      {"stretched copy", [](ClipFixture& f) { f.stretched = audio::StretchedView{}; }},
  };
  for (const Case& c : cases) {
    ClipFixture f;
    voice::ClipDsp& d = f.update();
    fill(d);
    const std::uint64_t before = d.state_hash;
    c.edit(f);
    f.update();
    EXPECT_NE(d.state_hash, before) << c.name;
    EXPECT_TRUE(caches_empty(d)) << c.name;
    EXPECT_FALSE(d.spectral.noise_profile.has_value()) << c.name;
    EXPECT_FALSE(d.spectral.profile_key.present) << c.name;
    EXPECT_NE(d.reverb.parts, nullptr) << c.name;  // the reverb checks its room itself
  }
}

// The frame starts are j * 13952 / 28 in integer division: j = 1 gives 498 (498.28 rounded down)
// and j = 27 gives 13453. The four quietest frames are calls 25 to 28, whose powers average to
// 26.5.
TEST(ClipState, NoiseProfileAveragesTheQuietestSpreadFrames) {
  ClipFixture f;
  voice::ClipDsp& d = f.update(true);
  // span = 16000 - 2048 = 13952: 28 frames at j * 13952 / 28; the 4 quietest are the last 4.
  ASSERT_EQ(f.analysed.size(), 28u);
  EXPECT_EQ(f.analysed[0], 0);
  EXPECT_EQ(f.analysed[1], 498);
  EXPECT_EQ(f.analysed[27], 13453);
  ASSERT_TRUE(d.spectral.noise_profile.has_value());
  EXPECT_EQ(d.spectral.noise_profile->size(), 1025u);
  EXPECT_FLOAT_EQ((*d.spectral.noise_profile)[1024], (25 + 26 + 27 + 28) / 4.0f);
  EXPECT_EQ(d.spectral.profile_key, (voice::ProfileKey{true, d.state_hash, 8}));
}

TEST(ClipState, NoiseProfileFollowsThePushedEighthsOfTheSource) {
  ClipFixture f;
  f.store.samples.resize(8000);  // half of the source: 4 eighths
  voice::ClipDsp& d = f.update(true);
  EXPECT_EQ(d.spectral.profile_key.eighths, 4u);
  f.analysed.clear();
  d.spectral.analyses[0] = {1, voice::Analysis{}};
  f.store.samples.resize(9000);  // still 4 eighths: caches reset, profile kept
  f.update(true);
  EXPECT_TRUE(f.analysed.empty());
  EXPECT_TRUE(d.spectral.noise_profile.has_value());
  f.store.samples.resize(10000);  // 5 eighths: estimated again
  // A marker block placed here should be gone after the next update, because the source change
  // resets the caches again.
  d.spectral.blocks[0] = {1, {}};
  f.update(true);
  EXPECT_EQ(f.analysed.size(), 28u);
  EXPECT_EQ(d.spectral.profile_key.eighths, 5u);
  EXPECT_TRUE(d.spectral.blocks.empty());
}

TEST(ClipState, ShortAudibleSpanHasNoNoiseProfile) {
  struct Case {
    audio::ClipSpan span;
    std::size_t frames;
    std::int64_t first;
  };
  const Case cases[] = {
      {{0, 0, 2048}, 0, 0},         // exactly one frame long: span 0
      {{1000, 0, 3048}, 2, -1000},  // audible from before the clip's start: span 1000
      {{0, 0, 2049}, 1, 0},         // span 1: a single frame
      {{1000, 1500, 4049}, 1, 500}  // audible from clip-local 500, span 501
  };
  // Each case starts from a fresh fixture, so analyses from an earlier span cannot leak into the
  // count.
  for (const Case& c : cases) {
    ClipFixture f;
    f.span = c.span;
    voice::ClipDsp& d = f.update(true);
    EXPECT_EQ(f.analysed.size(), c.frames) << c.span.end;
    EXPECT_EQ(d.spectral.noise_profile.has_value(), c.frames > 0) << c.span.end;
    if (!f.analysed.empty()) {
      EXPECT_EQ(f.analysed[0], c.first);
    }
  }
}

// There are n ordinary frames and some loudness -120 frames. The expected means show that the -120
// frames never enter the average. The count taken is a sixth of the ordinary frames, rounded down,
// but at least three, and never more than exist. Worked row: 23 ordinary frames give 23 / 6 = 3,
// so the mean is (22 + 21 + 20) / 3. If the 3 silent frames counted, 26 / 6 = 4 would give a
// different mean.
TEST(NoiseProfile, TakesTheQuietestSixthButAtLeastThree) {
  const auto frames = [](std::size_t n, std::size_t silent) {
    std::vector<voice::Analysis> out;
    for (std::size_t i = 0; i < n; ++i) {
      voice::Analysis a;
      // 7 shares no factor with any n used here, so (i * 7) % n hits every level once, in an order
      // other than input order.
      a.loudness = -static_cast<float>((i * 7) % n);  // shuffled levels 0 .. -(n-1)
      a.power.assign(1025, static_cast<float>((i * 7) % n));
      out.push_back(a);
    }
    for (std::size_t i = 0; i < silent; ++i) {
      voice::Analysis a;
      a.loudness = -120.0f;
      a.power.assign(1025, 1000.0f);
      out.push_back(a);
    }
    return out;
  };
  struct Case {
    std::size_t kept;
    float mean;  // of the quietest m levels n-1, n-2, ...
  };
  const Case cases[] = {
      {30, (29 + 28 + 27 + 26 + 25) / 5.0f}, {23, (22 + 21 + 20) / 3.0f}, {2, 0.5f}, {1, 0.0f}};
  for (const Case& c : cases) {
    const auto p = voice::noise_profile(frames(c.kept, 3));
    ASSERT_TRUE(p.has_value()) << c.kept;
    EXPECT_FLOAT_EQ((*p)[0], c.mean) << c.kept;
    EXPECT_FLOAT_EQ((*p)[1024], c.mean) << c.kept;
  }
  // With no ordinary frames, only silent ones, no profile is produced.
  EXPECT_FALSE(voice::noise_profile(frames(0, 4)).has_value());

  // A short spectrum adds to its own bins only.
  std::vector<voice::Analysis> short_one(1);
  // One frame with two bins: the profile keeps full length, bins past the input stay 0, and bin 1
  // is that frame's own value.
  short_one[0].power = {4.0f, 2.0f};
  const auto p = voice::noise_profile(short_one);
  EXPECT_EQ((*p)[1], 2.0f);
  EXPECT_EQ((*p)[2], 0.0f);
}

// The first aging call only clears `touched` and does not count it as idle. Each later call
// without an update adds one to `idle`. At idle 12 the block caches go, but the noise profile and
// room stay. At idle 240 the room parts are released, the room is reset to kNoRoom, and the blocks
// refilled at the marker step are cleared once more.
TEST(ClipState, IdleClipsLoseTheirCachesThenTheirRoom) {
  std::map<std::string, voice::ClipDsp> states;
  voice::ClipDsp& d = states["c"];
  fill(d);
  d.touched = true;
  voice::age_clip_dsp(states);
  EXPECT_FALSE(d.touched);
  EXPECT_EQ(d.idle, 0u);
  for (int call = 1; call <= 11; ++call) voice::age_clip_dsp(states);
  EXPECT_EQ(d.idle, 11u);
  EXPECT_FALSE(caches_empty(d));
  voice::age_clip_dsp(states);  // the 12th call without the clip
  EXPECT_TRUE(caches_empty(d));
  EXPECT_TRUE(d.spectral.noise_profile.has_value());
  EXPECT_NE(d.reverb.parts, nullptr);
  d.reverb.blocks[0] = {};
  for (int call = 13; call <= 239; ++call) voice::age_clip_dsp(states);
  EXPECT_NE(d.reverb.parts, nullptr);
  voice::age_clip_dsp(states);  // the 240th
  EXPECT_EQ(d.reverb.parts, nullptr);
  EXPECT_EQ(d.reverb.room, voice::kNoRoom);
  EXPECT_TRUE(d.reverb.blocks.empty());
  EXPECT_EQ(d.idle, 240u);
}

}  // namespace
