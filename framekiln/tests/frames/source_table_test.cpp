// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The files users have, made here with ffmpeg from one moving test pattern: every container and
// codec the worker meets, each row checked the same way. The source underneath numbers every
// picture as ffmpeg's own decoding from the start does, in order and when fetched in any order;
// an export of clips from all over the file (near the start, mid-group, past several groups, near
// the end, reversed, from the middle) shows those pictures (PSNR against ffmpeg's picture N); and
// where the file has sound, a beep is heard with its picture.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/children.hpp"
#include "encode/smart_test_util.hpp"
#include "framekiln/encode/mixdown.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "frames/media_test_util.hpp"
#include "support/program_run.hpp"
#include "support/psnr.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 6;
// Where the sound's beep starts, in seconds of the file.
constexpr double kBeepAt = 4.0;
// How far the export's beep may be from where ffmpeg plays it: a sound codec's frame (players
// line the first one up by the stream's start time or by its own, which its decoder's delay can
// set a frame apart) and the export's picture. The faults this guards against move sound by
// many times it.
constexpr double kBeepSlack = 0.1;
// The right picture through the export's encoder: far above this. A neighbour of the right
// picture (the test pattern moves every frame): about 20 dB.
constexpr double kMinPsnr = 30.0;

// One file of the table.
struct Row {
  const char* name;  // the test's name
  const char* file;  // by its extension the container, unless `args` name one
  std::vector<std::string> args;  // ffmpeg's output options: codec, group, format
  std::vector<std::string> sound = {};  // the sound's codec options; none: no sound
  int rate = 30;
  // The picture as stored, and as the export draws it (the pixels of DV are not square).
  std::uint32_t width = 160, height = 90;
  std::uint32_t shown_width = 160, shown_height = 90;
  // The pictures in a group: clips are cut mid-group and past several groups by it.
  std::uint64_t group = 30;
};

// The test's name, for gtest's messages.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30"};
const std::vector<std::string> kH264Flat = with(kH264, {"-bf", "0"});
const std::vector<std::string> kHevc = {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
                                        "log-level=none:keyint=30"};
const std::vector<std::string> kHevcFlat = {"-c:v", "libx265", "-pix_fmt", "yuv420p",
                                            "-x265-params", "log-level=none:keyint=30:bframes=0"};
const std::vector<std::string> kMpeg2 = {"-c:v", "mpeg2video", "-g", "15", "-bf", "2", "-q:v", "3"};
const std::vector<std::string> kXvid = {"-c:v", "mpeg4", "-vtag", "xvid", "-g", "30", "-bf", "2",
                                        "-q:v", "3"};
const std::vector<std::string> kMjpeg = {"-c:v", "mjpeg", "-q:v", "3"};
const std::vector<std::string> kAac = {"-c:a", "aac"};

const Row kRows[] = {
    {"mp4_h264_bframes", "h264.mp4", kH264, kAac},
    {"mp4_h264", "h264_flat.mp4", kH264Flat},
    {"mp4_hevc_bframes", "hevc.mp4", with(kHevc, {"-tag:v", "hvc1"}), kAac},
    {"mov_hevc", "hevc_flat.mov", kHevcFlat, {"-c:a", "pcm_s16le"}},
    {"mov_h264_bframes", "h264.mov", kH264},
    {"mkv_h264_bframes", "h264.mkv", kH264, {"-c:a", "libvorbis"}},
    {"mkv_hevc_bframes", "hevc.mkv", kHevc},
    {"webm_vp9", "vp9.webm", {"-c:v", "libvpx-vp9", "-g", "30", "-b:v", "300k", "-deadline",
                              "realtime", "-cpu-used", "8"}, {"-c:a", "libopus"}},
    // B-pictures in AVI: none of them has a presentation time.
    {"avi_h264_bframes", "h264.avi", kH264, {"-c:a", "libmp3lame"}},
    {"avi_xvid_bframes", "xvid.avi", kXvid, {"-c:a", "libmp3lame"}},
    // B-frames packed into the packet before them, as Xvid and DivX wrote them.
    {"avi_xvid_packed_bframes", "xvid_packed.avi",
     {"-c:v", "libxvid", "-g", "30", "-bf", "2", "-q:v", "3"}, {"-c:a", "libmp3lame"}},
    {"avi_mjpeg", "mjpeg.avi", kMjpeg, {"-c:a", "pcm_s16le"}},
    {"asf_wmv", "wmv.wmv", {"-c:v", "wmv2", "-g", "30", "-q:v", "3"}, {"-c:a", "wmav2"}},
    {"asf_h264_bframes", "h264.asf", kH264},
    {"flv_h264_bframes", "h264.flv", kH264, kAac},
    {"ts_h264_bframes", "h264.ts", kH264, kAac},
    {"m2ts_h264_bframes", "h264.m2ts", with(kH264, {"-mpegts_m2ts_mode", "1"}), {"-c:a", "ac3"}},
    {"ts_hevc_bframes", "hevc.ts", kHevc},
    {"vob_mpeg2", "mpeg2.vob", with(kMpeg2, {"-f", "vob"}), {"-c:a", "ac3"}, 30, 160, 90, 160, 90,
     15},
    {"mpg_mpeg1", "mpeg1.mpg", {"-c:v", "mpeg1video", "-g", "15", "-bf", "2", "-q:v", "3",
                                "-f", "mpeg"}, {"-c:a", "mp2"}, 30, 160, 90, 160, 90, 15},
    {"mxf_mpeg2", "mpeg2.mxf", kMpeg2, {"-c:a", "pcm_s16le"}, 30, 160, 90, 160, 90, 15},
    // DV is 720 x 576 of pixels 16:15 wide, 4:3 on screen (drawn smaller: blurred, so that
    // the export's scaling and ffmpeg's agree).
    {"dv", "pal.dv", {"-vf", "gblur=sigma=3", "-c:v", "dvvideo", "-pix_fmt", "yuv420p"},
     {"-c:a", "pcm_s16le", "-ac", "2"}, 25, 720, 576, 192, 144, 25},
    {"ogg_theora", "theora.ogv", {"-c:v", "libtheora", "-g", "30", "-q:v", "7"},
     {"-c:a", "libvorbis"}},
    // Elementary streams: no container, and raw H.264 and HEVC give no timestamps at all.
    {"raw_h264_bframes", "h264.h264", with(kH264, {"-f", "h264"})},
    {"raw_hevc_bframes", "hevc.hevc", with(kHevc, {"-f", "hevc"})},
    {"raw_mpeg2", "mpeg2.m2v", with(kMpeg2, {"-f", "mpeg2video"}), {}, 30, 160, 90, 160, 90, 15},
    // Its first packet alone carries a presentation time (its B-pictures' are their decoding
    // times): timed by decoding all the same.
    {"raw_mpeg1", "mpeg1.m1v", {"-c:v", "mpeg1video", "-g", "15", "-bf", "2", "-q:v", "3",
                                "-f", "mpeg1video"}, {}, 30, 160, 90, 160, 90, 15},
    // An IP camera's multipart JPEG: no average rate, pictures 1/25 s apart.
    {"mpjpeg", "ipcam.mjpg", with(kMjpeg, {"-f", "mpjpeg"}), {}, 25},
    {"jpeg_pipe", "pictures.mjpeg", with(kMjpeg, {"-f", "image2pipe"}), {}, 25},
    {"png_pipe", "pictures.pngs", {"-c:v", "png", "-f", "image2pipe"}, {}, 25},
};

class SourceTableTest : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    common::testing::become_subreaper();
    root_ = new fs::path(fs::temp_directory_path() /
                         ("framekiln-sources-" + std::to_string(::getpid())));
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

  // The row's file: the moving test pattern, and where it has sound, silence with a beep from
  // kBeepAt on.
  static void make(const Row& row) {
    std::vector<std::string> args = {
        "-nostdin", "-v",    "error",
        "-y",       "-f",    "lavfi",
        "-i",       fmt::format("testsrc2=s={}x{}:r={}", row.width, row.height, row.rate)};
    if (!row.sound.empty()) {
      args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-af",
                               fmt::format("volume=enable='lt(t,{})':volume=0", kBeepAt)});
    }
    args.insert(args.end(), {"-t", std::to_string(kSeconds)});
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.insert(args.end(), row.sound.begin(), row.sound.end());
    args.push_back(media(row.file).string());
    const auto run = testing::run_program("ffmpeg", args);
    if (!run.status.success()) throw std::runtime_error("ffmpeg: " + run.err);
  }

  static testing::ProgramRun run_export(const std::string& doc, const fs::path& file) {
    const fs::path timeline = *root_ / (file.stem().string() + ".json");
    std::ofstream(timeline) << doc;
    const std::map<std::string, std::optional<std::string>> env = {
        {"PLOVIK_PUBLIC_DIR", (*root_ / "public").string()},
        {"PLOVIK_MEDIA_DIR", std::nullopt},
        {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
        {"PLOVIK_NO_ENV_FILE", "1"},
        {"APP_BASE_URL", "http://127.0.0.1:9"},
        {"PLOVIK_SMART_RENDER", "0"}};
    return testing::run_program(FRAMEKILN_BIN,
                                {"--timeline", timeline.string(), "--out", file.string()}, env);
  }

  static fs::path* root_;
};

fs::path* SourceTableTest::root_ = nullptr;

// ffmpeg's pictures of `file` in the order it decodes them from the start, as RGBA at the size
// the export draws them.
std::vector<std::string> pictures_of(const fs::path& file, std::uint32_t width,
                                     std::uint32_t height) {
  const std::string out = media_test::run(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode",
       "passthrough", "-vf", fmt::format("scale={}:{}:flags=bilinear", width, height), "-f",
       "rawvideo", "-pix_fmt", "rgba", "-"});
  const std::size_t size = std::size_t{width} * height * 4;
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + size <= out.size(); at += size) frames.push_back(out.substr(at, size));
  return frames;
}

// When `file`'s beep starts, by its sound's timestamps, in seconds after its first picture:
// ffmpeg's silence detector on the sound as decoded (which hears a codec's priming delay too),
// against the pictures' start time.
double beep_after_first_picture(const fs::path& file) {
  const auto run = testing::run_program(
      "ffmpeg", {"-nostdin", "-nostats", "-v", "info", "-copyts", "-i", file.string(), "-map",
                 "0:a:0", "-af", "silencedetect=n=-30dB:d=0.5", "-f", "null", "-"});
  const auto at = run.err.find("silence_end: ");
  if (!run.status.success() || at == std::string::npos) throw std::runtime_error("no beep found");
  const double beep = std::stod(run.err.substr(at + 13));
  const std::string start =
      media_test::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=start_time", "-of", "csv=p=0", file.string()});
  return beep - (start.starts_with("N/A") ? 0.0 : std::stod(start));
}

// A clip of source frames [in, out), forwards or backwards.
struct Cut {
  const char* what;
  std::uint64_t in, out;
  bool reversed = false;
  bool sound = false;
  std::uint64_t shows(std::uint64_t i) const { return reversed ? out - 1 - i : in + i; }
};

// Sequential decoding numbers ffmpeg's pictures 0, 1, 2, ... in its order, and a picture fetched
// in any order (each request a seek for a decode lane) is the one sequential decoding numbers so.
TEST_P(SourceTableTest, TheSourceNumbersEveryPictureAsFfmpegDecodesIt) {
  const Row& row = GetParam();
  make(row);
  const std::string path = media(row.file).string();
  const auto theirs = media_test::framemd5_in_order(path);
  // Packed B-frames lose their last pictures to ffmpeg too.
  ASSERT_GE(theirs.size(), static_cast<std::size_t>(row.rate * kSeconds - 2));
  for (const std::uint64_t share : {1, 3}) {
    SCOPED_TRACE(share == 1 ? "one decoder" : "a decode lane");
    auto src = media_ffmpeg::FfmpegSource::open_sharing(path, share);
    ASSERT_TRUE(src) << src.error();
    std::vector<std::string> ours;
    while (auto pic = src->next_raw(false)) {
      ASSERT_EQ(pic->number, ours.size());
      ours.push_back(media_test::frame_md5(*pic->frame));
    }
    ASSERT_EQ(ours, theirs);

    // Far jumps both ways, neighbours, repeats, a reversed run and the last picture.
    const std::uint64_t last = theirs.size() - 1;
    std::vector<std::uint64_t> order;
    for (std::uint64_t n = 3; n < theirs.size(); n += 11) order.push_back(n);
    order.insert(order.end(), {0, last, last / 2, last / 2 + 1, last / 2 + 1, row.group - 1,
                               row.group, row.group + 1});
    std::mt19937 rng(72);
    std::shuffle(order.begin(), order.end(), rng);
    for (std::uint64_t n = 100; n > 90; --n) order.push_back(n);
    for (const std::uint64_t n : order) {
      src->seek_to_frame(n);
      auto pic = src->next_raw(true);
      ASSERT_TRUE(pic.has_value()) << "picture " << n;
      EXPECT_EQ(pic->number, n);
      EXPECT_EQ(media_test::frame_md5(*pic->frame), theirs[n]) << "picture " << n;
    }
  }
}

TEST_P(SourceTableTest, EveryClipShowsThePicturesOfItsStretchAndItsSound) {
  const Row& row = GetParam();
  make(row);
  const auto pictures = pictures_of(media(row.file), row.shown_width, row.shown_height);
  const std::uint64_t count = pictures.size();
  ASSERT_GE(count, static_cast<std::uint64_t>(row.rate * kSeconds - 2));
  const std::uint64_t beep = std::llround(kBeepAt * row.rate);
  const std::uint64_t g = row.group;
  const Cut cuts[] = {
      {"near the start", 1, 5},
      {"mid-group", g + g / 2, g + g / 2 + 4},
      {"past several groups", 3 * g + 5, 3 * g + 9},
      {"a reversed clip", 2 * g - 3, 2 * g + 9, true},
      {"near the end", count - 4, count},
      // Its sound is heard: the beep comes 20 pictures in.
      {"a clip from the middle", beep - 20, beep + 10, false, !row.sound.empty()},
  };
  std::vector<std::string> clips;
  std::vector<std::uint64_t> shown;  // the source picture of each output frame
  std::optional<double> beep_heard;  // when the export should play the beep, in seconds
  for (const Cut& cut : cuts) {
    std::string extra = cut.reversed ? R"(, "reverse": true)" : "";
    if (cut.sound) {
      extra += R"(, "embedded_audio": true)";
      beep_heard = (static_cast<double>(shown.size()) - static_cast<double>(cut.in)) / row.rate +
                   beep_after_first_picture(media(row.file));
    }
    clips.push_back(smart_test::clip(fmt::format("c{}", clips.size()), row.file, cut.in, cut.out,
                                     shown.size(), extra));
    for (std::uint64_t i = 0; i < cut.out - cut.in; ++i) shown.push_back(cut.shows(i));
  }
  const std::string doc = smart_test::document({smart_test::track("v", clips)}, row.rate,
                                               row.shown_width, row.shown_height);
  const fs::path file = out(fmt::format("{}.mp4", row.name));
  const auto run = run_export(doc, file);
  ASSERT_EQ(run.status.number, 0) << run.error_line() << "\n" << run.err.substr(0, 4000);
  const auto frames = smart_test::rgba_frames(file.string(), row.shown_width, row.shown_height);
  ASSERT_EQ(frames.size(), shown.size());
  std::size_t f = 0;
  for (const Cut& cut : cuts) {
    for (std::uint64_t i = 0; i < cut.out - cut.in; ++i, ++f) {
      EXPECT_GT(testing::psnr(frames[f], pictures[shown[f]]), kMinPsnr)
          << cut.what << ": output frame " << f << ", source picture " << shown[f];
    }
  }

  if (beep_heard) {
    auto sound = encode::decode_audio(file.string());
    ASSERT_TRUE(sound && *sound) << (sound ? "no sound" : sound.error());
    const auto& samples = (*sound)->samples;
    const std::size_t channels = (*sound)->channels;
    std::optional<double> onset;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (std::abs(samples[i]) > 0.05f) {
        onset = static_cast<double>(i / channels) / (*sound)->rate;
        break;
      }
    }
    ASSERT_TRUE(onset.has_value());
    RecordProperty("beep_off_ms", static_cast<int>(std::lround((*onset - *beep_heard) * 1000)));
    EXPECT_NEAR(*onset, *beep_heard, kBeepSlack);
  }
  fs::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Files, SourceTableTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace framekiln
