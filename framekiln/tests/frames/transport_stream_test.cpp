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
#include <cctype>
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
#include "framekiln/frames/timing.hpp"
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
    const std::vector<std::string> theirs = media_test::framemd5_in_order(path);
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

// The first sound of `samples` (interleaved, at `rate`), in seconds; none in silence.
std::optional<double> onset_of(const encode::DecodedSound& sound) {
  for (std::size_t i = 0; i < sound.samples.size(); ++i) {
    if (std::abs(sound.samples[i]) > 0.05f) {
      return static_cast<double>(i / sound.channels) / sound.rate;
    }
  }
  return std::nullopt;
}

// A broadcast recording with a reception dropout: 200 packets of a 20 s transport stream (H.264
// in groups of 60 with B-frames, AAC) overwritten with zeros at 45 % of the file, as players
// play through it. No picture has the times of the lost ones: a clip over the stretch shows the
// picture before it, as a player holds it, and says so once in the export; the demuxer's
// complaints, read again at every frame of a reversed clip, are written once; and the sound
// after the dropout stays with its pictures (the lost sound is silence, not sound moved early).
TEST_F(TransportStreamTest, ADropoutHoldsThePictureBeforeItAndKeepsTheSoundInPlace) {
  const fs::path source = media("dropout.ts");
  run_or_throw({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                fmt::format("testsrc2=s={}x{}:r={}", kWidth, kHeight, kRate), "-f", "lavfi", "-i",
                "sine=frequency=1000:sample_rate=48000", "-af",
                "volume=enable='lt(t,17)':volume=0", "-t", "20", "-c:v", "libx264", "-pix_fmt",
                "yuv420p", "-g", "60", "-c:a", "aac", source.string()});
  {
    std::string bytes;
    {
      std::ifstream in(source, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t first = bytes.size() / 188 * 45 / 100;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(first * 188),
              bytes.begin() + static_cast<std::ptrdiff_t>((first + 200) * 188), '\0');
    std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
  }
  // ffmpeg's pictures in decoding order, each numbered by its time as ffprobe reads it.
  const auto pictures = pictures_of(source);
  std::vector<std::uint64_t> numbers;
  {
    std::istringstream lines(media_test::run({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                              "-show_entries", "frame=best_effort_timestamp",
                                              "-of", "csv=p=0", source.string()}));
    std::optional<std::int64_t> first;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;  // a picture's side data
      const std::int64_t ts = std::stoll(line);
      if (!first) first = ts;
      numbers.push_back(static_cast<std::uint64_t>(std::llround((ts - *first) * kRate / 90000.0)));
    }
  }
  ASSERT_EQ(numbers.size(), pictures.size());
  // The picture each number shows: its own, or the one before the stretch the file lacks.
  std::map<std::uint64_t, std::size_t> by_number;
  for (std::size_t i = 0; i < numbers.size(); ++i) by_number.try_emplace(numbers[i], i);
  // The stretches without a picture: the dropout's, and single pictures lost after it (made
  // from references the dropout took).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;
  for (auto it = by_number.begin(); std::next(it) != by_number.end(); ++it) {
    if (std::next(it)->first > it->first + 1)
      stretches.emplace_back(it->first + 1, std::next(it)->first - 1);
  }
  ASSERT_FALSE(stretches.empty());
  const auto longest = std::max_element(stretches.begin(), stretches.end(), [](auto a, auto b) {
    return a.second - a.first < b.second - b.first;
  });
  ASSERT_GE(longest->second - longest->first, 10u);
  const std::uint64_t gap_first = stretches.front().first, gap_last = stretches.back().second;
  const auto shows = [&](std::uint64_t n) {
    return pictures[std::prev(by_number.upper_bound(n))->second];
  };
  std::vector<std::string> said;
  for (const auto& [first, last] : stretches) {
    said.push_back(first == last
                       ? fmt::format("{}: picture {} is missing from the file; showing the "
                                     "picture before it",
                                     source.string(), first)
                       : fmt::format("{}: pictures {}-{} are missing from the file; showing "
                                     "the picture before them",
                                     source.string(), first, last));
  }

  const Cut cuts[] = {{"forwards over the dropout", gap_first - 15, gap_last + 15},
                      {"backwards over the dropout", gap_first - 15, gap_last + 15, true}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    const std::string doc = smart_test::document(
        {smart_test::track("v", {smart_test::clip("c", "dropout.ts", cut.in, cut.out, 0,
                                                  cut.extra())})},
        kRate, kWidth, kHeight);
    const fs::path file = out("dropout.mp4");
    const auto run = run_export(doc, file);
    EXPECT_EQ(run.status.number, 0) << run.error_line();
    // Each line of the demuxer's once, however often the broken stretch is read (and whatever
    // timestamps it names), written whole.
    std::map<std::string, int> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      if (!line.starts_with("[mpegts @")) continue;
      std::string text = line.substr(line.find(']') + 1);
      for (char& c : text) c = std::isdigit(static_cast<unsigned char>(c)) != 0 ? '#' : c;
      ++lines[text];
    }
    EXPECT_FALSE(lines.empty());
    for (const auto& [line, times] : lines) EXPECT_EQ(times, 1) << line;
    EXPECT_EQ(testing::occurrences(run.err, "Packet corrupt"), 1u) << run.err.substr(0, 3000);
    if (run.status.number != 0) continue;
    const auto frames = smart_test::rgba_frames(file.string(), kWidth, kHeight);
    ASSERT_EQ(frames.size(), cut.frames());
    for (std::uint64_t i = 0; i < cut.frames(); ++i) {
      EXPECT_GT(testing::psnr(frames[i], shows(cut.shows(i))), kMinPsnr)
          << "output frame " << i << ", source frame " << cut.shows(i);
    }
    // One of the stretches is named, once in the export: the rest are held alike.
    EXPECT_EQ(testing::occurrences(run.err, "missing from the file"), 1u);
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) {
      return testing::occurrences(run.err, line) == 1;
    })) << run.err.substr(0, 3000);
    fs::remove(file);
  }

  // The beep at 17 s comes after the lost sound: heard with its picture, not early.
  const std::uint64_t in = 400;
  const std::string doc = smart_test::document(
      {smart_test::track("v", {smart_test::clip("c", "dropout.ts", in, in + 140, 0,
                                                R"(, "embedded_audio": true)")})},
      kRate, kWidth, kHeight);
  const fs::path file = out("dropout_sound.mp4");
  const auto run = run_export(doc, file);
  ASSERT_EQ(run.status.number, 0) << run.error_line();
  auto sound = encode::decode_audio(file.string());
  ASSERT_TRUE(sound && *sound) << (sound ? "no sound" : sound.error());
  const auto onset = onset_of(**sound);
  ASSERT_TRUE(onset.has_value());
  const double start = std::stod(media_test::run({"ffprobe", "-v", "error", "-select_streams",
                                                  "v:0", "-show_entries", "stream=start_time",
                                                  "-of", "csv=p=0", source.string()}));
  const double audio_start = std::stod(media_test::run(
      {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=start_time",
       "-of", "csv=p=0", source.string()}));
  // The sound was made from 0 on the sound's clock and beeps from its 17th second.
  EXPECT_NEAR(*onset, audio_start + 17.0 - start - static_cast<double>(in) / kRate, 1.0 / kRate);
  fs::remove(file);
}

// A raw H.264 stream (what CCTV recorders export) has no index and no timestamps: the keyframes
// read on the way are noted, and a reversed clip lands on the nearest one before each frame, as
// in the same stream with an index, whichever decoder of the file noted it. Counted in pictures
// decoded: no more than half again the indexed file's (which skips the first pass up to the clip).
TEST_F(TransportStreamTest, AReversedClipOfARawStreamDecodesLittleMoreThanFromAnIndexedFile) {
  // The stream is taken out of an MP4 file of it (ffmpeg's remux of a raw stream with B-frames
  // loses its last pictures).
  const Row row = {"H.264 in MP4, a keyframe every 60", "g60.mp4", with(kH264, {"-g", "60"})};
  make(row);
  const std::string indexed = media(row.file).string();
  const std::string raw = media("g60.h264").string();
  run_or_throw({"-nostdin", "-v", "error", "-y", "-i", indexed, "-c", "copy", "-f", "h264", raw});
  std::map<std::string, std::uint64_t> decoded, again;
  for (const std::string& path : {raw, indexed}) {
    SCOPED_TRACE(path);
    const auto theirs = media_test::framemd5_in_order(path);
    ASSERT_EQ(theirs.size(), std::size_t{kRate * kSeconds});
    auto src = media_ffmpeg::FfmpegSource::open_sharing(path, 1);
    ASSERT_TRUE(src) << src.error();
    const std::uint64_t before = timing::DECODED_FRAMES.load();
    for (std::uint64_t n = 229; n >= 200; --n) {
      src->seek_to_frame(n);
      auto pic = src->next_raw(true);
      ASSERT_TRUE(pic.has_value()) << "picture " << n;
      ASSERT_EQ(pic->number, n);
      EXPECT_EQ(media_test::frame_md5(*pic->frame), theirs[n]) << "picture " << n;
    }
    decoded[path] = timing::DECODED_FRAMES.load() - before;

    // Another decoder of the file (the export opens one ahead of the frames it will need) lands
    // on what the first noted.
    auto other = media_ffmpeg::FfmpegSource::open_sharing(path, 1);
    ASSERT_TRUE(other) << other.error();
    const std::uint64_t first = timing::DECODED_FRAMES.load();
    other->seek_to_frame(215);
    auto pic = other->next_raw(true);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(media_test::frame_md5(*pic->frame), theirs[215]);
    again[path] = timing::DECODED_FRAMES.load() - first;
  }
  EXPECT_LE(decoded[raw] * 2, decoded[indexed] * 3)
      << decoded[raw] << " decoded from the raw stream, " << decoded[indexed] << " indexed";
  EXPECT_LE(again[raw] * 2, again[indexed] * 3)
      << again[raw] << " decoded from the raw stream, " << again[indexed] << " indexed";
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
