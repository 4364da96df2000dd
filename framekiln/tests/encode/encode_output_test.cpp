// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Real encodes checked with ffprobe, the sound file, the poster, and the waits on children.
#include <algorithm>
#include <cmath>

#include "encode/encode_test_support.hpp"
#include "framekiln/encode/encode.hpp"

namespace {

using namespace framekiln::encode;
using encode_test::behave;
using encode_test::calls;
using encode_test::ffprobe;
using encode_test::work_dir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs real encodes through the export's own command builders and checks the results with ffprobe
// and by decoding pixels, then drives encode_aac, attach_poster, wait_child and explain_pump_error
// through a scripted ffmpeg to check cancellation, error sentences and that no child is left
// behind. The ffmpeg these calls reach is the wrapper set up by the support file: it logs each
// argument list to calls.log, runs any snippet set with behave, then execs the real program, so a
// snippet that exits or sleeps replaces the real encode. kOtherSentence is the message expected
// when ffmpeg fails without any recognised line on stderr.
constexpr const char* kOtherSentence =
    "The video encoder stopped unexpectedly. Export again, and if it fails the same way, restart "
    "Plovik.";

struct Rgb {
  int r, g, b;
};

// One frame of a solid colour, as RGBA or as NV12 (BT.709, limited range).
std::string solid_frame(std::uint32_t w, std::uint32_t h, Rgb c, bool nv12) {
  // RGBA is four bytes per pixel with an opaque alpha byte, row after row.
  if (!nv12) {
    std::string f;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      f += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b), '\xff'};
    }
    return f;
  }
  // NV12 uses BT.709 limited range: luma is 16 plus 219 times Y, and the chroma divisors are
  // 2(1−0.0722) and 2(1−0.2126). For the colour {200, 80, 40}, Y is about 0.402, so every luma
  // byte is 104.
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  auto byte = [](double v) { return static_cast<char>(static_cast<int>(std::lround(v))); };
  // Because the colour is solid, the whole luma plane is one value and every chroma pair is the
  // same.
  std::string f(std::size_t{w} * h, byte(16 + 219 * y));
  const char cb = byte(128 + 224 * (b - y) / 1.8556), cr = byte(128 + 224 * (r - y) / 1.5748);
  // One interleaved Cb/Cr pair per 2×2 block, w*h/4 pairs in all, which presumes even dimensions
  // as in every caller here (64×36 gives 576 pairs).
  for (std::size_t i = 0; i < std::size_t{w} * h / 4; ++i) f += {cb, cr};
  return f;
}

// Writes a 440 Hz stereo sine at 48 kHz as float PCM into work_dir, using the ffmpeg found on PATH
// rather than the wrapper.
std::filesystem::path make_wav(const std::string& name, double seconds) {
  auto wav = work_dir() / name;
  auto [out, status] = encode_test::output_of(std::move(common::Command("ffmpeg").args(
      {"-y", "-v", "error", "-f", "lavfi", "-i",
       "sine=f=440:d=" + std::to_string(seconds) + ":sample_rate=48000", "-ac", "2", "-c:a",
       "pcm_f32le", wav.string()})));
  EXPECT_TRUE(status.success());
  return wav;
}

// The first decoded picture's centre pixel.
Rgb centre_pixel(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h) {
  // Asks for one frame of the first video stream as packed RGB on stdout, so a cover picture in a
  // later stream cannot be what gets decoded.
  auto [rgb, status] = encode_test::output_of(std::move(common::Command("ffmpeg").args(
      {"-v", "error", "-i", file.string(), "-map", "0:v:0", "-frames:v", "1", "-f", "rawvideo",
       "-pix_fmt", "rgb24", "-"})));
  EXPECT_TRUE(status.success());
  EXPECT_EQ(rgb.size(), std::size_t{w} * h * 3);
  // On a short or failed decode it returns −1 for every channel instead of indexing past the
  // buffer, so the caller's EXPECT_NEAR checks fail instead.
  if (rgb.size() != std::size_t{w} * h * 3) return {-1, -1, -1};
  // Row h/2, column w/2, three bytes per pixel: for 64×36 that is (18·64 + 32)·3 = 3552.
  std::size_t at = (std::size_t{h} / 2 * w + w / 2) * 3;
  return {static_cast<unsigned char>(rgb[at]), static_cast<unsigned char>(rgb[at + 1]),
          static_cast<unsigned char>(rgb[at + 2])};
}

// Runs the encoder on `frames` copies of one frame and waits for it like an export does.
common::Result<common::ExitStatus> encode_frames(common::Command cmd, const std::string& frame,
                                                 int frames) {
  // Stdout goes nowhere because the output file is named on the command line; stderr is piped so
  // the tail can read it.
  cmd.set_stdin(common::Stdio::pipe())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::pipe());
  PLOVIK_ASSIGN_OR_RETURN(common::Child child, cmd.spawn());
  auto tail = framekiln::ffmpeg_log::StderrTail::capture(child, "encoder");
  // A write error, as when ffmpeg exits early and the pipe breaks, returns straight away without
  // waiting on the child.
  for (int i = 0; i < frames; ++i) PLOVIK_RETURN_IF_ERROR(common::write_all(child.stdin_fd(), frame));
  // Closing stdin is what tells ffmpeg the raw input has ended; waiting before it would never
  // finish.
  child.close_stdin();
  // The callback always answers true, so the wait never cancels.
  auto status = wait_child(child, [](std::uint8_t, double) { return true; });
  auto lines = tail.finish();
  // The encoder runs at "-v error", so any line it printed counts as a test failure.
  for (const auto& l : lines) ADD_FAILURE() << "ffmpeg said: " << l;
  return status;
}

// A small H.264 MP4 made with the export's own command line.
std::filesystem::path make_mp4(const std::string& name) {
  auto out = work_dir() / name;
  // Fields in order: bitrate, no audio, 30 fps in and out, 64×36 in and out, RGBA frames.
  EncoderSpec spec{"1M", std::nullopt, 30, 30, 64, 36, 64, 36, false};
  auto cmd = encoder_command(spec, VideoEncoder::x26x("libx264"), {});
  cmd.arg(out.string());
  // value() on a failed spawn or write does not return normally, so make_mp4 only hands back a
  // path after an encode that was attempted.
  EXPECT_TRUE(encode_frames(std::move(cmd), solid_frame(64, 36, {40, 90, 200}, false), 3).value().success());
  return out;
}

class EncodeOutputTest : public encode_test::EncodeTest {};

TEST_F(EncodeOutputTest, EachOutputFormatEncodesRawFramesThatFfprobeReads) {
  const auto wav = make_wav("format.mixdown.wav", 0.5);
  const Rgb colour{200, 80, 40};
  const struct {
    const char* name;
    VideoEncoder encoder;
    const char* container;  // "mp4" or "mov"
    bool nv12;
    bool audio;
    std::uint32_t out_w, out_h;
    double out_fps;
    std::string prores_profile;
    // expected
    const char* codec;
    const char* tag;
    const char* pix_fmt;
    const char* rate;
    const char* profile;   // empty: not checked
    const char* settings;  // in the stream's encoder information, empty: not checked
  } cases[] = {
      {"h264 mp4 rgba with sound", VideoEncoder::x26x("libx264"), "mp4", false, true, 64, 36, 30, "",
       "h264", "avc1", "yuv420p", "30/1", "", "bitrate=600"},
      {"h264 mov nv12 scaled", VideoEncoder::x26x("libx264"), "mov", true, false, 96, 54, 25, "",
       "h264", "avc1", "yuv420p", "25/1", "", "bitrate=600"},
      {"hevc mp4 nv12", VideoEncoder::x26x("libx265"), "mp4", true, true, 64, 36, 30, "", "hevc",
       "hvc1", "yuv420p", "30/1", "", "bitrate=600"},
      {"prores standard", VideoEncoder::prores(), "mov", false, true, 64, 36, 30, "2", "prores",
       "apcn", "yuv422p10le", "30/1", "Standard", ""},
      {"prores hq", VideoEncoder::prores(), "mov", false, false, 64, 36, 24, "3", "prores", "apch",
       "yuv422p10le", "24/1", "HQ", ""},
  };
  // Every row reuses format.mp4 or format.mov; the "-y" from encoder_command lets the next encode
  // overwrite it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = work_dir() / (std::string("format.") + c.container);
    // Frames always enter at 64×36 and 30 fps, so the scaled row and the 24 and 25 fps rows
    // exercise the filter chain.
    EncoderSpec spec{"600k", std::nullopt, 30, c.out_fps, 64, 36, c.out_w, c.out_h, c.nv12};
    if (c.audio) spec.audio_input = wav;
    auto cmd = encoder_command(spec, c.encoder, {.prores_profile = c.prores_profile});
    // The plain export's tail of the command.
    if (c.encoder.kind() == VideoEncoder::Kind::ProRes) {
      cmd.args({"-c:a", "pcm_s16le"});
    } else {
      cmd.args({"-c:a", "aac", "-b:a", "192k"});
    }
    // "-shortest" ends the file with the six video frames even though the sound lasts half a
    // second.
    cmd.args({"-movflags", "+faststart+write_colr", "-shortest", out.string()});
    auto status = encode_frames(std::move(cmd), solid_frame(64, 36, colour, c.nv12), 6);
    ASSERT_TRUE(status.has_value()) << status.error();
    ASSERT_TRUE(status->success());

    auto info = ffprobe(out);
    ASSERT_TRUE(info.contains("streams"));
    const auto& v = info["streams"][0];
    EXPECT_EQ(v["codec_type"], "video");
    EXPECT_EQ(v["codec_name"], c.codec);
    EXPECT_EQ(v["codec_tag_string"], c.tag);
    EXPECT_EQ(v["width"], c.out_w);
    EXPECT_EQ(v["height"], c.out_h);
    EXPECT_EQ(v["r_frame_rate"], c.rate);
    EXPECT_EQ(v["pix_fmt"], c.pix_fmt);
    EXPECT_EQ(v["color_range"], "tv");
    EXPECT_EQ(v["color_space"], "bt709");
    EXPECT_EQ(v["color_transfer"], "bt709");
    EXPECT_EQ(v["color_primaries"], "bt709");
    // An empty expected string means the row does not check that field.
    if (*c.profile != '\0') {
      EXPECT_EQ(v["profile"], c.profile);
    }
    // MOV files report the QuickTime brand with two trailing spaces, MP4 files "isom".
    EXPECT_EQ(info["format"]["tags"]["major_brand"], std::string(c.container) == "mov" ? "qt  " : "isom");
    EXPECT_EQ(info["streams"].size(), c.audio ? 2u : 1u);
    if (c.audio) {
      EXPECT_EQ(info["streams"][1]["codec_name"],
                c.encoder.kind() == VideoEncoder::Kind::ProRes ? "pcm_s16le" : "aac");
    }
    // x264 and x265 write their settings into the stream: the bitrate reached the encoder.
    if (*c.settings != '\0') {
      EXPECT_THAT(encode_test::read_bytes(out), HasSubstr(c.settings));
    }
    // RGBA and NV12 frames of one colour decode to that colour.
    Rgb got = centre_pixel(out, c.out_w, c.out_h);
    // A tolerance of 6 per channel absorbs the YUV round trip and chroma subsampling.
    EXPECT_NEAR(got.r, colour.r, 6);
    EXPECT_NEAR(got.g, colour.g, 6);
    EXPECT_NEAR(got.b, colour.b, 6);
  }
}

TEST_F(EncodeOutputTest, AacEncodingOfAWavGivesAnAacMp4) {
  const auto wav = make_wav("clip.mixdown.wav", 0.5);
  const auto m4a = work_dir() / "clip.audio.m4a";
  // The callback answering false means the encode is never canceled.
  ASSERT_TRUE(encode_aac(wav, m4a, [] { return false; }).has_value());
  auto info = ffprobe(m4a);
  ASSERT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "aac");
  EXPECT_EQ(info["streams"][0]["sample_rate"], "48000");
  EXPECT_EQ(info["streams"][0]["channels"], 2);
  EXPECT_EQ(info["format"]["tags"]["major_brand"], "isom");
  // The AAC choice probe, then the encode with the chosen encoder.
  ASSERT_FALSE(calls().empty());
  // Only the last logged call is checked; earlier calls, such as the encoder-choice probe, are in
  // calls() before it. Both paths carry the "file:" prefix.
  EXPECT_EQ(calls().back(), "-y -v error -i file:" + wav.string() +
                                " -c:a aac -b:a 192k -f mp4 file:" + m4a.string());
}

// Local paths reach ffmpeg as files whatever their names: not as options ("-x") and not as
// protocols ("concat:", "pipe:").
TEST_F(EncodeOutputTest, PathsThatLookLikeOptionsOrProtocolsStayFiles) {
  // "pipe:1" is a legal file name on disk, and ffmpeg would read it as a protocol without a
  // prefix.
  const auto folder = work_dir() / "odd names";
  std::filesystem::create_directories(folder);
  const auto wav = make_wav("plain.mixdown.wav", 0.2);
  std::filesystem::copy_file(wav, folder / "pipe:1",
                             std::filesystem::copy_options::overwrite_existing);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(folder);  // relative names, as a worker started in that folder has
  // Relative names, with the working directory changed, so no leading folder separates "-y.m4a"
  // from option syntax.
  auto done = encode_aac("pipe:1", "-y.m4a", {});
  // The directory is restored before any assertion, so a failing ASSERT cannot leave later tests
  // running in the odd folder.
  std::filesystem::current_path(before);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(ffprobe(folder / "-y.m4a")["streams"][0]["codec_name"], "aac");
}

// Both companion paths are symlinks to a file outside the export; attach_poster must replace or
// remove them rather than write through them, and the MP4 must still gain its cover stream.
TEST_F(EncodeOutputTest, PosterCompanionsDoNotFollowPlantedSymlinks) {
  const auto mp4 = make_mp4("planted.mp4");
  const auto victim = work_dir() / "victim.txt";
  std::ofstream(victim) << "keep me";
  std::filesystem::remove(work_dir() / "planted.poster.raw");
  std::filesystem::remove(work_dir() / "planted.poster.mp4");
  std::filesystem::create_symlink(victim, work_dir() / "planted.poster.raw");
  std::filesystem::create_symlink(victim, work_dir() / "planted.poster.mp4");
  const std::string rgba = solid_frame(64, 36, {20, 20, 250}, false);
  auto done =
      attach_poster(mp4, std::span(reinterpret_cast<const std::uint8_t*>(rgba.data()), rgba.size()),
                    64, 36, false, {});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(encode_test::read_bytes(victim), "keep me");
  EXPECT_EQ(ffprobe(mp4)["streams"].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "planted.poster.raw"));
}

TEST_F(EncodeOutputTest, AacEncodingIsCanceledAndItsChildCollected) {
  aac_encoder();  // decided before the fake hangs
  // From here on every wrapper call sleeps instead of encoding.
  behave("exec sleep 30");
  int asked = 0;
  // The callback is polled during the wait and asks to cancel on its third call.
  auto done = encode_aac(work_dir() / "x.wav", work_dir() / "x.m4a", [&] { return ++asked >= 3; });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "export canceled by user");
  // An empty child list shows the sleeping process was killed and reaped, not left behind.
  EXPECT_THAT(common::testing::children(), IsEmpty());
}

// Each plain sentence, made to happen by what a fake ffmpeg says when it fails.
TEST_F(EncodeOutputTest, SoundEncoderFailuresGetTheirPlainSentence) {
  // The encoder choice is made once with the plain wrapper, so the failure snippets only hit the
  // encode itself.
  aac_encoder();
  const std::string details = "\nDetails: the sound encoder: ffmpeg ";
  const struct {
    const char* snippet;
    std::string want;
  } cases[] = {
      {"echo 'av_interleaved_write_frame(): No space left on device' >&2; exit 1",
       "This computer ran out of disk space while exporting. Free up some space, then export again." +
           details + "exited with code 1: av_interleaved_write_frame(): No space left on device"},
      {"echo 'dyld: Library not loaded: @rpath/libavcodec.dylib' >&2; exit 1",
       "Plovik's video tools didn't start on this computer. Download Plovik again from "
       "https://plovik.app/download, install it over this copy, then export again." +
           details + "exited with code 1: dyld: Library not loaded: @rpath/libavcodec.dylib"},
      {"echo 'x.m4a: Permission denied' >&2; echo 'Conversion failed!' >&2; exit 1",
       "Plovik wasn't allowed to write the video file. Restart Plovik and export again." + details +
           "exited with code 1: x.m4a: Permission denied"},
      {"echo 'Error while opening encoder for output stream #0:0' >&2; exit 1",
       "This computer's video encoder wouldn't start. Close any app that's recording or sharing your "
       "screen, then export again. If it still fails, restart your computer." +
           details + "exited with code 1: Error while opening encoder for output stream #0:0"},
      {"exit 1", kOtherSentence + details + "exited with code 1 and said nothing"},
      {"kill -9 $$", kOtherSentence + details + "was stopped by signal 9 and said nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snippet);
    behave(c.snippet);
    auto done = encode_aac(work_dir() / "x.wav", work_dir() / "x.m4a", {});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.want);
    EXPECT_THAT(common::testing::children(), IsEmpty());
  }
}

// With the wrapper deleted, FFMPEG_BIN names a missing file and spawning fails with ENOENT; the
// details name the program path and the OS error.
TEST_F(EncodeOutputTest, MissingFfmpegGetsTheToolsSentence) {
  aac_encoder();
  encode_test::remove_fake_program();
  auto done = encode_aac(work_dir() / "x.wav", work_dir() / "x.m4a", {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "Plovik's video tools didn't start on this computer. Download Plovik again from "
            "https://plovik.app/download, install it over this copy, then export again.\nDetails: "
            "spawn ffmpeg (" + ffmpeg_bin() + "): No such file or directory (os error 2)");
}

TEST_F(EncodeOutputTest, PosterIsAttachedAsACoverPicture) {
  const auto mp4 = make_mp4("poster.mp4");
  const std::string rgba = solid_frame(64, 36, {250, 20, 20}, false);
  std::vector<std::pair<int, double>> reports;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(rgba.data()), rgba.size());
  // Every progress report must be stage 3 at 88 percent, the values wait_child reports.
  auto done = attach_poster(mp4, bytes, 64, 36, false, [&](std::uint8_t stage, double percent) {
                              reports.emplace_back(stage, percent);
                              return true;
                            });
  ASSERT_TRUE(done.has_value()) << done.error();
  auto info = ffprobe(mp4);
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(info["streams"][0]["disposition"]["attached_pic"], 0);
  EXPECT_EQ(info["streams"][1]["codec_name"], "mjpeg");
  EXPECT_EQ(info["streams"][1]["disposition"]["attached_pic"], 1);
  // The red poster sits in the second stream, so the blue centre pixel proves the export stayed
  // first.
  Rgb cover = centre_pixel(mp4, 64, 36);  // the first video stream is still the export
  EXPECT_NEAR(cover.b, 200, 8);
  for (const auto& r : reports) EXPECT_EQ(r, std::make_pair(3, 88.0));
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "poster.poster.raw"));
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "poster.poster.mp4"));
}

// A MOV export takes no poster: nothing is spawned, no companion is written, and the file's bytes
// stay as they were.
TEST_F(EncodeOutputTest, PosterOnMovDoesNothing) {
  const auto mov = work_dir() / "clip.mov";
  std::ofstream(mov) << "not touched";
  const std::uint8_t pixel[4] = {1, 2, 3, 4};
  ASSERT_TRUE(attach_poster(mov, pixel, 1, 1, true, {}).has_value());
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "clip.poster.raw"));
  EXPECT_EQ(encode_test::read_bytes(mov), "not touched");
}

TEST_F(EncodeOutputTest, FailedOrCanceledPosterLeavesTheExportAndNoCompanions) {
  const auto mp4 = work_dir() / "keep.mp4";
  const struct {
    const char* snippet;
    bool go_on;
    const char* want;
  } cases[] = {
      {"touch \"$FAKE_DIR/keep.poster.mp4\"; exit 1", true, "ffmpeg poster remux exited with exit status 1"},
      {"exec sleep 30", false, "export canceled by user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snippet);
    // The export is rewritten each round, so the second case starts from the same bytes.
    std::ofstream(mp4) << "unpostered";
    behave(c.snippet);
    const std::uint8_t pixel[4] = {1, 2, 3, 4};
    auto done = attach_poster(mp4, pixel, 1, 1, false, [&](std::uint8_t, double) { return c.go_on; });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.want);
    EXPECT_EQ(encode_test::read_bytes(mp4), "unpostered");
    EXPECT_FALSE(std::filesystem::exists(work_dir() / "keep.poster.raw"));
    EXPECT_FALSE(std::filesystem::exists(work_dir() / "keep.poster.mp4"));
    EXPECT_THAT(common::testing::children(), IsEmpty());
  }
}

// wait_child reports once before it waits, so a callback answering false cancels a 30-second sleep
// straight away, with exactly one report.
TEST_F(EncodeOutputTest, WaitReportsAtOnceAndStopsOnTheAnswer) {
  auto child = common::Command("sleep").arg("30").spawn();
  ASSERT_TRUE(child.has_value());
  std::vector<std::pair<int, double>> reports;
  auto status = wait_child(*child, [&](std::uint8_t stage, double percent) {
    reports.emplace_back(stage, percent);
    return false;
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "export canceled by user");
  EXPECT_EQ(reports, (std::vector<std::pair<int, double>>{{3, 88.0}}));
  EXPECT_THAT(common::testing::children(), IsEmpty());

  auto quick = common::Command("sh").args({"-c", "exit 4"}).spawn();
  ASSERT_TRUE(quick.has_value());
  // An empty callback is accepted, and a normal exit keeps its exit code.
  EXPECT_EQ(wait_child(*quick, {}).value(), (common::ExitStatus{common::ExitStatus::Kind::Exited, 4}));
}

TEST_F(EncodeOutputTest, PumpErrorIsExplainedFromTheEncoder) {
  const std::string pump = "the encoder stopped taking frames at frame 3 (Broken pipe (os error 32))";
  auto run = [&](const char* script, std::string error) {
    auto child = common::Command("sh").args({"-c", script}).set_stderr(common::Stdio::pipe()).spawn();
    EXPECT_TRUE(child.has_value());
    auto tail = framekiln::ffmpeg_log::StderrTail::capture(*child, "encoder");
    auto text = explain_pump_error(std::move(error), *child, tail, framekiln::ffmpeg_log::FrameSize{64, 36});
    tail.finish();
    return text;
  };
  // Here the error does not mention the encoder; with the shell exiting 1 and printing nothing,
  // the text comes back exactly as given.
  EXPECT_EQ(run("exit 1", "frame 3 rendered without its source"), "frame 3 rendered without its source");
  // A recognised stderr line turns the frame-writing error into the matching plain sentence, with
  // the original error and ffmpeg's end in the details.
  EXPECT_EQ(run("echo 'Error while opening encoder for output stream #0:0' >&2; exit 1", pump),
            "This computer's video encoder wouldn't start. Close any app that's recording or sharing your "
            "screen, then export again. If it still fails, restart your computer.\nDetails: " +
                pump + ": ffmpeg exited with code 1: Error while opening encoder for output stream #0:0");
  // An encoder that does not end within its grace time is stopped.
  EXPECT_EQ(run("exec sleep 30", pump),
            std::string(kOtherSentence) + "\nDetails: " + pump + ": ffmpeg did not exit and was stopped and said nothing");
}

}  // namespace
