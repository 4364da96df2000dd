// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Sources are drawn as players show them: turned or mirrored by their display matrix and
// stretched by their pixel aspect. Each fixture is made here with ffmpeg (or remuxed with a
// matrix of our own), exported through the real program on the plain path and with smart render
// on, and compared by PSNR with what ffmpeg's filters make of the stored picture.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/display.h>
}

#include "common/testing/children.hpp"
#include "encode/smart_test_util.hpp"
#include "framekiln/frames/av.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "support/program_run.hpp"
#include "support/psnr.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Enough for a stretch that smart render would copy.
constexpr int kFrames = 10;
// Two encodes of one smooth picture, one of them through the compositor: far above this. The
// picture as stored (or pillarboxed) against the one turned, mirrored or stretched: far below.
constexpr double kMinPsnr = 30.0;

void run_or_throw(const std::string& program, const std::vector<std::string>& args) {
  const auto run = testing::run_program(program, args);
  if (!run.status.success()) throw std::runtime_error(program + ": " + run.err);
}

// A short smooth test picture of width x height at 25 frames per second, H.264 tagged BT.709 (so
// that an untouched clip of it could be copied as it is), with pixels of aspect `sar`.
void make_stored(const fs::path& file, int width, int height, const std::string& sar, double blur) {
  const std::string source = fmt::format("testsrc2=s={}x{}:r=25", width, height);
  const std::string filter = fmt::format("gblur=sigma={},setsar={}", blur, sar);
  std::vector<std::string> args = {
      "-nostdin", "-v",   "error", "-y",        "-f",
      "lavfi",    "-i",   source,  "-frames:v", std::to_string(kFrames),
      "-vf",      filter, "-c:v",  "libx264",   "-pix_fmt",
      "yuv420p"};
  args.insert(args.end(), {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
                           "bt709", file.string()});
  run_or_throw("ffmpeg", args);
}

// `from` remuxed into `to` with a display matrix of our own on its video stream.
void remux_with_matrix(const fs::path& from, const fs::path& to,
                       const std::array<std::int32_t, 9>& matrix) {
  auto input = media_ffmpeg::open_local_input(from.string());
  if (!input) throw std::runtime_error(input.error());
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", to.c_str()) < 0) {
    throw std::runtime_error("output context");
  }
  av::OutputFormatPtr output(raw);
  AVStream* in = (*input)->streams[0];
  AVStream* out = avformat_new_stream(output.get(), nullptr);
  if (out == nullptr || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
    throw std::runtime_error("output stream");
  }
  out->codecpar->codec_tag = 0;
  out->time_base = in->time_base;
  std::uint8_t* side = av_stream_new_side_data(out, AV_PKT_DATA_DISPLAYMATRIX, sizeof(matrix));
  if (side == nullptr) throw std::runtime_error("side data");
  std::memcpy(side, matrix.data(), sizeof(matrix));
  if (avio_open(&output->pb, to.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(output.get(), nullptr) < 0) {
    throw std::runtime_error("write header " + to.string());
  }
  av::PacketPtr packet(av_packet_alloc());
  while (av_read_frame(input->get(), packet.get()) >= 0) {
    if (packet->stream_index == 0) {
      av_packet_rescale_ts(packet.get(), in->time_base, out->time_base);
      packet->pos = -1;
      if (av_interleaved_write_frame(output.get(), packet.get()) < 0) {
        throw std::runtime_error("write packet");
      }
    }
    av_packet_unref(packet.get());
  }
  if (av_write_trailer(output.get()) < 0) throw std::runtime_error("write trailer");
}

std::array<std::int32_t, 9> rotation_matrix(double degrees_clockwise, bool hflip) {
  std::array<std::int32_t, 9> m{};
  av_display_rotation_set(m.data(), degrees_clockwise);
  av_display_matrix_flip(m.data(), hflip ? 1 : 0, 0);
  return m;
}

// The first frames of `file` as packed RGBA after ffmpeg's `filter` (its own turning of a
// display matrix left off).
std::vector<std::string> reference_frames(const fs::path& file, const std::string& filter,
                                          std::uint32_t width, std::uint32_t height) {
  auto [out, status] = testing::command_output(std::move(common::Command("ffmpeg").args(
      {"-nostdin", "-v", "error", "-noautorotate", "-i", file.string(), "-vf", filter, "-f",
       "rawvideo", "-pix_fmt", "rgba", "-"})));
  if (!status.success()) throw std::runtime_error("reference of " + file.string());
  const std::size_t size = std::size_t{width} * height * 4;
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + size <= out.size(); at += size)
    frames.push_back(out.substr(at, size));
  return frames;
}

class ShownPictureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::testing::become_subreaper();
    root_ =
        new fs::path(fs::temp_directory_path() / ("framekiln-shown-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    fs::create_directories(*root_ / "public" / "media");
    fs::create_directories(*root_ / "out");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  static fs::path media(const std::string& name) { return *root_ / "public" / "media" / name; }
  static fs::path out(const std::string& name) { return *root_ / "out" / name; }

  static testing::ProgramRun run_export(const std::string& doc, const fs::path& file, bool smart) {
    const fs::path timeline = *root_ / (file.stem().string() + ".json");
    std::ofstream(timeline) << doc;
    const std::map<std::string, std::optional<std::string>> env = {
        {"PLOVIK_PUBLIC_DIR", (*root_ / "public").string()},
        {"PLOVIK_MEDIA_DIR", std::nullopt},
        {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
        {"PLOVIK_NO_ENV_FILE", "1"},
        {"APP_BASE_URL", "http://127.0.0.1:9"},
        {"SPDLOG_LEVEL", "debug"},
        {"PLOVIK_SMART_RENDER", smart ? std::nullopt : std::optional<std::string>("0")}};
    return testing::run_program(FRAMEKILN_BIN,
                                {"--timeline", timeline.string(), "--out", file.string()}, env);
  }

  static fs::path* root_;
};

fs::path* ShownPictureTest::root_ = nullptr;

TEST_F(ShownPictureTest, EverySourceIsDrawnAsPlayersShowIt) {
  struct Row {
    const char* name;
    int width, height;  // stored
    std::string sar;
    double blur;
    // How the stored file becomes the fixture: "" as it is, "rotate=N" through ffmpeg's own
    // remux, or a display matrix of our own.
    std::string rotate;
    std::optional<std::array<std::int32_t, 9>> matrix;
    std::uint32_t shown_w, shown_h;  // the timeline's size
    std::string reference;           // ffmpeg's filter from the stored picture
    std::string smart_says;          // a line the smart run logs ("" for none)
    std::string warns;               // a warning both runs log ("" for none)
  };
  const std::string nothing_copied = fmt::format("smart render: 0 of {} frames copied", kFrames);
  const Row rows[] = {
      {"a quarter turn", 96, 160, "1", 1.5, "rotate=90", std::nullopt, 160, 96, "transpose=cclock",
       "", ""},
      {"a half turn", 160, 96, "1", 1.5, "rotate=180", std::nullopt, 160, 96, "hflip,vflip",
       "not copied — rotated or mirrored source", ""},
      {"three quarter turns", 96, 160, "1", 1.5, "rotate=270", std::nullopt, 160, 96,
       "transpose=clock", "", ""},
      {"a mirror image", 160, 96, "1", 1.5, "", rotation_matrix(0, true), 160, 96, "hflip",
       "not copied — rotated or mirrored source", ""},
      {"a mirror image turned a quarter (the picture transposed)", 96, 160, "1", 1.5, "",
       rotation_matrix(90, true), 160, 96, "transpose=cclock_flip", "", ""},
      {"pixels twice as wide", 80, 96, "2", 3.0, "", std::nullopt, 160, 96, "scale=160:96", "", ""},
      {"1440 x 1080 shown at 16:9", 1440, 1080, "4/3", 12.0, "", std::nullopt, 160, 90,
       "scale=160:90:flags=bilinear", "", ""},
      // A free angle is drawn as stored.
      {"a matrix of a free angle", 160, 96, "1", 1.5, "", rotation_matrix(30, false), 160, 96,
       "null", "not copied — rotated or mirrored source",
       "its display matrix is no quarter turn or mirroring"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = fmt::format("shown{}.mp4", n++);
    const fs::path stored = out("stored-" + name);
    make_stored(stored, row.width, row.height, row.sar, row.blur);
    if (!row.rotate.empty()) {
      run_or_throw("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", stored.string(), "-c", "copy",
                              "-metadata:s:v:0", row.rotate, media(name).string()});
    } else if (row.matrix) {
      remux_with_matrix(stored, media(name), *row.matrix);
    } else {
      fs::copy_file(stored, media(name));
    }
    const auto reference = reference_frames(stored, row.reference, row.shown_w, row.shown_h);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(kFrames));
    const std::string doc =
        smart_test::document({smart_test::track("v", {smart_test::clip("a", name, 0, kFrames, 0)})},
                             25, row.shown_w, row.shown_h);

    for (const bool smart : {false, true}) {
      SCOPED_TRACE(smart ? "smart render" : "plain path");
      const fs::path file = out(smart ? "smart.mp4" : "plain.mp4");
      const auto run = run_export(doc, file, smart);
      ASSERT_EQ(run.status.number, 0) << run.err;
      const auto frames = smart_test::rgba_frames(file.string(), row.shown_w, row.shown_h);
      ASSERT_EQ(frames.size(), reference.size());
      for (std::size_t f = 0; f < frames.size(); ++f) {
        EXPECT_GT(testing::psnr(frames[f], reference[f]), kMinPsnr) << "frame " << f;
      }
      if (!row.warns.empty()) {
        EXPECT_THAT(run.err, HasSubstr(fmt::format("{}: {}", media(name).string(), row.warns)));
      }
      if (smart && !row.smart_says.empty()) {
        EXPECT_THAT(run.err, HasSubstr(row.smart_says));
        EXPECT_THAT(run.err, HasSubstr(nothing_copied));
      }
      if (smart) EXPECT_THAT(run.err, Not(HasSubstr("smart render: copy")));
      fs::remove(file);
    }
  }
}

}  // namespace
}  // namespace framekiln
