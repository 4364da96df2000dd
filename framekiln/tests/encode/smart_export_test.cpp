// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Smart exports through the real program, each against the plain export of the same timeline
// (PLOVIK_SMART_RENDER=0): the file plays, its copied frames are the sources' frames (framemd5),
// its rendered frames look like the plain export's, its timestamps, tags and ids are right
// (ffprobe, trace_headers); the poster as a cover; the fall-backs to a full render and to mixing
// the sound on the driver's thread; and a cancel during the assembly.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/children.hpp"
#include "common/testing/loopback_http.hpp"
#include "common/testing/threads.hpp"
#include "encode/smart_test_util.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/lower/lower.hpp"
#include "support/log_capture.hpp"
#include "support/psnr.hpp"
#include "support/scoped_env.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;
using smart_test::clip;
using smart_test::document;
using smart_test::track;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr double kFps = 25;
constexpr std::uint32_t kW = 160, kH = 96;
// Rendered frames of a smart export against the same frames of the plain export: two encodes of
// one picture at 8 Mbit/s on so small a frame.
constexpr double kMinRenderedPsnr = 40.0;
// The JPEG cover against the still of its frame (about 29-33 dB here; a neighbouring frame of the
// moving pattern scores 12-15).
constexpr double kMinCoverPsnr = 25.0;

const std::string kBlur = R"(, "effects": [{"type": "blur", "radius": {"static_value": 4}}])";

std::string sound(std::uint64_t frames, const std::string& url = "/media/smart_tone.m4a") {
  return track(
      "m",
      {R"({"id": "tone", "src_url": ")" + url + R"(", "src_in_frame": 0, "src_out_frame": )" +
       std::to_string(frames) + R"(, "timeline_start_frame": 0})"},
      "[]", "Audio");
}

// One "smart render: copy A..B from "P" frames S..E" line of the plan.
struct CopyLine {
  std::uint64_t start = 0, end = 0;
  std::string path;
  std::uint64_t source_start = 0;
};

struct PlanLines {
  std::vector<CopyLine> copies;
  std::size_t renders = 0;
  std::string summary;  // "smart render: {} of {} frames copied, ..."
};

PlanLines plan_lines(const std::string& log) {
  static const std::regex copy(
      R"re(smart render: copy (\d+)\.\.(\d+) from "([^"]*)" frames (\d+)\.\.)re");
  static const std::regex render(R"(smart render: render \d+\.\.\d+)");
  static const std::regex summary(R"(smart render: \d+ of \d+ frames copied.*)");
  PlanLines plan;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, copy)) {
      plan.copies.push_back(
          CopyLine{std::stoull(m[1]), std::stoull(m[2]), m[3], std::stoull(m[4])});
    } else if (std::regex_search(line, m, render)) {
      ++plan.renders;
    } else if (std::regex_search(line, m, summary)) {
      plan.summary = m[0];
    }
  }
  return plan;
}

nlohmann::json probe(const fs::path& file, const std::vector<std::string>& what) {
  std::vector<std::string> args = {"-v", "error", "-of", "json"};
  args.insert(args.end(), what.begin(), what.end());
  args.push_back(file.string());
  const auto run = testing::run_program("ffprobe", args);
  if (!run.status.success()) throw std::runtime_error("ffprobe " + file.string() + ": " + run.err);
  return nlohmann::json::parse(run.out);
}

nlohmann::json streams(const fs::path& file) {
  return probe(file, {"-show_streams", "-show_format"});
}

const nlohmann::json* stream_of(const nlohmann::json& info, const std::string& type) {
  for (const auto& s : info["streams"]) {
    if (s.value("codec_type", "") == type && s["disposition"].value("attached_pic", 0) == 0) {
      return &s;
    }
  }
  return nullptr;
}

double seconds(const nlohmann::json& value) { return std::stod(value.get<std::string>()); }

class SmartExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::testing::become_subreaper();
    root_ =
        new fs::path(fs::temp_directory_path() / ("framekiln-smart-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    fs::create_directories(*root_ / "public" / "media");
    fs::create_directories(*root_ / "out");
    // Copies, not links: the resolver takes no file reached through a symbolic link.
    for (const char* name :
         {"smart_h264_closed.mp4", "smart_h264_slow.mp4", "smart_h264_sps3.mp4",
          "smart_h264_sps31.mp4", "smart_hevc_closed.mp4", "smart_tone.m4a",
          "smart_joined_size.mp4", "smart_joined_10bit.mp4", "smart_joined_sps1.mp4",
          "smart_h264_nob.mp4", "smart_h264_baseline.mp4", "smart_h264_pps5.mp4",
          "smart_h264_empty_nal.mp4", "smart_hevc_open.mp4", "smart_hevc_cra.mp4",
          "smart_hevc_rext.mp4"}) {
      fs::copy_file(smart_test::fixture(name), *root_ / "public" / "media" / name);
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(*root_ / "out")) fs::remove_all(entry.path());
  }

  static fs::path out(const std::string& name) { return *root_ / "out" / name; }
  static fs::path media(const std::string& name) { return *root_ / "public" / "media" / name; }

  static std::map<std::string, std::optional<std::string>> env(bool smart) {
    return {{"PLOVIK_PUBLIC_DIR", (*root_ / "public").string()},
            {"PLOVIK_MEDIA_DIR", std::nullopt},
            {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
            {"PLOVIK_NO_ENV_FILE", "1"},
            {"APP_BASE_URL", "http://127.0.0.1:9"},
            {"SPDLOG_LEVEL", "debug"},
            {"PLOVIK_SMART_RENDER", smart ? std::nullopt : std::optional<std::string>("0")}};
  }

  // `framekiln --timeline doc --out file ...`; the document is written beside the outputs' folder.
  static testing::ProgramRun run_export(const std::string& doc, const fs::path& file,
                                        const std::vector<std::string>& extra, bool smart) {
    const fs::path timeline = *root_ / (file.stem().string() + ".json");
    std::ofstream(timeline) << doc;
    std::vector<std::string> args = {"--timeline", timeline.string(), "--out", file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_program(FRAMEKILN_BIN, args, env(smart));
  }
  static testing::ProgramRun export_file(const std::string& doc, const fs::path& file,
                                         const std::vector<std::string>& extra, bool smart) {
    auto run = run_export(doc, file, extra, smart);
    EXPECT_EQ(run.status.number, 0) << run.err;
    return run;
  }

  // The still of frame `frame` as packed RGBA, rendered with --png.
  static std::string still(const std::string& doc, std::uint64_t frame) {
    const fs::path timeline = *root_ / "still.json";
    const fs::path png = *root_ / "still.png";
    std::ofstream(timeline) << doc;
    const auto run = testing::run_program(
        FRAMEKILN_BIN,
        {"--timeline", timeline.string(), "--png", png.string(), "--frame", std::to_string(frame)},
        env(true));
    EXPECT_EQ(run.status.number, 0) << run.err;
    return smart_test::rgba_frames(png.string(), kW, kH).at(0);
  }

  static std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(*root_ / "out")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static Job make_job(const std::string& editor_json) {
    auto document = parse_editor_document(editor_json);
    if (!document) throw std::runtime_error(document.error());
    auto timeline = engine_view_json(*document);
    if (!timeline) throw std::runtime_error(timeline.error());
    auto job = Job::new_on(*root_, *timeline, std::nullopt);
    if (!job) throw std::runtime_error(job.error());
    job->load_luts(*timeline);
    return std::move(*job);
  }

  static fs::path* root_;
};

fs::path* SmartExportTest::root_ = nullptr;

// The video packets' frames (pts) and decode times (dts), in frames of 1/25 s.
struct Timestamps {
  std::vector<std::int64_t> pts, dts;
};

Timestamps timestamps(const fs::path& file) {
  const auto info =
      probe(file, {"-select_streams", "v:0", "-show_entries", "stream=time_base:packet=pts,dts"});
  const double tb = smart_test::quotient(info["streams"][0]["time_base"].get<std::string>());
  Timestamps t;
  for (const auto& p : info["packets"]) {
    t.pts.push_back(std::llround(p["pts"].get<double>() * tb * kFps));
    t.dts.push_back(std::llround(p["dts"].get<double>() * tb * kFps));
  }
  return t;
}

TEST_F(SmartExportTest, CopiesWhatIsUntouchedAndRendersTheRestAsThePlainExportWould) {
  const std::string closed = "smart_h264_closed.mp4";
  const std::string hevc = "smart_hevc_closed.mp4";
  const auto middle = [&](const std::string& file) {
    return track("v", {clip("a", file, 0, 40, 0), clip("b", file, 40, 60, 40, kBlur),
                       clip("c", file, 60, 100, 60)});
  };
  const struct {
    const char* name;
    std::string doc;
    std::vector<std::string> args;
    const char* extension;
    // Each PPS id the slices use, and the SPS it names; empty: not checked.
    std::map<std::int64_t, std::int64_t> pps_of_slices;
  } cases[] = {
      {"untouched",
       document({track("v", {clip("a", closed, 0, 100, 0)}), sound(100)}),
       {},
       "mp4",
       {{0, 0}}},
      {"trimmed at frames that are not keyframes",
       document({track("v", {clip("a", closed, 5, 95, 0)}), sound(90)}),
       {},
       "mp4",
       {}},
      {"an effect in the middle", document({middle(closed), sound(100)}), {}, "mp4", {}},
      // Longer than the encoder's shortened look-ahead on rendered stretches.
      {"a long rendered stretch",
       document({track("v", {clip("a", closed, 0, 12, 0), clip("b", closed, 12, 84, 12, kBlur),
                             clip("c", closed, 84, 100, 84)}),
                 sound(100)}),
       {},
       "mp4",
       {}},
      // The encoder's ids stay (0); each source after it gets the smallest free SPS and PPS ids
      // (slices rewritten at bit granularity): 0 → 1, then 2; 3 → 3.
      {"sources with other parameter sets",
       document(
           {track("v", {clip("a", closed, 0, 36, 0), clip("b", "smart_h264_slow.mp4", 12, 48, 36),
                        clip("c", "smart_h264_sps3.mp4", 0, 36, 72, kBlur),
                        clip("d", "smart_h264_sps3.mp4", 12, 48, 108)}),
            sound(144)}),
       {},
       "mp4",
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      // Two rendered stretches: x265 must start the second on a keyframe the assembly can cut at.
      {"HEVC with a closed GOP",
       document({track("v", {clip("a", hevc, 0, 40, 0), clip("b", hevc, 40, 60, 40, kBlur),
                             clip("c", hevc, 60, 80, 60), clip("d", hevc, 80, 90, 80, kBlur),
                             clip("e", hevc, 90, 100, 90)}),
                 sound(100)}),
       {"--codec", "hevc"},
       "mp4",
       {}},
      // The timeline runs on to the sound's end: those frames are black, rendered.
      {"sound longer than the video", document({middle(closed), sound(130)}), {}, "mp4", {}},
      {"no sound", document({middle(closed)}), {}, "mp4", {}},
      {"MOV", document({middle(closed), sound(100)}), {"--container", "mov"}, "mov", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path smart = out(std::string("smart.") + c.extension);
    const fs::path plain = out(std::string("plain.") + c.extension);
    const auto run = export_file(c.doc, smart, c.args, true);
    export_file(c.doc, plain, c.args, false);
    ASSERT_TRUE(fs::exists(smart) && fs::exists(plain));

    EXPECT_EQ(smart_test::decode_errors(smart.string()), "");
    const auto info = streams(smart);
    const auto plain_info = streams(plain);
    const auto* video = stream_of(info, "video");
    const auto* audio = stream_of(info, "audio");
    const auto* plain_audio = stream_of(plain_info, "audio");
    ASSERT_TRUE(video && audio && plain_audio);
    EXPECT_EQ((*video)["start_time"], "0.000000");
    EXPECT_EQ(info["format"]["start_time"], "0.000000");
    EXPECT_EQ((*video)["color_space"], "bt709");
    EXPECT_EQ((*video)["color_primaries"], "bt709");
    EXPECT_EQ((*video)["color_transfer"], "bt709");
    EXPECT_EQ((*video)["color_range"], "tv");
    const bool hevc_export = std::ranges::find(c.args, "hevc") != c.args.end();
    EXPECT_EQ((*video)["codec_tag_string"], hevc_export ? "hvc1" : "avc1");
    EXPECT_NEAR(seconds(info["format"]["duration"]), seconds(plain_info["format"]["duration"]),
                1 / kFps);
    EXPECT_NEAR(seconds((*audio)["duration"]), seconds((*plain_audio)["duration"]), 1 / kFps);
    EXPECT_EQ((*audio)["codec_name"], "aac");

    // Every frame once, shown in order; decoding strictly in order.
    const Timestamps ts = timestamps(smart);
    std::vector<std::int64_t> shown = ts.pts;
    std::ranges::sort(shown);
    std::vector<std::int64_t> want(shown.size());
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(shown, want);
    EXPECT_TRUE(std::ranges::adjacent_find(ts.dts, std::greater_equal<>()) == ts.dts.end());

    // Copied frames are the sources' frames; rendered ones look like the plain export's.
    const PlanLines plan = plan_lines(run.err);
    const auto hashes = smart_test::frame_hashes(smart.string());
    const std::uint64_t total = hashes.size();
    std::vector<bool> copied(total, false);
    std::uint64_t same = 0;
    for (const CopyLine& copy : plan.copies) {
      const auto source = smart_test::frame_hashes(copy.path);
      for (std::uint64_t f = copy.start; f < copy.end && f < total; ++f) {
        copied[f] = true;
        const bool equal = hashes[f] == source.at(copy.source_start + f - copy.start);
        EXPECT_TRUE(equal) << "copied frame " << f;
        same += equal;
      }
    }
    EXPECT_GT(same, 0u);
    const auto frames = smart_test::rgba_frames(smart.string(), kW, kH);
    const auto plain_frames = smart_test::rgba_frames(plain.string(), kW, kH);
    ASSERT_EQ(frames.size(), plain_frames.size());
    for (std::uint64_t f = 0; f < total; ++f) {
      if (copied[f]) continue;
      EXPECT_GT(testing::psnr(frames[f], plain_frames[f]), kMinRenderedPsnr) << "frame " << f;
    }
    EXPECT_EQ(plan.summary,
              fmt::format("smart render: {} of {} frames copied, {} rendered, in {} segments", same,
                          total, total - same, plan.copies.size() + plan.renders));

    if (!c.pps_of_slices.empty()) {
      std::set<std::int64_t> slice_pps;
      std::map<std::int64_t, std::int64_t> pps_sps;
      for (const auto& section : smart_test::trace_headers(smart.string())) {
        if (section.title.find("Slice Header") != std::string::npos) {
          slice_pps.insert(section.value("pic_parameter_set_id"));
        } else if (section.title.find("Picture Parameter Set") != std::string::npos) {
          pps_sps[section.value("pic_parameter_set_id")] = section.value("seq_parameter_set_id");
        }
      }
      EXPECT_EQ(pps_sps, c.pps_of_slices);
      std::set<std::int64_t> want_pps;
      for (const auto& [pps, sps] : c.pps_of_slices) want_pps.insert(pps);
      EXPECT_EQ(slice_pps, want_pps);
    }
    if (hevc_export) {
      // The first configuration keeps its ids (0); the other's VPS, SPS and PPS take 1, each
      // naming the other's new ids.
      std::set<std::int64_t> vps, slice_pps;
      std::map<std::int64_t, std::int64_t> sps_vps, pps_sps;
      for (const auto& section : smart_test::trace_headers(smart.string())) {
        const auto is = [&](const char* title) {
          return section.title.find(title) != std::string::npos;
        };
        if (is("Slice Segment Header")) {
          slice_pps.insert(section.value("slice_pic_parameter_set_id"));
        } else if (is("Picture Parameter Set")) {
          pps_sps[section.value("pps_pic_parameter_set_id")] =
              section.value("pps_seq_parameter_set_id");
        } else if (is("Sequence Parameter Set")) {
          sps_vps[section.value("sps_seq_parameter_set_id")] =
              section.value("sps_video_parameter_set_id");
        } else if (is("Video Parameter Set")) {
          vps.insert(section.value("vps_video_parameter_set_id"));
        }
      }
      EXPECT_EQ(vps, (std::set<std::int64_t>{0, 1}));
      EXPECT_EQ(sps_vps, (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 1}}));
      EXPECT_EQ(pps_sps, (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 1}}));
      EXPECT_EQ(slice_pps, (std::set<std::int64_t>{0, 1}));
    }
    EXPECT_THAT(leftovers(), ::testing::UnorderedElementsAre(smart.filename().string(),
                                                             plain.filename().string()));
    fs::remove(smart);
    fs::remove(plain);
  }
}

TEST_F(SmartExportTest, ThePosterIsACoverOfMp4OnCopiedAndRenderedFrames) {
  const std::string closed = "smart_h264_closed.mp4";
  const std::string doc =
      document({track("v", {clip("a", closed, 0, 40, 0), clip("b", closed, 40, 60, 40, kBlur),
                            clip("c", closed, 60, 100, 60)})});
  const struct {
    const char* name;
    std::uint64_t frame;
    const char* container;
  } cases[] = {
      {"a copied frame", 80, "mp4"},
      {"a rendered frame", 50, "mp4"},
      {"MOV has no cover", 80, "mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = out(std::string("poster.") + c.container);
    const auto run = export_file(
        doc, file, {"--container", c.container, "--poster-frame", std::to_string(c.frame)}, true);
    EXPECT_THAT(run.err, HasSubstr("smart render: copy "));
    const auto info = streams(file);
    int cover = -1;
    for (const auto& s : info["streams"]) {
      if (s["disposition"].value("attached_pic", 0) == 1) cover = s["index"];
    }
    if (std::string(c.container) == "mov") {
      EXPECT_EQ(cover, -1);
    } else {
      ASSERT_GE(cover, 0);
      auto [jpeg, status] = testing::command_output(std::move(common::Command("ffmpeg").args(
          {"-nostdin", "-v", "error", "-i", file.string(), "-map", "0:" + std::to_string(cover),
           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"})));
      ASSERT_TRUE(status.success());
      EXPECT_GT(testing::psnr(jpeg, still(doc, c.frame)), kMinCoverPsnr);
    }
    EXPECT_THAT(leftovers(), ::testing::ElementsAre(file.filename().string()));
    fs::remove(file);
  }
}

TEST_F(SmartExportTest, AnAssemblyThatCannotJoinItsPiecesRendersTheWholeExportInstead) {
  // After a rendered stretch (the encoder's Main profile first), an all-intra source of another
  // profile cannot share the output's record.
  const std::string doc =
      document({track("v", {clip("a", "smart_hevc_closed.mp4", 0, 24, 0, kBlur),
                            clip("b", "smart_hevc_rext.mp4", 0, 50, 24)}),
                sound(74)});
  const fs::path smart = out("fallback.mp4");
  const fs::path plain = out("plain.mp4");
  const auto run = export_file(doc, smart, {"--codec", "hevc"}, true);
  export_file(doc, plain, {"--codec", "hevc"}, false);
  EXPECT_THAT(run.err, HasSubstr("smart render could not assemble the file: hvcC: pieces of "
                                 "different profiles — rendering the whole export instead"));
  EXPECT_EQ(smart_test::decode_errors(smart.string()), "");
  const auto info = streams(smart), plain_info = streams(plain);
  EXPECT_EQ(info["streams"].size(), plain_info["streams"].size());
  EXPECT_EQ(info["format"]["duration"], plain_info["format"]["duration"]);
  const auto frames = smart_test::rgba_frames(smart.string(), kW, kH);
  const auto plain_frames = smart_test::rgba_frames(plain.string(), kW, kH);
  ASSERT_EQ(frames.size(), 74u);
  ASSERT_EQ(plain_frames.size(), 74u);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    EXPECT_GT(testing::psnr(frames[f], plain_frames[f]), kMinRenderedPsnr) << "frame " << f;
  }
  EXPECT_THAT(leftovers(), ::testing::UnorderedElementsAre("fallback.mp4", "plain.mp4"));
}

// Width, height and pixel format of every decoded frame.
std::vector<std::string> frame_formats(const fs::path& file) {
  const auto info = probe(file, {"-select_streams", "v:0", "-show_entries",
                                 "frame=width,height,pix_fmt"});
  std::vector<std::string> formats;
  for (const auto& f : info["frames"]) {
    formats.push_back(fmt::format("{}x{} {}", f.value("width", 0), f.value("height", 0),
                                  f.value("pix_fmt", std::string())));
  }
  return formats;
}

// Each parameter-set id of a kind names one set in the whole file (record and in-band alike):
// a decoder that looks a set up when a slice is decoded then reads every slice with its own.
std::vector<std::string> ids_with_two_meanings(const fs::path& file, const std::string& title,
                                               const std::string& id_field) {
  std::map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> sets;
  std::vector<std::string> clashes;
  for (const auto& section : smart_test::trace_headers(file.string())) {
    if (section.title != title) continue;
    std::vector<std::pair<std::string, std::int64_t>> fields;
    for (const auto& f : section.fields) fields.emplace_back(f.name, f.value);
    const auto [at, inserted] = sets.emplace(section.value(id_field), fields);
    if (!inserted && at->second != fields) clashes.push_back(title + " " + std::to_string(at->first));
  }
  return clashes;
}

// HEVC: the NAL unit type of each picture's first slice, in decode order.
std::vector<std::int64_t> picture_types(const fs::path& file) {
  std::vector<std::int64_t> types;
  for (const auto& section : smart_test::trace_headers(file.string())) {
    if (section.find("first_slice_segment_in_pic_flag") != nullptr &&
        section.value("first_slice_segment_in_pic_flag") == 1) {
      types.push_back(section.value("nal_unit_type"));
    }
  }
  return types;
}

// Sources a smart export cannot take as they are: each row is exported smart and plain
// (PLOVIK_SMART_RENDER=0) and the two must agree: the outcome, and for a written file the
// number of frames, each frame's size and pixel format, and the pictures.
TEST_F(SmartExportTest, SmartAndPlainExportsAgreeOnSourcesThatCannotBeCopiedAsTheyAre) {
  const std::string closed = "smart_h264_closed.mp4";
  const std::string hevc = "smart_hevc_closed.mp4";
  struct Row {
    const char* name;
    std::string doc;
    std::vector<std::string> args;
    // A line the smart run must log ("" for none).
    std::string smart_says;
    std::function<void(const fs::path& smart, const PlanLines& plan)> check;
  };
  const Row rows[] = {
      // The record says 160x96; the second half's sets, repeated in-band, say 128x72.
      {"in-band sets of another size",
       document({track("v", {clip("a", "smart_joined_size.mp4", 0, 50, 0)}), sound(50)}),
       {},
       R"(smart render: ")" + media("smart_joined_size.mp4").string() +
           R"(" not copied — parameter sets change inside the stream)",
       {}},
      {"in-band sets of 10 bits",
       document({track("v", {clip("a", "smart_joined_10bit.mp4", 0, 50, 0)}), sound(50)}),
       {},
       "not copied — parameter sets change inside the stream",
       {}},
      // The second half of the first source defines SPS 1 in-band only; the second source would
      // get SPS 1 in the record.
      {"an in-band id the record lacks, where another source's new id falls",
       document({track("v", {clip("a", "smart_joined_sps1.mp4", 25, 50, 0),
                             clip("b", "smart_h264_nob.mp4", 0, 25, 25)}),
                 sound(50)}),
       {},
       "not copied — SPS 1 inside the stream is not in the configuration record",
       [](const fs::path& smart, const PlanLines& plan) {
         EXPECT_EQ(plan.copies.size(), 1u);
         EXPECT_THAT(ids_with_two_meanings(smart, "Sequence Parameter Set", "seq_parameter_set_id"),
                     IsEmpty());
         EXPECT_THAT(ids_with_two_meanings(smart, "Picture Parameter Set", "pic_parameter_set_id"),
                     IsEmpty());
       }},
      // After the encoder's SPS 0 / PPS 0, the first source's PPS 31 becomes 1 (an 11-bit code
      // to 3, CABAC) and the second's PPS 0 becomes 2 (1 bit to 3, CAVLC).
      {"PPS ids of any code length",
       document({track("v", {clip("a", closed, 0, 24, 0, kBlur),
                             clip("b", "smart_h264_sps31.mp4", 0, 50, 24),
                             clip("c", "smart_h264_baseline.mp4", 0, 25, 74)}),
                 sound(99)}),
       {},
       "",
       [](const fs::path& smart, const PlanLines& plan) {
         EXPECT_EQ(plan.copies.size(), 2u);
         std::set<std::int64_t> slice_pps;
         for (const auto& section : smart_test::trace_headers(smart.string())) {
           if (section.find("first_mb_in_slice") != nullptr) {
             slice_pps.insert(section.value("pic_parameter_set_id"));
           }
         }
         EXPECT_EQ(slice_pps, (std::set<std::int64_t>{0, 1, 2}));
       }},
      {"HEVC ids of any code length",
       document({track("v", {clip("a", hevc, 0, 20, 0, kBlur), clip("b", hevc, 20, 100, 20)}),
                 sound(100)}),
       {"--codec", "hevc"},
       "",
       [](const fs::path&, const PlanLines& plan) { EXPECT_EQ(plan.copies.size(), 1u); }},
      // A P slice names PPS 5, which nothing defines; the first access unit holds an empty NAL
      // unit. Both paths fail alike.
      {"a slice naming an undefined PPS",
       document({track("v", {clip("a", "smart_h264_pps5.mp4", 0, 100, 0)}), sound(100)}),
       {},
       "not copied — a slice names PPS 5, which the stream does not define",
       {}},
      {"an empty NAL unit",
       document({track("v", {clip("a", "smart_h264_empty_nal.mp4", 0, 100, 0)}), sound(100)}),
       {},
       "not copied — an empty NAL unit",
       {}},
      // A piece that starts at a CRA picture after another piece starts it as a BLA picture;
      // the record describes sub-layers that any piece has (the second source has two, not
      // nested; the encoder's stream one).
      {"HEVC joins",
       document({track("v", {clip("a", hevc, 0, 20, 0, kBlur),
                             clip("b", "smart_hevc_open.mp4", 0, 100, 20),
                             clip("c", "smart_hevc_cra.mp4", 10, 60, 120)}),
                 sound(170)}),
       {"--codec", "hevc"},
       "",
       [](const fs::path& smart, const PlanLines& plan) {
         ASSERT_EQ(plan.copies.size(), 2u);
         const auto types = picture_types(smart);
         for (const CopyLine& copy : plan.copies) {
           // A piece's packets follow those of the pieces before it: its first picture is
           // decoded at its first output frame.
           ASSERT_LT(copy.start, types.size());
           EXPECT_NE(types[copy.start], 21) << "copy from frame " << copy.start;
         }
         EXPECT_EQ(types.at(120), 16);
         const auto record = smart_test::read_stream(smart.string()).extradata;
         ASSERT_GT(record.size(), 22u);
         EXPECT_EQ((record[21] >> 3) & 7, 2) << "temporal layers";
         EXPECT_EQ((record[21] >> 2) & 1, 0) << "temporal id nesting";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path smart = out("smart.mp4");
    const fs::path plain = out("plain.mp4");
    const auto s = run_export(row.doc, smart, row.args, true);
    const auto p = run_export(row.doc, plain, row.args, false);
    EXPECT_EQ(s.status.number, p.status.number) << "smart:\n" << s.err << "\nplain:\n" << p.err;
    if (!row.smart_says.empty()) {
      EXPECT_THAT(s.err, HasSubstr(row.smart_says));
    }
    EXPECT_THAT(s.err, ::testing::Not(HasSubstr("could not assemble")));
    if (s.status.number == 0 && p.status.number == 0) {
      EXPECT_EQ(smart_test::decode_errors(smart.string()), "");
      const auto formats = frame_formats(smart);
      EXPECT_EQ(formats, frame_formats(plain));
      EXPECT_EQ(std::ranges::count(formats, fmt::format("{}x{} yuv420p", kW, kH)),
                static_cast<std::ptrdiff_t>(formats.size()));
      const auto frames = smart_test::rgba_frames(smart.string(), kW, kH);
      const auto plain_frames = smart_test::rgba_frames(plain.string(), kW, kH);
      ASSERT_EQ(frames.size(), plain_frames.size());
      for (std::size_t f = 0; f < frames.size(); ++f) {
        EXPECT_GT(testing::psnr(frames[f], plain_frames[f]), kMinRenderedPsnr) << "frame " << f;
      }
      if (row.check) row.check(smart, plan_lines(s.err));
    } else {
      EXPECT_FALSE(fs::exists(smart));
    }
    fs::remove(smart);
    fs::remove(plain);
  }
}

TEST_F(SmartExportTest, ALoneWidthTakesThePlainPath) {
  const std::string doc = document({track("v", {clip("a", "smart_h264_closed.mp4", 0, 100, 0)})});
  const fs::path file = out("narrow.mp4");
  const auto run = export_file(doc, file, {"--width", "80"}, true);
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("frames copied")));
  const auto info = streams(file);
  const auto* video = stream_of(info, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ((*video)["width"], 80);
  EXPECT_EQ((*video)["height"], kH);
}

TEST_F(SmartExportTest, AnExportThatCopiesEveryFrameMakesNoGpuDevice) {
  // With no Vulkan driver to be found, only an export that renders nothing can succeed. An export
  // that surely draws starts its GPU before the plan is made, and the bring-up's failure is told
  // where a frame needs the GPU.
  const std::string closed = "smart_h264_closed.mp4";
  const std::string title =
      R"({"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": 20, )"
      R"("timeline_start_frame": 50, "text": {"content": "T", "font_size": 20}})";
  const struct {
    const char* name;
    std::string doc;
    std::vector<std::string> args;
    bool succeeds;
    bool beside_the_plan;  // the bring-up starts before the plan is made
    std::string says;
  } cases[] = {
      {"every frame copied", document({track("v", {clip("a", closed, 0, 100, 0)}), sound(100)}),
       {}, true, false, ""},
      {"a frame rendered",
       document({track("v", {clip("a", closed, 0, 40, 0), clip("b", closed, 40, 60, 40, kBlur),
                             clip("c", closed, 60, 100, 60)})}),
       {}, false, true, "no GPU adapter"},
      {"a title over copied frames",
       document({track("v", {clip("a", closed, 0, 100, 0)}), track("t", {title})}), {}, false,
       true, "no GPU adapter"},
      {"a cover for every frame copied",
       document({track("v", {clip("a", closed, 0, 100, 0)}), sound(100)}),
       {"--poster-frame", "10"}, true, true, "could not render the export poster: no GPU adapter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = out("no-gpu.mp4");
    const fs::path timeline = *root_ / "no-gpu.json";
    std::ofstream(timeline) << c.doc;
    auto environment = env(true);
    environment["VK_ICD_FILENAMES"] = (*root_ / "no-such-driver.json").string();
    environment["VK_DRIVER_FILES"] = (*root_ / "no-such-driver.json").string();
    std::vector<std::string> args = {"--timeline", timeline.string(), "--out", file.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = testing::run_program(FRAMEKILN_BIN, args, environment);
    const auto started = run.err.find("GPU bring-up started beside the plan");
    const auto planned = run.err.find(" frames copied, ");
    ASSERT_NE(planned, std::string::npos) << run.err;
    if (c.beside_the_plan) {
      EXPECT_LT(started, planned) << run.err;
    } else {
      EXPECT_EQ(started, std::string::npos) << run.err;
      EXPECT_THAT(run.err, ::testing::Not(HasSubstr("gpu bring-up started")));
      EXPECT_THAT(run.err, ::testing::Not(HasSubstr("adapter:")));
    }
    if (!c.says.empty()) EXPECT_THAT(run.err, HasSubstr(c.says));
    if (c.succeeds) {
      EXPECT_EQ(run.status.number, 0) << run.err;
      EXPECT_THAT(run.err, HasSubstr("smart render: 100 of 100 frames copied"));
      EXPECT_EQ(smart_test::decode_errors(file.string()), "");
      EXPECT_THAT(leftovers(), ::testing::ElementsAre("no-gpu.mp4"));
    } else {
      EXPECT_EQ(run.status.number, 1);
      EXPECT_THAT(leftovers(), IsEmpty());
    }
    fs::remove(file);
  }
}

// In-process exports: the test holds the sound's server and watches progress.
class SmartExportJobTest : public SmartExportTest {
 protected:
  testing::ScopedEnv allow_{"PLOVIK_ALLOW_SOFTWARE_GPU", "1"};
  testing::ScopedEnv public_{"PLOVIK_PUBLIC_DIR", (*root_ / "public").string()};
  testing::ScopedEnv media_{"PLOVIK_MEDIA_DIR", std::nullopt};
  testing::ScopedEnv smart_{"PLOVIK_SMART_RENDER", std::nullopt};
};

TEST_F(SmartExportJobTest, ASoundThatFailsOnItsThreadIsMixedOnTheDriversThread) {
  // The first request for the sound fails, the next is served: the sound thread ends with the
  // first answer, the driver's thread gets the second.
  common::testing::LoopbackServer server;
  std::ifstream in(media("smart_tone.m4a"), std::ios::binary);
  const std::string tone((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  server.script("/tone.m4a", {{.status = 503}, {.body = tone}});
  testing::ScopedEnv base("APP_BASE_URL", server.base());

  Job job = make_job(document(
      {track("v", {clip("a", "smart_h264_closed.mp4", 0, 100, 0)}), sound(100, "/tone.m4a")}));
  testing::LogCapture log("framekiln::encode");
  const fs::path file = out("sound.mp4");
  const auto exported =
      encode::export_video(job, file, Args{}, [](std::uint8_t, double) { return true; });
  ASSERT_TRUE(exported) << exported.error();

  EXPECT_THAT(log.text(), HasSubstr("warning the sound thread failed: "));
  EXPECT_THAT(log.text(), HasSubstr(" — mixing the sound here"));
  EXPECT_THAT(log.text(), HasSubstr("info smart render: 100 of 100 frames copied"));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(smart_test::decode_errors(file.string()), "");
  // The tone is there (its loudest sample about -21 dB; silence is below -90).
  const auto run = testing::run_program("ffmpeg", {"-nostdin", "-i", file.string(), "-map", "0:a",
                                                   "-af", "volumedetect", "-f", "null", "-"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.err, m, std::regex(R"(max_volume: (-?[0-9.]+) dB)")))
      << run.err;
  EXPECT_GT(std::stod(m[1]), -30.0);
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("sound.mp4"));
}

// The sound mixed here after its thread failed, with an encoder of the sound that hangs (a stuck
// disk): a stop is heard while it waits, and the export ends with nothing left.
TEST_F(SmartExportJobTest, AStopReachesTheSoundEncodedHereAfterItsThreadFailed) {
  common::testing::LoopbackServer server;
  std::ifstream in(media("smart_tone.m4a"), std::ios::binary);
  const std::string tone((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  server.script("/tone.m4a", {{.status = 503}, {.body = tone}});
  testing::ScopedEnv base("APP_BASE_URL", server.base());
  // The hung encoder's process id, once it hangs.
  const fs::path hung = *root_ / "sound-encoder-hung";
  // The real ffmpeg, found before the wrapper goes first in PATH.
  std::string real = "ffmpeg";
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t colon = std::min(path.find(':', at), path.size());
    const fs::path candidate = fs::path(path.substr(at, colon - at)) / "ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) {
      real = candidate.string();
      break;
    }
    at = colon + 1;
  }
  fs::create_directories(*root_ / "hanging-sound");
  const fs::path wrapper = *root_ / "hanging-sound" / "ffmpeg";
  std::ofstream(wrapper) << "#!/bin/sh\ncase \"$*\" in\n  *.wav\\ -c:a\\ *) echo $$ > '"
                         << hung.string() << ".part'; mv '" << hung.string() << ".part' '"
                         << hung.string() << "'; exec sleep 3600 ;;\nesac\nexec '" << real
                         << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  // The process keeps its choice of ffmpeg, made by this test or before it, whatever the tests
  // after it do: chosen by name, it is found in PATH at each start, and the wrapper goes first.
  if (encode::ffmpeg_bin() != "ffmpeg") {
    GTEST_SKIP() << "this process runs " << encode::ffmpeg_bin() << ", not ffmpeg from PATH";
  }
  testing::ScopedEnv in_path("PATH", wrapper.parent_path().string() + ":" + path);

  Job job = make_job(document(
      {track("v", {clip("a", "smart_h264_closed.mp4", 0, 100, 0)}), sound(100, "/tone.m4a")}));
  testing::LogCapture log("framekiln::encode");
  const fs::path file = out("stopped.mp4");
  auto running = std::async(std::launch::async, [&] {
    return encode::export_video(job, file, Args{},
                                [&](std::uint8_t, double) { return !fs::exists(hung); });
  });
  while (!fs::exists(hung) &&
         running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  ASSERT_TRUE(fs::exists(hung)) << log.text();
  // Generous: it only fails the test (before, the wait went on for as long as the encoder hung).
  const bool heard = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!heard) {
    std::ifstream pid_file(hung);
    pid_t pid = 0;
    pid_file >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  const auto exported = running.get();
  ASSERT_TRUE(heard) << "the stop was not heard while the sound encoder hung";
  EXPECT_THAT(log.text(), HasSubstr(" — mixing the sound here"));
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), "export canceled by user");
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(SmartExportJobTest, ACancelDuringTheAssemblyLeavesNothingBehind) {
  // Choices made once per process: made here, the export's warm-up starts no probe that could
  // outlive it.
  encode::aac_encoder();
  ASSERT_TRUE(encode::video_encoder(encode::encode_target(kW, kH, kFps, {}, encode::Codec::H264)));
  Job job =
      make_job(document({track("v", {clip("a", "smart_h264_closed.mp4", 0, 100, 0)}), sound(100)}));
  const auto threads = common::testing::threads().size();

  // Everything is copied: the only finalize reports come from the wait for the assembly.
  bool asked = false;
  const encode::ProgressFn stop = [&](std::uint8_t stage, double) {
    if (stage == encode::kStageFinalize) asked = true;
    return !asked;
  };
  const auto exported = encode::export_video(job, out("canceled.mp4"), Args{}, stop);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), "export canceled by user");
  EXPECT_TRUE(asked);
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_THAT(common::testing::children(), IsEmpty());
  // The warm-up thread is left to end on its own; it has nothing left to do.
  for (int i = 0; i < 500 && common::testing::threads().size() != threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(common::testing::threads().size(), threads) << common::testing::thread_names();
}

// A broken GPU throws out of the smart path's frame pump (a lost device turns a failed
// submission into a panic): the rendered stretch's encoder is stopped and collected, the
// companion files go, and the export's threads end.
TEST_F(SmartExportJobTest, APanicInsideThePumpLeavesNoFileNoChildAndNoThread) {
  encode::aac_encoder();
  ASSERT_TRUE(encode::video_encoder(encode::encode_target(kW, kH, kFps, {}, encode::Codec::H264)));
  const std::string closed = "smart_h264_closed.mp4";
  // 50 rendered frames between two copied stretches: the pump reports at its frames 0 and 30.
  const std::string doc =
      document({track("v", {clip("a", closed, 0, 30, 0), clip("b", closed, 30, 80, 30, kBlur),
                            clip("c", closed, 80, 100, 80)}),
                sound(100)});
  {
    // The GPU's own threads, and those of the libraries, start with the first frame drawn.
    Job warm = make_job(doc);
    ASSERT_TRUE(warm.composite_frame(0));
  }
  const std::size_t baseline = common::testing::threads().size();
  int reports = 0;
  const encode::ProgressFn panic_in_the_pump = [&](std::uint8_t stage, double) -> bool {
    if (stage == encode::kStageRender && ++reports == 2) {
      throw common::Panic("GPU device \"export-device\" is lost");
    }
    return true;
  };
  {
    Job job = make_job(doc);
    EXPECT_THROW((void)encode::export_video(job, out("panic.mp4"), Args{}, panic_in_the_pump),
                 common::Panic);
  }
  EXPECT_EQ(reports, 2);
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_THAT(common::testing::children(), IsEmpty());
  for (int i = 0; i < 1000 && common::testing::threads().size() > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(common::testing::threads().size(), baseline) << common::testing::thread_names();
}

}  // namespace
}  // namespace framekiln
