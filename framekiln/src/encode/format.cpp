// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Output format, encode target and the encoder argument lists.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "framekiln/encode/encode.hpp"

namespace framekiln::encode {
namespace {

constexpr std::string_view kDefaultBitrate = "8M";
constexpr std::string_view kDefaultProresProfile = "2";

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Twice a decimal number, exact for every u64.
std::string doubled(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  int carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int v = (*it - '0') * 2 + carry;
    out.push_back(static_cast<char>('0' + v % 10));
    carry = v / 10;
  }
  if (carry != 0) out.push_back('1');
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// A missing codec means h264, and "h265" is accepted as another name for hevc. A missing container
// gives MOV only for ProRes; an explicit "mp4" with ProRes is refused.
common::Result<Format> Format::from_params(std::optional<std::string_view> codec,
                                           std::optional<std::string_view> container) {
  Format f;
  std::string_view c = codec.value_or("h264");
  if (c == "h264") {
    f.codec = Codec::H264;
  } else if (c == "hevc" || c == "h265") {
    f.codec = Codec::Hevc;
  } else if (c == "prores") {
    f.codec = Codec::ProRes;
  } else {
    return common::fail(fmt::format("unknown codec {}", c));
  }
  if (!container) {
    f.mov = f.codec == Codec::ProRes;
  } else if (*container == "mp4") {
    if (f.codec == Codec::ProRes) return common::fail("ProRes exports are MOV-only");
    f.mov = false;
  } else if (*container == "mov") {
    f.mov = true;
  } else {
    return common::fail(fmt::format("unknown container {}", *container));
  }
  return f;
}

// Each option that is set replaces the job's value, and each one is chosen on its own. A missing
// bitrate becomes "8M", and a missing ProRes profile becomes "2".
EncodeTarget encode_target(std::uint32_t job_width, std::uint32_t job_height, double job_frame_rate,
                           const EncodeOptions& options, Codec codec) {
  return EncodeTarget{
      .bitrate = options.bitrate.value_or(std::string(kDefaultBitrate)),
      .prores_profile = prores_profile_of(options),
      .frame_rate = options.fps.value_or(job_frame_rate),
      .width = options.width.value_or(job_width),
      .height = options.height.value_or(job_height),
      .codec = codec,
  };
}

std::string prores_profile_of(const EncodeOptions& options) {
  return options.prores_profile.value_or(std::string(kDefaultProresProfile));
}

std::string VideoEncoder::label() const {
  // The "(software)" suffix is added only for VideoToolbox encoders that are marked as software.
  if (kind_ == Kind::VideoToolbox && software_) return name_ + " (software)";
  return name_;
}

// Two seconds of frames, rounded: 29.97 fps gives round(59.94) = 60. Rates under 0.25 round to 0,
// and NaN fails the comparison; both give 1. Results too large for a u32 are capped at its
// maximum.
std::uint32_t keyframe_interval(double frame_rate) {
  double g = std::round(2.0 * frame_rate);
  if (!(g >= 1.0)) return 1;  // also NaN
  if (g >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(g);
}

// Doubles the leading digit run and keeps the suffix as written: "8M" gives "16M" and "+5k" gives
// "10k". The leading '+' is dropped. Text with no digits, or digits that overflow a u64 in
// from_chars, is returned trimmed but otherwise unchanged.
std::string bufsize_text(std::string_view bitrate) {
  std::string_view trimmed = trim_ascii(bitrate);
  std::string_view rest = trimmed;
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::string(trimmed);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, n);
  if (ec != std::errc{}) return std::string(trimmed);
  return doubled(n) + std::string(rest.substr(digits));
}

std::string rate_text(double rate) {
  std::array<char, 64> buf{};
  // std::to_chars without a format writes the shortest form that reads back exactly: 30.0 gives
  // "30" and 29.97 gives "29.97".
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), rate);
  return std::string(buf.data(), end);
}

// ProRes ignores both the encoder's name and the bitrate. Only the NVENC arguments use -maxrate
// and -bufsize, with a buffer twice the bitrate. VideoToolbox is the only path that uses the
// keyframe interval.
void codec_args(common::Command& cmd, const VideoEncoder& encoder, std::string_view bitrate,
                std::uint32_t keyframe_interval, std::string_view prores_profile) {
  const std::string& n = encoder.name();
  const std::string b(bitrate);
  switch (encoder.kind()) {
    case VideoEncoder::Kind::Nvenc:
      // hevc_nvenc refuses the "high" profile ("Unable to parse option value"), so an HEVC
      // export could never pick it: its plain profile is "main".
      cmd.args({"-c:v", n, "-preset", "p5", "-tune", "hq", "-rc", "vbr", "-b:v", b, "-maxrate", b,
                "-bufsize", bufsize_text(bitrate), "-profile:v",
                n.starts_with("hevc") ? "main" : "high", "-pix_fmt", "yuv420p", "-color_range",
                "tv"});
      break;
    case VideoEncoder::Kind::VideoToolbox:
      cmd.args({"-c:v", n, "-b:v", b, "-g", std::to_string(keyframe_interval)});
      if (n.starts_with("hevc")) {
        cmd.args({"-profile", "main"});
      } else {
        cmd.args({"-profile", "high", "-coder", "cabac"});
      }
      cmd.args({"-spatial_aq", "1"});
      // A software encoder is forced with -require_sw; otherwise -allow_sw lets VideoToolbox fall
      // back to software.
      cmd.args({encoder.software() ? "-require_sw" : "-allow_sw", "1"});
      cmd.args({"-pix_fmt", "yuv420p", "-color_range", "tv"});
      break;
    case VideoEncoder::Kind::X26x:
      if (n == "libx265") {
        cmd.args({"-c:v", "libx265", "-preset", "medium", "-b:v", b, "-pix_fmt", "yuv420p",
                  "-color_range", "tv", "-x265-params",
                  "colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited:log-level=error"});
      } else {
        cmd.args({"-c:v", n, "-preset", "medium", "-b:v", b, "-pix_fmt", "yuv420p", "-color_range",
                  "tv", "-x264-params", "colorprim=bt709:transfer=bt709:colormatrix=bt709"});
      }
      break;
    case VideoEncoder::Kind::ProRes:
      cmd.args({"-c:v", "prores_ks", "-profile:v", prores_profile, "-vendor", "apl0", "-pix_fmt",
                "yuv422p10le", "-color_range", "tv"});
      break;
  }
  // Any hevc* encoder, and libx265, gets the hvc1 tag, whatever the case above.
  if (n.starts_with("hevc") || n == "libx265") cmd.args({"-tag:v", "hvc1"});
}

common::Command ffmpeg_command() { return ffmpeg_command(ffmpeg_bin()); }

common::Command ffmpeg_command(std::string program) {
  common::Command cmd(std::move(program));
  // SECURITY: ffmpeg reads outside input (media, URLs); the worker's secrets are not its business.
  cmd.env_remove("PLOVIK_WORKER_TOKEN").env_remove("SUPABASE_SERVICE_ROLE_KEY");
  return cmd;
}

common::Command encoder_command(const EncoderSpec& spec, const VideoEncoder& encoder,
                                const EncodeOptions& options) {
  common::Command cmd = ffmpeg_command();
  // Frames arrive as raw video on stdin ("-i -") at the input size and rate. The optional audio
  // file becomes the second input.
  cmd.args({"-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", spec.nv12 ? "nv12" : "rgba", "-s",
            fmt::format("{}x{}", spec.input_width, spec.input_height), "-r",
            rate_text(spec.input_frame_rate), "-i", "-"});
  if (spec.audio_input) {
    cmd.args({"-i", ffmpeg_path_arg(*spec.audio_input)}).pass_folder_of(*spec.audio_input);
  }
  cmd.args({"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
  // NV12 frames for x264 at their own size and rate are already what it takes: the filter would
  // only turn them planar for x264 to interleave again, a fifth of the encoder's CPU for the same
  // file byte for byte. They go in as they are.
  if (spec.nv12 && encoder.kind() == VideoEncoder::Kind::X26x && encoder.name() != "libx265" &&
      spec.output_width == spec.input_width && spec.output_height == spec.input_height &&
      spec.output_frame_rate == spec.input_frame_rate) {
    // The codec arguments are built into a scratch command so the first "-pix_fmt" and its value
    // can be taken out. Checking it + 1 < end makes sure a value follows. The loop breaks right
    // after erase because erase invalidates the iterator. No -vf is added on this path.
    common::Command codec(cmd.program());
    codec_args(codec, encoder, spec.bitrate, keyframe_interval(spec.output_frame_rate),
               prores_profile_of(options));
    std::vector<std::string> args = codec.arguments();
    for (auto it = args.begin(); it + 1 < args.end(); ++it) {
      if (*it == "-pix_fmt") {
        args.erase(it, it + 2);
        break;
      }
    }
    cmd.args(args);
    return cmd;
  }
  codec_args(cmd, encoder, spec.bitrate, keyframe_interval(spec.output_frame_rate),
             prores_profile_of(options));
  // Scales to the output size with BT.709 limited-range output, then resamples the rate with fps.
  // The input matrix and range are given only for NV12 input; RGBA input has neither.
  cmd.args({"-vf",
            fmt::format("scale={}:{}:{}out_color_matrix=bt709:out_range=tv,setparams=color_primaries="
                        "bt709:color_trc=bt709:colorspace=bt709,fps={}",
                        spec.output_width, spec.output_height,
                        spec.nv12 ? "in_color_matrix=bt709:in_range=tv:" : "",
                        rate_text(spec.output_frame_rate))});
  return cmd;
}

// The "file:" prefix makes ffmpeg read the path as a local file, even if the name contains a colon
// or looks like a URL.
std::string ffmpeg_path_arg(const std::filesystem::path& path) { return "file:" + path.string(); }

std::filesystem::path companion_path(const std::filesystem::path& output,
                                     std::string_view extension) {
  // Works on a copy, so output is left unchanged. replace_extension adds a dot if the extension
  // has none.
  return std::filesystem::path(output).replace_extension(extension);
}

}  // namespace framekiln::encode
