// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stills: raw RGBA or PNG by the file's extension, checked against an independent decoder.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "documents.hpp"
#include "framekiln/frames/job.hpp"
#include "frames/job_test_util.hpp"
#include "support/program_run.hpp"

#ifndef FRAMEKILN_BIN
#define FRAMEKILN_BIN ""
#endif

namespace {

namespace fs = std::filesystem;
using engine_test::doc;
using engine_test::track;
using job_test::ffmpeg_rgba;
using job_test::read_bytes;

constexpr std::uint32_t kW = 64, kH = 36;
const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

std::uint32_t be32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

class StillTest : public job_test::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    auto job =
        framekiln::Job::new_on(root(), doc({track("v", "Video", {})}, "30", kW, kH), std::nullopt);
    ASSERT_TRUE(job) << job.error();
    job_.emplace(std::move(*job));
    // Without a timeline the engine draws its placeholder: a picture with more than one colour.
    job_->engine.timeline.reset();
  }

  std::optional<framekiln::Job> job_;
};

TEST_F(StillTest, ThePngDecodesToTheSameBytesAsTheRawStill) {
  const auto raw = root() / "frame.rgba";
  const auto png = root() / "frame.png";
  ASSERT_TRUE(job_->render_png(0, raw));
  ASSERT_TRUE(job_->render_png(0, png));

  const std::string raw_bytes = read_bytes(raw);
  ASSERT_EQ(raw_bytes.size(), std::size_t{kW} * kH * 4);
  EXPECT_GT(std::set<char>(raw_bytes.begin(), raw_bytes.end()).size(), 2u)
      << "a picture, not a flat colour";

  const std::string png_bytes = read_bytes(png);
  ASSERT_EQ(png_bytes.substr(0, 8), kPngSignature);
  EXPECT_EQ(png_bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png_bytes, 16), kW);
  EXPECT_EQ(be32(png_bytes, 20), kH);
  EXPECT_EQ(png_bytes.substr(24, 5), std::string("\x08\x06\x00\x00\x00", 5));  // depth, RGBA, ...
  // Nothing but the image data and the end follow the header.
  EXPECT_EQ(png_bytes.substr(37, 4), "IDAT");
  EXPECT_EQ(png_bytes.substr(png_bytes.size() - 8, 4), "IEND");

  EXPECT_EQ(ffmpeg_rgba(png), raw_bytes);
}

TEST_F(StillTest, OnlyTheExactExtensionRgbaGivesRawBytes) {
  const struct {
    const char* name;
    bool raw;
  } cases[] = {
      {"frame.rgba", true}, {"frame.RGBA", false}, {"frame.rgba.png", false}, {".rgba", false},
      {"frame.png", false}, {"frame", false},      {"x.y.rgba", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = root() / c.name;
    ASSERT_TRUE(job_->render_png(0, file));
    const std::string bytes = read_bytes(file);
    if (c.raw) {
      EXPECT_EQ(bytes.size(), std::size_t{kW} * kH * 4);
    } else {
      EXPECT_EQ(bytes.substr(0, 8), kPngSignature);
    }
  }
}

TEST_F(StillTest, AFolderThatDoesNotExistNamesThePath) {
  for (const char* name : {"frame.rgba", "frame.png"}) {
    const auto file = root() / "no-such-folder" / name;
    auto written = job_->render_png(0, file);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "\"" + file.string() + "\": No such file or directory (os error 2)");
  }
}

TEST_F(StillTest, AStillOfAnNv12JobIsRgbaAndLeavesTheFlagAsItWas) {
  ASSERT_TRUE(job_->target.nv12.has_value());
  job_->nv12 = true;
  const auto file = root() / "frame.rgba";
  ASSERT_TRUE(job_->render_png(0, file));
  EXPECT_EQ(std::filesystem::file_size(file), std::size_t{kW} * kH * 4);
  EXPECT_TRUE(job_->nv12);
}

TEST_F(StillTest, AFailedStillLeavesTheNv12FlagAsItWas) {
  // A clip whose media cannot be found fails the composition.
  auto job = framekiln::Job::new_on(
      root(),
      doc({track("v", "Video", {engine_test::clip("c", 0, 0, 10, "", "/missing.mp4")})}, "30", kW,
          kH),
      std::nullopt);
  ASSERT_TRUE(job) << job.error();
  job->nv12 = true;
  auto written = job->render_png(0, root() / "frame.png");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), ::testing::StartsWith("clip 0 (/missing.mp4): "));
  EXPECT_TRUE(job->nv12);
}

// A file of the user's at the still's name keeps what the user gave it: its mode, its owner (where
// this user may give it one), and its other names, which show the new still too.
TEST_F(StillTest, AReplacedFileKeepsItsModeOwnerAndOtherNames) {
  const struct {
    const char* name;
    mode_t mode;
    bool other_owner;  // needs root
    bool linked;       // a second name elsewhere in the folder
  } cases[] = {
      {"a private file", 0600, false, false},
      {"a file shared with the group", 0660, false, false},
      {"another user's file", 0644, true, false},
      {"a file of two names", 0644, false, true},
  };
  constexpr uid_t kOwner = 64127;  // a user of nobody's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root gives files to others
    const fs::path file = root() / "frame.png";
    const fs::path also = root() / "also.png";
    std::ofstream(file) << "an older picture";
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(file.c_str(), kOwner, kOwner), 0);
    }
    if (c.linked) fs::create_hard_link(file, also);

    ASSERT_TRUE(job_->render_png(0, file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(read_bytes(file).substr(0, 8), kPngSignature);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.other_owner) {
      EXPECT_EQ(st.st_uid, kOwner);
      EXPECT_EQ(st.st_gid, kOwner);
    }
    if (c.linked) {
      EXPECT_EQ(st.st_nlink, 2u);
      EXPECT_TRUE(read_bytes(also) == read_bytes(file)) << "the other name shows the older file";
    }
    for (const auto& e : fs::directory_iterator(root())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left " << e.path();
    }
    fs::remove(file);
    fs::remove(also);
  }
}

// `framekiln --png` on a document without clips (its still is the empty frame), as a user runs it.
class StillProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("framekiln-still-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "stills");
    std::ofstream(dir_ / "doc.json")
        << R"({"project": {"schema_version": 1, "fps": 25, "width": 64, "height": 36, "tracks": )"
           R"([{"id": "v", "kind": "Video", "clips": [], "transitions": []}]}})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program (after `before`, a command that runs it: strace, setpriv) writing `still`.
  framekiln::testing::ProgramRun still(const fs::path& still,
                                       std::vector<std::string> before = {}) const {
    std::string program = FRAMEKILN_BIN;
    if (!before.empty()) {
      program = before.front();
      before.erase(before.begin());
      before.push_back(FRAMEKILN_BIN);
    }
    before.insert(before.end(), {"--timeline", (dir_ / "doc.json").string(), "--png",
                                 still.string(), "--frame", "0"});
    return framekiln::testing::run_program(program, before,
                                           {{"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
                                            {"PLOVIK_NO_ENV_FILE", "1"},
                                            {"APP_BASE_URL", "http://127.0.0.1:9"},
                                            {"XDG_STATE_HOME", (dir_ / "state").string()},
                                            {"SPDLOG_LEVEL", "warn"}});
  }

  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  fs::path dir_;
};

// A still killed as it takes its name leaves its bytes under a hidden name; the next start of the
// program, whatever it does, removes them.
TEST_F(StillProgramTest, AStillKilledAsItTakesItsNameLeavesNothingAfterTheNextStart) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path stills = dir_ / "stills";
  const fs::path trace = dir_ / "trace";
  // Which rename gives the still its name, counted as strace counts where it injects: among the
  // runs of that call in that thread.
  const auto traced = still(stills / "still.png", {"strace", "-f", "-qq", "-o", trace.string(),
                                                   "-e", "trace=rename,renameat,renameat2"});
  ASSERT_EQ(traced.status.number, 0) << traced.err;
  std::string call;
  int nth = 0;
  {
    std::map<std::pair<std::string, std::string>, int> seen;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      // "1234  renameat(...) = 0": strace pads the thread's id.
      const std::size_t gap = line.find(' ');
      const std::size_t at = line.find_first_not_of(' ', gap);
      if (gap == std::string::npos || at == std::string::npos) continue;
      const std::string pid = line.substr(0, gap);
      const std::string rest = line.substr(at);
      const std::string name = rest.substr(0, rest.find('('));
      const int n = ++seen[{pid, name}];
      if (rest.find("\"still.png\"") != std::string::npos) {
        call = name;
        nth = n;
        break;
      }
    }
  }
  ASSERT_FALSE(call.empty()) << "no rename gave the still its name";
  fs::remove_all(stills);
  fs::create_directories(stills);

  const auto killed =
      still(stills / "still.png", {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                   "-e", fmt::format("inject={}:signal=KILL:when={}", call, nth)});
  EXPECT_FALSE(fs::exists(stills / "still.png"));
  ASSERT_FALSE(names(stills).empty()) << "the kill left nothing to settle: " << killed.err;

  const auto next = still(stills / "next.png");
  ASSERT_EQ(next.status.number, 0) << next.err;
  EXPECT_EQ(names(stills), std::vector<std::string>{"next.png"});
}

// An existing file the user may write, in a folder where they may not make one (root's, 0755):
// the still is written into the file itself, as nothing else can be.
TEST_F(StillProgramTest, AFileTheUserMayWriteInAFolderTheyMayNotIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kUser = 64128;  // a user of nobody's
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path folder = dir_ / "stills";
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path file = folder / "still.png";
  std::ofstream(file) << "an older picture";
  ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  fs::create_directories(dir_ / "state");
  ASSERT_EQ(::chown((dir_ / "state").c_str(), kUser, kUser), 0);

  const auto run = still(file, {"setpriv", "--reuid=" + std::to_string(kUser),
                                "--regid=" + std::to_string(kUser), "--clear-groups"});
  ASSERT_EQ(run.status.number, 0) << run.error_line();
  EXPECT_EQ(read_bytes(file).substr(0, 8), kPngSignature);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(names(folder), std::vector<std::string>{"still.png"});
}

}  // namespace
