// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The export's short roads against the reference road (PLOVIK_REFERENCE_PASSES=1), frame for
// frame as the pump sends them to an NV12 encoder:
//   - packed from the canvas in one pass, every sample is within one code value of the reference
//     on the end-to-end documents and the anchor projects (one clip; a dissolve; a dissolve under
//     a title; four windows over a background) at a small size;
//   - untouched frames sent as decoded are the source's own samples, exactly what ffmpeg decodes,
//     while the frames of a dissolve between two such stretches are the GPU road's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "encode/e2e_documents.hpp"
#include "encode/pumped.hpp"
#include "framekiln/encode/pump.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/lower/lower.hpp"
#include "frames/job_test_util.hpp"
#include "support/command_output.hpp"

namespace {

using job_test::read_bytes;

enum class Road { kReference, kCanvas, kDecoded };

// The anchor projects at 320x180 and 30 fps on the anchor clips' small twins (60 frames each).
std::string anchor(const std::string& tracks) {
  return R"({"project": {"schema_version": 1, "fps": 30, "width": 320, "height": 180, "tracks": [)" +
         tracks + "]}}";
}
std::string clip(const std::string& id, const std::string& file, int start, int in, int out,
                 const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "src_url": "/media/)" + file +
         R"(", "timeline_start_frame": )" + std::to_string(start) +
         R"(, "src_in_frame": )" + std::to_string(in) + R"(, "src_out_frame": )" +
         std::to_string(out) + R"(, "embedded_audio": true)" + extra + "}";
}
constexpr const char* kA = "anchor_a_320x180.mp4";
constexpr const char* kB = "anchor_b_320x180.mp4";

std::string one_clip() {
  return anchor(R"({"id": "V1", "kind": "Video", "transitions": [], "clips": [)" +
                clip("A", kA, 0, 0, 60) + "]}");
}
// A to frame 45 dissolving over 20 frames into B from its frame 10: frames 35 to 54 mix them.
std::string dissolve_track() {
  return R"({"id": "V1", "kind": "Video",
    "transitions": [{"after_clip_id": "A", "kind": "CrossDissolve", "duration_frames": 20}],
    "clips": [)" +
         clip("A", kA, 0, 0, 45) + "," + clip("B", kB, 45, 10, 60) + "]}";
}
std::string dissolve() { return anchor(dissolve_track()); }
std::string dissolve_title() {
  return anchor(dissolve_track() + R"(, {"id": "V2", "kind": "Video", "transitions": [], "clips": [
    {"id": "title", "src_url": "", "timeline_start_frame": 0, "src_in_frame": 0, "src_out_frame": 95,
     "text": {"content": "Render anchor title", "font_size": 16, "color": [1, 1, 1, 1],
              "align": "Center", "stroke_width": 0.5, "stroke_color": [0, 0, 0, 1],
              "background": {"color": [0, 0, 0, 0.1254902], "padding": 0, "radius": 0}},
     "effects": [{"type": "transform", "position_y": {"static_value": 54.0}}]}]})");
}
std::string windows() {
  std::string tracks = R"({"id": "V1", "kind": "Video", "transitions": [], "clips": [)" +
                       clip("BG", kA, 0, 0, 60) + "]}";
  const struct {
    const char* id;
    const char* file;
    double x, y;
  } pips[] = {{"P1", kB, -100, -53.333}, {"P2", kA, 100, -53.333},
              {"P3", kB, -100, 53.333}, {"P4", kA, 100, 53.333}};
  int track = 2;
  for (const auto& p : pips) {
    tracks += R"(, {"id": "V)" + std::to_string(track++) +
              R"(", "kind": "Video", "transitions": [], "clips": [)" +
              clip(p.id, p.file, 0, 0, 60,
                   R"(, "effects": [{"type": "transform", "position_x": {"static_value": )" +
                       std::to_string(p.x) + R"(}, "position_y": {"static_value": )" +
                       std::to_string(p.y) +
                       R"(}, "scale": {"static_value": 0.3333333333333333}}])") +
              "]}";
  }
  return anchor(tracks);
}

// Two windows that overlap over a background shown texel for texel: their regions are not apart,
// so the background is drawn within them first and the windows over it.
std::string overlapping_windows() {
  std::string tracks = R"({"id": "V1", "kind": "Video", "transitions": [], "clips": [)" +
                       clip("BG", kA, 0, 0, 60) + "]}";
  const struct {
    const char* id;
    const char* file;
    double x, y;
  } pips[] = {{"P1", kB, -30, -20}, {"P2", kA, 30, 20}};
  int track = 2;
  for (const auto& p : pips) {
    tracks += R"(, {"id": "V)" + std::to_string(track++) +
              R"(", "kind": "Video", "transitions": [], "clips": [)" +
              clip(p.id, p.file, 0, 0, 60,
                   R"(, "effects": [{"type": "transform", "position_x": {"static_value": )" +
                       std::to_string(p.x) + R"(}, "position_y": {"static_value": )" +
                       std::to_string(p.y) + R"(}, "scale": {"static_value": 0.5}}])") +
              "]}";
  }
  return anchor(tracks);
}

class PassesTest : public job_test::JobTest {
 protected:
  static void SetUpTestSuite() {
    media_ = new job_test::TempDir();
    // The end-to-end documents' media at the two sizes they are drawn at.
    for (const char* size : {"128x72", "320x180"}) {
      common::Command make("bash");
      make.args({std::string(PLOVIK_SOURCE_DIR) + "/examples/demo/make-media.sh",
                 (media_->path() / size).string(), size});
      auto [_, made] = framekiln::testing::command_output(std::move(make));
      ASSERT_TRUE(made.success()) << made.describe();
    }
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // The media of a document of this width under the public folder: "/demo/...", "/fixtures/..."
  // and "/media/...".
  void provide_media(std::uint32_t width) {
    const std::string size = width == 128 ? "128x72" : "320x180";
    std::filesystem::create_directories(public_dir());
    std::filesystem::copy(media_->path() / size / "demo", public_dir() / "demo",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::skip_existing);
    std::filesystem::create_directories(public_dir() / "fixtures");
    std::filesystem::copy_file(std::filesystem::path(MEDIA_FIXTURES_DIR) / "moving_128x72.mp4",
                               public_dir() / "fixtures" / "moving.mp4",
                               std::filesystem::copy_options::skip_existing);
    std::filesystem::create_directories(public_dir() / "media");
    for (const char* name : {kA, kB}) {
      std::filesystem::copy_file(std::filesystem::path(MEDIA_FIXTURES_DIR) / name,
                                 public_dir() / "media" / name,
                                 std::filesystem::copy_options::skip_existing);
    }
  }

  static std::string lowered(const std::string& editor) {
    auto document = framekiln::parse_editor_document(editor);
    EXPECT_TRUE(document) << document.error();
    auto timeline = framekiln::engine_view_json(*document);
    EXPECT_TRUE(timeline) << timeline.error();
    return timeline ? *timeline : std::string();
  }

  framekiln::Job job_on(const std::string& timeline, Road road) {
    auto job = framekiln::Job::new_on(root(), timeline, std::nullopt);
    if (!job) throw std::runtime_error(job.error());
    job->load_luts(timeline);
    job->nv12 = true;
    job->reference_passes = road == Road::kReference;
    job->send_decoded = road == Road::kDecoded;
    return std::move(*job);
  }

  // Every frame of the timeline as the pump sends it to an NV12 encoder; with a poster frame,
  // the poster lands in `poster`.
  std::string pumped(const std::string& timeline, Road road,
                     std::optional<std::uint64_t> poster_frame = std::nullopt,
                     std::optional<std::vector<std::uint8_t>>* poster = nullptr) {
    framekiln::Job job = job_on(timeline, road);
    EXPECT_TRUE(job.sends_nv12());
    const std::string sent = encode_test::pumped(job, root() / "pumped.nv12", poster_frame, poster);
    EXPECT_TRUE(job.sourceless_frames.empty());
    return sent;
  }

  static job_test::TempDir* media_;
};

job_test::TempDir* PassesTest::media_ = nullptr;

struct Document {
  const char* name;
  std::string (*editor)();
  std::uint32_t width;
};

TEST_F(PassesTest, FramesPackedFromTheCanvasStayWithinOneOfTheReference) {
  const Document documents[] = {
      {"end-to-end project", [] { return framekiln::e2e::small_project(); }, 128},
      {"demo project", [] { return framekiln::e2e::demo_project(320, 180); }, 320},
      {"one clip", one_clip, 320},
      {"dissolve", dissolve, 320},
      {"dissolve and title", dissolve_title, 320},
      {"four windows", windows, 320},
      {"two overlapping windows", overlapping_windows, 320},
  };
  for (const auto& doc : documents) {
    SCOPED_TRACE(doc.name);
    provide_media(doc.width);
    const std::string timeline = lowered(doc.editor());
    const std::string reference = pumped(timeline, Road::kReference);
    const std::string canvas = pumped(timeline, Road::kCanvas);
    ASSERT_EQ(canvas.size(), reference.size());
    ASSERT_FALSE(reference.empty());
    std::size_t off_by_one = 0;
    int worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const int d = std::abs(int(static_cast<unsigned char>(canvas[i])) -
                             int(static_cast<unsigned char>(reference[i])));
      worst = std::max(worst, d);
      off_by_one += d != 0;
    }
    EXPECT_LE(worst, 1);
    const double share = 100.0 * double(off_by_one) / double(reference.size());
    std::cout << doc.name << ": " << off_by_one << " of " << reference.size()
              << " NV12 samples differ by one (" << share << " %)\n";
    std::string key = std::string("differing_share_") + doc.name;
    std::replace(key.begin(), key.end(), ' ', '_');
    RecordProperty(key, std::to_string(share));
  }
}

// The source's samples of frames [first, first + count) as ffmpeg decodes them, as NV12.
std::string ffmpeg_nv12(const std::filesystem::path& file, int first, int count) {
  common::Command cmd("ffmpeg");
  cmd.args({"-nostdin", "-v", "error", "-i", file.string(), "-vf",
            "select=between(n\\," + std::to_string(first) + "\\," +
                std::to_string(first + count - 1) + ")",
            "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "nv12", "-"});
  return framekiln::testing::command_output(std::move(cmd)).first;
}

TEST_F(PassesTest, UntouchedFramesAreTheSourcesOwnSamplesAndTheDissolveIsTheGpuRoads) {
  provide_media(320);
  const std::size_t frame_bytes = 320 * 180 * 3 / 2;
  const auto a = std::filesystem::path(MEDIA_FIXTURES_DIR) / kA;
  const auto b = std::filesystem::path(MEDIA_FIXTURES_DIR) / kB;
  const auto frames = [&](const std::string& bytes, std::size_t first, std::size_t count) {
    return bytes.substr(first * frame_bytes, count * frame_bytes);
  };

  const std::string single = pumped(lowered(one_clip()), Road::kDecoded);
  ASSERT_EQ(single.size(), 60 * frame_bytes);
  EXPECT_TRUE(single == ffmpeg_nv12(a, 0, 60));

  const std::string timeline = lowered(dissolve());
  const std::string decoded = pumped(timeline, Road::kDecoded);
  const std::string gpu = pumped(timeline, Road::kCanvas);
  ASSERT_EQ(decoded.size(), 95 * frame_bytes);
  // Frames 0-34 are A's frames 0-34, frames 55-94 B's frames 20-59, frames 35-54 the dissolve.
  EXPECT_TRUE(frames(decoded, 0, 35) == ffmpeg_nv12(a, 0, 35));
  EXPECT_TRUE(frames(decoded, 55, 40) == ffmpeg_nv12(b, 20, 40));
  EXPECT_TRUE(frames(decoded, 35, 20) == frames(gpu, 35, 20));
  // The GPU road's untouched frames come through the RGB round trip: not the source's samples.
  EXPECT_FALSE(frames(gpu, 0, 35) == ffmpeg_nv12(a, 0, 35));
}

TEST_F(PassesTest, APosterOfAnUntouchedFrameIsItsStillWhileTheVideoKeepsTheSamples) {
  provide_media(320);
  const std::string timeline = lowered(one_clip());
  std::optional<std::vector<std::uint8_t>> poster;
  const std::string sent = pumped(timeline, Road::kDecoded, 12, &poster);
  EXPECT_TRUE(sent == ffmpeg_nv12(std::filesystem::path(MEDIA_FIXTURES_DIR) / kA, 0, 60));
  ASSERT_TRUE(poster.has_value());
  framekiln::Job still = job_on(timeline, Road::kReference);
  const auto file = root() / "still.rgba";
  ASSERT_TRUE(still.render_png(12, file));
  const std::string want = read_bytes(file);
  EXPECT_TRUE(std::string(poster->begin(), poster->end()) == want);
}

TEST_F(PassesTest, TheSettingPutsAJobOnTheReferenceRoad) {
  provide_media(320);
  const std::string timeline = lowered(one_clip());
  for (const auto& [value, reference] :
       std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"1", true}, {"0", false}, {"yes", false}}) {
    framekiln::testing::ScopedEnv setting("PLOVIK_REFERENCE_PASSES", value);
    auto job = framekiln::Job::new_on(root(), timeline, std::nullopt);
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->reference_passes, reference) << value.value_or("unset");
    EXPECT_EQ(job->send_decoded, !reference) << value.value_or("unset");
  }
}

}  // namespace
