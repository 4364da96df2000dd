// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <cmath>
#include <limits>

#include "encode/encode_test_support.hpp"
#include "framekiln/encode/encode.hpp"

namespace {

using namespace framekiln::encode;
using ::testing::ElementsAreArray;

using Args = std::vector<std::string>;

// Pins the pure formatting rules of the encode layer with table-driven cases: parsing codec and
// container names into a Format, the keyframe interval, the doubled buffer size, rate and
// companion-path text, the encode target's defaults, and the exact ffmpeg argument list each
// VideoEncoder kind produces. Later tests lean on earlier rules: codec_args is given the bitrate
// "12.5M" and so expects the "-bufsize" value that bufsize_text produces for it. encoder_command
// is checked against a list assembled from input, audio, colour-tag, codec and filter sections, in
// that order. No process is spawned here; the built commands are only inspected.
TEST(EncodeFormat, FromParams) {
  // A row with want set must parse to exactly that Format; a row without it must fail with exactly
  // error. Names match case-sensitively ("H264" and "MP4" fail), "h265" is accepted as HEVC,
  // absent values mean H.264 in MP4, and ProRes sets the first field (true only for MOV output in
  // these rows) even with no container, while rejecting mp4.
  const struct {
    std::optional<std::string_view> codec, container;
    std::optional<Format> want;
    const char* error;
  } cases[] = {
      {std::nullopt, std::nullopt, Format{false, Codec::H264}, ""},
      {"h264", "mov", Format{true, Codec::H264}, ""},
      {"hevc", std::nullopt, Format{false, Codec::Hevc}, ""},
      {"h265", "mp4", Format{false, Codec::Hevc}, ""},
      {"prores", std::nullopt, Format{true, Codec::ProRes}, ""},
      {"prores", "mov", Format{true, Codec::ProRes}, ""},
      {"prores", "mp4", std::nullopt, "ProRes exports are MOV-only"},
      {"H264", std::nullopt, std::nullopt, "unknown codec H264"},
      {"", std::nullopt, std::nullopt, "unknown codec "},
      {"h264", "MP4", std::nullopt, "unknown container MP4"},
      {"h264", "mkv", std::nullopt, "unknown container mkv"},
  };
  for (const auto& c : cases) {
    // "-" stands for an absent value, so a failing row shows which pair it was.
    SCOPED_TRACE(std::string(c.codec.value_or("-")) + "/" + std::string(c.container.value_or("-")));
    auto got = Format::from_params(c.codec, c.container);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The error text is compared whole, so the trailing space in "unknown codec " for an empty
      // name is part of the contract.
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// The interval is the frame count for two seconds, rounded half away from zero, then clamped to at
// least 1 and at most the uint32 maximum: 29.97 gives 59.94 and so 60, 23.976 gives 47.952 and so
// 48, 0.75 gives 1.5 and so 2, and 0.2 gives 0.4, which rounds to 0 and is raised to 1. Zero,
// negative and NaN rates also give 1, and 1e12 saturates.
TEST(EncodeFormat, KeyframeIntervalIsTwoSecondsRoundedAndAtLeastOne) {
  const struct {
    double rate;
    std::uint32_t want;
  } cases[] = {
      {30, 60},   {29.97, 60}, {23.976, 48}, {0.25, 1}, {0.75, 2}, {0.2, 1}, {0, 1},
      {-5, 1},    {std::nan(""), 1},          {1e12, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(keyframe_interval(c.rate), c.want) << c.rate;
}

// Only a leading run of digits is doubled and the text after it is copied, so "5000k" gives
// "10000k". Surrounding spaces and a leading "+" are dropped, while "-8M", a lone "+", text
// without digits and the empty string come back unchanged. The largest 64-bit value doubles to a
// 20-digit result, so the doubling is not limited to 64 bits; one more than that value no longer
// parses, and its text is returned as given.
TEST(EncodeFormat, BufsizeDoublesTheLeadingNumber) {
  const struct {
    const char* bitrate;
    const char* want;
  } cases[] = {
      {"8M", "16M"},
      {"12.5M", "24.5M"},
      {"5000k", "10000k"},
      {"fast", "fast"},
      {" 8M ", "16M"},
      {"+8M", "16M"},
      {"+", "+"},
      {"-8M", "-8M"},
      {"", ""},
      {"18446744073709551615", "36893488147419103230"},
      {"18446744073709551616k", "18446744073709551616k"},
  };
  for (const auto& c : cases) EXPECT_EQ(bufsize_text(c.bitrate), c.want) << c.bitrate;
}

// The printed rate is the shortest decimal that reads back as the same double, so 30 has no
// fraction and 30000/1001 needs sixteen fractional digits.
TEST(EncodeFormat, RatesPrintInShortestDecimalForm) {
  EXPECT_EQ(rate_text(30), "30");
  EXPECT_EQ(rate_text(29.97), "29.97");
  EXPECT_EQ(rate_text(23.976), "23.976");
  EXPECT_EQ(rate_text(0.2), "0.2");
  EXPECT_EQ(rate_text(30000.0 / 1001.0), "29.97002997002997");
}

// With empty options the job's size, rate and codec pass straight through, the bitrate defaults to
// "8M" and the ProRes profile to "2".
TEST(EncodeFormat, TargetTakesOptionsOverTheJob) {
  auto plain = encode_target(1920, 1080, 30, {}, Codec::Hevc);
  EXPECT_EQ(plain.bitrate, "8M");
  EXPECT_EQ(plain.prores_profile, "2");
  EXPECT_EQ(plain.frame_rate, 30);
  EXPECT_EQ(plain.width, 1920u);
  EXPECT_EQ(plain.height, 1080u);
  EXPECT_EQ(plain.codec, Codec::Hevc);

  // Each option overrides its own field only: width 1280 is taken while the height stays the job's
  // 1080.
  EncodeOptions options{.bitrate = "12.5M", .prores_profile = "3", .fps = 25, .width = 1280};
  auto chosen = encode_target(1920, 1080, 30, options, Codec::ProRes);
  EXPECT_EQ(chosen.bitrate, "12.5M");
  EXPECT_EQ(chosen.prores_profile, "3");
  EXPECT_EQ(chosen.frame_rate, 25);
  EXPECT_EQ(chosen.width, 1280u);
  EXPECT_EQ(chosen.height, 1080u);
  EXPECT_EQ(prores_profile_of(options), "3");
}

// The label equals the name except for a VideoToolbox encoder created with the second argument
// true, which gets " (software)" appended.
TEST(EncodeFormat, EncoderNamesAndLabels) {
  const struct {
    VideoEncoder encoder;
    const char* name;
    const char* label;
  } cases[] = {
      {VideoEncoder::nvenc("hevc_nvenc"), "hevc_nvenc", "hevc_nvenc"},
      {VideoEncoder::videotoolbox("h264_videotoolbox", false), "h264_videotoolbox", "h264_videotoolbox"},
      {VideoEncoder::videotoolbox("h264_videotoolbox", true), "h264_videotoolbox",
       "h264_videotoolbox (software)"},
      {VideoEncoder::x26x("libx265"), "libx265", "libx265"},
      {VideoEncoder::prores(), "prores_ks", "prores_ks"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encoder.name(), c.name);
    EXPECT_EQ(c.encoder.label(), c.label);
  }
}

TEST(EncodeFormat, CodecArgumentsPerEncoder) {
  const std::string x265_params =
      "colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited:log-level=error";
  const struct {
    VideoEncoder encoder;
    Args want;
  } cases[] = {
      {VideoEncoder::nvenc("h264_nvenc"),
       {"-c:v", "h264_nvenc", "-preset", "p5", "-tune", "hq", "-rc", "vbr", "-b:v", "12.5M",
        "-maxrate", "12.5M", "-bufsize", "24.5M", "-profile:v", "high", "-pix_fmt", "yuv420p",
        "-color_range", "tv"}},
      // hevc_nvenc refuses "high"; it gets "main".
      {VideoEncoder::nvenc("hevc_nvenc"),
       {"-c:v", "hevc_nvenc", "-preset", "p5", "-tune", "hq", "-rc", "vbr", "-b:v", "12.5M",
        "-maxrate", "12.5M", "-bufsize", "24.5M", "-profile:v", "main", "-pix_fmt", "yuv420p",
        "-color_range", "tv", "-tag:v", "hvc1"}},
      {VideoEncoder::videotoolbox("h264_videotoolbox", false),
       {"-c:v", "h264_videotoolbox", "-b:v", "12.5M", "-g", "48", "-profile", "high", "-coder",
        "cabac", "-spatial_aq", "1", "-allow_sw", "1", "-pix_fmt", "yuv420p", "-color_range", "tv"}},
      {VideoEncoder::videotoolbox("hevc_videotoolbox", true),
       {"-c:v", "hevc_videotoolbox", "-b:v", "12.5M", "-g", "48", "-profile", "main", "-spatial_aq",
        "1", "-require_sw", "1", "-pix_fmt", "yuv420p", "-color_range", "tv", "-tag:v", "hvc1"}},
      {VideoEncoder::x26x("libx264"),
       {"-c:v", "libx264", "-preset", "medium", "-b:v", "12.5M", "-pix_fmt", "yuv420p",
        "-color_range", "tv", "-x264-params", "colorprim=bt709:transfer=bt709:colormatrix=bt709"}},
      {VideoEncoder::x26x("libx265"),
       {"-c:v", "libx265", "-preset", "medium", "-b:v", "12.5M", "-pix_fmt", "yuv420p",
        "-color_range", "tv", "-x265-params", x265_params, "-tag:v", "hvc1"}},
      {VideoEncoder::prores(),
       {"-c:v", "prores_ks", "-profile:v", "3", "-vendor", "apl0", "-pix_fmt", "yuv422p10le",
        "-color_range", "tv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder.label());
    common::Command cmd("ffmpeg");
    // The arguments after the encoder are the bitrate, the keyframe interval and the ProRes
    // profile, as the expected "-b:v", "-g" and "-profile:v" values show.
    codec_args(cmd, c.encoder, "12.5M", 48, "3");
    EXPECT_THAT(cmd.arguments(), ElementsAreArray(c.want));
  }
}

// Input is 29.97 fps while output is 30, so these first two commands always need the fps filter.
TEST(EncodeFormat, EncoderCommandForRgbaAndNv12Frames) {
  EncoderSpec spec{.bitrate = "8M",
                   .audio_input = std::nullopt,
                   .input_frame_rate = 29.97,
                   .output_frame_rate = 30,
                   .input_width = 1920,
                   .input_height = 1080,
                   .output_width = 1920,
                   .output_height = 1080,
                   .nv12 = false};
  const auto x264 = VideoEncoder::x26x("libx264");
  Args codec{"-c:v", "libx264", "-preset", "medium", "-b:v", "8M", "-pix_fmt", "yuv420p",
             "-color_range", "tv", "-x264-params", "colorprim=bt709:transfer=bt709:colormatrix=bt709"};
  // Builds the full expected list: the raw-video stdin input, then the audio input, then BT.709
  // colour tags, then the codec section, and last the filter chain.
  auto expected = [&](const char* pix_fmt, Args audio, const std::string& filter) {
    Args want{"-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-s", "1920x1080", "-r",
              "29.97", "-i", "-"};
    want.insert(want.end(), audio.begin(), audio.end());
    for (const char* a : {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"}) {
      want.emplace_back(a);
    }
    want.insert(want.end(), codec.begin(), codec.end());
    want.emplace_back("-vf");
    want.push_back(filter);
    return want;
  };

  // RGBA frames get only an output-side colour conversion in the scale filter, tagged BT.709
  // limited range, then resampled to the output rate.
  auto rgba = encoder_command(spec, x264, {});
  EXPECT_EQ(rgba.program(), ffmpeg_bin());
  EXPECT_THAT(rgba.arguments(),
              ElementsAreArray(expected(
                  "rgba", {},
                  "scale=1920:1080:out_color_matrix=bt709:out_range=tv,setparams=color_primaries="
                  "bt709:color_trc=bt709:colorspace=bt709,fps=30")));

  // NV12 frames add input-side matrix and range to the scale filter; the audio path reaches ffmpeg
  // with a "file:" prefix.
  spec.nv12 = true;
  spec.audio_input = "/tmp/clip.mixdown.wav";
  EXPECT_THAT(
      encoder_command(spec, x264, {}).arguments(),
      ElementsAreArray(expected(
          "nv12", {"-i", "file:/tmp/clip.mixdown.wav"},
          "scale=1920:1080:in_color_matrix=bt709:in_range=tv:out_color_matrix=bt709:out_"
          "range=tv,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709,fps=30")));

  // NV12 frames for x264 at the output's own size and rate go in as they are: no filter, no
  // conversion to planar. Another size, another rate or another encoder keeps both.
  EncoderSpec same = spec;
  // With input rate equal to output rate, equal sizes, NV12 frames and x264, the expected list has
  // neither "-vf" nor "-pix_fmt yuv420p".
  same.input_frame_rate = 30;
  Args direct{"-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-r", "30",
              "-i", "-", "-i", "file:/tmp/clip.mixdown.wav", "-colorspace", "bt709", "-color_primaries",
              "bt709", "-color_trc", "bt709", "-c:v", "libx264", "-preset", "medium", "-b:v", "8M",
              "-color_range", "tv", "-x264-params", "colorprim=bt709:transfer=bt709:colormatrix=bt709"};
  EXPECT_THAT(encoder_command(same, x264, {}).arguments(), ElementsAreArray(direct));
  // True only when both "-vf" and "yuv420p" appear, so it detects a command that still converts
  // frames.
  auto filtered = [&](const EncoderSpec& s, const VideoEncoder& e) {
    const auto command = encoder_command(s, e, {});
    const auto& a = command.arguments();
    return std::find(a.begin(), a.end(), "-vf") != a.end() && std::find(a.begin(), a.end(), "yuv420p") != a.end();
  };
  EncoderSpec smaller = same;
  smaller.output_width = 1280;
  smaller.output_height = 720;
  EncoderSpec rgba_frames = same;
  rgba_frames.nv12 = false;
  EXPECT_TRUE(filtered(smaller, x264));
  EXPECT_TRUE(filtered(rgba_frames, x264));
  EXPECT_TRUE(filtered(same, VideoEncoder::x26x("libx265")));
  EXPECT_TRUE(filtered(same, VideoEncoder::nvenc("h264_nvenc")));

  // The keyframe interval follows the output rate; the ProRes profile comes from the options.
  spec.output_frame_rate = 25;
  // The spec still carries NV12 input at 29.97 fps; "-g" must read 50, two seconds at the new 25
  // fps output rate.
  auto vt = encoder_command(spec, VideoEncoder::videotoolbox("h264_videotoolbox", false), {});
  EXPECT_THAT(vt.arguments(), ::testing::Contains("-g"));
  auto g = std::find(vt.arguments().begin(), vt.arguments().end(), "-g");
  EXPECT_EQ(*(g + 1), "50");
  // The ProRes profile comes from the options argument, not from the spec.
  auto prores = encoder_command(spec, VideoEncoder::prores(), {.prores_profile = "4"});
  auto p = std::find(prores.arguments().begin(), prores.arguments().end(), "-profile:v");
  EXPECT_EQ(*(p + 1), "4");
}

// Only the file name's last extension is replaced, or the companion suffix is appended when there
// is none; a dot in a directory name such as "/out.d" is left alone.
TEST(EncodeFormat, CompanionFilesReplaceTheExtension) {
  const struct {
    const char* output;
    const char* ext;
    const char* want;
  } cases[] = {
      {"/out/clip.mp4", "mixdown.wav", "/out/clip.mixdown.wav"},
      {"/out/clip", "poster.raw", "/out/clip.poster.raw"},
      {"/out/my.clip.mov", "poster.mp4", "/out/my.clip.poster.mp4"},
      {"/out.d/clip", "audio.m4a", "/out.d/clip.audio.m4a"},
  };
  for (const auto& c : cases) EXPECT_EQ(companion_path(c.output, c.ext).string(), c.want);
}

}  // namespace
