// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Whole exports on media made with the real ffmpeg: every output format the machine's ffmpeg can
// encode plays, has its streams and shows the frames the job renders as stills; a cancel, a
// failure or a refused option leaves no file and no child behind; the poster, the output size
// options and the files' privacy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/testing/children.hpp"
#include "encode/e2e_documents.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/encode/encode_export.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/lower/lower.hpp"
#include "support/command_output.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"

namespace framekiln {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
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

// The demo's media at a small size, made once for all tests (ffmpeg's generators, a few seconds).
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
  static std::map<std::uint64_t, std::string> stills(const std::set<std::uint64_t>& frames) {
    Job job = make_job();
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

  ScopedEnv allow_{"PLOVIK_ALLOW_SOFTWARE_GPU", "1"};
  ScopedEnv base_{"APP_BASE_URL", "http://127.0.0.1:9"};
  ScopedEnv public_{"PLOVIK_PUBLIC_DIR", (*root_ / "media").string()};
  ScopedEnv media_{"PLOVIK_MEDIA_DIR", std::nullopt};
  ScopedEnv smart_{"PLOVIK_SMART_RENDER", std::nullopt};
  static std::filesystem::path* root_;
};

std::filesystem::path* ExportE2eTest::root_ = nullptr;

const encode::ProgressFn kGoOn = [](std::uint8_t, double) { return true; };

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

// Frame `n` of the file's first video stream as packed RGBA, converted the way a player does.
std::string decoded_frame(const std::filesystem::path& file, std::uint64_t n) {
  common::Command cmd("ffmpeg");
  cmd.args({"-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-vf",
            "select=eq(n\\," + std::to_string(n) + ")", "-vsync", "0", "-frames:v", "1", "-f",
            "rawvideo", "-pix_fmt", "rgba", "-"});
  return testing::command_output(std::move(cmd)).first;
}

// PSNR over R, G and B of two RGBA pictures of one size.
double psnr(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    sum += d * d;
    ++n;
  }
  const double mse = sum / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool ffmpeg_has_encoder(const std::string& name) {
  common::Command cmd("ffmpeg");
  cmd.args({"-hide_banner", "-encoders"});
  const auto text = testing::command_output(std::move(cmd)).first;
  return text.find(" " + name + " ") != std::string::npos;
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
  const auto want = stills({0, kFrames - 1});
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
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " in " + c.container);
    if (!ffmpeg_has_encoder(c.encoder)) {
      std::cout << "this ffmpeg has no " << c.encoder << ": " << c.codec << " not tested\n";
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

    for (const auto& [frame, still] : want) {
      const double db = psnr(decoded_frame(file, frame), still);
      EXPECT_GT(db, kMinPsnr) << "frame " << frame;
    }
    EXPECT_THAT(leftovers(), ::testing::ElementsAre(file.filename().string()));
    std::filesystem::remove(file);
  }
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

TEST_F(ExportE2eTest, RefusedAndFailedExportsLeaveNothingBehind) {
  choose_encoders_now();
  const struct {
    const char* name;
    std::string project;
    Args args;
    std::string error;  // the start of the error text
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
      {"a bitrate ffmpeg refuses", project(), Args{.bitrate = "fast"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = make_job(c.project);
    auto exported = encode::export_video(job, out("failed.mp4"), c.args, kGoOn);
    ASSERT_FALSE(exported);
    EXPECT_THAT(exported.error(), StartsWith(c.error));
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
       "framekiln: "},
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
}

TEST_F(ExportE2eTest, TheMixdownBesideTheExportIsPrivateAndGoesAway) {
  const auto file = out("private.mp4");
  std::optional<unsigned> mode;
  const encode::ProgressFn look = [&](std::uint8_t stage, double) {
    struct stat st {};
    if (!mode && stage == encode::kStageRender &&
        ::stat(encode::companion_path(file, "mixdown.wav").c_str(), &st) == 0) {
      mode = st.st_mode & 0777;
    }
    return true;
  };
  Job job = make_job();
  ASSERT_TRUE(encode::export_video(job, file, Args{}, look));
  EXPECT_EQ(mode, 0600u);
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("private.mp4"));
}

TEST_F(ExportE2eTest, PosterIsACoverInMp4Only) {
  for (const char* container : {"mp4", "mov"}) {
    SCOPED_TRACE(container);
    const auto file = out(std::string("poster.") + container);
    Job job = make_job();
    Args args{.container = container, .poster_frame = 1000};  // past the end: the last frame
    ASSERT_TRUE(encode::export_video(job, file, args, kGoOn));
    const auto info = probe(file);
    int covers = 0;
    for (const auto& s : info["streams"]) {
      covers += s.value("disposition", nlohmann::json::object()).value("attached_pic", 0);
    }
    EXPECT_EQ(covers, std::string(container) == "mp4" ? 1 : 0);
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

  // 150: the dissolve's middle, both clips at half strength; 60: dawn under the title.
  for (const std::uint64_t frame : {150u, 60u}) {
    SCOPED_TRACE(frame);
    const auto png = dir / ("still-" + std::to_string(frame) + ".png");
    const auto still = testing::run_program(
        program,
        {"--timeline", project.string(), "--png", png.string(), "--frame", std::to_string(frame)},
        env);
    ASSERT_EQ(still.status.number, 0) << still.err;
    common::Command to_rgba("ffmpeg");
    to_rgba.args(
        {"-nostdin", "-v", "error", "-i", png.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    const auto want = testing::command_output(std::move(to_rgba)).first;
    EXPECT_GT(psnr(decoded_frame(file, frame), want), kMinPsnr);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace framekiln
