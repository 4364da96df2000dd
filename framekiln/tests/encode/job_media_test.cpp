// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A lowered editor project on fixture media — two clips with a cross-dissolve, a LUT and a title —
// rendered by a job: every frame the pump writes equals the same frame composited alone, as RGBA
// and as NV12. Also the job's decoder use: reuse, eviction, the look-ahead budget, warm decoders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "framekiln/encode/pump.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/lower/lower.hpp"
#include "encode/pumped.hpp"
#include "frames/job_test_util.hpp"

namespace {

using job_test::read_bytes;

constexpr std::uint32_t kW = 320, kH = 180;

std::string clip(const std::string& id, const std::string& file, int start, int in, int out,
                 const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"src_url\":\"/media/" + file +
         "\",\"src_in_frame\":" + std::to_string(in) + ",\"src_out_frame\":" + std::to_string(out) +
         ",\"timeline_start_frame\":" + std::to_string(start) + extra + "}";
}

// 25 fps, 320x180: clip a (40 frames, with a LUT) dissolves over 10 frames into clip b (20
// frames, 5 frames of its file before them for the dissolve); with `title`, a title over frames 5
// to 44 on a track above.
std::string editor_project(bool title) {
  std::string tracks =
      "{\"id\":\"v\",\"kind\":\"Video\",\"clips\":[" +
      clip("a", "h264_closed_gop.mp4", 0, 0, 40,
           ",\"effects\":[{\"type\":\"lut\",\"lut_url\":\"/luts/"
           "warm.cube\",\"strength\":{\"static_value\":1}}]") +
      "," + clip("b", "untagged.mp4", 40, 5, 25) +
      "],\"transitions\":[{\"after_clip_id\":\"a\",\"kind\":\"CrossDissolve\",\"duration_frames\":"
      "10}]}";
  if (title) {
    tracks +=
        ",{\"id\":\"t\",\"kind\":\"Video\",\"clips\":[{\"id\":\"title\",\"src_url\":\"\",\"src_in_"
        "frame\":0,"
        "\"src_out_frame\":40,\"timeline_start_frame\":5,\"text\":{\"content\":\"Plovik\",\"font_"
        "size\":48}}],"
        "\"transitions\":[]}";
  }
  return "{\"project\":{\"schema_version\":1,\"fps\":25,\"width\":320,\"height\":180,\"tracks\":[" +
         tracks + "]}}";
}

std::string lowered(bool title) {
  auto document = framekiln::parse_editor_document(editor_project(title));
  EXPECT_TRUE(document) << document.error();
  auto timeline = framekiln::engine_view_json(*document);
  EXPECT_TRUE(timeline) << timeline.error();
  return timeline ? *timeline : std::string();
}

// FNV-1a: frames are compared by hash so a failure names the frame, not a 230 KB diff.
std::uint64_t hash_of(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

class JobMediaTest : public job_test::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    const std::filesystem::path fixtures = MEDIA_FIXTURES_DIR;
    std::filesystem::create_directories(public_dir() / "media");
    for (const char* name : {"h264_closed_gop.mp4", "untagged.mp4"}) {
      std::filesystem::copy_file(fixtures / name, public_dir() / "media" / name);
      // Copies under other names, which clips decode each with a decoder of their own.
      for (int i = 0; i < 17; ++i) {
        std::filesystem::copy_file(fixtures / name,
                                   public_dir() / "media" / (std::to_string(i) + "-" + name));
      }
    }
    // A warm look: red up, blue down, on a 5-point lattice.
    std::string cube = "LUT_3D_SIZE 5\n";
    for (int b = 0; b < 5; ++b)
      for (int g = 0; g < 5; ++g)
        for (int r = 0; r < 5; ++r)
          cube += std::to_string(std::min(1.0, r / 4.0 * 1.2)) + " " + std::to_string(g / 4.0) +
                  " " + std::to_string(b / 4.0 * 0.7) + "\n";
    write_file("luts/warm.cube", cube);
  }

  framekiln::Job job_for(const std::string& timeline, bool luts = true) {
    auto job = framekiln::Job::new_on(root(), timeline, std::nullopt);
    EXPECT_TRUE(job) << job.error();
    if (luts) job->load_luts(timeline);
    return std::move(*job);
  }

  // The frames of the whole timeline through the pump, as the encoder received them.
  std::string pumped(framekiln::Job& job) { return encode_test::pumped(job, root() / "pumped.raw"); }

  // One frame composited on its own, read back as the pump would send it.
  std::string alone(framekiln::Job& job, std::uint64_t frame) {
    auto drawn = job.composite_and_submit(frame, false);
    EXPECT_TRUE(drawn) << drawn.error();
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(job.target.finish_readback(*job.gpu.device, bytes), frame);
    return std::string(bytes.begin(), bytes.end());
  }

  // Pumps the timeline with one job and composites every frame alone, last first, with another:
  // the second job seeks backwards through every source and still must draw the same pictures.
  void expect_pump_matches_frames_alone(const std::string& timeline, bool nv12) {
    framekiln::Job pump_job = job_for(timeline);
    pump_job.nv12 = nv12;
    ASSERT_EQ(pump_job.sends_nv12(), nv12);
    const std::string stream = pumped(pump_job);
    const std::size_t frame_bytes = std::size_t{kW} * kH * (nv12 ? 3 : 8) / 2;
    ASSERT_EQ(stream.size(), pump_job.frame_count * frame_bytes);
    std::set<std::uint64_t> distinct;
    for (std::size_t at = 0; at < stream.size(); at += frame_bytes) {
      distinct.insert(hash_of(std::string_view(stream.data() + at, frame_bytes)));
    }
    EXPECT_EQ(distinct.size(), pump_job.frame_count) << "the sources move: every frame differs";

    framekiln::Job single = job_for(timeline);
    single.nv12 = nv12;
    for (std::uint64_t f = single.frame_count; f-- > 0;) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const std::string_view sent(stream.data() + f * frame_bytes, frame_bytes);
      EXPECT_EQ(hash_of(alone(single, f)), hash_of(sent));
    }
    EXPECT_TRUE(pump_job.sourceless_frames.empty());
    EXPECT_TRUE(single.sourceless_frames.empty());
  }
};

TEST_F(JobMediaTest, TwoClipsADissolveATitleAndALutPumpTheFramesTheyDrawAloneAsRgba) {
  const std::string timeline = lowered(true);
  ASSERT_EQ(job_for(timeline).frame_count, 60u);
  expect_pump_matches_frames_alone(timeline, false);
}

TEST_F(JobMediaTest, TwoClipsADissolveATitleAndALutPumpTheFramesTheyDrawAloneAsNv12) {
  expect_pump_matches_frames_alone(lowered(true), true);
}

TEST_F(JobMediaTest, TheTitleAndTheLoadedLutShowInTheFramesTheyCover) {
  framekiln::Job full = job_for(lowered(true), true);
  framekiln::Job untitled = job_for(lowered(false), true);
  framekiln::Job ungraded = job_for(lowered(true), false);
  EXPECT_NE(alone(full, 20), alone(untitled, 20)) << "the title is drawn over frame 20";
  EXPECT_NE(alone(full, 3), alone(ungraded, 3)) << "clip a is graded by its LUT";
  // Frame 55: clip b alone, without a LUT, after the title.
  const std::string plain = alone(full, 55);
  EXPECT_EQ(alone(untitled, 55), plain);
  EXPECT_EQ(alone(ungraded, 55), plain);
}

TEST_F(JobMediaTest, APngStillDecodesToTheRawStillOfTheSameFrame) {
  framekiln::Job job = job_for(lowered(true), true);
  const auto raw = root() / "title.rgba";
  const auto png = root() / "title.png";
  ASSERT_TRUE(job.render_png(42, raw));  // the dissolve, under the title
  ASSERT_TRUE(job.render_png(42, png));
  const std::string raw_bytes = read_bytes(raw);
  ASSERT_EQ(raw_bytes.size(), std::size_t{kW} * kH * 4);
  EXPECT_EQ(job_test::ffmpeg_rgba(png), raw_bytes);
}

}  // namespace

namespace {

// A timeline document (already lowered form) of `tracks` video tracks, each holding one clip of
// the same file over `length` frames.
// `tracks` clips stacked from frame 0, each `length` frames long, each from a copy of `file` of
// its own (a decoder each), or all from `file` itself.
std::string stacked(int tracks, int length, const std::string& file = "untagged.mp4",
                    bool copies = true) {
  std::string out = "{\"schema_version\":1,\"fps\":25,\"width\":320,\"height\":180,\"tracks\":[";
  for (int t = 0; t < tracks; ++t) {
    const std::string name = copies ? std::to_string(t) + "-" + file : file;
    out += std::string(t ? "," : "") + "{\"id\":\"v" + std::to_string(t) +
           "\",\"kind\":\"Video\",\"clips\":[" + clip("c" + std::to_string(t), name, 0, 0, length) +
           "],\"transitions\":[]}";
  }
  return out + "]}";
}

TEST_F(JobMediaTest, ConsecutiveFramesKeepOneDecoderGenerationAndAJumpBackSeeks) {
  framekiln::Job job = job_for(stacked(1, 20), false);
  for (std::uint64_t f = 0; f < 12; ++f) ASSERT_TRUE(job.composite_frame(f));
  ASSERT_EQ(job.prefetchers.size(), 1u);
  const auto& handle = job.prefetchers.at(0).first;
  EXPECT_EQ(handle.gen, 1u) << "moving forward extends the first generation";
  EXPECT_GE(*handle.next_frame, 12u);

  ASSERT_TRUE(job.composite_frame(8));  // still cached: nothing asked
  EXPECT_EQ(handle.gen, 1u);
  job.engine.cache.retire_all();
  ASSERT_TRUE(job.composite_frame(2));
  EXPECT_EQ(handle.gen, 2u) << "a frame before the decoder's position needs a seek";
  EXPECT_TRUE(job.sourceless_frames.empty());
}

TEST_F(JobMediaTest, ASeventeenthSourceClosesTheDecoderUsedLongestAgo) {
  // Seventeen clips at frame 0, each needing its own decoder; the first one also at frame 1.
  std::string timeline = stacked(17, 1);
  const std::string first = "\"src_out_frame\":1,";
  timeline.replace(timeline.find(first), first.size(), "\"src_out_frame\":2,");
  framekiln::Job job = job_for(timeline, false);
  ASSERT_TRUE(job.composite_frame(0));
  EXPECT_TRUE(job.sourceless_frames.empty());
  // The seventeenth closed the first one's decoder; the look-ahead to frame 1 opened it again,
  // closing the one used longest ago by then: the second clip's.
  EXPECT_EQ(job.prefetchers.size(), framekiln::kMaxPrefetchers);
  EXPECT_TRUE(job.prefetchers.contains(0));
  EXPECT_FALSE(job.prefetchers.contains(1));
  EXPECT_TRUE(job.prefetchers.contains(16));
  ASSERT_TRUE(job.composite_frame(1));
  EXPECT_TRUE(job.sourceless_frames.empty());
}

TEST_F(JobMediaTest, ClipsOfOneFileShowingTheSameFrameShareOneDecoderAndOnePicture) {
  framekiln::Job job = job_for(stacked(3, 10, "untagged.mp4", false), false);
  for (std::uint64_t f = 0; f < 6; ++f) ASSERT_TRUE(job.composite_frame(f));
  EXPECT_TRUE(job.sourceless_frames.empty());
  EXPECT_EQ(job.prefetchers.size(), 1u);
  const auto texture = [&](std::uint64_t key) {
    const auto* entry = job.engine.cache.find({key, 5});
    EXPECT_NE(entry, nullptr) << key;
    return entry ? std::get<dwelmor_engine::media::SharedTexture>(entry->frame.pixels) : nullptr;
  };
  EXPECT_EQ(texture(1), texture(0));
  EXPECT_EQ(texture(2), texture(0));
}

TEST_F(JobMediaTest, EveryLayerOfTheFrameDrawnIsFetchedEvenPastTheLookAheadBudget) {
  // Ten layers; the cache's look-ahead share holds about seven of their pictures.
  framekiln::Job job = job_for(stacked(10, 10), false);
  job.engine.cache = dwelmor_engine::cache::FrameCache(12 * std::uint64_t{kW} * kH * 4);
  ASSERT_TRUE(job.composite_frame(0));
  EXPECT_EQ(job.engine.cache.pinned().size(), 10u) << "the frame's own needs, nothing ahead";
  EXPECT_TRUE(job.sourceless_frames.empty()) << "no layer drawn without its picture";
}

TEST_F(JobMediaTest, TheLookAheadStopsAtItsBudgetButNotBelowEightNeeds) {
  // Three layers a frame; the look-ahead share of the cache holds about five pictures.
  framekiln::Job job = job_for(stacked(3, 10), false);
  job.engine.cache = dwelmor_engine::cache::FrameCache(9 * std::uint64_t{kW} * kH * 4);
  ASSERT_TRUE(job.composite_frame(0));
  EXPECT_EQ(job.engine.cache.pinned().size(), 8u);
  // Needs come track by track, frame by frame: the eighth is the second layer two frames ahead.
  EXPECT_TRUE(job.engine.cache.is_pinned({1, 2}));
  EXPECT_FALSE(job.engine.cache.is_pinned({2, 2}));
  EXPECT_TRUE(job.sourceless_frames.empty());
}

TEST_F(JobMediaTest, ADecoderOpenedAheadOfAJumpIsAdoptedWhenThePumpGetsThere) {
  // One clip longer than its file (frames past the end show its last picture); the pumped list
  // jumps from frame 49 to frame 150, which the live decoder cannot reach by decoding forward.
  const std::string timeline = stacked(1, 200, "h264_closed_gop.mp4");
  framekiln::Job job = job_for(timeline, false);
  std::vector<std::uint64_t> frames(50);
  std::iota(frames.begin(), frames.end(), 0);
  for (std::uint64_t f = 150; f < 160; ++f) frames.push_back(f);

  const auto file = root() / "pumped.raw";
  auto encoder = common::Command("sh")
                     .args({"-c", "cat > '" + file.string() + "'"})
                     .set_stdin(common::Stdio::pipe())
                     .spawn();
  ASSERT_TRUE(encoder) << encoder.error();
  std::optional<std::vector<std::uint8_t>> poster;
  auto done = framekiln::encode::pump_frames(job, *encoder, frames, false, 0, poster, 88,
                                             [](std::uint8_t, double) { return true; });
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(encoder->wait()->success());

  EXPECT_TRUE(job.warm_prefetchers.empty()) << "the warm decoder was taken over";
  // Its generation is the one it was opened with: the live decoder never had to seek to 150.
  EXPECT_EQ(job.prefetchers.at(0).first.gen, 1u);

  const std::string stream = read_bytes(file);
  const std::size_t frame_bytes = std::size_t{kW} * kH * 4;
  ASSERT_EQ(stream.size(), frames.size() * frame_bytes);
  framekiln::Job single = job_for(timeline, false);
  for (std::size_t i = frames.size(); i-- > 0;) {
    SCOPED_TRACE("frame " + std::to_string(frames[i]));
    EXPECT_EQ(hash_of(alone(single, frames[i])),
              hash_of(std::string_view(stream.data() + i * frame_bytes, frame_bytes)));
  }
}

}  // namespace
