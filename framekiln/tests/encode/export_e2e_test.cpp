// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Whole exports on media made with the real ffmpeg: every output format plays, has its streams
// and shows each frame where its still shows it (on a picture whose every frame differs strongly
// from the next); a cancel, a failure, a refused option or a panic leaves no file, no child and no
// thread behind; the user's files beside the output are never touched; the poster, the output
// rate and size options and the files' privacy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "common/testing/children.hpp"
#include "common/testing/exfat_drive.hpp"
#include "common/testing/owner_marks.hpp"
#include "common/testing/threads.hpp"
#include "encode/e2e_documents.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/lower/lower.hpp"
#include "support/command_output.hpp"
#include "support/program_run.hpp"
#include "support/psnr.hpp"
#include "support/scoped_env.hpp"

namespace framekiln {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::psnr;
using testing::ScopedEnv;
using ::testing::StartsWith;

constexpr std::uint32_t kW = 128, kH = 72;
constexpr std::uint64_t kFrames = 24;
// Lowest PSNR (dB, over R, G and B) of an exported frame against the still of the same frame.
// 8-bit 4:2:0 at 8 Mbit/s on so small a picture loses little; ProRes 4:2:2 10-bit less.
constexpr double kMinPsnr = 30.0;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The demo's media at a small size, made once for all tests (ffmpeg's generators, a few seconds),
// and the fixtures' moving picture beside them.
class ExportE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::testing::become_subreaper();
    root_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("framekiln-e2e-" + std::to_string(::getpid())));
    std::filesystem::remove_all(*root_);
    std::filesystem::create_directories(*root_ / "out");
    common::Command make("bash");
    make.args({std::string(PLOVIK_SOURCE_DIR) + "/examples/demo/make-media.sh",
               (*root_ / "media").string(), std::to_string(kW) + "x" + std::to_string(kH)});
    auto [_, made] = testing::command_output(std::move(make));
    ASSERT_TRUE(made.success()) << made.describe();
    std::filesystem::create_directories(*root_ / "media" / "fixtures");
    std::filesystem::copy_file(std::filesystem::path(MEDIA_FIXTURES_DIR) / "moving_128x72.mp4",
                               *root_ / "media" / "fixtures" / "moving.mp4");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete root_;
  }

  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(*root_ / "out")) {
      std::filesystem::remove_all(entry.path());
    }
  }

  static std::filesystem::path out(const std::string& name) { return *root_ / "out" / name; }

  static std::string project(const std::string& colony_url = "/demo/colony.mp4") {
    return e2e::small_project(colony_url);
  }

  // The moving picture alone for `frames` frames (at most 60), with the music under it.
  static std::string moving_project(std::uint64_t frames) {
    const std::string n = std::to_string(frames);
    return R"({"project": {"schema_version": 1, "fps": 30, "width": 128, "height": 72, "tracks": [
      {"id": "v", "kind": "Video", "clips": [
        {"id": "waves", "src_url": "/fixtures/moving.mp4", "src_in_frame": 0, "src_out_frame": )" +
           n + R"(, "timeline_start_frame": 0}], "transitions": []},
      {"id": "music", "kind": "Audio", "clips": [
        {"id": "bed", "src_url": "/demo/music.wav", "src_in_frame": 0, "src_out_frame": )" +
           n + R"(, "timeline_start_frame": 0}], "transitions": []}]}})";
  }

  static Job make_job(const std::string& editor_json = project()) {
    auto document = parse_editor_document(editor_json);
    EXPECT_TRUE(document) << document.error();
    auto timeline = engine_view_json(*document);
    EXPECT_TRUE(timeline) << timeline.error();
    auto job = Job::new_on(*root_, *timeline, std::nullopt);
    if (!job) throw std::runtime_error(job.error());
    job->load_luts(*timeline);
    return std::move(*job);
  }

  // The still of each frame, rendered by a job of its own, as packed RGBA.
  static std::map<std::uint64_t, std::string> stills(const std::set<std::uint64_t>& frames,
                                                     const std::string& editor_json = project()) {
    Job job = make_job(editor_json);
    std::map<std::uint64_t, std::string> out;
    for (const auto f : frames) {
      const auto file = *root_ / ("still-" + std::to_string(f) + ".rgba");
      auto rendered = job.render_png(f, file);
      EXPECT_TRUE(rendered) << rendered.error();
      out[f] = read_file(file);
      std::filesystem::remove(file);
    }
    return out;
  }

  // Choices of encoder and sound codec are made once per process: made here, the warm-up of an
  // export starts no probe of its own that could outlive the export.
  static void choose_encoders_now() {
    encode::aac_encoder();
    ASSERT_TRUE(encode::video_encoder(encode::encode_target(kW, kH, 30, {}, encode::Codec::H264)));
  }

  // Files left in the output folder.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(*root_ / "out")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The export's own folder while it runs (the one entry of the output folder that is a folder).
  static std::optional<std::filesystem::path> work_folder() {
    for (const auto& entry : std::filesystem::directory_iterator(*root_ / "out")) {
      if (entry.is_directory() && entry.path().filename().string().starts_with(".plovik-export-"))
        return entry.path();
    }
    return std::nullopt;
  }

  ScopedEnv allow_{"PLOVIK_ALLOW_SOFTWARE_GPU", "1"};
  ScopedEnv base_{"APP_BASE_URL", "http://127.0.0.1:9"};
  ScopedEnv public_{"PLOVIK_PUBLIC_DIR", (*root_ / "media").string()};
  ScopedEnv media_{"PLOVIK_MEDIA_DIR", std::nullopt};
  ScopedEnv smart_{"PLOVIK_SMART_RENDER", std::nullopt};
  static std::filesystem::path* root_;
};

std::filesystem::path* ExportE2eTest::root_ = nullptr;

const encode::ProgressFn kGoOn = [](std::uint8_t, double) { return true; };

// What the user reads when no encoder takes the bitrate, then where the details begin.
const std::string kBitrateRefused =
    "This computer's video encoder wouldn't start. Close any app that's recording or sharing your "
    "screen, then export again. If it still fails, restart your computer.\nDetails: no video "
    "encoder "
    "would start for 128x72: ";

// ffprobe's view of a file: its streams and format as JSON.
nlohmann::json probe(const std::filesystem::path& file) {
  common::Command cmd("ffprobe");
  cmd.args({"-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json",
            file.string()});
  auto [text, status] = testing::command_output(std::move(cmd));
  EXPECT_TRUE(status.success());
  return nlohmann::json::parse(text);
}

// What ffmpeg says while decoding the whole file: nothing for a file that plays.
std::string decode_errors(const std::filesystem::path& file) {
  common::Command cmd("ffmpeg");
  cmd.args({"-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  cmd.set_stderr(common::Stdio::pipe());
  auto child = cmd.set_stdin(common::Stdio::null()).set_stdout(common::Stdio::null()).spawn();
  if (!child) return child.error();
  std::string said;
  auto reader = common::LineReader::start(
      child->take_stderr(), [&](std::string_view line) { said.append(line).push_back('\n'); });
  auto status = child->wait();
  reader.join();
  if (!status || !status->success()) said += "ffmpeg failed";
  return said;
}

// Frame `n` of a video stream of the file (by default its first) as packed RGBA, converted the
// way a player does.
std::string decoded_frame(const std::filesystem::path& file, std::uint64_t n,
                          const std::string& stream = "0:v:0") {
  common::Command cmd("ffmpeg");
  cmd.args({"-nostdin", "-v", "error", "-i", file.string(), "-map", stream, "-vf",
            "select=eq(n\\," + std::to_string(n) + ")", "-vsync", "0", "-frames:v", "1", "-f",
            "rawvideo", "-pix_fmt", "rgba", "-"});
  return testing::command_output(std::move(cmd)).first;
}

// The still that `picture` is closest to: its frame and their PSNR.
std::pair<std::uint64_t, double> nearest_still(const std::string& picture,
                                               const std::map<std::uint64_t, std::string>& stills) {
  std::pair<std::uint64_t, double> best{0, -1.0};
  for (const auto& [frame, still] : stills) {
    const double db = psnr(picture, still);
    if (db > best.second) best = {frame, db};
  }
  return best;
}

// Frame `n` of the file shows timeline frame `frame`: close to its still and nearer to it than to
// the stills of the frames either side (which differ strongly on the moving picture).
void expect_frame_shows(const std::filesystem::path& file, std::uint64_t n, std::uint64_t frame,
                        const std::map<std::uint64_t, std::string>& stills) {
  SCOPED_TRACE("frame " + std::to_string(n) + " of the file");
  const std::string picture = decoded_frame(file, n);
  EXPECT_GT(psnr(picture, stills.at(frame)), kMinPsnr) << "timeline frame " << frame;
  for (const std::uint64_t other : {frame - 1, frame + 1}) {
    if (!stills.contains(other)) continue;
    EXPECT_LT(psnr(picture, stills.at(other)), kMinPsnr) << "timeline frame " << other;
  }
}

// Each timeline frame with the ones either side of it.
std::set<std::uint64_t> with_neighbours(std::initializer_list<std::uint64_t> frames,
                                        std::uint64_t count) {
  std::set<std::uint64_t> out;
  for (const std::uint64_t f : frames) {
    for (const std::uint64_t n : {f - 1, f, f + 1}) {
      if (n < count) out.insert(n);  // f - 1 of frame 0 wraps past the count
    }
  }
  return out;
}

bool ffmpeg_has_encoder(const std::string& name) {
  common::Command cmd("ffmpeg");
  cmd.args({"-hide_banner", "-encoders"});
  const auto text = testing::command_output(std::move(cmd)).first;
  return text.find(" " + name + " ") != std::string::npos;
}

// Whether the `ffmpeg` found here is the Debian package that scripts/install-deps.sh installs,
// which brings libx264, libx265 and prores_ks.
bool ffmpeg_is_the_installed_package() {
  common::Command dpkg("dpkg-query");
  dpkg.args({"-W", "-f=${Status}", "ffmpeg"});
  if (testing::command_output(std::move(dpkg)).first != "install ok installed") return false;
  common::Command which("sh");
  which.args({"-c", "command -v ffmpeg"});
  return testing::command_output(std::move(which)).first == "/usr/bin/ffmpeg\n";
}

const nlohmann::json* stream_of(const nlohmann::json& info, const std::string& type) {
  for (const auto& s : info["streams"]) {
    if (s.value("codec_type", "") == type &&
        s.value("disposition", nlohmann::json::object()).value("attached_pic", 0) == 0) {
      return &s;
    }
  }
  return nullptr;
}

TEST_F(ExportE2eTest, EveryFormatPlaysAndShowsTheFramesOfItsStills) {
  // The waves alone, the title over them, the dissolve's middle, colony alone.
  const std::initializer_list<std::uint64_t> checked = {0, 6, 14, kFrames - 1};
  const auto want = stills(with_neighbours(checked, kFrames));
  const struct {
    const char* codec;
    const char* container;
    const char* encoder;  // needed in the machine's ffmpeg
    const char* video;    // ffprobe's codec name
    const char* audio;
    const char* extension;
  } cases[] = {
      {"h264", "mp4", "libx264", "h264", "aac", "mp4"},
      {"h264", "mov", "libx264", "h264", "aac", "mov"},
      {"hevc", "mp4", "libx265", "hevc", "aac", "mp4"},
      {"h265", "mov", "libx265", "hevc", "aac", "mov"},
      {"prores", "mov", "prores_ks", "prores", "pcm_s16le", "mov"},
  };
  const bool installed = ffmpeg_is_the_installed_package();
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " in " + c.container);
    if (!ffmpeg_has_encoder(c.encoder)) {
      // The package install-deps.sh installs has every one of them: missing there is a fault.
      EXPECT_FALSE(installed) << "the installed ffmpeg has no " << c.encoder;
      skipped += std::string(skipped.empty() ? "" : ", ") + c.codec + " in " + c.container +
                 " (no " + c.encoder + ")";
      continue;
    }
    Args args;
    args.codec = c.codec;
    args.container = c.container;
    const auto file = out(std::string("export.") + c.extension);
    Job job = make_job();
    auto exported = encode::export_video(job, file, args, kGoOn);
    ASSERT_TRUE(exported) << exported.error();

    EXPECT_EQ(decode_errors(file), "");
    const auto info = probe(file);
    const auto* video = stream_of(info, "video");
    const auto* audio = stream_of(info, "audio");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ((*video)["codec_name"], c.video);
    EXPECT_EQ((*video)["width"], kW);
    EXPECT_EQ((*video)["height"], kH);
    EXPECT_EQ((*video)["r_frame_rate"], "30/1");
    EXPECT_EQ((*video)["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ((*audio)["codec_name"], c.audio);
    EXPECT_EQ((*audio)["sample_rate"], "48000");
    EXPECT_EQ((*audio)["channels"], 2);
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), kFrames / 30.0, 0.05);

    for (const std::uint64_t frame : checked) expect_frame_shows(file, frame, frame, want);
    EXPECT_THAT(leftovers(), ::testing::ElementsAre(file.filename().string()));
    std::filesystem::remove(file);
  }
  if (!skipped.empty()) GTEST_SKIP() << "this ffmpeg cannot encode " << skipped;
}

// --fps re-times the output: at half the timeline's rate every other frame is shown.
TEST_F(ExportE2eTest, AnOutputRateOfHalfTheTimelinesShowsEveryOtherFrame) {
  const std::string document = moving_project(kFrames);
  const std::initializer_list<std::uint64_t> checked = {0, 6, 12, 22};
  const auto want = stills(with_neighbours(checked, kFrames), document);
  const auto file = out("half-rate.mp4");
  Job job = make_job(document);
  auto exported = encode::export_video(job, file, Args{.fps = 15.0}, kGoOn);
  ASSERT_TRUE(exported) << exported.error();
  const auto info = probe(file);
  const auto* video = stream_of(info, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ((*video)["r_frame_rate"], "15/1");
  EXPECT_EQ((*video)["nb_read_frames"], std::to_string(kFrames / 2));
  for (const std::uint64_t frame : checked) expect_frame_shows(file, frame / 2, frame, want);
}

TEST_F(ExportE2eTest, ACancelLeavesNoFileAndNoChild) {
  choose_encoders_now();

  const struct {
    const char* name;
    std::uint8_t stage;
    double percent;  // the first report of this stage at or above it says stop
  } cases[] = {
      {"while the sound finishes", encode::kStageFinalize, 0.0},
      {"at the first frame", encode::kStageRender, 8.0},
      {"while the encoder finishes", encode::kStageFinalize, 88.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = out("canceled.mp4");
    bool asked = false;
    const encode::ProgressFn stop_there = [&](std::uint8_t stage, double percent) {
      if (stage == c.stage && percent >= c.percent) asked = true;
      return !asked;
    };
    Job job = make_job();
    auto exported = encode::export_video(job, file, Args{}, stop_there);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "export canceled by user");
    EXPECT_TRUE(asked);
    EXPECT_THAT(leftovers(), IsEmpty());
    EXPECT_THAT(common::testing::children(), IsEmpty());
  }
}

// A title at a million frames a second for 10,000 seconds: a frame count no real timeline has.
std::string endless_project() {
  return R"({"project": {"schema_version": 1, "fps": 1000000, "width": 128, "height": 72,
    "tracks": [{"id": "t", "kind": "Video", "clips": [
      {"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": 10000000000,
       "timeline_start_frame": 0, "text": {"content": "long"}}], "transitions": []}]}})";
}

TEST_F(ExportE2eTest, RefusedAndFailedExportsLeaveNothingBehind) {
  choose_encoders_now();
  const std::string missing = (*root_ / "out" / "missing").string();
  const struct {
    const char* name;
    std::string project;
    Args args;
    std::string error;  // the start of the error text
    const char* file = "failed.mp4";
  } cases[] = {
      {"unknown codec", project(), Args{.codec = "H264"}, "unknown codec H264"},
      {"ProRes in MP4", project(), Args{.codec = "prores", .container = "mp4"},
       "ProRes exports are MOV-only"},
      {"range past the end", project(), Args{.in_frame = 40}, "empty export range (24..24)"},
      {"width past the GPU", project(), Args{.width = 9000},
       "the export size 9000x72 is too large — width and height can be at most 8192 pixels"},
      {"height past the GPU", project(), Args{.width = 640, .height = 8193},
       "the export size 640x8193 is too large"},
      // Not in the public folder, so asked of the application server, which is not there.
      {"a missing source", project("/demo/gone.mp4"), Args{}, "clip 1 (/demo/gone.mp4): "},
      {"a bitrate ffmpeg refuses", project(), Args{.bitrate = "fast"}, kBitrateRefused},
      {"a missing output folder", project(), Args{},
       "the output folder \"" + missing + "\" does not exist", "missing/failed.mp4"},
      {"an output folder under a file", project(), Args{},
       "the output folder \"/dev/null\" is not a folder: a part of its path is a file",
       "/dev/null/failed.mp4"},
      // sysfs takes no new folder, not even from root.
      {"an output folder that cannot be written to", project(), Args{},
       "the output folder \"/sys\" cannot be written to (", "/sys/failed.mp4"},
      {"a frame count no timeline has", endless_project(), Args{},
       "the export is 10000000000 frames long — at most 20736000 frames (24 hours at 240 fps) "
       "can be exported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = make_job(c.project);
    const std::filesystem::path file = c.file;
    auto exported =
        encode::export_video(job, file.is_absolute() ? file : out(c.file), c.args, kGoOn);
    ASSERT_FALSE(exported);
    EXPECT_THAT(exported.error(), StartsWith(c.error));
    if (c.args.bitrate) {
      EXPECT_THAT(exported.error(), HasSubstr("libx264: [libx264 @ "));
      EXPECT_THAT(exported.error(), HasSubstr("Unable to parse option value \"fast\""));
    }
    EXPECT_THAT(leftovers(), IsEmpty());
    EXPECT_THAT(common::testing::children(), IsEmpty());
  }
}

// Through the program: a refused or failed export ends with exit code 1 and its one error line,
// and leaves neither the output, nor a file beside it, nor the job's private folder under TMPDIR.
TEST_F(ExportE2eTest, AFailedExportThroughTheProgramLeavesNothingBehind) {
  const auto tmp = *root_ / "tmp";
  std::filesystem::create_directories(tmp);
  const auto good = out("good.json");
  const auto gone = out("gone.json");
  std::ofstream(good) << project();
  std::ofstream(gone) << project("/demo/gone.mp4");
  const std::string file = out("failed.mp4").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // the start of the error line
  } cases[] = {
      {"width past the GPU",
       {"--timeline", good.string(), "--out", file, "--width", "8193", "--height", "720"},
       "framekiln: the export size 8193x720 is too large — width and height can be at most 8192 "
       "pixels"},
      {"height past the GPU",
       {"--timeline", good.string(), "--out", file, "--height", "100000"},
       "framekiln: the export size 128x100000 is too large"},
      {"a missing source",
       {"--timeline", gone.string(), "--out", file},
       "framekiln: clip 1 (/demo/gone.mp4): "},
      {"a bitrate ffmpeg refuses",
       {"--timeline", good.string(), "--out", file, "--bitrate", "fast"},
       "framekiln: This computer's video encoder wouldn't start. "},
      {"a missing output folder",
       {"--timeline", good.string(), "--out", out("missing/failed.mp4").string()},
       "framekiln: the output folder \"" + out("missing").string() + "\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = testing::run_program(FRAMEKILN_BIN, c.args,
                                          {{"TMPDIR", tmp.string()},
                                           {"PLOVIK_NO_ENV_FILE", "1"},
                                           {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt}});
    EXPECT_EQ(run.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1}));
    EXPECT_THAT(run.error_line(), StartsWith(c.error));
    EXPECT_THAT(leftovers(), ::testing::UnorderedElementsAre("good.json", "gone.json"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
  // The program's encoder probes (its warm-up is never joined) may outlive a program that failed
  // early; reparented to this process, they are collected here so that later tests count only
  // the processes they leave themselves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!common::testing::children().empty() && std::chrono::steady_clock::now() < deadline) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// While it runs the export writes in a folder of its own beside the output, for the user alone:
// the output appears only when it is finished, and the folder goes.
TEST_F(ExportE2eTest, TheExportWritesInAPrivateFolderThatGoesAway) {
  const auto file = out("private.mp4");
  bool looked = false;
  const encode::ProgressFn look = [&](std::uint8_t stage, double) {
    if (looked || stage != encode::kStageRender) return true;
    looked = true;
    const auto work = work_folder();
    EXPECT_TRUE(work);
    if (!work) return true;
    struct stat st {};
    EXPECT_EQ(::stat(work->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(::stat((*work / "private.mixdown.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(file));
    return true;
  };
  Job job = make_job();
  ASSERT_TRUE(encode::export_video(job, file, Args{}, look));
  EXPECT_TRUE(looked);
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("private.mp4"));
}

// Through the program onto an exFAT drive, as USB drives come (modes fixed at 0777, no hard
// links): the export works with its temporary folder on the drive too, and leaves nothing but the
// film, also of what a killed export had left there.
TEST_F(ExportE2eTest, AnExportOntoAnExfatDriveWorksAndLeavesOnlyTheFilm) {
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(*root_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  const auto exports = drive->root() / "Exports";
  const auto tmp = drive->root() / "tmp";
  std::filesystem::create_directories(exports / ".plovik-export-AAAAAA");
  std::filesystem::create_directories(tmp);
  std::ofstream(exports / ".plovik-export-AAAAAA" / ".plovik-owner")
      << common::testing::mark_of_this_boot();
  std::ofstream(exports / ".plovik-export-AAAAAA" / "r.mixdown.wav") << "half";
  const auto document = out("usb.json");
  std::ofstream(document) << moving_project(10);
  const auto run = testing::run_program(
      FRAMEKILN_BIN, {"--timeline", document.string(), "--out", (exports / "r.mp4").string()},
      {{"TMPDIR", tmp.string()},
       {"PLOVIK_PUBLIC_DIR", (*root_ / "media").string()},
       {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
       {"PLOVIK_NO_ENV_FILE", "1"},
       {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
       {"APP_BASE_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(run.status.number, 0) << run.err;
  EXPECT_EQ(decode_errors(exports / "r.mp4"), "");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(drive->root())) {
    left.push_back(std::filesystem::relative(entry.path(), drive->root()).string());
  }
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("Exports", "Exports/r.mp4", "tmp"));
}

// An export killed as its film takes its name leaves its work folder beside the film's name; the
// next start of the worker removes it, wherever that folder is and whatever it exports next.
TEST_F(ExportE2eTest, TheNextStartRemovesTheWorkFolderOfAKilledExport) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace here";
  const auto films = *root_ / "films";
  const auto tmp = *root_ / "killed-tmp";
  std::filesystem::create_directories(films);
  std::filesystem::create_directories(tmp);
  const auto document = out("killed.json");
  std::ofstream(document) << moving_project(10);
  const std::map<std::string, std::optional<std::string>> env = {
      {"TMPDIR", tmp.string()},
      {"XDG_STATE_HOME", (*root_ / "killed-state").string()},
      {"PLOVIK_PUBLIC_DIR", (*root_ / "media").string()},
      {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
      {"PLOVIK_NO_ENV_FILE", "1"},
      {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
      {"EXPORT_COPY_DIR", std::nullopt},
      {"APP_BASE_URL", "http://127.0.0.1:9"}};
  // The export's first rename is the film's onto its name.
  (void)testing::run_program("strace",
                             {"-f", "-qq", "-o", "/dev/null", "-e",
                              "inject=rename:signal=KILL:when=1", FRAMEKILN_BIN, "--timeline",
                              document.string(), "--out", (films / "r.mp4").string()},
                             env);
  std::vector<std::string> killed;
  for (const auto& entry : std::filesystem::directory_iterator(films)) {
    killed.push_back(entry.path().filename().string());
  }
  ASSERT_THAT(killed, ::testing::ElementsAre(::testing::StartsWith(".plovik-export-")));
  const auto started = testing::run_program(FRAMEKILN_BIN, {}, env);
  EXPECT_THAT(started.err, ::testing::HasSubstr("need --timeline"));
  EXPECT_TRUE(std::filesystem::is_empty(films));
}

// An export killed as its film takes its name, in a folder on a FUSE mount whose locks are this
// kernel's alone (bindfs standing for sshfs), then a reboot (another boot id in a private mount
// namespace): the journal's entry, unlocked on this machine's own disk, proves the export ended,
// and the start after the reboot leaves nothing of it in the user's folder.
TEST_F(ExportE2eTest, AWorkFolderOnAFuseFolderGoesAfterAReboot) {
  for (const char* tool : {"strace", "bindfs", "unshare"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "no " << tool << " here";
    }
  }
  const auto store = *root_ / "rb-store";
  const auto view = *root_ / "rb-view";
  const auto tmp = *root_ / "rb-tmp";
  for (const auto& folder : {store, view, tmp}) std::filesystem::create_directories(folder);
  const std::string mount = "timeout --signal=KILL 60 bindfs --no-allow-other "
                            "-o entry_timeout=0,attr_timeout=0 '" + store.string() + "' '" +
                            view.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "bindfs could not mount";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() {
      if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{view};
  const auto document = out("rb.json");
  std::ofstream(document) << moving_project(10);
  std::ofstream(*root_ / "rb-boot") << "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\n";
  const std::map<std::string, std::optional<std::string>> env = {
      {"TMPDIR", tmp.string()},
      {"XDG_STATE_HOME", (*root_ / "rb-state").string()},
      {"PLOVIK_PUBLIC_DIR", (*root_ / "media").string()},
      {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
      {"PLOVIK_NO_ENV_FILE", "1"},
      {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
      {"EXPORT_COPY_DIR", std::nullopt},
      {"APP_BASE_URL", "http://127.0.0.1:9"}};
  (void)testing::run_program("strace",
                             {"-f", "-qq", "-o", "/dev/null", "-e",
                              "inject=rename:signal=KILL:when=1", FRAMEKILN_BIN, "--timeline",
                              document.string(), "--out", (view / "r.mp4").string()},
                             env);
  ASSERT_FALSE(std::filesystem::is_empty(store));
  (void)testing::run_program(
      "unshare",
      {"-m", "sh", "-c", "mount --bind \"$0\" /proc/sys/kernel/random/boot_id && exec \"$1\"",
       (*root_ / "rb-boot").string(), FRAMEKILN_BIN},
      env);
  EXPECT_TRUE(std::filesystem::is_empty(store)) << "the killed export's work folder stays";
}

// Through the program onto a network folder that shows every file as one other user's (bindfs
// standing for sshfs without idmap or NFS with all_squash): no folder made there can be proven
// the program's own, so the export works in its temporary folder and copies the film into place,
// leaving nothing else in either folder. Killed as the copy takes its name, as its record takes
// its place, or as it takes its second name once whole (and a boot then empties the temporary
// folder), the next start leaves nothing of the killed one but the whole film.
TEST_F(ExportE2eTest, AnExportOntoAFolderShowingAnotherOwnerWorksFromTheTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a folder needs root";
  if (std::system("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  const auto store = *root_ / "share-store";
  const auto share = *root_ / "share";
  const auto tmp = *root_ / "share-tmp";
  for (const auto& folder : {store, share, tmp}) std::filesystem::create_directories(folder);
  const std::string mount =
      "timeout --signal=KILL 60 bindfs --force-user=nobody "
      "--force-group=nogroup -o entry_timeout=0,attr_timeout=0 '" +
      store.string() + "' '" + share.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "bindfs could not mount";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() {
      if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{share};
  const auto document = out("share.json");
  std::ofstream(document) << moving_project(10);
  const auto target = share / "r.mp4";
  const auto names_in = [](const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const std::map<std::string, std::optional<std::string>> env = {
      {"TMPDIR", tmp.string()},
      {"XDG_STATE_HOME", (*root_ / "share-state").string()},
      {"PLOVIK_PUBLIC_DIR", (*root_ / "media").string()},
      {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
      {"PLOVIK_NO_ENV_FILE", "1"},
      {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
      {"APP_BASE_URL", "http://127.0.0.1:9"}};
  const auto run = [&](std::vector<std::string> before) {
    std::vector<std::string> args = {FRAMEKILN_BIN, "--timeline", document.string(), "--out",
                                     target.string()};
    args.insert(args.begin(), before.begin(), before.end());
    const std::string program = args.front();
    args.erase(args.begin());
    return testing::run_program(program, args, env);
  };
  const struct {
    const char* name;
    const char* kill;  // the strace injection that kills the export, none: finished
    bool whole;        // what the kill leaves beside the film's name is the whole copy
    bool boot;         // a boot then empties the temporary folder
    bool journal_deleted = false;
  } cases[] = {
      {"finished", nullptr, false, false},
      // The export's first rename is the copy's onto the film's name.
      {"killed as the film takes its name", "inject=rename:signal=KILL:when=1", true, false},
      {"killed as the film takes its name, the journal deleted",
       "inject=rename:signal=KILL:when=1", true, false, true},
      // The work folder's record of the copy, then the copy's second name once it is whole.
      {"killed as the copy's record takes its place", "inject=renameat:signal=KILL:when=1", false,
       false},
      {"killed as the whole copy takes its second name, then a boot",
       "inject=renameat:signal=KILL:when=2", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from empty folders: what one leaves is its own failure.
    for (const auto& folder : {store, tmp}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(entry.path());
      }
    }
    if (c.kill != nullptr) {
      if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace here";
      (void)run({"strace", "-f", "-qq", "-o", "/dev/null", "-e", c.kill});
      const auto killed = names_in(store);
      ASSERT_EQ(killed.size(), 1u);
      ASSERT_THAT(killed.front(), ::testing::StartsWith(".plovik-export-"));
      ASSERT_EQ(std::filesystem::file_size(store / killed.front()) > 0, c.whole);
      if (c.boot) {
        for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
          std::filesystem::remove_all(entry.path());
        }
      }
      if (c.journal_deleted) std::filesystem::remove_all(*root_ / "share-state");
      // The next start, exporting nothing: a whole film is never thrown away. It takes its
      // name, or, where nothing tells the start of the folder, keeps a name that says it is
      // whole until an export there places it.
      (void)testing::run_program(FRAMEKILN_BIN, {}, env);
      const auto kept = names_in(store);
      if (c.whole) {
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(decode_errors(store / kept.front()), "");
        if (!c.journal_deleted) EXPECT_EQ(kept.front(), "r.mp4");
      } else {
        EXPECT_THAT(kept, IsEmpty());
      }
      EXPECT_THAT(names_in(tmp), IsEmpty());
    }
    const auto finished = run({});
    ASSERT_EQ(finished.status.number, 0) << finished.err;
    EXPECT_EQ(decode_errors(target), "");
    std::vector<std::string> left = names_in(store);
    const auto in_tmp = names_in(tmp);
    left.insert(left.end(), in_tmp.begin(), in_tmp.end());
    EXPECT_THAT(left, ::testing::ElementsAre("r.mp4"));
  }
}

// Through the program onto a view of an exFAT drive whose modes are fixed at 0777 (bindfs, as
// sshfs or rclone mount a store): no folder made there is private. Mounted for the user alone
// (without allow_other) nobody else reaches it, so the export works in its temporary folder and
// copies the film into place; mounted for everyone it is refused, and nothing is left anywhere.
TEST_F(ExportE2eTest, AnExportOntoAPrivateViewWithModesFixedOpenWorksFromTheTemporaryFolder) {
  if (std::system("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(*root_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  const auto store = drive->root() / "Exports";
  const auto view = *root_ / "view";
  const auto tmp = *root_ / "view-tmp";
  for (const auto& folder : {store, view, tmp}) std::filesystem::create_directories(folder);
  const auto document = out("view.json");
  std::ofstream(document) << moving_project(10);
  const auto names_in = [](const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const struct {
    const char* name;
    const char* reach;  // bindfs's option
    bool exported;
  } cases[] = {
      {"for the user alone", "--no-allow-other", true},
      {"for every user", "-o allow_other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mount = std::string("timeout --signal=KILL 60 bindfs ") + c.reach +
                              " -o entry_timeout=0,attr_timeout=0 '" + store.string() + "' '" +
                              view.string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "bindfs could not mount";
    struct Unmount {
      std::filesystem::path at;
      ~Unmount() {
        if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
      }
    } unmount{view};
    struct stat st {};
    ASSERT_EQ(::stat(view.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0777u);
    const auto target = view / "r.mp4";
    const auto run = testing::run_program(
        FRAMEKILN_BIN, {"--timeline", document.string(), "--out", target.string()},
        {{"TMPDIR", tmp.string()},
         {"PLOVIK_PUBLIC_DIR", (*root_ / "media").string()},
         {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
         {"PLOVIK_NO_ENV_FILE", "1"},
         {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
         {"APP_BASE_URL", "http://127.0.0.1:9"}});
    if (c.exported) {
      ASSERT_EQ(run.status.number, 0) << run.err;
      EXPECT_EQ(decode_errors(target), "");
      EXPECT_THAT(names_in(store), ::testing::ElementsAre("r.mp4"));
    } else {
      EXPECT_EQ(run.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1}));
      EXPECT_THAT(run.error_line(), StartsWith("framekiln: the output folder \"" + view.string() +
                                               "\" cannot be written to (others may write in it"));
      EXPECT_THAT(names_in(store), IsEmpty());
    }
    EXPECT_THAT(names_in(tmp), IsEmpty());
    std::filesystem::remove(store / "r.mp4");
  }
}

// An export through a second mount of a drive (a private bindfs view of the exFAT drive that
// shows its folders as the user's alone) holds its work folder's mark locked there alone; a
// sweep of the drive itself meanwhile leaves the live work folder, and the film reaches the
// user's folder.
TEST_F(ExportE2eTest, ASweepThroughAnotherMountLeavesALiveExportsWorkFolder) {
  if (std::system("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(*root_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  const auto exports = drive->root() / "Exports";
  const auto view = *root_ / "live-view";
  for (const auto& folder : {exports, view}) std::filesystem::create_directories(folder);
  const std::string mount = "timeout --signal=KILL 60 bindfs --no-allow-other --perms=go-rwx "
                            "-o entry_timeout=0,attr_timeout=0 '" +
                            drive->root().string() + "' '" + view.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "bindfs could not mount";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() {
      if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{view};
  const ScopedEnv state{"XDG_STATE_HOME", (*root_ / "live-state").string()};
  const auto names_in = [](const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  bool swept = false;
  const encode::ProgressFn sweep = [&](std::uint8_t stage, double) {
    if (swept || stage != encode::kStageRender) return true;
    swept = true;
    // The work folder is on the drive, made through the view.
    EXPECT_THAT(names_in(exports),
                ::testing::ElementsAre(::testing::StartsWith(".plovik-export-")));
    common::sweep_orphans(exports, {encode::kWorkFolderPrefix}, {encode::kWorkFolderPrefix});
    EXPECT_THAT(names_in(exports),
                ::testing::ElementsAre(::testing::StartsWith(".plovik-export-")));
    return true;
  };
  Job job = make_job(moving_project(10));
  const auto exported = encode::export_video(job, view / "Exports" / "r.mp4", Args{}, sweep);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_TRUE(swept);
  EXPECT_EQ(decode_errors(exports / "r.mp4"), "");
  EXPECT_THAT(names_in(exports), ::testing::ElementsAre("r.mp4"));
}

// Through the program onto a folder that sends the work to the temporary folder (bindfs showing
// every file as another user's), with the temporary folder on a small disk of its own and the
// output folder on one with plenty free: the failure names the temporary folder, the space it
// had and that the export needed more there, never the computer as a whole, whether the sound or
// the film filled it; the user's own details follow.
TEST_F(ExportE2eTest, AFullTemporaryFolderIsNamedWithItsSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a folder needs root";
  if (std::system("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  const auto store = *root_ / "full-store";
  const auto share = *root_ / "full-share";
  const auto tmp = *root_ / "full-tmp";
  for (const auto& folder : {store, share, tmp}) std::filesystem::create_directories(folder);
  const std::string mount =
      "timeout --signal=KILL 60 bindfs --force-user=nobody "
      "--force-group=nogroup -o entry_timeout=0,attr_timeout=0 '" +
      store.string() + "' '" + share.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "bindfs could not mount";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() {
      if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount_share{share};
  const auto document = out("full.json");
  // Its sound (a float WAV of 128 KB) fits in 512 KB, its film (1.4 MB of ProRes) does not.
  const std::string film_alone = R"({"project": {"schema_version": 1, "fps": 30, "width": 128,
      "height": 72, "tracks": [{"id": "v", "kind": "Video", "clips": [
        {"id": "waves", "src_url": "/fixtures/moving.mp4", "src_in_frame": 0, "src_out_frame": 10,
         "timeline_start_frame": 0}], "transitions": []}]}})";
  const struct {
    const char* name;
    std::string project;
    std::vector<std::string> options;
    const char* size;  // of the temporary folder's disk
  } cases[] = {
      {"filled by the sound", moving_project(30), {"--out", (share / "r.mp4").string()}, "64k"},
      {"filled by the film",
       film_alone,
       {"--out", (share / "r.mov").string(), "--codec", "prores", "--container", "mov",
        "--prores-profile", "3", "--width", "640", "--height", "360"},
       "512k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mount("tmpfs", tmp.c_str(), "tmpfs", 0,
                      (std::string("mode=0700,size=") + c.size).c_str()),
              0)
        << std::strerror(errno);
    Unmount unmount_tmp{tmp};
    std::ofstream(document) << c.project;
    std::vector<std::string> args = {"--timeline", document.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = testing::run_program(FRAMEKILN_BIN, args,
                                          {{"TMPDIR", tmp.string()},
                                           {"PLOVIK_PUBLIC_DIR", (*root_ / "media").string()},
                                           {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
                                           {"PLOVIK_NO_ENV_FILE", "1"},
                                           {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
                                           {"APP_BASE_URL", "http://127.0.0.1:9"}});
    EXPECT_EQ(run.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1})) << run.err;
    EXPECT_THAT(run.error_line(),
                ::testing::MatchesRegex("framekiln: The temporary folder \"" + tmp.string() +
                                        "\" ran out of space while exporting — it had [0-9.]+ "
                                        "(bytes|KB) free as the export began, and the export "
                                        "needed more than that there\\. Free up some space "
                                        "there, then export again\\."));
    EXPECT_THAT(run.err, HasSubstr("\nDetails: "));
    EXPECT_THAT(run.err, HasSubstr("No space left on device"));
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("This computer")));
    EXPECT_TRUE(std::filesystem::is_empty(store));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

// An exit in the instant after the export's work folder is made (the parent's pipe closing as it
// appears; a seam ends the process there as such an exit does) leaves nothing in the output
// folder: the folder is known to the exit from the moment it exists.
TEST_F(ExportE2eTest, AnExitAsTheWorkFolderIsMadeLeavesNothingBehind) {
  const auto tmp = *root_ / "cut-tmp";
  std::filesystem::create_directories(tmp);
  const auto document = out("cut.json");
  std::ofstream(document) << moving_project(10);
  const auto run = testing::run_program(
      FRAMEKILN_BIN, {"--timeline", document.string(), "--out", out("cut.mp4").string()},
      {{"TMPDIR", tmp.string()},
       {"PLOVIK_PUBLIC_DIR", (*root_ / "media").string()},
       {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
       {"PLOVIK_NO_ENV_FILE", "1"},
       {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
       {"PLOVIK_TEST_EXIT_AFTER_MAKING", ".plovik-export-"},
       {"APP_BASE_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(run.status.number, 0) << run.err;
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("cut.json"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// Files of the user beside the output with the names of the export's companions, and links
// planted there, are neither written, nor followed, nor removed, whatever the outcome.
TEST_F(ExportE2eTest, TheUsersFilesBesideTheOutputAreNeverTouched) {
  choose_encoders_now();
  const auto victim = *root_ / "victim.txt";
  const struct {
    const char* outcome;
    Args args;
    bool succeeds;
    std::uint8_t stop_stage = 255;  // the stage whose first report says stop
  } outcomes[] = {
      {"success", Args{.poster_frame = 3}, true},
      {"failure", Args{.bitrate = "fast"}, false},
      {"cancel", Args{}, false, encode::kStageRender},
  };
  for (const auto& o : outcomes) {
    for (const bool link : {true, false}) {
      SCOPED_TRACE(std::string(o.outcome) + (link ? ", a planted link" : ", the user's file"));
      std::ofstream(victim) << "the user's words";
      // The plain path's companions, then the smart path's.
      const std::vector<std::string> companions = {
          "clip.mixdown.wav", "clip.poster.raw",  "clip.poster.mp4", "clip.video.mp4",
          "clip.audio.m4a",   "clip.poster.rgba", "clip.poster.jpg"};
      for (const auto& name : companions) {
        if (link) {
          std::filesystem::create_symlink(victim, out(name));
        } else {
          std::ofstream(out(name)) << "mine: " << name;
        }
      }
      const encode::ProgressFn progress = [&](std::uint8_t stage, double) {
        return stage != o.stop_stage;
      };
      Job job = make_job();
      auto exported = encode::export_video(job, out("clip.mp4"), o.args, progress);
      EXPECT_EQ(exported.has_value(), o.succeeds);

      EXPECT_EQ(read_file(victim), "the user's words");
      for (const auto& name : companions) {
        if (link) {
          EXPECT_TRUE(std::filesystem::is_symlink(out(name))) << name;
          EXPECT_EQ(std::filesystem::read_symlink(out(name)), victim) << name;
        } else {
          EXPECT_EQ(read_file(out(name)), "mine: " + name);
        }
        std::filesystem::remove(out(name));
      }
      EXPECT_EQ(std::filesystem::exists(out("clip.mp4")), o.succeeds);
      std::filesystem::remove(out("clip.mp4"));
      EXPECT_THAT(leftovers(), IsEmpty());
    }
  }
}

// Another user of a shared folder without the sticky bit (0777, or a group folder whose group
// holds them) renames the export's work folder aside the moment it is made and puts a folder of
// their own at its name, holding a sound file and links from every name the export writes there
// to a private file of the user's. On every road (plain with its sound and poster, smart, and the
// temporary folder's when the output's folder cannot hold one) the export goes on in its own
// folder through its descriptor: the user's file is untouched, the film is whole at its name, and
// nothing is read from or written into the other user's folder.
TEST_F(ExportE2eTest, AnotherUserSwappingTheWorkFolderChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  choose_encoders_now();
  static std::filesystem::path victim;
  static std::filesystem::path swapped;  // where the other user put our folder
  victim = *root_ / "victim.txt";
  std::ofstream(victim) << "the user's words";
  std::filesystem::permissions(victim, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  // The other user: a uid and gid nobody has, for the child that acts as them.
  constexpr uid_t kOther = 64124;
  common::detail::set_after_made_for_testing([](const std::filesystem::path& made) {
    if (!made.filename().string().starts_with(".plovik-export-")) return;
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
          ::setresuid(kOther, kOther, kOther) != 0) {
        ::_exit(2);
      }
      const std::filesystem::path aside = made.parent_path() / "aside";
      if (::rename(made.c_str(), aside.c_str()) != 0 || ::mkdir(made.c_str(), 0777) != 0) {
        ::_exit(3);
      }
      for (const char* name : {"clip.mp4", "clip.mixdown.wav", "clip.audio.m4a", "clip.poster.raw",
                               "clip.poster.mp4", "clip.video.mp4", "clip.poster.rgba",
                               "clip.poster.jpg"}) {
        if (::symlink(victim.c_str(), (made / name).c_str()) != 0) ::_exit(4);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) swapped = made.parent_path() / "aside";
  });
  struct Reset {
    ~Reset() { common::detail::set_after_made_for_testing(nullptr); }
  } reset;

  const auto shared = *root_ / "team";
  const auto tmp = *root_ / "team-tmp";
  const struct {
    const char* road;
    bool smart;
    bool apart;  // the output's folder shows every file as another's: the work is in TMPDIR
  } roads[] = {
      {"plain, with its sound and poster", false, false},
      {"smart", true, false},
      {"the temporary folder's", false, true},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.road);
    std::filesystem::remove_all(shared);
    std::filesystem::remove_all(tmp);
    for (const auto& folder : {shared, tmp}) {
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::all);  // no sticky bit
    }
    swapped.clear();
    const ScopedEnv smart("PLOVIK_SMART_RENDER", r.smart ? "1" : "0");
    const ScopedEnv temporary("TMPDIR", tmp.string());
    std::filesystem::path folder = shared;
    struct Unmount {
      std::filesystem::path at;
      ~Unmount() {
        if (!at.empty() && ::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
      }
    } unmount;
    if (r.apart) {
      // A view that shows every entry as another user's: no work folder can be proven ours there.
      folder = *root_ / "team-view";
      std::filesystem::create_directories(folder);
      const std::string mount = "timeout --signal=KILL 60 bindfs --force-user=nobody "
                                "--force-group=nogroup -o entry_timeout=0,attr_timeout=0 '" +
                                shared.string() + "' '" + folder.string() + "' 2>/dev/null";
      if (std::system("command -v bindfs >/dev/null") != 0 || std::system(mount.c_str()) != 0) {
        continue;  // no FUSE or bindfs here: this road is not tried
      }
      unmount.at = folder;
    }
    Job job = make_job(moving_project(10));
    auto exported = encode::export_video(job, folder / "clip.mp4",
                                         Args{.poster_frame = r.smart ? std::nullopt
                                                                      : std::optional<std::uint64_t>(3)},
                                         [](std::uint8_t, double) { return true; });
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_FALSE(swapped.empty()) << "the other user never swapped the folder";
    EXPECT_EQ(read_file(victim), "the user's words");
    EXPECT_FALSE(std::filesystem::is_symlink(shared / "clip.mp4"));
    EXPECT_EQ(decode_errors(shared / "clip.mp4"), "");
  }
}

// Output names that ffmpeg would read as a protocol ("take:") or an option ("-x"), given
// relative to the folder the worker runs in: both export as files of that name.
TEST_F(ExportE2eTest, OutputsThatLookLikeOptionsOrProtocolsStayFiles) {
  choose_encoders_now();
  struct InFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
    ~InFolder() { std::filesystem::current_path(before); }
  };
  for (const char* name : {"take:1.mp4", "-x.mp4"}) {
    SCOPED_TRACE(name);
    Job job = make_job();
    auto plain = encode::plain_encoder(job, Args{}, encode::Format{}, "clip.mixdown.wav", name);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->command.arguments().back(), std::string("file:") + name);
    {
      const InFolder in(*root_ / "out");
      auto exported = encode::export_video(job, name, Args{.out_frame = 4}, kGoOn);
      ASSERT_TRUE(exported) << exported.error();
    }
    const auto info = probe(out(name));
    const auto* video = stream_of(info, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["nb_read_frames"], "4");
  }
  EXPECT_THAT(leftovers(), ::testing::UnorderedElementsAre("take:1.mp4", "-x.mp4"));
}

// A broken GPU throws out of the frame pump (a lost device turns a failed submission into a
// panic): the export's encoder is stopped and collected, its files go, and its threads end.
TEST_F(ExportE2eTest, APanicInsideThePumpLeavesNoFileNoChildAndNoThread) {
  choose_encoders_now();
  const std::string document = moving_project(45);
  {
    // The GPU's own threads, and those of the libraries, start with the first frame drawn.
    Job warm = make_job(document);
    ASSERT_TRUE(warm.composite_frame(0));
  }
  const std::size_t baseline = common::testing::threads().size();
  int reports = 0;
  const encode::ProgressFn panic_at_frame_30 = [&](std::uint8_t stage, double) -> bool {
    if (stage == encode::kStageRender && ++reports == 2) {
      throw common::Panic("GPU device \"export-device\" is lost");
    }
    return true;
  };
  {
    Job job = make_job(document);
    EXPECT_THROW((void)encode::export_video(job, out("panic.mp4"), Args{}, panic_at_frame_30),
                 common::Panic);
  }
  EXPECT_EQ(reports, 2);
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_THAT(common::testing::children(), IsEmpty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (common::testing::threads().size() > baseline &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(common::testing::threads().size(), baseline) << common::testing::thread_names();
}

// The cover of an MP4 is the still of the poster frame; a poster frame past the end takes the
// last frame. A MOV gets no cover.
TEST_F(ExportE2eTest, PosterIsACoverInMp4Only) {
  const std::string document = moving_project(kFrames);
  std::set<std::uint64_t> all;
  for (std::uint64_t f = 0; f < kFrames; ++f) all.insert(f);
  const auto want = stills(all, document);
  const struct {
    const char* container;
    std::uint64_t poster_frame;
    std::optional<std::uint64_t> shows;  // the frame the cover shows; none: no cover
  } cases[] = {
      {"mp4", 9, 9},
      {"mp4", 1000, kFrames - 1},
      {"mov", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.container) + ", poster frame " + std::to_string(c.poster_frame));
    const auto file = out(std::string("poster.") + c.container);
    Job job = make_job(document);
    Args args{.container = c.container, .poster_frame = c.poster_frame};
    ASSERT_TRUE(encode::export_video(job, file, args, kGoOn));
    const auto info = probe(file);
    std::optional<std::size_t> cover;  // its index among the video streams
    std::size_t videos = 0;
    for (const auto& s : info["streams"]) {
      if (s.value("codec_type", "") != "video") continue;
      if (s.value("disposition", nlohmann::json::object()).value("attached_pic", 0) != 0) {
        EXPECT_FALSE(cover) << "one cover";
        cover = videos;
      }
      ++videos;
    }
    EXPECT_EQ(cover.has_value(), c.shows.has_value());
    if (cover && c.shows) {
      const auto [frame, db] =
          nearest_still(decoded_frame(file, 0, "0:v:" + std::to_string(*cover)), want);
      EXPECT_EQ(frame, *c.shows);
      EXPECT_GT(db, kMinPsnr);
    }
    EXPECT_THAT(leftovers(), ::testing::ElementsAre(file.filename().string()));
    std::filesystem::remove(file);
  }
}

TEST_F(ExportE2eTest, OutputSizeRendersOnlyWhenGivenInFull) {
  const struct {
    const char* name;
    Args args;
    std::uint32_t width, height;  // of the file
  } cases[] = {
      {"both sides", Args{.width = 64, .height = 36, .out_frame = 6}, 64, 36},
      {"width only: the encoder scales", Args{.width = 96, .out_frame = 6}, 96, kH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = out("sized.mp4");
    Job job = make_job();
    ASSERT_TRUE(encode::export_video(job, file, c.args, kGoOn));
    EXPECT_EQ(job.target.width, c.args.height ? c.width : kW);
    const auto info = probe(file);
    const auto* video = stream_of(info, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["width"], c.width);
    EXPECT_EQ((*video)["height"], c.height);
    EXPECT_EQ((*video)["nb_read_frames"], "6");
  }
}

// The bundled demo project, made smaller, through the real program as `make demo` runs it:
// H.264 and AAC at the project's size, rate and length, the progress lines, and the frames at the
// dissolve's middle and inside the title equal to stills rendered with --png.
TEST(DemoProject, RendersThroughTheProgramAsItsStillsShow) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("framekiln-demo-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  common::Command make("bash");
  make.args({std::string(PLOVIK_SOURCE_DIR) + "/examples/demo/make-media.sh",
             (dir / "media").string(), "320x180"});
  ASSERT_TRUE(testing::command_output(std::move(make)).second.success());

  // A quarter of the size: the title shrinks with it.
  const std::string document = e2e::demo_project(320, 180);
  const auto project = dir / "project.json";
  std::ofstream(project) << document;

  const std::map<std::string, std::optional<std::string>> env = {
      {"PLOVIK_PUBLIC_DIR", (dir / "media").string()},
      {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
      {"PLOVIK_NO_ENV_FILE", "1"},
      {"APP_BASE_URL", "http://127.0.0.1:9"},
      {"SPDLOG_LEVEL", "info"}};
  const std::string program = FRAMEKILN_BIN;
  const auto file = dir / "demo.mp4";
  const auto run =
      testing::run_program(program, {"--timeline", project.string(), "--out", file.string()}, env);
  ASSERT_EQ(run.status.number, 0) << run.err;
  EXPECT_EQ(run.error_line(), "");
  for (const char* line :
       {"framekiln: progress render · 8.0%", "framekiln: progress finalize · 88.0%",
        "framekiln::encode: stages: init ", "framekiln::encode: wrote \""}) {
    EXPECT_THAT(run.err, HasSubstr(line));
  }

  EXPECT_EQ(decode_errors(file), "");
  const auto info = probe(file);
  const auto* video = stream_of(info, "video");
  const auto* audio = stream_of(info, "audio");
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], 320);
  EXPECT_EQ((*video)["height"], 180);
  EXPECT_EQ((*video)["r_frame_rate"], "30/1");
  EXPECT_EQ((*video)["nb_read_frames"], "270");
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 9.0, 0.05);

  // 150: the dissolve's middle, both clips at half strength; 60: dawn under the title. Each is
  // close to its still and nearer to it than to the stills either side: a frame one off shows
  // there. (Dawn turns slowly: its neighbours stay above the threshold, some 8 dB below.)
  const auto still_of = [&](std::uint64_t frame) {
    const auto png = dir / ("still-" + std::to_string(frame) + ".png");
    const auto still = testing::run_program(
        program,
        {"--timeline", project.string(), "--png", png.string(), "--frame", std::to_string(frame)},
        env);
    EXPECT_EQ(still.status.number, 0) << still.err;
    common::Command to_rgba("ffmpeg");
    to_rgba.args(
        {"-nostdin", "-v", "error", "-i", png.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    return testing::command_output(std::move(to_rgba)).first;
  };
  for (const std::uint64_t frame : {150u, 60u}) {
    SCOPED_TRACE(frame);
    const std::string picture = decoded_frame(file, frame);
    const double own = psnr(picture, still_of(frame));
    EXPECT_GT(own, kMinPsnr);
    for (const std::uint64_t other : {frame - 1, frame + 1}) {
      EXPECT_LT(psnr(picture, still_of(other)), own) << "timeline frame " << other;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace framekiln
