// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stress: twenty sources (more than the sixteen open decoders a job keeps) asked for frames in a
// random order made of repeats, steps of one, +63 (the last forward step), +64 (the first seek),
// jumps back and frames past the end, through a frame cache that holds four frames. Every frame
// the job ends up with must equal the frame of that number from a plain sequential run.
//
// The job side is played the way a render job draws: the least recently used handle is dropped
// at the seventeenth source, the need is pinned, frames below it are cached on the way.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/testing/threads.hpp"
#include "dwelmor_engine/cache.hpp"
#include "framekiln/frames/prefetch.hpp"
#include "frames/media_test_util.hpp"
#include "support/gpu_fixture.hpp"

namespace framekiln::prefetch {
namespace {
using dwelmor_engine::media::DecodedFrame;
using dwelmor_engine::media::SharedTexture;
using media_test::fixture;

struct Source {
  const char* file;
  std::uint64_t frames;
};

// GPU-path pictures are compared byte for byte. The still (a full-range JPEG) and the odd size go
// through the scaler, whose textures cannot be read back: for them the numbers are checked.
constexpr Source kSources[] = {
    {"h264_closed_gop.mp4", 60},
    {"h264_open_gop.mkv", 60},
    {"h264_open_gop.mp4", 60},
    {"hevc.mp4", 30},
    {"untagged.mp4", 25},
    {"bt709_tagged.mp4", 25},
    {"still.jpg", 1},
    {"odd_200x120.mp4", 25},
};
constexpr std::uint64_t kKeys = 20;
constexpr std::size_t kMaxHandles = 16;
constexpr std::uint64_t kPastEnd = 3;  // frames asked for beyond the last one

class PrefetchStressTest : public testing::WorkerGpuTest {
 protected:
  media_ffmpeg::Upload upload() const { return {gpu_.device, gpu_.queue, gpu_.yuv}; }

  static const Source& source_of(std::uint64_t key) { return kSources[key % std::size(kSources)]; }

  bool readable(const DecodedFrame& f) const {
    return platform::gpu::has(std::get<SharedTexture>(f.pixels)->texture->usage(),
                              platform::gpu::TextureUsage::CopySrc);
  }

  std::size_t hash_of(const DecodedFrame& f) {
    const auto bytes = read_frame(f);
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Asks `p` for frame s and hands everything that arrives to `push`.
  static void fetch(Prefetch& p, std::uint64_t s,
                    const std::function<common::Status(DecodedFrame)>& push) {
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(p.position(s));
    auto reached = p.wait_for(s, push);
    ASSERT_TRUE(reached) << reached.error();
    ASSERT_EQ(*reached, Prefetch::Reached::kFrame);
  }

  // Frame number → hash (none for frames that cannot be read back), asking for every frame in
  // order from one handle.
  std::map<std::uint64_t, std::optional<std::size_t>> golden(const Source& src) {
    std::map<std::uint64_t, std::optional<std::size_t>> out;
    auto p = Prefetch::open(fixture(src.file), upload());
    EXPECT_TRUE(p) << p.error();
    for (std::uint64_t s = 0; s < src.frames + kPastEnd; ++s) {
      fetch(*p, s, [&](DecodedFrame f) -> common::Status {
        out[f.frame] = readable(f) ? std::optional(hash_of(f)) : std::nullopt;
        return {};
      });
    }
    return out;
  }
};

TEST_F(PrefetchStressTest, RandomOrdersGiveTheFramesOfASequentialRun) {
  std::map<std::string, std::map<std::uint64_t, std::optional<std::size_t>>> want;
  for (const auto& src : kSources) {
    want[src.file] = golden(src);
    ASSERT_EQ(want[src.file].size(), src.frames + kPastEnd) << src.file;
  }
  const auto threads_before = common::testing::threads().size();

  const unsigned seed = 20250115;
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  const auto below = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };

  // Four frames of 320x180: most of what is decoded on the way is evicted again at once.
  dwelmor_engine::cache::FrameCache cache(4 * 320 * 180 * 4);
  std::map<std::uint64_t, std::pair<Prefetch, std::uint64_t>> handles;
  std::uint64_t clock = 0;
  std::map<std::uint64_t, std::uint64_t> last_asked;
  std::uint64_t key = 0;
  std::size_t hits = 0;
  std::size_t evictions = 0;
  std::size_t compared = 0;

  const auto check = [&](std::uint64_t k, const DecodedFrame& f, std::uint64_t number) {
    ASSERT_EQ(f.frame, number);
    const auto& expected = want.at(source_of(k).file).at(number);
    ASSERT_EQ(expected.has_value(), readable(f)) << source_of(k).file << " frame " << number;
    if (expected) {
      ASSERT_EQ(hash_of(f), *expected) << source_of(k).file << " frame " << number;
      ++compared;
    }
  };

  for (int step = 0; step < 400; ++step) {
    if (below(10) >= 7) key = below(kKeys);  // mostly stay with one source, as a clip does
    const Source& src = source_of(key);
    const std::uint64_t end = src.frames + kPastEnd;
    const std::uint64_t cur = last_asked.contains(key) ? last_asked[key] : 0;
    std::uint64_t s = 0;
    switch (below(7)) {
      case 0:
        s = cur;
        break;  // repeat
      case 1:
      case 2:
        s = cur + 1;
        break;  // next frame
      case 3:
        s = cur + 63;
        break;  // last frame reached forward
      case 4:
        s = cur + 64;
        break;  // first frame that seeks
      case 5:
        s = cur == 0 ? 0 : below(cur);
        break;  // jump back
      default:
        s = below(end);
        break;  // anywhere
    }
    s %= end;  // stay within the frames of the golden run (past the end included)
    last_asked[key] = s;
    SCOPED_TRACE(::testing::Message()
                 << "step " << step << ": key " << key << " (" << src.file << ") frame " << s);

    cache.set_pinned({{key, s}});
    if (const auto* hit = cache.get(key, s)) {
      ++hits;
      check(key, *hit, s);
      continue;
    }
    auto it = handles.find(key);
    if (it == handles.end()) {
      if (handles.size() >= kMaxHandles) {
        auto oldest = std::min_element(
            handles.begin(), handles.end(),
            [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        handles.erase(oldest);
        ++evictions;
      }
      auto p = Prefetch::open(fixture(src.file), upload());
      ASSERT_TRUE(p) << p.error();
      it = handles.emplace(key, std::make_pair(std::move(*p), 0)).first;
    }
    it->second.second = ++clock;
    std::uint64_t previous = 0;
    bool first = true;
    fetch(it->second.first, s, [&](DecodedFrame f) -> common::Status {
      // Within one wait the frames of the current generation come in order, none past s.
      if (!first && f.frame <= previous) return common::fail("frames out of order");
      if (f.frame > s) return common::fail("a frame past the one asked for");
      first = false;
      previous = f.frame;
      cache.insert(key, std::move(f));
      return {};
    });
    if (::testing::Test::HasFatalFailure()) return;
    const auto* got = cache.get(key, s);
    ASSERT_NE(got, nullptr);
    check(key, *got, s);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(evictions, 0u);
  EXPECT_GT(hits, 0u);
  EXPECT_GT(compared, 200u);
  EXPECT_GT(cache.evicted(), 0u);

  handles.clear();
  EXPECT_EQ(common::testing::threads().size(), threads_before) << common::testing::thread_names();
}

}  // namespace
}  // namespace framekiln::prefetch
