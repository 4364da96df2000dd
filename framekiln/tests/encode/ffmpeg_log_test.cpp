// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/encode/ffmpeg_log.hpp"

#include "encode/encode_test_support.hpp"

namespace {

using common::ExitStatus;
using framekiln::ffmpeg_log::FrameSize;
using namespace framekiln::ffmpeg_log;
using ::testing::ElementsAreArray;

constexpr const char* kDiskFull =
    "This computer ran out of disk space while exporting. Free up some space, then export again.";
constexpr const char* kTools =
    "Plovik's video tools didn't start on this computer. Download Plovik again from "
    "https://plovik.app/download, install it over this copy, then export again.";
constexpr const char* kPermission =
    "Plovik wasn't allowed to write the video file. Restart Plovik and export again.";
constexpr const char* kH264 =
    "This computer can't make an H.264 video this large. Choose H.265 or a smaller size, then export "
    "again.";
constexpr const char* kEncoder =
    "This computer's video encoder wouldn't start. Close any app that's recording or sharing your "
    "screen, then export again. If it still fails, restart your computer.";
constexpr const char* kOther =
    "The video encoder stopped unexpectedly. Export again, and if it fails the same way, restart "
    "Plovik.";

class StderrTailTest : public encode_test::EncodeTest {};

// The expected tails pin down four rules: lines split at carriage returns as well as newlines,
// surrounding whitespace is trimmed, blank lines are dropped, and each invalid byte becomes one
// U+FFFD. For example, the two bad bytes in "bad \377\300 byte" give two replacement characters.
TEST_F(StderrTailTest, KeepsTrimmedLinesSplitAtReturnsAndOnlyTheLast24) {
  std::vector<std::string> last24;
  for (int i = 7; i <= 30; ++i) last24.push_back("line " + std::to_string(i));
  const struct {
    const char* name;
    const char* script;  // writes to standard error
    std::vector<std::string> want;
  } cases[] = {
      {"carriage returns", "printf 'x\\r\\ny\\rConversion failed!\\n'", {"x", "y", "Conversion failed!"}},
      {"thirty lines", "for i in $(seq 1 30); do echo \"  line $i \"; done", last24},
      {"no final newline, blank lines", "printf '\\n \\n\\tlast'", {"last"}},
      {"invalid UTF-8", "printf 'bad \\377\\300 byte\\n'", {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Appending ">&2" sends the script's standard output to standard error, which is the pipe the
    // tail reads.
    auto child = common::Command("sh")
                     .args({"-c", std::string(c.script) + " >&2"})
                     .set_stderr(common::Stdio::pipe())
                     .spawn();
    ASSERT_TRUE(child.has_value());
    // The tail is captured before waiting, so it reads the pipe while the child is still writing.
    auto tail = StderrTail::capture(*child, "encoder");
    ASSERT_TRUE(child->wait()->success());
    EXPECT_THAT(tail.finish(), ElementsAreArray(c.want));
  }
}

TEST_F(StderrTailTest, ChildWithoutAnErrorPipeGivesNoLines) {
  // Standard error goes to null here, so there is no pipe to read, and finish still returns an
  // empty list rather than failing.
  auto child = common::Command("true").set_stderr(common::Stdio::null()).spawn();
  ASSERT_TRUE(child.has_value());
  auto tail = StderrTail::capture(*child, "probe");
  ASSERT_TRUE(child->wait()->success());
  EXPECT_TRUE(tail.finish().empty());
}

// The tail is destroyed inside the inner block while sleep still holds the pipe open, so the test
// hangs unless dropping the tail returns without waiting for the child to end. The child is killed
// only afterwards.
TEST_F(StderrTailTest, DroppedBeforeTheChildEndsDoesNotBlock) {
  auto child = common::Command("sleep").arg("30").set_stderr(common::Stdio::pipe()).spawn();
  ASSERT_TRUE(child.has_value());
  { auto tail = StderrTail::capture(*child, "encoder"); }
  child->kill_and_wait();
}

// No status at all means the process was stopped. The Other kind prints a bare "exited" and
// ignores its code.
TEST(FfmpegLog, StatusWords) {
  const struct {
    std::optional<ExitStatus> status;
    const char* want;
  } cases[] = {
      {std::nullopt, "did not exit and was stopped"},
      {ExitStatus{ExitStatus::Kind::Exited, 1}, "exited with code 1"},
      {ExitStatus{ExitStatus::Kind::Signaled, 9}, "was stopped by signal 9"},
      {ExitStatus{ExitStatus::Kind::Other, 0}, "exited"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_words(c.status), c.want);
}

// Boilerplate lines such as "Conversion failed!" or "Exiting normally…" are removed first, then
// the newest three remaining lines are joined with " · ". For example, a, b, c, d plus the exit
// line gives "b · c · d", and input that is all boilerplate or empty gives "".
TEST(FfmpegLog, CauseSkipsBoilerplateAndKeepsTheNewestThreeInOrder) {
  const struct {
    std::vector<std::string> lines;
    const char* want;
  } cases[] = {
      {{"x", "y", "Conversion failed!"}, "x · y"},
      {{"a", "b", "c", "d", "Exiting normally, received signal 2."}, "b · c · d"},
      {{"Error opening output file out.mp4.", "Nothing was written into output file 0",
        "Terminating thread with return code -22"},
       ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cause_of(c.lines), c.want);
}

// Rules are tried in order: disk, tools, permission, then frame size, then the encoder. That is
// why "Read-only file system" with an oversized frame still reads as a permission failure.
TEST(FfmpegLog, PlainWordsPicksTheFirstMatchingSentence) {
  // A width or height over 4096 selects the H.264 sentence whatever the text says, so 2160x4097
  // qualifies but 4096x4096 does not.
  const FrameSize big{4097, 2160};
  const struct {
    const char* text;
    std::optional<FrameSize> size;
    const char* want;
  } cases[] = {
      {"av_interleaved_write_frame(): No space left on device", std::nullopt, kDiskFull},
      {"write failed: ENOSPC", std::nullopt, kDiskFull},
      {"dyld: Library not loaded: libx264", std::nullopt, kTools},
      {"spawn ffmpeg (/x/ffmpeg): No such file or directory (os error 2)", std::nullopt, kTools},
      {"Bad CPU type in executable", std::nullopt, kTools},
      {"out.mp4: PERMISSION DENIED while writing by the encoder", std::nullopt, kPermission},
      {"Read-only file system", big, kPermission},
      {"Error while opening encoder for output stream #0:0", std::nullopt, kEncoder},
      {"Error while opening encoder for output stream #0:0", big, kH264},
      {"anything at all", FrameSize{2160, 4097}, kH264},
      {"Error while opening encoder", FrameSize{4096, 4096}, kEncoder},
      {"Unrecognized option 'allow_sw'.", std::nullopt, kEncoder},
      {"Invalid argument", std::nullopt, kEncoder},
      {"exited with code 1", std::nullopt, kOther},
      {"", std::nullopt, kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_words(c.text, c.size), c.want);
  }
}

// A failure another encoder would share (the disk, the folder, the permission) is told apart from
// one of the encoder itself.
TEST(FfmpegLog, OutsideTheEncoderNamesTheDiskTheFolderAndThePermission) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"av_interleaved_write_frame(): No space left on device", true},
      {"Error writing trailer of /x/out.mp4: ENOSPC", true},
      {"/x/Exports/out.mp4: No such file or directory", true},
      {"/x/out.mp4: Permission denied", true},
      {"/mnt/ro/out.mp4: Read-only file system", true},
      {"Error while opening encoder for output stream #0:0", false},
      {"[h264_nvenc @ 0x1] OpenEncodeSessionEx failed: out of memory (10)", false},
      {"ffmpeg exited with code 255", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outside_the_encoder(c.text), c.want);
    // The same answer must come from the full failure text, meaning the chosen sentence plus its
    // details, so adding the plain sentence never changes the classification.
    EXPECT_EQ(outside_the_encoder(failure(plain_words(c.text, std::nullopt), c.text)), c.want);
  }
}

TEST(FfmpegLog, FailureTextsJoinPlainAndDetails) {
  // Empty details leave the plain sentence alone. Otherwise the details follow on a new line after
  // "Details: ".
  EXPECT_EQ(failure("Plain.", ""), "Plain.");
  EXPECT_EQ(failure("Plain.", "what ran"), "Plain.\nDetails: what ran");

  const ExitStatus code1{ExitStatus::Kind::Exited, 1};
  // With no stderr lines the details end with "said nothing", and the plain sentence falls back to
  // the generic one.
  EXPECT_EQ(ffmpeg_failure("the encoder, finishing the file", code1, {}, std::nullopt),
            std::string(kOther) +
                "\nDetails: the encoder, finishing the file: ffmpeg exited with code 1 and said nothing");
  // "Conversion failed!" is dropped as boilerplate, and the remaining cause text picks the encoder
  // sentence because 1920x1080 is not oversized.
  EXPECT_EQ(ffmpeg_failure("the encoder", code1,
                           {"[libx264 @ 0x1] broken", "Error while opening encoder", "Conversion failed!"},
                           FrameSize{1920, 1080}),
            std::string(kEncoder) +
                "\nDetails: the encoder: ffmpeg exited with code 1: [libx264 @ 0x1] broken · Error "
                "while opening encoder");
  // A 5000-wide frame gives the H.264 sentence even when there is no exit status and no lines.
  EXPECT_EQ(ffmpeg_failure("the encoder", std::nullopt, {}, FrameSize{5000, 2000}),
            std::string(kH264) + "\nDetails: the encoder: ffmpeg did not exit and was stopped and said nothing");
}

}  // namespace
