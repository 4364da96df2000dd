// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The render job: construction, the frame count, the font wait, LUT loading, the source fetch
// list and stills.
#include "framekiln/frames/job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "documents.hpp"
#include "dwelmor_engine/compositor/gpu_compositor.hpp"
#include "dwelmor_shared/read.hpp"
#include "framekiln/frames/fonts.hpp"
#include "frames/job_test_util.hpp"
#include "support/gpu_fixture.hpp"

namespace {

using engine_test::clip;
using engine_test::doc;
using engine_test::track;
using framekiln::testing::LogCapture;
using framekiln::testing::ScopedEnv;
using job_test::JobTest;
using job_test::TempDir;
using ::testing::HasSubstr;

// Returns nullopt without a failure when the text does not read as a project. When the engine
// refuses the project, it also records a non-fatal failure carrying the engine's error, so callers
// only need to ASSERT on the result.
std::optional<dwelmor_engine::timeline::Timeline> timeline_of(const std::string& text) {
  auto project = dwelmor_shared::read_project(text);
  if (!project) return std::nullopt;
  auto timeline = dwelmor_engine::timeline::Timeline::from_project(std::move(*project));
  EXPECT_TRUE(timeline.has_value()) << timeline.error();
  if (!timeline) return std::nullopt;
  return std::move(*timeline);
}

// Each case's expected count is the latest clip end over all tracks. Going by the expected values,
// clip("a", 10, 0, 30) starts at 10 and spans 30, giving 40. A stored length replaces the span, so
// 7 + 1 = 8 and 0 + 90 = 90. Speed 2 halves the 30-frame span to 15. In the last case the audio
// clip ends at 20 + 60 = 80, past the video's 30, so sound tracks count too.
TEST(FrameCount, IsTheLatestEndOfTheLastClipOfEachTrack) {
  const struct {
    const char* name;
    std::string doc;
    std::uint64_t want;
  } cases[] = {
      {"no clips at all", doc({track("v", "Video", {})}), 0},
      {"one clip", doc({track("v", "Video", {clip("a", 10, 0, 30)})}), 40},
      {"a stored length of 1",
       doc({track("v", "Video", {clip("a", 7, 0, 30, ",\"timeline_duration_frames\":1")})}), 8},
      {"a stored length wins over the span",
       doc({track("v", "Video", {clip("a", 0, 0, 30, ",\"timeline_duration_frames\":90")})}), 90},
      {"the derived length follows the speed",
       doc({track("v", "Video", {clip("a", 0, 0, 30, ",\"speed\":2")})}), 15},
      {"the last clip ends the track",
       doc({track("v", "Video", {clip("a", 0, 0, 30), clip("b", 30, 0, 10)})}), 40},
      {"the latest track wins, sound tracks included",
       doc({track("v", "Video", {clip("a", 0, 0, 30)}),
            track("m", "Audio", {clip("s", 20, 0, 60)})}),
       80},
  };
  for (const auto& c : cases) {
    // Every case runs inside one test, so the trace tags each failure with the case that produced
    // it.
    SCOPED_TRACE(c.name);
    const auto timeline = timeline_of(c.doc);
    ASSERT_TRUE(timeline);
    EXPECT_EQ(framekiln::frame_count_of(*timeline), c.want);
  }
}

// URLs come from "lut" effects with a non-empty string lut_url, and from grade nodes whose "lut"
// is an object holding a string lut_url. A blur's or an untyped effect's lut_url is skipped.
// Effects or nodes that are not arrays are skipped, and so are clips that are not an array. Order
// is first appearance: a, b, then c from the third clip. The repeated a in the grade nodes and the
// b in the second track are dropped.
TEST(LutUrls, WalkTheDocumentInOrderWithoutRepeats) {
  using nlohmann::json;
  const json document = json::parse(R"({"tracks": [
    {"clips": [
      {"effects": [
        {"type": "lut", "lut_url": "/luts/a.cube"},
        {"type": "grade", "nodes": [{"lut": {"lut_url": "/luts/b.cube"}}, {"lut": {"lut_url": "/luts/a.cube"}},
                                    {"gain": 1}, {"lut": "not an object"}, {"lut": {"lut_url": 3}}]},
        {"type": "lut"},
        {"type": "lut", "lut_url": ""},
        {"type": "blur", "lut_url": "/luts/ignored.cube"},
        {"lut_url": "/luts/untyped.cube"}
      ]},
      {"effects": {"type": "lut", "lut_url": "/luts/not-an-array.cube"}},
      {"effects": [{"type": "lut", "lut_url": "/luts/c.cube"}, {"type": "grade", "nodes": {}}]}
    ]},
    {"clips": "none"},
    {"clips": [{"effects": [{"type": "lut", "lut_url": "/luts/b.cube"}]}]}
  ]})");
  EXPECT_THAT(framekiln::timeline_lut_urls(document),
              ::testing::ElementsAre("/luts/a.cube", "/luts/b.cube", "/luts/c.cube"));
  // A malformed shape (tracks as an object, or a root that is an array) gives an empty list, not
  // an error.
  EXPECT_THAT(framekiln::timeline_lut_urls(json::parse(R"({"tracks": {}})")), ::testing::IsEmpty());
  EXPECT_THAT(framekiln::timeline_lut_urls(json::parse("[1, 2]")), ::testing::IsEmpty());
}

// Going by the expected values, the doc arguments "25", 64 and 36 become fps, width and height.
// The frame count is 45 because the audio clip (0 + 45) outlasts the video clip (0 + 30).
TEST_F(JobTest, NewOnTakesSizeRateAndFrameCountFromTheTimeline) {
  const std::string text =
      doc({track("v", "Video", {clip("a", 0, 0, 30)}), track("m", "Audio", {clip("s", 0, 0, 45)})},
          "25", 64, 36);
  auto job = framekiln::Job::new_on(root(), text, std::nullopt);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->width, 64u);
  EXPECT_EQ(job->height, 36u);
  EXPECT_EQ(job->fps, 25.0);
  EXPECT_EQ(job->frame_count, 45u);
  EXPECT_EQ(job->target.width, 64u);
  EXPECT_EQ(job->target.height, 36u);
  EXPECT_FALSE(job->nv12);
  EXPECT_EQ(job->timeline_json, text);
  EXPECT_TRUE(job->prefetchers.empty());
  EXPECT_EQ(job->prefetch_clock, 0u);
  // The resolver's temporary folder already exists once construction succeeds.
  EXPECT_TRUE(std::filesystem::is_directory(job->resolver.temp_dir()));
}

// The weak_ptr watches the device without owning it. Once the refused new_on returns, expired()
// proves the job kept no owning reference to the GPU it was handed. A document holding only a
// schema version is refused by the timeline load.
TEST_F(JobTest, NewOnUsesAPreparedGpuAndSpendsItWhenTheTimelineIsRefused) {
  auto ready = framekiln::gpu::Gpu::new_with_compositor();
  ASSERT_TRUE(ready) << ready.error();
  std::weak_ptr<platform::gpu::Device> device = ready->gpu.device;
  auto job = framekiln::Job::new_on(root(), "{\"schema_version\":2}", std::move(*ready));
  ASSERT_FALSE(job);
  EXPECT_THAT(job.error(), ::testing::StartsWith("load_timeline: "));
  EXPECT_TRUE(device.expired()) << "a refused job releases the GPU it was given";
}

TEST_F(JobTest, OnlyATimelineThatNamesAFontWaitsForTheFontLoader) {
  // A loader that runs until the test lets it finish.
  std::promise<void> gate;
  // Atomic because the loader thread writes it while this thread reads it.
  std::atomic<bool> done{false};
  {
    // FONTS is process-wide state, so the loader thread is installed under its mutex, the same way
    // the job reads it.
    std::lock_guard lock(framekiln::FONTS.mutex);
    // The future is moved into the thread. Until gate is set, the thread blocks, so any job that
    // joined it here would hang the test.
    framekiln::FONTS.thread = std::thread([&done, released = gate.get_future()] {
      released.wait();
      done = true;
    });
  }
  auto plain = framekiln::Job::new_on(root(), doc({track("v", "Video", {})}), std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  {
    std::lock_guard lock(framekiln::FONTS.mutex);
    EXPECT_TRUE(framekiln::FONTS.thread.has_value()) << "a timeline without a font does not wait";
  }
  // The loader is still blocked on the gate, which shows the plain job neither joined it nor
  // waited for it.
  EXPECT_FALSE(done);

  // A track's unknown keys are ignored by the engine, so this is the plainest document naming one.
  gate.set_value();
  auto titled = framekiln::Job::new_on(
      root(), doc({track("v", "Video", {}, {}, ",\"font\":\"inter\"")}), std::nullopt);
  ASSERT_TRUE(titled) << titled.error();
  EXPECT_TRUE(done) << "the first job that needs fonts joins the loader";
  std::lock_guard lock(framekiln::FONTS.mutex);
  EXPECT_FALSE(framekiln::FONTS.thread.has_value()) << "later jobs find nothing to wait for";
}

// Each bad file trips a different refusal: a missing file, a 1D table, size 130, bytes that are
// not UTF-8, and an oversized file. Only good.cube ends up stored.
TEST_F(JobTest, LoadLutsStoresGoodCubesAndSkipsTheRestWithWarnings) {
  write_file("luts/good.cube", job_test::identity_cube(2));
  write_file("luts/one_d.cube", "LUT_1D_SIZE 4\n0 0 0\n");
  write_file("luts/huge.cube", "LUT_3D_SIZE 130\n");
  write_file("luts/latin1.cube", std::string("# caf\xE9\nLUT_3D_SIZE 2\n"));
  // A good cube that goes on for 90 MB (a file that is no LUT, named as one): not read at all.
  write_file("luts/video.cube", job_test::identity_cube(2) + "# then a video\n#");
  // resize_file pads the file with zero bytes to 90,000,000, past the 86916136-byte limit. The
  // file is refused on size even though its beginning is a valid cube.
  std::filesystem::resize_file(public_dir() / "luts/video.cube", 90'000'000);
  const std::string text =
      doc({track("v", "Video",
                 {clip("a", 0, 0, 10,
                       ",\"effects\":[{\"type\":\"lut\",\"lut_url\":\"/missing.cube\"},"
                       "{\"type\":\"lut\",\"lut_url\":\"/luts/one_d.cube\"},"
                       "{\"type\":\"lut\",\"lut_url\":\"/luts/huge.cube\"},"
                       "{\"type\":\"lut\",\"lut_url\":\"/luts/latin1.cube\"},"
                       "{\"type\":\"lut\",\"lut_url\":\"/luts/video.cube\"},"
                       "{\"type\":\"lut\",\"lut_url\":\"/luts/good.cube\"}]")})});
  auto job = framekiln::Job::new_on(root(), text, std::nullopt);
  ASSERT_TRUE(job) << job.error();

  // The capture starts after new_on, so it holds only what load_luts writes.
  LogCapture log("framekiln");
  job->load_luts(text);
  const std::string said = log.text();
  EXPECT_THAT(said, HasSubstr("warning lut /missing.cube: unreadable ("));
  EXPECT_THAT(said, HasSubstr("— rendering without it"));
  EXPECT_THAT(
      said, HasSubstr("warning lut /luts/one_d.cube: 1D LUTs are not supported (need a 3D .cube) — "
                      "rendering without it"));
  EXPECT_THAT(
      said,
      HasSubstr("warning lut /luts/huge.cube: unreasonable LUT size 130 — rendering without it"));
  EXPECT_THAT(said, HasSubstr("warning lut /luts/latin1.cube: unreadable ("));
  EXPECT_THAT(said, HasSubstr("warning lut /luts/video.cube: unreadable (larger than the 86916136 "
                              "bytes a .cube file can have) — rendering without it"));

  // A reference dynamic_cast throws if the job's compositor is not a GpuCompositor.
  auto& comp = dynamic_cast<dwelmor_engine::compositor::GpuCompositor&>(job->engine.compositor());
  const std::vector<std::string> urls{"/luts/good.cube", "/luts/one_d.cube", "/missing.cube",
                                      "/luts/video.cube"};
  auto binding = comp.lut_atlas_for(urls);
  ASSERT_TRUE(binding) << binding.error().to_string();
  // The ready flags follow the order of the request. Only the first URL, the good cube, was
  // loaded; the refused ones are simply absent.
  EXPECT_THAT(binding->ready, ::testing::ElementsAre(true, false, false, false));
}

TEST_F(JobTest, LoadLutsOfTextThatIsNotJsonLoadsAndLogsNothing) {
  auto job = framekiln::Job::new_on(root(), doc({track("v", "Video", {})}), std::nullopt);
  ASSERT_TRUE(job) << job.error();
  LogCapture log("framekiln");
  // Truncated JSON makes load_luts return quietly, with no warning and nothing loaded.
  job->load_luts("{\"tracks\": [");
  EXPECT_EQ(log.text(), "");
}

// v is used by two video clips and one audio clip, and a by two audio clips. The count of 3 means
// v as video, a as audio and v as audio, so one URL is fetched once for each kind that uses it.
// The seq: source is never fetched or logged.
TEST_F(JobTest, PrefetchSourcesFetchesEachUrlOncePerKindAndNeverSequences) {
  // The sources are all remote, on a port where nothing listens: each fetch fails with a warning
  // and the list of attempts shows in the log.
  const std::string v = "http://127.0.0.1:9/v.mp4";
  const std::string a = "http://127.0.0.1:9/a.wav";
  const std::string text = doc(
      {track("v1", "Video", {clip("c1", 0, 0, 10, "", v), clip("c2", 10, 0, 10, "", "seq:inner")}),
       track("v2", "Video", {clip("c3", 0, 0, 10, "", v)}),
       track("m", "Audio",
             {clip("s1", 0, 0, 10, "", a), clip("s2", 10, 0, 10, "", a),
              clip("s3", 20, 0, 10, "", v)})});
  auto job = framekiln::Job::new_on(root(), text, std::nullopt);
  ASSERT_TRUE(job) << job.error();

  LogCapture log("framekiln");
  std::vector<double> percents;
  // Returning true lets the prefetch continue. The cancel test below shows that false stops it.
  auto done = job->prefetch_sources([&](double p) {
    percents.push_back(p);
    return true;
  });
  ASSERT_TRUE(done) << done.error();
  const std::string said = log.text();
  EXPECT_THAT(said, HasSubstr("fetching 3 source(s) before rendering"));
  EXPECT_THAT(said, HasSubstr("fetching " + v + " ahead of the render failed ("));
  EXPECT_THAT(said, HasSubstr("fetching " + a + " ahead of the render failed ("));
  EXPECT_THAT(said, HasSubstr("— the render will try again"));
  EXPECT_THAT(said, ::testing::Not(HasSubstr("seq:inner")));
  // Each download starts at 0 % of its own share, before its size is known.
  EXPECT_THAT(percents, ::testing::IsSupersetOf({::testing::DoubleNear(0.0, 1e-9),
                                                 ::testing::DoubleNear(100.0 / 3.0, 1e-9),
                                                 ::testing::DoubleNear(200.0 / 3.0, 1e-9)}));
}

// The first progress report returns false. The prefetch then stops with the cancel error and
// reports no more progress, so the callback runs exactly once.
TEST_F(JobTest, PrefetchSourcesStopsAtACancel) {
  const std::string text = doc({track("v", "Video",
                                      {clip("c1", 0, 0, 10, "", "http://127.0.0.1:9/one.mp4"),
                                       clip("c2", 10, 0, 10, "", "http://127.0.0.1:9/two.mp4")})});
  auto job = framekiln::Job::new_on(root(), text, std::nullopt);
  ASSERT_TRUE(job) << job.error();
  int calls = 0;
  auto done = job->prefetch_sources([&](double) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "export canceled by user");
  EXPECT_EQ(calls, 1);
}

// A site path resolves under the public folder. Nothing is downloaded, so the progress callback is
// never called.
TEST_F(JobTest, PrefetchSourcesWithLocalFilesFetchesNothing) {
  write_file("media/local.mp4", "not really a video");
  auto job = framekiln::Job::new_on(
      root(), doc({track("v", "Video", {clip("c", 0, 0, 10, "", "/media/local.mp4")})}),
      std::nullopt);
  ASSERT_TRUE(job) << job.error();
  LogCapture log("framekiln");
  int calls = 0;
  ASSERT_TRUE(job->prefetch_sources([&](double) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("fetching")));
}

}  // namespace

namespace {

// Six 16x9 RGBA frames, with fill values 0 to 200 in steps of 40, go into the cache for track 0
// before the first composite. Drawing frame 0 pins it and the next three frames ({0,0} to {0,3})
// and needs no prefetcher. Only {0,0} moves to the most recent end of the order; the frames looked
// ahead at keep their push order.
TEST_F(JobTest, CompositionWithEverythingCachedOpensNoDecoderAndKeepsTheCacheRecency) {
  auto job = framekiln::Job::new_on(root(), doc({track("v", "Video", {clip("a", 0, 0, 30)})}),
                                    std::nullopt);
  ASSERT_TRUE(job) << job.error();
  for (std::uint64_t n = 0; n < 6; ++n) {
    dwelmor_engine::media::DecodedFrame frame{
        .pixels = std::vector<std::uint8_t>(16 * 9 * 4, static_cast<std::uint8_t>(40 * n)),
        .frame = n,
        .width = 16,
        .height = 9};
    ASSERT_TRUE(job->engine.push_frame(0, std::move(frame)));
  }

  ASSERT_TRUE(job->composite_frame(0));
  EXPECT_TRUE(job->prefetchers.empty()) << "every need was cached";
  EXPECT_TRUE(job->sourceless_frames.empty());
  using Key = dwelmor_engine::cache::Key;
  EXPECT_EQ(job->engine.cache.pinned(),
            (dwelmor_engine::cache::KeySet{{0, 0}, {0, 1}, {0, 2}, {0, 3}}));
  // Only the frame drawn moved to the recent end: looking ahead did not reorder the others.
  EXPECT_THAT(
      job->engine.cache.recency_order(),
      ::testing::ElementsAre(Key{0, 1}, Key{0, 2}, Key{0, 3}, Key{0, 4}, Key{0, 5}, Key{0, 0}));
}

}  // namespace
