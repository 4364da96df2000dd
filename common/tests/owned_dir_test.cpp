// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/owned_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class OwnedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("owned-dir-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(OwnedDirTest, AFolderCarriesItsOwnersMarkAndGoesWhenDropped) {
  auto made = common::OwnedDir::make(dir_, "work-");
  ASSERT_TRUE(made) << made.error();
  const fs::path path = made->path();
  EXPECT_TRUE(path.filename().string().starts_with("work-"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream mark(path / common::kOwnerMark);
  std::string pid;
  mark >> pid;
  EXPECT_EQ(pid, std::to_string(::getpid()));
  std::ofstream(path / "partial.mp4") << "bytes";
  { common::OwnedDir moved = std::move(*made); }
  EXPECT_FALSE(fs::exists(path));

  auto missing = common::OwnedDir::make(dir_ / "gone", "work-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

// The sweep removes what an ended owner left (a mark nobody holds) and nothing else: not a live
// owner's folder or file (also one of this very process), not a folder just being made, not a
// link, not another name.
TEST_F(OwnedDirTest, ASweepRemovesOnlyWhatNobodyHolds) {
  auto live = common::OwnedDir::make(dir_, "out-");
  ASSERT_TRUE(live);
  auto live_file = common::OwnedFile::create(dir_, ".save-");
  ASSERT_TRUE(live_file);

  // An owner that was killed leaves its mark unlocked.
  fs::create_directories(dir_ / "out-dead" / "sub");
  std::ofstream(dir_ / "out-dead" / common::kOwnerMark) << "999999\n";
  std::ofstream(dir_ / "out-dead" / "sub" / "mixdown.wav") << "x";
  std::ofstream(dir_ / ".save-1-dead") << "half a film";
  // Being made right now (no mark yet), and one left by a program that made none long ago.
  fs::create_directories(dir_ / "out-new");
  fs::create_directories(dir_ / "out-old");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(dir_ / "out-old", old);
  // A link with the name is never followed; other names are never looked at.
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "keep") << "k";
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "out-link");
  fs::create_directories(dir_ / "mine");

  EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}, {".save-"}), 3);
  EXPECT_THAT(names(), UnorderedElementsAre(live->path().filename().string(),
                                            live_file->path().filename().string(), "out-new",
                                            "out-link", "elsewhere", "mine"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep"));
  EXPECT_TRUE(fs::exists(live->path() / common::kOwnerMark));
}

// Exits that skip destructors remove every owned folder and file first.
TEST_F(OwnedDirTest, RemoveOwnedNowTakesEverythingTheProcessOwns) {
  auto a = common::OwnedDir::make(dir_, "a-");
  auto b = common::OwnedDir::make(dir_, "b-");
  auto f = common::OwnedFile::create(dir_, ".save-");
  ASSERT_TRUE(a && b && f);
  std::ofstream(a->path() / "x") << "x";
  common::remove_owned_now();
  EXPECT_THAT(names(), IsEmpty());
}

// A hidden file is written locked and given its name by a rename; kept, it is not removed.
TEST_F(OwnedDirTest, AnOwnedFileIsRemovedUnlessKept) {
  fs::path gone;
  {
    auto f = common::OwnedFile::create(dir_, ".save-");
    ASSERT_TRUE(f);
    gone = f->path();
    EXPECT_TRUE(gone.filename().string().starts_with(".save-" + std::to_string(::getpid()) + "-"));
  }
  EXPECT_FALSE(fs::exists(gone));
  auto kept = common::OwnedFile::create(dir_, ".save-");
  ASSERT_TRUE(kept);
  ASSERT_EQ(::write(kept->fd(), "abc", 3), 3);
  fs::rename(kept->path(), dir_ / "clip.mp4");
  kept->keep();
  EXPECT_THAT(names(), UnorderedElementsAre("clip.mp4"));
}

}  // namespace
