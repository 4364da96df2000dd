// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "encode/encode_test_support.hpp"
#include "framekiln/encode/encode.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace framekiln::encode;
using encode_test::behave;
using encode_test::calls;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kEncoderSentence =
    "This computer's video encoder wouldn't start. Close any app that's recording or sharing your "
    "screen, then export again. If it still fails, restart your computer.";
constexpr const char* kH264Sentence =
    "This computer can't make an H.264 video this large. Choose H.265 or a smaller size, then export "
    "again.";

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

EncodeTarget target(std::uint32_t w, std::uint32_t h, Codec codec, std::string bitrate = "8M",
                    double fps = 30) {
  return EncodeTarget{std::move(bitrate), "2", fps, w, h, codec};
}

class EncoderChoiceTest : public encode_test::EncodeTest {};

// Without the hardware, Debian's ffmpeg lists the hardware encoders but they fail for real.
TEST_F(EncoderChoiceTest, RealProbesFailForHardwareAndPassForSoftware) {
  const auto t = target(64, 36, Codec::H264);
  const struct {
    VideoEncoder candidate;
    const char* reason;  // empty: the probe succeeds
  } cases[] = {
      {VideoEncoder::nvenc("h264_nvenc"), "Cannot load libcuda.so.1"},
      // With the "high" profile this would already fail at "Unable to parse option value".
      {VideoEncoder::nvenc("hevc_nvenc"), "Cannot load libcuda.so.1"},
      {VideoEncoder::videotoolbox("h264_videotoolbox", false), "Unrecognized option 'allow_sw'"},
      {VideoEncoder::videotoolbox("hevc_videotoolbox", true), "Unrecognized option 'require_sw'"},
      {VideoEncoder::x26x("libx264"), ""},
      {VideoEncoder::x26x("libx265"), ""},
      {VideoEncoder::prores(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate.label());
    auto probed = detail::probe(t, c.candidate);
    if (*c.reason == '\0') {
      EXPECT_TRUE(probed.has_value()) << probed.error();
    } else {
      ASSERT_FALSE(probed.has_value());
      EXPECT_THAT(probed.error(), HasSubstr(c.reason));
    }
  }
}

TEST_F(EncoderChoiceTest, RealChoiceFallsThroughInTheCandidateOrder) {
  EXPECT_EQ(video_encoder(target(66, 38, Codec::H264)).value(), VideoEncoder::x26x("libx264"));
  // The probes run at once, so the log holds them in the order they happened to start.
  EXPECT_THAT(calls(),
              UnorderedElementsAre(
                  HasSubstr("-c:v h264_nvenc"),
                  AllOf(HasSubstr("-c:v h264_videotoolbox"), HasSubstr("-allow_sw 1")),
                  AllOf(HasSubstr("-c:v h264_videotoolbox"), HasSubstr("-require_sw 1")),
                  AllOf(StartsWith("-hide_banner -v error -f rawvideo -pix_fmt yuv420p -s 66x38 "
                                   "-r 30 -i -"),
                        HasSubstr("-c:v libx264"), HasSubstr("-frames:v 1 -f null -"))));

  EXPECT_EQ(video_encoder(target(66, 38, Codec::Hevc)).value(), VideoEncoder::x26x("libx265"));
  EXPECT_EQ(video_encoder(target(66, 38, Codec::ProRes)).value(), VideoEncoder::prores());
}

// All candidates are probed at once, yet the choice is the one of trying them in order: an
// earlier candidate that answers late still wins over later ones that answer at once.
TEST_F(EncoderChoiceTest, EarliestWorkingCandidateWinsHoweverLongItsProbeTakes) {
  const struct {
    const char* behaviour;
    VideoEncoder want;
  } cases[] = {
      {R"(case "$*" in *h264_nvenc*) sleep 0.5; exit 0 ;; esac; exit 0)",
       VideoEncoder::nvenc("h264_nvenc")},
      {R"(case "$*" in *h264_nvenc*) sleep 0.5; exit 1 ;; *allow_sw*) sleep 0.3; exit 0 ;; esac; exit 0)",
       VideoEncoder::videotoolbox("h264_videotoolbox", false)},
      {R"(case "$*" in *libx264*) exit 0 ;; esac; sleep 0.3; exit 1)",
       VideoEncoder::x26x("libx264")},
  };
  std::uint32_t width = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    behave(c.behaviour);
    EXPECT_EQ(video_encoder(target(width, 48, Codec::H264)).value(), c.want);
    width += 2;  // a new cache key each time
  }
}

TEST_F(EncoderChoiceTest, SoftwareSettingLeavesOutHardwareOnlyWhenExact) {
  const struct {
    const char* value;
    std::vector<VideoEncoder> h264;
  } cases[] = {
      {"software",
       {VideoEncoder::videotoolbox("h264_videotoolbox", true), VideoEncoder::x26x("libx264")}},
      {"Software",
       {VideoEncoder::nvenc("h264_nvenc"), VideoEncoder::videotoolbox("h264_videotoolbox", false),
        VideoEncoder::videotoolbox("h264_videotoolbox", true), VideoEncoder::x26x("libx264")}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PLOVIK_ENCODER", c.value);
    EXPECT_EQ(detail::candidates(Codec::H264), c.h264);
    EXPECT_EQ(detail::candidates(Codec::ProRes), std::vector{VideoEncoder::prores()});
  }
  ScopedEnv env("PLOVIK_ENCODER", "software");
  EXPECT_EQ(detail::candidates(Codec::Hevc),
            (std::vector{VideoEncoder::videotoolbox("hevc_videotoolbox", true), VideoEncoder::x26x("libx265")}));
  ASSERT_TRUE(video_encoder(target(68, 40, Codec::H264)).has_value());
  EXPECT_THAT(calls(), UnorderedElementsAre(
                           AllOf(HasSubstr("-c:v h264_videotoolbox"), HasSubstr("-require_sw 1")),
                           HasSubstr("-c:v libx264")));
}

TEST_F(EncoderChoiceTest, TinyTargetIsProbedAtTwoByTwoWithABlackFrame) {
  behave(R"(case "$*" in *h264_nvenc*) cat > "$FAKE_DIR/stdin.bin"; exit 0 ;; esac; exit 1)");
  EXPECT_EQ(video_encoder(target(1, 1, Codec::H264, "tiny")).value(),
            VideoEncoder::nvenc("h264_nvenc"));
  ASSERT_FALSE(calls().empty());
  EXPECT_THAT(calls(), Each(HasSubstr("-s 2x2 ")));
  EXPECT_EQ(encode_test::read_bytes(encode_test::work_dir() / "stdin.bin"),
            std::string("\x10\x10\x10\x10\x80\x80", 6));
}

TEST_F(EncoderChoiceTest, CacheIsKeyedOnSizeCodecAndBitrateOnly) {
  ASSERT_TRUE(video_encoder(target(70, 42, Codec::H264, "8M", 30)).has_value());
  const auto probes = calls().size();
  EXPECT_GT(probes, 0u);
  // Another frame rate or ProRes profile shares the answer.
  ASSERT_TRUE(video_encoder(target(70, 42, Codec::H264, "8M", 25)).has_value());
  EXPECT_EQ(calls().size(), probes);
  // Another bitrate is another key.
  ASSERT_TRUE(video_encoder(target(70, 42, Codec::H264, "4M", 30)).has_value());
  EXPECT_EQ(calls().size(), 2 * probes);
}

TEST_F(EncoderChoiceTest, FailedChoiceIsNotCachedAndNamesEveryCandidate) {
  behave(R"(case "$*" in
  *nvenc*) echo "[h264_nvenc @ 0x1] Cannot load libcuda.so.1" >&2 ;;
  *require_sw*) echo "Error: cannot create compression session" >&2 ;;
  *videotoolbox*) echo "Unrecognized option 'allow_sw'." >&2 ;;
  *) echo "x264 [error]: malloc of size 1 failed" >&2; echo "Conversion failed!" >&2 ;;
esac
exit 1)");
  const std::string want =
      std::string(kEncoderSentence) +
      "\nDetails: no video encoder would start for 72x44: h264_nvenc: [h264_nvenc @ 0x1] Cannot "
      "load libcuda.so.1 | h264_videotoolbox: Unrecognized option 'allow_sw'. | h264_videotoolbox "
      "(software): Error: cannot create compression session | libx264: x264 [error]: malloc of "
      "size 1 failed";
  for (int round = 0; round < 2; ++round) {
    auto chosen = video_encoder(target(72, 44, Codec::H264));
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error(), want);
  }
  EXPECT_EQ(calls().size(), 8u);
}

TEST_F(EncoderChoiceTest, OversizeH264FailureGetsTheSizeSentence) {
  behave("echo 'Error while opening encoder for output stream #0:0' >&2; exit 1");
  auto h264 = video_encoder(target(4097, 2160, Codec::H264));
  ASSERT_FALSE(h264.has_value());
  EXPECT_THAT(h264.error(), StartsWith(std::string(kH264Sentence) +
                                       "\nDetails: no video encoder would start for 4097x2160: "));
  auto hevc = video_encoder(target(4097, 2160, Codec::Hevc));
  ASSERT_FALSE(hevc.has_value());
  EXPECT_THAT(hevc.error(), StartsWith(std::string(kEncoderSentence) + "\nDetails: "));
}

// A size no GPU renders is refused before a probe picture is allocated (4 294 967 295² × 1.5
// bytes would wrap or exhaust memory) and before any ffmpeg starts.
TEST_F(EncoderChoiceTest, SidesAbove8192AreRefusedBeforeProbing) {
  const struct {
    std::uint32_t w, h;
  } cases[] = {{8193, 16}, {16, 8193}, {4294967295u, 4294967295u}, {100000, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto chosen = video_encoder(target(c.w, c.h, Codec::H264));
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error(),
              fmt::format("The export size {}x{} is too large — each side can be at most "
                          "8192 pixels. Choose a smaller size, then export again.",
                          c.w, c.h));
    EXPECT_FALSE(
        detail::probe(target(c.w, c.h, Codec::ProRes), VideoEncoder::prores()).has_value());
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(EncoderChoiceTest, SilentFailureAndFailedStartAreReasonsToo) {
  behave("exit 3");
  auto silent = detail::probe(target(64, 36, Codec::ProRes), VideoEncoder::prores());
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "ffmpeg exited with code 3");

  encode_test::remove_fake_program();
  auto missing = video_encoder(target(74, 46, Codec::ProRes));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Plovik's video tools didn't start on this computer. Download Plovik again from "
            "https://plovik.app/download, install it over this copy, then export again.\nDetails: no "
            "video encoder would start for 74x46: prores_ks: spawn ffmpeg: No such file or directory "
            "(os error 2)");
}

TEST_F(EncoderChoiceTest, AacIsChosenAfterAacAtFails) {
  EXPECT_EQ(detail::choose_aac_encoder(), "aac");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0],
            "-hide_banner -v error -f lavfi -i sine=f=440:d=0.1:sample_rate=48000 -c:a aac_at -b:a "
            "192k -f null -");
  EXPECT_EQ(aac_encoder(), "aac");
}

TEST_F(EncoderChoiceTest, AacChoiceFollowsTheProbeAndTheSetting) {
  behave(R"(case "$*" in *aac_at*) exit 0 ;; esac)");
  EXPECT_EQ(detail::choose_aac_encoder(), "aac_at");
  encode_test::reset_fake();
  {
    ScopedEnv env("PLOVIK_AAC", "ffmpeg");
    EXPECT_EQ(detail::choose_aac_encoder(), "aac");
    EXPECT_TRUE(calls().empty());  // no probe at all
  }
  {
    ScopedEnv env("PLOVIK_AAC", "FFMPEG");
    EXPECT_EQ(detail::choose_aac_encoder(), "aac");
    EXPECT_EQ(calls().size(), 1u);
  }
}

TEST_F(EncoderChoiceTest, FfmpegIsFoundFromTheSettingOrTheSearchOrder) {
  const auto dir = encode_test::work_dir() / "search";
  std::filesystem::create_directories(dir);
  auto fake = [&](const char* script) {
    std::ofstream(dir / "ffmpeg") << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
  };
  {
    ScopedEnv bin("FFMPEG_BIN", "/nowhere/ffmpeg");  // used as is, untested
    EXPECT_EQ(detail::find_ffmpeg(), "/nowhere/ffmpeg");
  }
  ScopedEnv bin("FFMPEG_BIN", nullptr);
  ScopedEnv path("PATH", dir.c_str());
  fake("exit 0");
  EXPECT_EQ(detail::find_ffmpeg(), "ffmpeg");
  // A broken ffmpeg on the search path: the standard places follow (Debian's is /usr/bin).
  fake("exit 1");
  EXPECT_EQ(detail::find_ffmpeg(), "/usr/bin/ffmpeg");
}

// Runs `call`, which starts an ffmpeg that hangs after writing its process id to `pid_file`:
// its answer. Should the answer not come within a generous bound, the test fails and the hung
// ffmpeg is killed, which ends the call.
template <typename Call>
auto bounded(Call call, const std::filesystem::path& pid_file) {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on a hung ffmpeg";
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  return running.get();
}

// A check that never ends (an ffmpeg hung on "-version", or on the aac_at encode) is stopped at
// the probes' limit and counts as failed, with a warning that says so: the search goes on to the
// standard places, the AAC choice takes "aac". Nothing is left running.
TEST_F(EncoderChoiceTest, AHungCheckIsStoppedAndCountsAsFailed) {
  const auto pid_file = encode_test::work_dir() / "hung.pid";
  const std::string hang = "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 600";
  const auto dir = encode_test::work_dir() / "hung-search";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in -version) " << hang
                                << " ;; esac\nexit 0\n";
  std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
  const struct Case {
    const char* name;
    std::function<std::string()> call;
    const char* want;
    const char* check;  // the hung command line, as the warning names it
  } cases[] = {
      {"ffmpeg -version",
       [&] {
         ScopedEnv bin("FFMPEG_BIN", nullptr);
         ScopedEnv path("PATH", dir.c_str());
         return detail::find_ffmpeg();
       },
       "/usr/bin/ffmpeg", "ffmpeg -version did not end within 10 s and was stopped"},
      {"the aac_at check",
       [&] {
         behave("case \"$*\" in *aac_at*) " + hang + " ;; esac");
         return detail::choose_aac_encoder();
       },
       "aac", "-c:a aac_at -b:a 192k -f null - did not end within 10 s and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    framekiln::testing::LogCapture log("framekiln::encode");
    EXPECT_EQ(bounded(c.call, pid_file), c.want);
    EXPECT_THAT(log.text(), HasSubstr(c.check));
    EXPECT_THAT(common::testing::children(), ::testing::IsEmpty());
  }
}

}  // namespace

namespace {

// The probes start with the first ffmpeg of the search order while the search checks it; a
// broken one found first is passed over for the real one, and the probes run again with it.
TEST(EncoderChoiceSearch, ProbesStartedWithABrokenFirstChoiceRunAgainWithTheOneFound) {
  const auto dir = encode_test::work_dir() / "broken-first";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
  ScopedEnv bin("FFMPEG_BIN", nullptr);
  ScopedEnv path("PATH", dir.c_str());
  auto chosen = video_encoder(target(64, 36, Codec::ProRes));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->name(), "prores_ks");
  EXPECT_EQ(ffmpeg_bin(), "/usr/bin/ffmpeg");
  EXPECT_EQ(aac_encoder(), "aac");
}

}  // namespace
