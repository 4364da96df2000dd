// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Files without a seek index (MPEG transport streams as camcorders, broadcast and screen
// recorders write them): clips from anywhere in such a file show the pictures a player shows
// there, and their sound stays with them. Each fixture is made here with ffmpeg, exported through
// the real program, and every frame is compared by PSNR with ffmpeg's own picture of that number
// decoded from the start of the file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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

constexpr std::uint32_t kWidth = 160;
constexpr std::uint32_t kHeight = 90;
constexpr int kRate = 30;
constexpr int kSeconds = 10;
// The right picture through the export's encoder: far above this. A neighbour of the right
// picture (the test pattern moves every frame): about 20 dB.
constexpr double kMinPsnr = 30.0;

void run_or_throw(const std::vector<std::string>& args) {
  const auto run = testing::run_program("ffmpeg", args);
  if (!run.status.success()) throw std::runtime_error("ffmpeg (" + run.status.describe() + "): " + run.err);
}

// Every picture of `file` as packed RGBA, decoded by ffmpeg from the start, one per decoded
// picture (none dropped or repeated).
std::vector<std::string> pictures_of(const fs::path& file) {
  auto [out, status] = testing::command_output(std::move(common::Command("ffmpeg").args(
      {"-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode", "passthrough",
       "-f", "rawvideo", "-pix_fmt", "rgba", "-"})));
  if (!status.success()) throw std::runtime_error("pictures of " + file.string());
  const std::size_t size = std::size_t{kWidth} * kHeight * 4;
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + size <= out.size(); at += size)
    frames.push_back(out.substr(at, size));
  return frames;
}

// One file of the table: ffmpeg's encoding and muxing of the moving test pattern.
struct Row {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  // A recording joined late: this share of the file's first bytes is dropped (at a packet
  // boundary), so that it starts mid-group, and the file is made this much longer to keep ten
  // seconds of pictures.
  double dropped = 0.0;
  // MPEG-2 only: every group header says its group is closed (its leading B-pictures are then
  // shown, made from the I-picture alone).
  bool closed_groups = false;
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};

const Row kRows[] = {
    {"H.264, a keyframe every 30", "g30.ts", with(kH264, {"-g", "30"})},
    {"H.264, a keyframe every 100", "g100.mts", with(kH264, {"-g", "100"})},
    // Open groups (CRA pictures) whose leading pictures need the group before them.
    {"HEVC",
     "hevc.ts",
     {"-c:v", "libx265", "-x265-params", "log-level=none:keyint=90", "-pix_fmt", "yuv420p"}},
    {"MPEG-2, a keyframe every 15", "mpeg2.ts", {"-c:v", "mpeg2video", "-g", "15", "-q:v", "3"}},
    {"M2TS (192-byte packets)", "avchd.m2ts", with(kH264, {"-g", "30", "-mpegts_m2ts_mode", "1"})},
    // The 90 kHz clock passes 2^33 about 3.6 s into the file.
    {"timestamps that wrap mid-file", "wrap.ts",
     with(kH264, {"-g", "30", "-output_ts_offset", "95440"})},
    // Starts with packets the decoder cannot show: picture 0 is the first one it shows.
    {"a file cut mid-group", "cut.ts", with(kH264, {"-g", "30"}), 0.2},
    // Open groups: the B-pictures after the first I-picture need the group before it.
    {"MPEG-2 cut mid-group",
     "mpeg2_cut.ts",
     {"-c:v", "mpeg2video", "-g", "15", "-bf", "2", "-q:v", "3"},
     0.2},
    {"MPEG-2 cut mid-group, closed groups",
     "mpeg2_closed.ts",
     {"-c:v", "mpeg2video", "-g", "15", "-bf", "2", "-q:v", "3"},
     0.2,
     true},
    // Program streams (DVD and MPEG-1 files) cut mid-group: their demuxer resyncs on the next
    // pack header.
    {"MPEG-2 VOB cut mid-group",
     "mpeg2_cut.vob",
     {"-c:v", "mpeg2video", "-g", "15", "-bf", "2", "-q:v", "3", "-f", "vob"},
     0.2},
    {"MPEG-1 .mpg cut mid-group",
     "mpeg1_cut.mpg",
     {"-c:v", "mpeg1video", "-g", "15", "-bf", "2", "-q:v", "3", "-f", "mpeg"},
     0.2},
    {"MPEG-2 VOB cut mid-group, closed groups",
     "mpeg2_closed.vob",
     {"-c:v", "mpeg2video", "-g", "15", "-bf", "2", "-q:v", "3", "-f", "vob"},
     0.2,
     true},
};

class TransportStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::testing::become_subreaper();
    root_ = new fs::path(fs::temp_directory_path() /
                         ("framekiln-transport-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    fs::create_directories(*root_ / "public" / "media");
    fs::create_directories(*root_ / "out");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  static fs::path media(const std::string& name) { return *root_ / "public" / "media" / name; }
  // The row's ten seconds of the moving test pattern, made once for the suite.
  static void make(const Row& row) {
    if (fs::exists(media(row.file))) return;
    const int seconds = row.dropped > 0.0 ? kSeconds + 4 : kSeconds;
    std::vector<std::string> args = {
        "-nostdin", "-v",
        "error",    "-y",
        "-f",       "lavfi",
        "-i",       fmt::format("testsrc2=s={}x{}:r={}", kWidth, kHeight, kRate),
        "-t",       std::to_string(seconds)};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(media(row.file).string());
    run_or_throw(args);
    if (row.dropped > 0.0) {
      std::string bytes;
      {
        std::ifstream in(media(row.file), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      constexpr std::size_t kPacket = 188;
      const auto cut = static_cast<std::size_t>(static_cast<double>(bytes.size()) * row.dropped) /
                       kPacket * kPacket;
      bytes.erase(0, cut);
      // A group header: its start code, 25 bits of time code, then the closed flag.
      const std::string group("\x00\x00\x01\xb8", 4);
      for (std::size_t at = bytes.find(group); row.closed_groups && at != std::string::npos;
           at = bytes.find(group, at + 1)) {
        if (at + 7 < bytes.size()) bytes[at + 7] = static_cast<char>(bytes[at + 7] | 0x40);
      }
      std::ofstream(media(row.file), std::ios::binary | std::ios::trunc) << bytes;
    }
  }
  static fs::path out(const std::string& name) { return *root_ / "out" / name; }

  // Exports `doc` (plain path: every frame decoded and drawn) into `file`.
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

fs::path* TransportStreamTest::root_ = nullptr;

// A clip of source frames [in, out), played forwards or backwards, at `speed` source frames per
// output frame.
struct Cut {
  const char* what;
  std::uint64_t in, out;
  bool reversed = false;
  std::uint64_t speed = 1;

  std::string extra() const {
    std::string e = reversed ? R"(, "reverse": true)" : "";
    if (speed != 1) e += fmt::format(R"(, "speed": {})", speed);
    return e;
  }
  std::uint64_t frames() const { return (out - in) / speed; }
  // The source picture of output frame i.
  std::uint64_t shows(std::uint64_t i) const {
    return reversed ? out - 1 - i * speed : in + i * speed;
  }
};

TEST_F(TransportStreamTest, EveryClipShowsThePicturesOfItsStretch) {
  // One timeline per file, its clips in this order: the decoder jumps forwards and back.
  const Cut cuts[] = {
      {"mid-group", 172, 177},
      {"from the first picture", 0, 3},
      {"near the start", 3, 8},
      {"past several groups", 280, 285},
      {"a clip from the middle", 140, 170},
      {"reversed", 200, 215, true},
      {"at double speed", 230, 250, false, 2},
  };
  // A row that fails stops only itself.
  const auto check = [&](const Row& row) {
    make(row);
    const auto pictures = pictures_of(media(row.file));
    if (row.dropped > 0.0) {
      ASSERT_GE(pictures.size(), std::size_t{kRate * kSeconds});
    } else {
      ASSERT_EQ(pictures.size(), std::size_t{kRate * kSeconds});
    }

    std::vector<std::string> clips;
    std::vector<std::uint64_t> shown;  // the source picture of each output frame
    for (const Cut& cut : cuts) {
      clips.push_back(smart_test::clip(fmt::format("c{}", clips.size()), row.file, cut.in, cut.out,
                                       shown.size(), cut.extra()));
      for (std::uint64_t i = 0; i < cut.frames(); ++i) shown.push_back(cut.shows(i));
    }
    const std::string doc =
        smart_test::document({smart_test::track("v", clips)}, kRate, kWidth, kHeight);
    const fs::path file = out(fs::path(row.file).stem().string() + ".mp4");
    const auto run = run_export(doc, file);
    ASSERT_EQ(run.status.number, 0) << run.error_line();
    const auto frames = smart_test::rgba_frames(file.string(), kWidth, kHeight);
    ASSERT_EQ(frames.size(), shown.size());
    std::size_t f = 0;
    for (const Cut& cut : cuts) {
      for (std::uint64_t i = 0; i < cut.frames(); ++i, ++f) {
        EXPECT_GT(testing::psnr(frames[f], pictures[shown[f]]), kMinPsnr)
            << cut.what << ": output frame " << f << ", source picture " << shown[f];
      }
    }
    fs::remove(file);
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// The source underneath: every picture fetched in any order (each request a seek for a decode
// lane) is the one sequential decoding numbers so, and sequential decoding numbers ffmpeg's
// pictures 0, 1, 2, ... in its order.
TEST_F(TransportStreamTest, PicturesFetchedInAnyOrderAreNumberedAsFromTheStart) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    make(row);
    const std::string path = media(row.file).string();
    std::vector<std::string> theirs;  // ffmpeg's pictures in order, by MD5
    {
      std::istringstream lines(
          media_test::run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0",
                           "-fps_mode", "passthrough", "-f", "framemd5", "-"}));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') theirs.push_back(line.substr(line.rfind(' ') + 1));
      }
    }
    if (row.dropped > 0.0) {
      ASSERT_GE(theirs.size(), std::size_t{kRate * kSeconds});
    } else {
      ASSERT_EQ(theirs.size(), std::size_t{kRate * kSeconds});
    }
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

      // Far jumps both ways, neighbours, repeats and the last picture.
      std::vector<std::uint64_t> order;
      for (std::uint64_t n = 1; n < theirs.size(); n += 7) order.push_back(n);
      order.insert(order.end(), {0, 299, 150, 151, 151, 89, 90, 91});
      std::mt19937 rng(1234);
      std::shuffle(order.begin(), order.end(), rng);
      for (const std::uint64_t n : order) {
        src->seek_to_frame(n);
        auto pic = src->next_raw(true);
        ASSERT_TRUE(pic.has_value()) << "picture " << n;
        EXPECT_EQ(pic->number, n);
        EXPECT_EQ(media_test::frame_md5(*pic->frame), theirs[n]) << "picture " << n;
      }
    }
  }
}

// FFmpeg's complaints about a picture it cannot decode, one a line in the worker's log.
std::size_t complaints(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("[h264 @"); at != std::string::npos;
       at = log.find("[h264 @", at + 1)) {
    ++n;
  }
  return n;
}

// A recording joined mid-group with x264's own group length (250): about a hundred packets
// before the first picture shown. A reversed clip seeks back before every frame, and may open the
// file again; the pictures nothing can show are not reported over and over. A picture broken in
// the middle of what is shown still is.
TEST_F(TransportStreamTest, OnlyRealPicturesAreReportedBroken) {
  const Row row = {"x264's default group, cut mid-group", "cut250.ts", kH264, 0.2};
  make(row);
  const fs::path broken = media("cut250_broken.ts");
  {
    std::string bytes;
    {
      std::ifstream in(media(row.file), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Three packets of picture data late in the file (no PES start, no adaptation field) get
    // noise for their payload.
    std::mt19937 rng(63);
    std::size_t spoilt = 0;
    for (std::size_t at = bytes.size() * 4 / 5 / 188 * 188; at + 188 <= bytes.size() && spoilt < 3;
         at += 188) {
      const auto flags = static_cast<unsigned char>(bytes[at + 1]);
      const auto control = static_cast<unsigned char>(bytes[at + 3]);
      if (bytes[at] != 0x47 || (flags & 0x40) != 0 || (control & 0x30) != 0x10) continue;
      for (std::size_t i = at + 4; i < at + 188; ++i) bytes[i] = static_cast<char>(rng());
      ++spoilt;
    }
    ASSERT_EQ(spoilt, 3u);
    std::ofstream(broken, std::ios::binary | std::ios::trunc) << bytes;
  }
  const std::size_t shown = pictures_of(media(row.file)).size();
  ASSERT_GT(shown, std::size_t{120});

  struct Case {
    const char* what;
    std::string file;
    Cut cut;
    bool reported;
  };
  const Case cases[] = {
      {"a reversed clip from the first picture shown", row.file, {"reversed", 0, 60, true}, false},
      {"every picture of a file broken in the middle", broken.filename().string(),
       {"all", 0, shown}, true},
      // Each frame seeks back and decodes the broken pictures again.
      {"a reversed clip over the broken pictures", broken.filename().string(),
       {"reversed", shown * 3 / 4, shown, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = smart_test::document(
        {smart_test::track("v", {smart_test::clip("c", c.file, c.cut.in, c.cut.out, 0,
                                                  c.cut.extra())})},
        kRate, kWidth, kHeight);
    const fs::path file = out(fs::path(c.file).stem().string() + ".mp4");
    const auto run = run_export(doc, file);
    ASSERT_EQ(run.status.number, 0) << run.error_line();
    if (c.reported) {
      EXPECT_GE(complaints(run.err), 1u) << run.err;
      // Each complaint once, whatever decodes the same picture again.
      std::map<std::string, int> said;
      std::istringstream lines(run.err);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[h264 @")) ++said[line.substr(line.find(']') + 1)];
      }
      for (const auto& [line, times] : said) EXPECT_EQ(times, 1) << line;
    } else {
      EXPECT_LE(complaints(run.err), 3u) << run.err.substr(0, 2000);
    }
    fs::remove(file);
  }
}

// A raw H.264 stream (as some cameras and tools write it) cannot be sought: each frame of a
// reversed clip opens it again. That is said once, not at every frame.
TEST_F(TransportStreamTest, ASeekTheFileCannotTakeIsSaidOnce) {
  const Row row = {"raw H.264 cut mid-group", "cut.h264", with(kH264, {"-g", "30"}), 0.2};
  make(row);
  const Cut cut = {"reversed", 60, 80, true};
  const std::string doc = smart_test::document(
      {smart_test::track("v", {smart_test::clip("c", row.file, cut.in, cut.out, 0, cut.extra())})},
      kRate, kWidth, kHeight);
  const auto run = run_export(doc, out("raw_reversed.mp4"));
  ASSERT_EQ(run.status.number, 0) << run.error_line();
  std::size_t said = 0;
  for (std::size_t at = run.err.find("; reopening"); at != std::string::npos;
       at = run.err.find("; reopening", at + 1)) {
    ++said;
  }
  EXPECT_LE(said, 1u) << run.err.substr(0, 2000);
}

// A clip cut from 5.00 s of a transport stream whose sound beeps at 6.00 s hears the beep 1.00 s
// in, within one frame. As in a recording cut from a broadcast, the sound starts later than the
// pictures (0.5 s): it is placed by its timestamps, not from the clip's first picture. A file cut
// mid-group numbers its pictures from the first one shown, and its sound moves with them.
TEST_F(TransportStreamTest, TheSoundOfAClipFromTheMiddleStaysWithItsPictures) {
  struct Case {
    const char* what;
    const char* name;
    double dropped;
    std::vector<std::string> video;
    const char* audio = "aac";
  };
  const Case cases[] = {
      {"a whole file", "beep.ts", 0.0, with(kH264, {"-g", "30"})},
      {"a file cut mid-group", "beep_cut.ts", 0.2, with(kH264, {"-g", "30"})},
      {"an MPEG-2 file cut mid-group", "beep_mpeg2_cut.ts", 0.2,
       {"-c:v", "mpeg2video", "-g", "15", "-bf", "2", "-q:v", "3"}},
      {"a VOB cut mid-group", "beep_cut.vob", 0.2,
       {"-c:v", "mpeg2video", "-g", "15", "-bf", "2", "-q:v", "3", "-f", "vob"}, "ac3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double dropped = c.dropped;
    const std::string name = c.name;
    const fs::path source = media(name);
    std::vector<std::string> made = {
        "-nostdin", "-v",  "error", "-y",  "-f", "lavfi", "-i",
        fmt::format("testsrc2=s={}x{}:r={}", kWidth, kHeight, kRate),
        "-f",       "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-af",
        "volume=enable='lt(t,6)':volume=0,atrim=start=0.5", "-t", std::to_string(kSeconds)};
    made.insert(made.end(), c.video.begin(), c.video.end());
    made.insert(made.end(), {"-c:a", c.audio, source.string()});
    run_or_throw(made);
    // Where the beep's source second lies from picture 0: the stream's start on the whole file,
    // the first picture ffmpeg shows on the cut one.
    const auto seconds_of = [](const std::vector<std::string>& args) {
      std::vector<std::string> command = {"ffprobe", "-v", "error", "-select_streams", "v:0"};
      command.insert(command.end(), args.begin(), args.end());
      return std::stod(media_test::run(command));
    };
    const double start =
        seconds_of({"-show_entries", "stream=start_time", "-of", "csv=p=0", source.string()});
    double first_shown = start;
    if (dropped > 0.0) {
      std::string bytes;
      {
        std::ifstream in(source, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      const auto cut =
          static_cast<std::size_t>(static_cast<double>(bytes.size()) * dropped) / 188 * 188;
      std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes.substr(cut);
      first_shown =
          seconds_of({"-show_entries", "frame=pts_time", "-of", "csv=p=0", source.string()});
    }
    const auto in = static_cast<std::uint64_t>(std::lround((start + 5.0 - first_shown) * kRate));
    const std::string doc = smart_test::document(
        {smart_test::track("v", {smart_test::clip("c", name, in, in + 2 * kRate, 0,
                                                  R"(, "embedded_audio": true)")})},
        kRate, kWidth, kHeight);
    const fs::path file = out(fs::path(name).stem().string() + ".mp4");
    const auto run = run_export(doc, file);
    ASSERT_EQ(run.status.number, 0) << run.err;
    const auto pictures = pictures_of(source);
    const auto frames = smart_test::rgba_frames(file.string(), kWidth, kHeight);
    ASSERT_EQ(frames.size(), std::size_t{2 * kRate});
    ASSERT_GT(pictures.size(), in);
    EXPECT_GT(testing::psnr(frames[0], pictures[in]), kMinPsnr);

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
    EXPECT_NEAR(*onset, 1.0, 1.0 / kRate);
  }
}

}  // namespace
}  // namespace framekiln
