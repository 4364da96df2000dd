// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Sources are drawn as players show them: turned or mirrored by their display matrix and
// stretched by their pixel aspect. Each fixture is made here with ffmpeg (or remuxed with a
// matrix of our own), exported through the real program on the plain path and with smart render
// on, and compared by PSNR with what ffmpeg's filters make of the stored picture.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/display.h>
}

#include "common/testing/children.hpp"
#include "encode/smart_test_util.hpp"
#include "framekiln/frames/av.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "framekiln/frames/timing.hpp"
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

// `from`'s video packets from the `first`-th on, remuxed into `to` with their timestamps moved to
// begin at 0: a file cut where a keyframe group does not begin.
void remux_from_packet(const fs::path& from, const fs::path& to, int first) {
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
  if (avio_open(&output->pb, to.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(output.get(), nullptr) < 0) {
    throw std::runtime_error("write header " + to.string());
  }
  av::PacketPtr packet(av_packet_alloc());
  int n = 0;
  std::int64_t shift = 0;
  while (av_read_frame(input->get(), packet.get()) >= 0) {
    if (packet->stream_index == 0 && n++ >= first) {
      if (n == first + 1) shift = packet->dts;
      packet->pts -= shift;
      packet->dts -= shift;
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

// `from` remuxed into `to` by ffmpeg with `extra` arguments (metadata, a bitstream filter).
void remux(const fs::path& from, const fs::path& to, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-nostdin", "-v",          "error", "-y",
                                   "-i",       from.string(), "-c",    "copy"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(to.string());
  run_or_throw("ffmpeg", args);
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

  // Exports `doc` on the plain path and with smart render, and compares each frame with the
  // reference frame of the same number.
  static void expect_exports_show(const std::string& doc, const std::vector<std::string>& reference,
                                  std::uint32_t width, std::uint32_t height) {
    for (const bool smart : {false, true}) {
      SCOPED_TRACE(smart ? "smart render" : "plain path");
      const fs::path file = out(smart ? "smart.mp4" : "plain.mp4");
      const auto run = run_export(doc, file, smart);
      ASSERT_EQ(run.status.number, 0) << run.err;
      const auto frames = smart_test::rgba_frames(file.string(), width, height);
      ASSERT_EQ(frames.size(), reference.size());
      for (std::size_t f = 0; f < frames.size(); ++f) {
        EXPECT_GT(testing::psnr(frames[f], reference[f]), kMinPsnr) << "frame " << f;
      }
      fs::remove(file);
    }
  }

  static fs::path* root_;
};

fs::path* ShownPictureTest::root_ = nullptr;

using testing::occurrences;

TEST_F(ShownPictureTest, EverySourceIsDrawnAsPlayersShowIt) {
  struct Row {
    const char* name;
    int width, height;  // stored
    std::string sar;
    double blur;
    // How the stored file becomes the fixture: ffmpeg's own remux with these arguments (none: as
    // it is), or a display matrix of our own.
    std::vector<std::string> remux;
    std::optional<std::array<std::int32_t, 9>> matrix;
    std::uint32_t shown_w, shown_h;  // the timeline's size
    std::string reference;           // ffmpeg's filter from the stored picture
    std::string smart_says;          // a line the smart run logs ("" for none)
    std::string warns;               // a warning each run that draws the source logs once
    bool copied = false;             // smart render copies every frame
    bool reversed = false;           // the clip plays backwards
  };
  const std::string nothing_copied = fmt::format("smart render: 0 of {} frames copied", kFrames);
  const std::string all_copied = fmt::format("smart render: {0} of {0} frames copied", kFrames);
  const std::string free_angle = "its display matrix is no quarter turn or mirroring";
  const std::vector<std::string> turn_sei = {"-bsf:v",
                                             "h264_metadata=display_orientation=insert:rotate=180"};
  const Row rows[] = {
      {"a quarter turn",
       96,
       160,
       "1",
       1.5,
       {"-metadata:s:v:0", "rotate=90"},
       std::nullopt,
       160,
       96,
       "transpose=cclock",
       "",
       ""},
      {"a half turn",
       160,
       96,
       "1",
       1.5,
       {"-metadata:s:v:0", "rotate=180"},
       std::nullopt,
       160,
       96,
       "hflip,vflip",
       "not copied — rotated or mirrored source",
       ""},
      {"three quarter turns",
       96,
       160,
       "1",
       1.5,
       {"-metadata:s:v:0", "rotate=270"},
       std::nullopt,
       160,
       96,
       "transpose=clock",
       "",
       ""},
      {"a mirror image",
       160,
       96,
       "1",
       1.5,
       {},
       rotation_matrix(0, true),
       160,
       96,
       "hflip",
       "not copied — rotated or mirrored source",
       ""},
      {"a mirror image turned a quarter (the picture transposed)",
       96,
       160,
       "1",
       1.5,
       {},
       rotation_matrix(90, true),
       160,
       96,
       "transpose=cclock_flip",
       "",
       ""},
      // Sent once in the first picture's SEI, the turn holds for every picture.
      {"a half turn the stream declares once", 160, 96, "1", 1.5, turn_sei, std::nullopt, 160, 96,
       "hflip,vflip", "not copied — rotated or mirrored source", ""},
      {"pixels twice as wide", 80, 96, "2", 3.0, {}, std::nullopt, 160, 96, "scale=160:96", "", ""},
      {"1440 x 1080 shown at 16:9",
       1440,
       1080,
       "4/3",
       12.0,
       {},
       std::nullopt,
       160,
       90,
       "scale=160:90:flags=bilinear",
       "",
       ""},
      // The container's square pixels win over the codec's 4:3 (which the copy would carry).
      {"4:3 pixels the container sets square",
       160,
       120,
       "4/3",
       1.5,
       {"-aspect", "4:3"},
       std::nullopt,
       160,
       120,
       "null",
       "not copied — non-square pixels 4:3",
       ""},
      // A free angle is drawn as stored, so a copy is the same picture.
      {"a matrix of a free angle",
       160,
       96,
       "1",
       1.5,
       {},
       rotation_matrix(30, false),
       160,
       96,
       "null",
       "",
       free_angle + " (-30.0 degrees)",
       true},
      // A free angle the stream declares is drawn as stored, and never copied: the copy would
      // carry the SEI, and a player would turn the delivery by it.
      {"a free angle the stream declares",
       160,
       96,
       "1",
       1.5,
       {"-bsf:v", "h264_metadata=display_orientation=insert:rotate=30"},
       std::nullopt,
       160,
       96,
       "null",
       "not copied — rotated or mirrored source",
       free_angle},
      // Reversed, the source is opened again and again: it still warns once.
      {"an all-zero matrix, reversed",
       160,
       96,
       "1",
       1.5,
       {},
       std::array<std::int32_t, 9>{},
       160,
       96,
       "null",
       "",
       free_angle + " (not a rotation)",
       false,
       true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = fmt::format("shown{}.mp4", n++);
    const fs::path stored = out("stored-" + name);
    make_stored(stored, row.width, row.height, row.sar, row.blur);
    if (!row.remux.empty()) {
      remux(stored, media(name), row.remux);
    } else if (row.matrix) {
      remux_with_matrix(stored, media(name), *row.matrix);
    } else {
      fs::copy_file(stored, media(name));
    }
    auto reference = reference_frames(stored, row.reference, row.shown_w, row.shown_h);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(kFrames));
    if (row.reversed) std::ranges::reverse(reference);
    const std::string doc = smart_test::document(
        {smart_test::track("v", {smart_test::clip("a", name, 0, kFrames, 0,
                                                  row.reversed ? R"(, "reverse": true)" : "")})},
        25, row.shown_w, row.shown_h);

    for (const bool smart : {false, true}) {
      SCOPED_TRACE(smart ? "smart render" : "plain path");
      const fs::path file = out(smart ? "smart.mp4" : "plain.mp4");
      const auto run = run_export(doc, file, smart);
      ASSERT_EQ(run.status.number, 0) << run.err;
      const auto frames = smart_test::rgba_frames(file.string(), row.shown_w, row.shown_h);
      ASSERT_EQ(frames.size(), reference.size());
      const bool copy = smart && row.copied;
      for (std::size_t f = 0; f < frames.size(); ++f) {
        EXPECT_GT(testing::psnr(frames[f], reference[f]), kMinPsnr) << "frame " << f;
      }
      if (!row.warns.empty()) {
        // A source copied whole is never drawn, so it has nothing to warn about.
        EXPECT_EQ(occurrences(run.err, fmt::format("{}: {}", media(name).string(), row.warns)),
                  copy ? 0u : 1u)
            << run.err;
      }
      if (smart && !row.smart_says.empty()) {
        EXPECT_THAT(run.err, HasSubstr(row.smart_says));
        EXPECT_THAT(run.err, HasSubstr(nothing_copied));
      }
      if (copy) {
        EXPECT_THAT(run.err, HasSubstr(all_copied));
      } else if (smart) {
        EXPECT_THAT(run.err, Not(HasSubstr("smart render: copy")));
      }
      fs::remove(file);
    }
  }
}

// `frames` pictures of the test pattern from picture `start` on, as an H.264 elementary stream of
// keyframe groups of `group` (in `format`), with `bsf` (a display-orientation SEI) applied when
// given.
void make_elementary(const fs::path& file, int width, int height, int start, int frames,
                     const std::string& bsf, const std::string& format = "h264", int group = 10) {
  std::vector<std::string> args = {
      "-nostdin",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      fmt::format("testsrc2=s={}x{}:r=25", width, height),
      "-vf",
      fmt::format("trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS,gblur=sigma=1.5", start,
                  start + frames),
      "-c:v",
      "libx264",
      "-g",
      std::to_string(group),
      "-keyint_min",
      std::to_string(group),
      "-sc_threshold",
      "0",
      "-bf",
      "0",
      "-x264-params",
      "aud=1:repeat-headers=1",
      "-pix_fmt",
      "yuv420p",
      "-colorspace",
      "bt709",
      "-color_primaries",
      "bt709",
      "-color_trc",
      "bt709"};
  if (!bsf.empty()) args.insert(args.end(), {"-bsf:v", bsf});
  args.insert(args.end(), {"-f", format, file.string()});
  run_or_throw("ffmpeg", args);
}

// An elementary stream at 25 frames per second in a container (by `to`'s extension).
void contain(const fs::path& elementary, const fs::path& to) {
  run_or_throw("ffmpeg", {"-nostdin", "-v", "error", "-y", "-r", "25", "-f", "h264", "-i",
                          elementary.string(), "-c", "copy", to.string()});
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A turn the stream declares in SEI is the source's, from its first picture shown on: drawn on
// every picture, and never copied (a copy would carry the SEI where it begins a group, or lose it
// where it does not, and the delivery's reader takes its first picture's for the whole file).
TEST_F(ShownPictureTest, ATurnTheStreamDeclaresIsDrawnAndNeverCopied) {
  const std::string half = "h264_metadata=display_orientation=insert:rotate=180";
  // Twenty pictures, the half turn declared in the first group's keyframe alone.
  make_elementary(out("declared.h264"), 160, 96, 0, 10, half);
  make_elementary(out("plain.h264"), 160, 96, 10, 10, "");
  std::ofstream(out("once.h264"), std::ios::binary)
      << bytes_of(out("declared.h264")) + bytes_of(out("plain.h264"));
  contain(out("once.h264"), media("once.mp4"));
  contain(out("plain.h264"), media("upright.mp4"));
  // A quarter turn declared on every keyframe, of a square picture (so that its delivery could
  // hold a copy).
  make_elementary(out("quarter.h264"), 128, 128, 0, 20,
                  "h264_metadata=display_orientation=insert:rotate=90");
  contain(out("quarter.h264"), media("quarter.mp4"));
  // Thirty pictures, the half turn declared on every keyframe, the first three packets left
  // out: the file begins with pictures that cannot be decoded (shown from the keyframe, frame 7).
  // Written straight from the encoder: the SEI stays in its keyframe's packet (a parser would
  // move one written after the slices on to the next picture).
  make_elementary(out("whole.mp4"), 160, 96, 0, 30, half, "mp4");
  remux_from_packet(out("whole.mp4"), media("cut.mp4"), 3);
  // A quarter turn declared on every keyframe of groups of 100, the first 20 packets left out:
  // 80 pictures the decoder cannot show come before the first it can (frame 80 of the cut).
  make_elementary(out("long-groups.mp4"), 96, 160, 0, 200,
                  "h264_metadata=display_orientation=insert:rotate=90", "mp4", 100);
  remux_from_packet(out("long-groups.mp4"), media("cut80.mp4"), 20);
  const auto once = reference_frames(media("once.mp4"), "hflip,vflip", 160, 96);
  const auto upright = reference_frames(media("upright.mp4"), "null", 160, 96);
  const auto quarter = reference_frames(media("quarter.mp4"), "transpose=cclock", 128, 128);
  const auto cut = reference_frames(out("whole.mp4"), "hflip,vflip", 160, 96);
  ASSERT_EQ(once.size(), 20u);
  ASSERT_EQ(quarter.size(), 20u);
  ASSERT_EQ(cut.size(), 30u);
  const auto cut80 = reference_frames(out("long-groups.mp4"), "transpose=cclock", 160, 96);
  ASSERT_EQ(cut80.size(), 200u);
  const auto frames = [](const std::vector<std::string>& all, std::size_t from, std::size_t to) {
    return std::vector<std::string>(all.begin() + from, all.begin() + to);
  };
  const auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Row {
    const char* name;
    std::vector<std::string> clips;
    std::uint32_t shown_w, shown_h;
    std::vector<std::string> reference;
    bool refused = true;  // smart render says the source is turned
  };
  const Row rows[] = {
      {"declared once, the clip from the second group",
       {smart_test::clip("a", "once.mp4", 10, 20, 0)},
       160,
       96,
       frames(once, 10, 20)},
      {"declared once, an upright source after it",
       {smart_test::clip("a", "once.mp4", 0, 10, 0),
        smart_test::clip("b", "upright.mp4", 0, 10, 10)},
       160,
       96,
       joined(frames(once, 0, 10), upright)},
      {"a quarter turn on every keyframe",
       {smart_test::clip("a", "quarter.mp4", 0, 20, 0)},
       128,
       128,
       quarter},
      // Numbered from the first picture shown.
      {"a file cut mid-group",
       {smart_test::clip("a", "cut.mp4", 7, 27, 0)},
       160,
       96,
       frames(cut, 10, 30),
       false},
      {"a file cut 80 pictures before the first it shows",
       {smart_test::clip("a", "cut80.mp4", 80, 100, 0)},
       160,
       96,
       frames(cut80, 100, 120),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string doc =
        smart_test::document({smart_test::track("v", row.clips)}, 25, row.shown_w, row.shown_h);
    for (const bool smart : {false, true}) {
      SCOPED_TRACE(smart ? "smart render" : "plain path");
      const fs::path file = out(smart ? "smart.mp4" : "plain.mp4");
      const auto run = run_export(doc, file, smart);
      ASSERT_EQ(run.status.number, 0) << run.err;
      const auto got = smart_test::rgba_frames(file.string(), row.shown_w, row.shown_h);
      ASSERT_EQ(got.size(), row.reference.size());
      for (std::size_t f = 0; f < got.size(); ++f) {
        EXPECT_GT(testing::psnr(got[f], row.reference[f]), kMinPsnr) << "frame " << f;
      }
      if (smart && row.refused) {
        EXPECT_THAT(run.err, HasSubstr("not copied — rotated or mirrored source"));
      }
      // The delivery declares no turn of its own: read again, it shows what was drawn.
      auto delivery = media_ffmpeg::FfmpegSource::open_sharing(file.string(), 1);
      ASSERT_TRUE(delivery) << delivery.error();
      const auto picture = delivery->next_raw(false);
      ASSERT_TRUE(picture);
      EXPECT_EQ(media_ffmpeg::display_of(*picture->frame).orientation, 0);
      fs::remove(file);
    }
  }
}

// A reversed clip opens its source again and again: its free-angle warning is still written once.
TEST_F(ShownPictureTest, AFreeAngleIsWarnedOfOncePerExport) {
  const fs::path stored = out("long.mp4");
  run_or_throw("ffmpeg",
               {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x96:r=25",
                "-frames:v", "200", "-c:v", "libx264", "-pix_fmt", "yuv420p", stored.string()});
  remux_with_matrix(stored, media("long-free.mp4"), rotation_matrix(30, false));
  const std::string doc = smart_test::document({smart_test::track(
      "v", {smart_test::clip("a", "long-free.mp4", 0, 200, 0, R"(, "reverse": true)")})});
  const auto run = run_export(doc, out("reversed.mp4"), false);
  ASSERT_EQ(run.status.number, 0) << run.err;
  EXPECT_EQ(occurrences(run.err, "its display matrix is no quarter turn or mirroring"), 1u);
  fs::remove(out("reversed.mp4"));
}

// Where the container gives no ratio each picture keeps its own: a TS of two segments whose
// ratio changes, on the road that sends a picture as decoded and on the GPU's.
TEST_F(ShownPictureTest, APictureKeepsItsOwnRatioWhereTheContainerGivesNone) {
  struct Row {
    const char* name;
    std::string sar_a, sar_b;        // of the two segments, 160 x 96 stored
    std::uint32_t shown_w, shown_h;  // the timeline's size
    std::string reference_a, reference_b;
  };
  const Row rows[] = {
      {"square, then twice as wide (sent as decoded, then stretched)", "1", "2", 160, 96, "null",
       "scale=160:48:flags=bilinear,pad=160:96:0:24"},
      {"twice as wide, then square", "2", "1", 320, 96, "scale=320:96:flags=bilinear",
       "pad=320:96:80:0"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = fmt::format("ratio{}.ts", n++);
    std::vector<std::string> reference;
    std::string joined;
    for (const int segment : {0, 1}) {
      const fs::path stored = out(fmt::format("segment{}.ts", segment));
      const std::string filter =
          fmt::format("gblur=sigma=6,setsar={}", segment == 0 ? row.sar_a : row.sar_b);
      run_or_throw("ffmpeg", {"-nostdin",
                              "-v",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc2=s=160x96:r=25",
                              "-frames:v",
                              std::to_string(kFrames),
                              "-vf",
                              filter,
                              "-c:v",
                              "libx264",
                              "-pix_fmt",
                              "yuv420p",
                              "-colorspace",
                              "bt709",
                              "-color_primaries",
                              "bt709",
                              "-color_trc",
                              "bt709",
                              "-output_ts_offset",
                              segment == 0 ? "0" : "0.4",
                              stored.string()});
      const auto frames = reference_frames(stored, segment == 0 ? row.reference_a : row.reference_b,
                                           row.shown_w, row.shown_h);
      ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
      reference.insert(reference.end(), frames.begin(), frames.end());
      std::ifstream in(stored, std::ios::binary);
      joined.append(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(media(name), std::ios::binary) << joined;
    const std::string doc = smart_test::document(
        {smart_test::track("v", {smart_test::clip("a", name, 0, 2 * kFrames, 0)})}, 25, row.shown_w,
        row.shown_h);
    expect_exports_show(doc, reference, row.shown_w, row.shown_h);
  }
}

// A picture file is shown pixel for pixel, as browsers show it, whatever its pHYs says; so is a
// GIF (one picture or many), whose aspect byte browsers ignore.
TEST_F(ShownPictureTest, PictureFilesAndGifsAreShownPixelForPixel) {
  struct Row {
    const char* name;
    const char* file;
    int frames;
  };
  const Row rows[] = {
      {"a PNG with a 2:1 pHYs", "wide-phys.png", 1},
      {"a GIF of one picture with a 2:1 aspect byte", "wide-one.gif", 1},
      {"an animated GIF with a 2:1 aspect byte", "wide-animated.gif", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = media(row.file);
    // A GIF's own palette, undithered: dither noise would not survive the delivery's chroma.
    const std::string filter =
        row.frames == 1 && std::string_view(row.file).ends_with(".png")
            ? "gblur=sigma=1.5,setsar=2"
            : "gblur=sigma=1.5,setsar=2,split[a][b];[a]palettegen[p];[b][p]paletteuse=dither=none";
    run_or_throw("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            fmt::format("testsrc2=s=160x96:r=25:d={}", row.frames * 0.04), "-vf",
                            filter, file.string()});
    auto pictures = reference_frames(file, "null", 160, 96);
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(row.frames));
    if (row.frames == 1) pictures.resize(3, pictures[0]);
    const std::string doc = smart_test::document(
        {smart_test::track("v", {smart_test::clip("a", row.file, 0, 3, 0)})}, 25, 160, 96);
    expect_exports_show(doc, pictures, 160, 96);
  }
}

// A clip of a still is drawn from one decode of its file: the file is opened once per export
// (by its decode thread), not again at every frame.
TEST_F(ShownPictureTest, AStillIsOpenedAndDecodedOncePerExport) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace here";
  const fs::path still = media("still-300.png");
  run_or_throw("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=s=160x96:r=25:d=0.04", "-vf", "gblur=sigma=1.5",
                          still.string()});
  const auto picture = reference_frames(still, "null", 160, 96);
  ASSERT_EQ(picture.size(), 1u);
  const std::string doc = smart_test::document(
      {smart_test::track("v", {smart_test::clip("a", "still-300.png", 0, 300, 0)})}, 25, 160, 96);
  const fs::path timeline = out("still-300.json");
  std::ofstream(timeline) << doc;
  const fs::path file = out("still-300.mp4");
  const fs::path trace = out("still-300.trace");
  const auto run = testing::run_program(
      "strace",
      {"-f", "-qq", "--seccomp-bpf", "-e", "trace=openat", "-o", trace.string(), FRAMEKILN_BIN,
       "--timeline", timeline.string(), "--out", file.string()},
      {{"PLOVIK_PUBLIC_DIR", (*root_ / "public").string()},
       {"PLOVIK_MEDIA_DIR", std::nullopt},
       {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
       {"PLOVIK_NO_ENV_FILE", "1"},
       {"APP_BASE_URL", "http://127.0.0.1:9"},
       {"PLOVIK_SMART_RENDER", "0"}});
  ASSERT_EQ(run.status.number, 0) << run.err;
  std::size_t opens = 0;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(still.string()) != std::string::npos && line.find("= -1") == std::string::npos)
      ++opens;
  }
  EXPECT_EQ(opens, 1u);
  const auto frames = smart_test::rgba_frames(file.string(), 160, 96);
  ASSERT_EQ(frames.size(), 300u);
  for (std::size_t f = 0; f < frames.size(); f += 37) {
    EXPECT_GT(testing::psnr(frames[f], picture[0]), kMinPsnr) << "frame " << f;
  }
}

// `jpeg` with an EXIF orientation: an APP1 segment right after the start of image, a
// little-endian TIFF header and one IFD with the orientation tag alone.
std::string with_exif(const std::string& jpeg, int orientation) {
  std::string exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  exif += {static_cast<char>(orientation), '\0', '\0', '\0', '\0', '\0', '\0', '\0'};
  const std::size_t length = exif.size() + 2;
  const std::string app1 = std::string("\xff\xe1", 2) + static_cast<char>(length >> 8) +
                           static_cast<char>(length & 0xff) + exif;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

// A JPEG photo is turned and mirrored by its EXIF orientation, as browsers show it.
TEST_F(ShownPictureTest, APhotoIsTurnedByItsExifOrientation) {
  const fs::path plain = out("photo.jpg");
  run_or_throw("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x96",
                          "-frames:v", "1", "-vf", "gblur=sigma=1.5", plain.string()});
  const std::string jpeg = bytes_of(plain);
  ASSERT_EQ(jpeg.substr(0, 2), "\xff\xd8");
  struct Row {
    int orientation;
    const char* reference;
    std::uint32_t shown_w, shown_h;
  };
  const Row rows[] = {
      {2, "hflip", 160, 96},
      {3, "hflip,vflip", 160, 96},
      {4, "vflip", 160, 96},
      {5, "transpose=cclock_flip", 96, 160},
      {6, "transpose=clock", 96, 160},
      {7, "transpose=clock_flip", 96, 160},
      {8, "transpose=cclock", 96, 160},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("orientation {}", row.orientation));
    const std::string name = fmt::format("exif{}.jpg", row.orientation);
    std::ofstream(media(name), std::ios::binary) << with_exif(jpeg, row.orientation);
    const auto picture = reference_frames(plain, row.reference, row.shown_w, row.shown_h);
    ASSERT_EQ(picture.size(), 1u);
    const std::string doc =
        smart_test::document({smart_test::track("v", {smart_test::clip("a", name, 0, 3, 0)})}, 25,
                             row.shown_w, row.shown_h);
    expect_exports_show(doc, std::vector<std::string>(3, picture[0]), row.shown_w, row.shown_h);
  }
}

// Fifty pictures of the test pattern as JPEG files in `dir` (p01.jpg to p50.jpg), and as one
// stream of them, each picture's bytes as ffmpeg wrote them (with `exif`, an EXIF orientation
// in every picture): what an IP camera writes.
std::string camera_stream(const fs::path& dir, std::optional<int> exif = std::nullopt) {
  fs::create_directories(dir);
  if (!fs::exists(dir / "p50.jpg")) {
    run_or_throw("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=s=160x96:r=25", "-frames:v", "50", "-vf", "gblur=sigma=1.5",
                            "-c:v", "mjpeg", "-f", "image2", (dir / "p%02d.jpg").string()});
  }
  std::string stream;
  for (int i = 1; i <= 50; ++i) {
    const std::string jpeg = bytes_of(dir / fmt::format("p{:02}.jpg", i));
    stream += exif ? with_exif(jpeg, *exif) : jpeg;
  }
  return stream;
}

// A file of many pictures is a video whatever reads it: a clip from its middle shows those
// pictures, a reversed clip shows them backwards.
TEST_F(ShownPictureTest, AStreamOfPicturesIsAVideoWhateverItsDemuxer) {
  std::ofstream(media("cam.mjpeg"), std::ios::binary) << camera_stream(out("pictures"));
  run_or_throw("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=s=160x96:r=25", "-frames:v", "50", "-vf", "gblur=sigma=1.5",
                          "-f", "image2pipe", "-c:v", "png", media("cam.pngs").string()});
  for (const char* name : {"cam.mjpeg", "cam.pngs"}) {
    SCOPED_TRACE(name);
    auto input = media_ffmpeg::open_local_input(media(name).string());
    ASSERT_TRUE(input) << input.error();
    EXPECT_THAT((*input)->iformat->name, HasSubstr("_pipe"));
    const auto pictures = reference_frames(media(name), "null", 160, 96);
    ASSERT_EQ(pictures.size(), 50u);
    std::vector<std::string> reference(pictures.begin() + 30, pictures.begin() + 40);
    reference.insert(reference.end(), pictures.rbegin() + 30, pictures.rbegin() + 40);
    const std::string doc = smart_test::document({smart_test::track(
        "v", {smart_test::clip("a", name, 30, 40, 0),
              smart_test::clip("b", name, 10, 20, 10, R"(, "reverse": true)")})});
    expect_exports_show(doc, reference, 160, 96);

    // Each picture stands alone: a seek back decodes the picture asked for, not all before it.
    auto src = media_ffmpeg::FfmpegSource::open_sharing(media(name).string(), 1);
    ASSERT_TRUE(src) << src.error();
    for (const std::uint64_t n : {45u, 40u, 20u, 0u, 49u}) {
      const std::uint64_t before = timing::DECODED_FRAMES.load();
      src->seek_to_frame(n);
      auto pic = src->next_raw(true);
      ASSERT_TRUE(pic.has_value()) << "picture " << n;
      EXPECT_EQ(pic->number, n);
      EXPECT_LE(timing::DECODED_FRAMES.load() - before, 2u) << "picture " << n;
    }
  }
}

// A video whose container and stream declare no turn is turned by its first picture's own: an
// MJPEG AVI whose pictures carry EXIF orientation 6 is shown a quarter turn clockwise.
TEST_F(ShownPictureTest, AVideoIsTurnedByItsFirstPicturesOwnOrientation) {
  std::ofstream(out("cam-plain.mjpeg"), std::ios::binary) << camera_stream(out("pictures"));
  std::ofstream(out("cam-exif.mjpeg"), std::ios::binary) << camera_stream(out("pictures"), 6);
  run_or_throw("ffmpeg",
               {"-nostdin", "-v", "error", "-y", "-f", "jpeg_pipe", "-framerate", "25", "-i",
                out("cam-exif.mjpeg").string(), "-c", "copy", media("cam-exif.avi").string()});
  const auto pictures = reference_frames(out("cam-plain.mjpeg"), "transpose=clock", 96, 160);
  ASSERT_EQ(pictures.size(), 50u);
  std::vector<std::string> reference(pictures.begin(), pictures.begin() + 10);
  reference.insert(reference.end(), pictures.begin() + 30, pictures.begin() + 40);
  const std::string doc = smart_test::document(
      {smart_test::track("v", {smart_test::clip("a", "cam-exif.avi", 0, 10, 0),
                               smart_test::clip("b", "cam-exif.avi", 30, 40, 10)})},
      25, 96, 160);
  expect_exports_show(doc, reference, 96, 160);
}

// A tracked matte is read as a player shows it, through its own turn, over its clip as shown.
TEST_F(ShownPictureTest, ATrackedMatteIsReadAsItIsShown) {
  // The clip: stored 96 x 160 and shown a quarter turn clockwise.
  const fs::path stored = out("matte-clip.mp4");
  make_stored(stored, 96, 160, "1", 1.5);
  remux(stored, media("matte-clip.mp4"), {"-metadata:s:v:0", "rotate=90"});
  struct Row {
    const char* name;
    int width, height;               // the matte as stored; its stored left half kept
    std::vector<std::string> remux;  // its own matrix, if any
    std::string shown;               // ffmpeg's filter from the stored matte to the shown one
  };
  const Row rows[] = {
      {"turned like its clip", 96, 160, {"-metadata:s:v:0", "rotate=90"}, "transpose=cclock"},
      {"upright, with no matrix", 160, 96, {}, "null"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = fmt::format("matte{}.mp4", n++);
    const fs::path matte = out(name);
    run_or_throw("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            fmt::format("color=black:s={}x{}:r=25", row.width, row.height),
                            "-frames:v", std::to_string(kFrames), "-vf",
                            fmt::format("drawbox=x=0:y=0:w={}:h={}:color=white:t=fill",
                                        row.width / 2, row.height),
                            "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p", matte.string()});
    if (row.remux.empty()) {
      fs::copy_file(matte, media(name));
    } else {
      remux(matte, media(name), row.remux);
    }

    auto [out_bytes, status] = testing::command_output(std::move(
        common::Command("ffmpeg").args({"-nostdin", "-v", "error", "-noautorotate", "-i",
                                        stored.string(), "-i", matte.string(), "-filter_complex",
                                        "[0]format=rgb24,transpose=cclock[a];[1]format=rgb24," +
                                            row.shown + "[b];[a][b]blend=all_mode=multiply",
                                        "-f", "rawvideo", "-pix_fmt", "rgba", "-"})));
    ASSERT_TRUE(status.success());
    const std::size_t size = std::size_t{160} * 96 * 4;
    std::vector<std::string> reference;
    for (std::size_t at = 0; at + size <= out_bytes.size(); at += size)
      reference.push_back(out_bytes.substr(at, size));
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(kFrames));

    const std::string mask =
        fmt::format(R"(, "effects": [{{"type": "magic_mask", "matte_url": "/media/{}", )"
                    R"("matte_frames": {}}}])",
                    name, kFrames);
    const std::string doc = smart_test::document(
        {smart_test::track("v", {smart_test::clip("a", "matte-clip.mp4", 0, kFrames, 0, mask)})},
        25, 160, 96);
    expect_exports_show(doc, reference, 160, 96);
  }
}

}  // namespace
}  // namespace framekiln
