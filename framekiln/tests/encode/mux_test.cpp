// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The smart path's muxer on fixture media: copied pieces decode to their sources' frames (ffmpeg's
// framemd5) with ids of their own (trace_headers), a growing encoder stream is read while it is
// written, the sound is cut at the video's end, the cover, the refusals, and the assembly thread's
// handling of the sound thread.
#include "framekiln/encode/smart/mux.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "encode/smart_test_util.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"

namespace framekiln::mux {
namespace {

using smart_test::fixture;
using smart_test::frame_hashes;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A fixture's stream as the plan examines it.
std::shared_ptr<const smart::SourceScan> scan_of(const std::string& name) {
  // Any failure to open the fixture, parse its codec configuration or index its packets is thrown,
  // so a test fails before it builds a job. The scan's bitrate is left at 0.
  const std::string path = fixture(name);
  auto input = media_ffmpeg::open_local_input(path);
  if (!input) throw std::runtime_error(input.error());
  // The fixture's best video stream is the one scanned; any other streams in the file are not
  // looked at here.
  const int stream = av_find_best_stream(input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodecParameters& par = *(*input)->streams[stream]->codecpar;
  // Any codec other than HEVC is passed to parse_config with the flag false, so the extradata is
  // parsed as the non-HEVC form.
  const bool hevc = par.codec_id == AV_CODEC_ID_HEVC;
  auto config = bitstream::parse_config(
      hevc, bitstream::ByteSpan(par.extradata, static_cast<std::size_t>(par.extradata_size)));
  if (!config) throw std::runtime_error(config.error());
  auto index = smart::index_packets(**input, stream, *config);
  if (!index) throw std::runtime_error(index.error());
  return std::make_shared<const smart::SourceScan>(
      smart::SourceScan{.path = path, .config = *config, .index = *index, .bitrate = 0});
}

// Each test writes into a directory of its own, named by process id and test name, so tests and
// concurrent runs cannot see each other's outputs.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("framekiln-mux-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing before creating drops leftovers from an earlier run that had the same pid and test
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every job built here writes MP4 at 25 fps and 160x96 into the test's directory. Pieces are
  // {scan, first, end} with end excluded, so {closed, 60, 96} is 36 frames.
  AssemblyJob job_of(std::vector<Piece> pieces, const std::string& name = "out.mp4") const {
    AssemblyJob job;
    job.pieces = std::move(pieces);
    job.output = dir_ / name;
    job.container = "mp4";
    job.frame_rate = AVRational{25, 1};
    job.width = 160;
    job.height = 96;
    return job;
  }

  // The fixture as fragmented MP4, the form the encoder writes (its keyframes every 12 frames).
  std::string fragmented(const std::string& name) const {
    const std::string out = (dir_ / ("frag-" + name)).string();
    // Only the video is copied, unchanged, into a fragmented MP4 with an empty moov, using the
    // same movflags the encoder in the streaming test writes with.
    const auto run = framekiln::testing::run_program(
        "ffmpeg",
        {"-nostdin", "-v", "error", "-y", "-i", fixture(name), "-map", "0:v", "-c", "copy", "-f",
         "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", out});
    if (!run.status.success()) throw std::runtime_error(run.err);
    return out;
  }

  fs::path dir_;
};

// kNoCover never supplies a picture, and kGoOn never asks the assembly to stop.
const CoverFn kNoCover = [] { return std::nullopt; };
const GoOnFn kGoOn = [] { return true; };

TEST_F(MuxTest, CopiesPiecesInAnyOrderWithIdsOfTheirOwn) {
  const auto closed = scan_of("smart_h264_closed.mp4");
  const auto slow = scan_of("smart_h264_slow.mp4");
  // A jump forward in one source, back to its start, then another source.
  AssemblyJob job = job_of({{closed, 60, 96}, {closed, 0, 36}, {slow, 12, 48}});
  // Three 36-frame pieces are expected to join into 108 frames, in the order listed rather than in
  // source order.
  ASSERT_TRUE(assemble(job, kNoCover, kGoOn));

  EXPECT_EQ(smart_test::decode_errors(job.output), "");
  const auto closed_frames = frame_hashes(fixture("smart_h264_closed.mp4"));
  const auto slow_frames = frame_hashes(fixture("smart_h264_slow.mp4"));
  std::vector<std::string> want(closed_frames.begin() + 60, closed_frames.begin() + 96);
  want.insert(want.end(), closed_frames.begin(), closed_frames.begin() + 36);
  want.insert(want.end(), slow_frames.begin() + 12, slow_frames.begin() + 48);
  EXPECT_THAT(frame_hashes(job.output), ElementsAreArray(want));

  // The first source keeps its ids; the second gets the smallest free SPS and PPS ids (PPS 0 → 1,
  // a code 2 bits longer), in its parameter sets and in every slice.
  std::set<std::int64_t> slice_pps;
  // Each PPS id found in the output is mapped to the SPS id it refers to, so a renumbered PPS that
  // points at the wrong SPS shows up.
  std::map<std::int64_t, std::int64_t> pps_sps;
  for (const auto& section : smart_test::trace_headers(job.output)) {
    if (section.title.find("Slice Header") != std::string::npos) {
      slice_pps.insert(section.value("pic_parameter_set_id"));
    } else if (section.title.find("Picture Parameter Set") != std::string::npos) {
      pps_sps[section.value("pic_parameter_set_id")] = section.value("seq_parameter_set_id");
    }
  }
  // Slices must use exactly the two PPS ids, and each PPS must point at the SPS of the same
  // number.
  EXPECT_EQ(slice_pps, (std::set<std::int64_t>{0, 1}));
  EXPECT_EQ(pps_sps, (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 1}}));
}

TEST_F(MuxTest, TakesRenderedStretchesFromTheEncoderStreamWhileItIsWritten) {
  const auto closed = scan_of("smart_h264_closed.mp4");
  const fs::path video = dir_ / "video.mp4";
  // A null scan marks a piece taken from the encoder's stream. Frames 0..20 and 20..50 are its 50
  // frames, with 36 copied source frames between them.
  AssemblyJob job = job_of({{nullptr, 0, 20}, {closed, 36, 72}, {nullptr, 20, 50}});
  job.encoder_stream = video;

  // The assembly starts before the encoder has made its file.
  common::Status assembled;
  std::thread assembly([&] { assembled = assemble(job, kNoCover, kGoOn); });
  common::Command encoder("ffmpeg");
  encoder.args({"-nostdin",
                "-v",
                "error",
                "-y",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=size=160x96:rate=25",
                "-frames:v",
                "50",
                "-c:v",
                "libx264",
                "-preset",
                "medium",
                "-pix_fmt",
                "yuv420p",
                "-colorspace",
                "bt709",
                "-force_key_frames",
                encode::forced_keyframe_times(std::vector<std::uint64_t>{0, 20}, 25),
                "-f",
                "mp4",
                "-movflags",
                "+frag_keyframe+empty_moov+default_base_moof",
                video.string()});
  auto child = encoder.spawn();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait().value().success());
  // Done is set only after the encoder has exited. Until then, an empty read of the growing file
  // makes the assembly wait instead of ending the stream.
  job.encoder_done->store(true);
  assembly.join();
  ASSERT_TRUE(assembled) << assembled.error();

  EXPECT_EQ(smart_test::decode_errors(job.output), "");
  const auto encoded = frame_hashes(video.string());
  const auto source = frame_hashes(fixture("smart_h264_closed.mp4"));
  // The expected output is the encoder's frames 0-19, then source frames 36-71, then the encoder's
  // frames 20-49.
  std::vector<std::string> want(encoded.begin(), encoded.begin() + 20);
  want.insert(want.end(), source.begin() + 36, source.begin() + 72);
  want.insert(want.end(), encoded.begin() + 20, encoded.end());
  EXPECT_THAT(frame_hashes(job.output), ElementsAreArray(want));
}

TEST_F(MuxTest, CutsTheSoundAtTheVideosEnd) {
  AssemblyJob job = job_of({{scan_of("smart_h264_closed.mp4"), 0, 36}});
  job.audio = fixture("smart_tone.m4a");  // 6 s against 1.44 s of video
  // That is 36 frames at 25 fps in 48 kHz samples: 36 * 48000 / 25 = 69120, or 1.44 s.
  job.audio_end = 36 * 48000 / 25;
  ASSERT_TRUE(assemble(job, kNoCover, kGoOn));

  auto [out, status] = framekiln::testing::command_output(std::move(common::Command("ffprobe").args(
      {"-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts,duration", "-of",
       "csv=p=0", job.output.string()})));
  ASSERT_TRUE(status.success());
  // Each csv line is "pts,duration". The last packet's end is kept, so the check below sees where
  // the sound actually stops.
  std::int64_t last_end = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;  // after a packet with side data (the encoder's priming)
    const auto comma = line.find(',');
    last_end = std::stoll(line.substr(0, comma)) + std::stoll(line.substr(comma + 1));
  }
  EXPECT_EQ(last_end, 36 * 48000 / 25);  // the tone's packets are in 1/48000
  EXPECT_EQ(smart_test::decode_errors(job.output), "");
}

TEST_F(MuxTest, AddsTheCoverItIsGivenAndStopsBeforeTheTrailerWhenCanceled) {
  const auto closed = scan_of("smart_h264_closed.mp4");
  const fs::path jpeg = dir_ / "poster.jpg";
  ASSERT_TRUE(framekiln::testing::run_program(
                  "ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x96",
                             "-frames:v", "1", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f",
                             "mjpeg", jpeg.string()})
                  .status.success());
  std::ifstream in(jpeg, std::ios::binary);
  // The whole JPEG file is read into a string, and that string is the cover these cases hand to
  // assemble.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const struct {
    const char* name;
    std::optional<std::string> cover;
    bool cancel_while_waiting;
    bool finished;
    bool covered;
  } cases[] = {
      {"a cover", bytes, false, true, true},
      // MP4 keeps a cover as metadata of the file: without a picture there is nothing to show.
      {"none to give", std::nullopt, false, true, false},
      {"canceled while the cover is awaited", bytes, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyJob job = job_of({{closed, 0, 24}});
    // With cover set, assemble calls the cover function. The third case raises the job's cancel
    // flag inside that call.
    job.cover = true;
    const auto status = assemble(
        job,
        [&] {
          if (c.cancel_while_waiting) job.cancel->store(true);
          return c.cover;
        },
        kGoOn);
    if (!c.finished) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), "export canceled by user");
      // No trailer: no index, nothing a player could open.
      EXPECT_FALSE(media_ffmpeg::open_local_input(job.output.string()));
      continue;
    }
    ASSERT_TRUE(status) << status.error();
    auto [out, probed] =
        framekiln::testing::command_output(std::move(common::Command("ffprobe").args(
            {"-v", "error", "-count_packets", "-show_entries",
             "stream=index,codec_name,nb_read_packets:stream_disposition=attached_pic", "-of",
             "csv=p=0", job.output.string()})));
    ASSERT_TRUE(probed.success());
    // The csv fields are index, codec, packets read and attached_pic. The video is stream 0 with
    // its 24 frames and is not a cover.
    EXPECT_THAT(out, HasSubstr("0,h264,24,0\n"));
    // A cover appears as a second stream: one MJPEG packet marked as an attached picture.
    EXPECT_EQ(out.find("1,mjpeg,1,1\n") != std::string::npos, c.covered) << out;
  }
}

// One byte is appended to each copy's record, which makes the copies 33 distinct configurations of
// the same source.
TEST_F(MuxTest, RefusesWhatItCannotJoin) {
  const auto closed = scan_of("smart_h264_closed.mp4");
  // 33 configurations (told apart by their record bytes) need 33 SPS ids of H.264's 32.
  std::vector<Piece> crowd;
  for (std::uint8_t i = 0; i < 33; ++i) {
    auto scan = std::make_shared<smart::SourceScan>(*closed);
    scan->config.record.push_back(i);
    crowd.push_back({scan, 0, 12});
  }
  const std::string stream = fragmented("smart_h264_closed.mp4");
  const auto packets = smart_test::probe_packets(stream);
  const auto probed = smart_test::probe_stream(stream);
  // The display frame of the second packet in decode order, from (pts - start) * time_base * rate
  // rounded. With the decode order noted below this is frame 4, outside a 0..2 stretch.
  const auto second_shows = std::llround(static_cast<double>(packets[1].pts - probed.start_pts) *
                                         probed.time_base * probed.rate);
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    std::optional<std::string> encoder_stream;
    std::string error;
  } cases[] = {
      {"an empty range", {{closed, 5, 5}}, std::nullopt, "mux: bad range 5..5 of 100"},
      {"past the source's end", {{closed, 96, 101}}, std::nullopt, "mux: bad range 96..101 of 100"},
      {"not from a clean cut",
       {{closed, 5, 20}},
       std::nullopt,
       "mux: frames 5..20 are not a clean run of packets"},
      {"nothing", {}, std::nullopt, "mux: no configurations"},
      {"an encoded piece and no encoder",
       {{nullptr, 0, 10}},
       std::nullopt,
       "mux: an encoded piece without an encoded stream"},
      {"more configurations than ids", crowd, std::nullopt, "mux: out of SPS ids"},
      // Decode order 0 4 2 1 3 | 8 6 5 7 ...: the second stretch starts on a P picture.
      {"a stretch not starting on a keyframe",
       {{nullptr, 0, 5}, {nullptr, 5, 9}},
       stream,
       "mux: rendered frame 5 is not a keyframe in the encoder's stream"},
      {"a stretch whose frames reach beyond it",
       {{nullptr, 0, 2}},
       stream,
       fmt::format("mux: encoded frame {} strayed out of 0..2", second_shows)},
      {"an encoder stream shorter than asked",
       {{nullptr, 0, 200}},
       stream,
       "mux: the encoder's stream ended at frame 100 of 200"},
      {"no encoder stream at all",
       {{nullptr, 0, 10}},
       (dir_ / "none.mp4").string(),
       "mux: open " + common::debug_quoted((dir_ / "none.mp4").string()) +
           ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyJob job = job_of(c.pieces);
    // Only the cases that name a stream set one; the others keep job_of's default.
    if (c.encoder_stream) job.encoder_stream = *c.encoder_stream;
    // Done is set before assembling, so reading the encoder's stream ends at the file's end
    // instead of waiting for more.
    job.encoder_done->store(true);
    const auto status = assemble(job, kNoCover, kGoOn);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.error);
  }
}

// The two pieces make 200 packets in all.
TEST_F(MuxTest, AsksWhetherToGoOnEvery120Packets) {
  const auto closed = scan_of("smart_h264_closed.mp4");
  int asked = 0;
  AssemblyJob job = job_of({{closed, 0, 100}, {closed, 0, 100}});
  // The first call already returns false (++asked gives 1, and 1 < 1 is false), so the assembly
  // must stop at its first question.
  const auto status = assemble(job, kNoCover, [&] { return ++asked < 1; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "export canceled by user");
  // A count of 1 shows that nothing asks again after the refusal.
  EXPECT_EQ(asked, 1);
}

TEST(TailRead, ReadsWhatIsThereAndEndsOnlyOnceTheEncoderHadFinished) {
  const fs::path file =
      fs::temp_directory_path() / ("framekiln-tail-" + std::to_string(::getpid()));
  std::atomic<bool> done{false}, cancel{false};
  const auto open_tail = [&] {
    // TailInput refers to the caller's done and cancel flags and holds the descriptor it reads
    // from.
    TailInput tail{.done = &done, .cancel = &cancel, .file = {}};
    tail.file.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return tail;
  };
  std::uint8_t buffer[16];

  std::ofstream(file) << "abc";
  TailInput tail = open_tail();
  // Bytes already in the file are returned at once, with no wait.
  EXPECT_EQ(tail_read(tail, buffer, sizeof buffer), 3);

  // Empty while the encoder runs: the read waits, and takes what is written meanwhile.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(file, std::ios::app) << "de";
  });
  // The read starts on an empty tail with done false, so it waits until the writer thread appends
  // "de" and then returns those 2 bytes.
  EXPECT_EQ(tail_read(tail, buffer, sizeof buffer), 2);
  writer.join();

  // The encoder finished while the reader waited: what it wrote last is still read, then the end.
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(file, std::ios::app) << "f";
    done.store(true);
  });
  EXPECT_EQ(tail_read(tail, buffer, sizeof buffer), 1);
  finisher.join();
  // Once done is set and nothing is left unread, the read reports FFmpeg's end of file rather than
  // waiting.
  EXPECT_EQ(tail_read(tail, buffer, sizeof buffer), AVERROR_EOF);

  // A cancel ends a wait; a read error is FFmpeg's I/O error.
  done.store(false);
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.store(true);
  });
  EXPECT_EQ(tail_read(tail, buffer, sizeof buffer), AVERROR_EXIT);
  canceler.join();
  // The flag is cleared so the read of the directory below is not ended early by the cancel.
  cancel.store(false);
  TailInput directory{.done = &done, .cancel = &cancel, .file = {}};
  // Reading a directory descriptor fails in read(); tail_read is expected to report that as
  // AVERROR(EIO).
  directory.file.reset(::open(fs::temp_directory_path().c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(tail_read(directory, buffer, sizeof buffer), AVERROR(EIO));
  fs::remove(file);
}

// run_assembly is given an empty job, so each case ends with the sound thread's outcome. A missing
// thread and a failure carry the "sound thread failed" prefix, while a cancel is passed on
// unchanged.
TEST(RunAssembly, WaitsForTheSoundAndReportsItsFailure) {
  const struct {
    const char* name;
    std::optional<std::string> sound_error;  // the sound thread ends with it; none: no thread
    std::string error;
  } cases[] = {
      {"no sound thread", std::nullopt, "the sound thread failed: no sound thread"},
      {"the sound failed", "GET /tone.m4a: HTTP 503",
       "the sound thread failed: GET /tone.m4a: HTTP 503"},
      {"the sound was canceled", "export canceled by user", "export canceled by user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<encode::Sound> sound;
    if (c.sound_error)
      sound = encode::spawn_audio(encode::SoundJob{.resolve_error = c.sound_error});
    AssemblyJob job;
    auto [sender, receiver] = common::channel<std::optional<std::string>>(1);
    const auto status = run_assembly(job, std::move(sound), std::move(receiver));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.error);
  }
}

// Each start after the first gets a time a quarter frame early, (start - 0.25) / fps with six
// decimals, joined by commas. For {0, 5, 25} at 25 fps that is 4.75 / 25 = 0.19 and 24.75 / 25 =
// 0.99, and a lone start 0 gives an empty string.
TEST(SmartEncoder, ForcesAKeyframeAQuarterFrameBeforeEachLaterStretch) {
  const struct {
    std::vector<std::uint64_t> starts;
    double fps;
    std::string want;
  } cases[] = {
      {{0}, 30, ""},
      {{0, 30}, 30, "0.991667"},
      {{0, 5, 25}, 25, "0.190000,0.990000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode::forced_keyframe_times(c.starts, c.fps), c.want);
  }
}

TEST(SmartEncoder, TakesTheFrameRateAsFFmpegReadsItsText) {
  const struct {
    double fps;
    AVRational want;
  } cases[] = {
      {30, {30, 1}},
      {29.97, {2997, 100}},
      {30000.0 / 1001, {30000, 1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    // The expected fractions match ffmpeg's reading of the printed rate: 29.97 becomes 2997/100
    // rather than an NTSC rate, while 30000/1001 keeps its exact form.
    const AVRational got = encode::frame_rate_fraction(c.fps);
    EXPECT_EQ(got.num, c.want.num);
    EXPECT_EQ(got.den, c.want.den);
  }
}

}  // namespace
}  // namespace framekiln::mux
