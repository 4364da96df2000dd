// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/owned_dir.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "common/process.hpp"
#include "common/testing/exfat_drive.hpp"
#include "common/testing/owner_marks.hpp"
#include "common/testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using common::testing::hidden_name;
using common::testing::this_boot;

// What an owner of this boot writes into its mark.
std::string mark_text(int pid = 4242) { return common::testing::mark_of_this_boot(pid); }

class OwnedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("owned-dir-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_dir_ = dir_.string() + "-state";
    state_.emplace("XDG_STATE_HOME", state_dir_.string());
  }
  void TearDown() override {
    state_.reset();
    fs::remove_all(state_dir_);
    fs::remove_all(dir_);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  // A folder of the user's with files at two levels, as a download folder or a project holds.
  static void fill(const fs::path& folder) {
    fs::create_directories(folder / "cuts");
    std::ofstream(folder / "cuts" / "notes.txt") << "notes";
    std::ofstream(folder / "film.mov") << "film";
  }
  static bool filled(const fs::path& folder) {
    return fs::is_directory(fs::symlink_status(folder)) &&
           text_of(folder / "cuts" / "notes.txt") == "notes" &&
           text_of(folder / "film.mov") == "film";
  }
  static std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The folder's own time two hours back, as a leftover's would be.
  static void age(const fs::path& folder) {
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }

  fs::path dir_;
  fs::path state_dir_;  // the journal's, apart from the folders the tests list
  std::optional<common::testing::ScopedEnv> state_;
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
  // A tree, and links planted inside to a folder and a file of the user's: never followed.
  fs::create_directories(path / "a" / "b" / "c");
  std::ofstream(path / "a" / "b" / "c" / "deep.wav") << "x";
  fill(dir_ / "Project");
  fs::create_directory_symlink(dir_ / "Project", path / "a" / "to-folder");
  fs::create_symlink(dir_ / "Project" / "film.mov", path / "to-file");
  { common::OwnedDir moved = std::move(*made); }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(filled(dir_ / "Project"));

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
  std::ofstream(dir_ / "out-dead" / common::kOwnerMark) << mark_text(999999);
  std::ofstream(dir_ / "out-dead" / "sub" / "mixdown.wav") << "x";
  std::ofstream(dir_ / hidden_name(".save-")) << "half a film";
  // Being made right now (no mark yet).
  fs::create_directories(dir_ / "out-new");
  // A link with the name is never followed; other names are never looked at.
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "keep") << "k";
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "out-link");
  fs::create_directories(dir_ / "mine");

  EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}, {".save-"}), 2);
  EXPECT_THAT(names(), UnorderedElementsAre(live->path().filename().string(),
                                            live_file->path().filename().string(), "out-new",
                                            "out-link", "elsewhere", "mine"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep"));
  EXPECT_TRUE(fs::exists(live->path() / common::kOwnerMark));
}

// A folder goes only when its mark proves it ours: a name and an age prove nothing (a user's
// folder of that name, or one another user renamed so), nor a mark that someone else could have
// put there or that is not one. Each is left whole, long after its last change.
TEST_F(OwnedDirTest, ASweepLeavesEveryFolderItsMarkDoesNotProveOurs) {
  std::ofstream(dir_ / "a-mark") << mark_text();
  const auto mark = [](const fs::path& folder) { return folder / common::kOwnerMark; };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool as_root = false;  // needs another user's file
  } cases[] = {
      {"no mark", [](const fs::path&) {}},
      {"an empty mark", [&](const fs::path& f) { std::ofstream{mark(f)}; }},
      {"a mark of other words", [&](const fs::path& f) { std::ofstream(mark(f)) << "notes\n"; }},
      {"a mark that is a link",
       [&](const fs::path& f) { fs::create_symlink(dir_ / "a-mark", mark(f)); }},
      {"a mark of two names",
       [&](const fs::path& f) { fs::create_hard_link(dir_ / "a-mark", mark(f)); }},
      {"a mark that is a folder", [&](const fs::path& f) { fs::create_directory(mark(f)); }},
      {"a mark that is a pipe",
       [&](const fs::path& f) { ASSERT_EQ(::mkfifo(mark(f).c_str(), 0600), 0); }},
      {"a folder others may write in",
       [&](const fs::path& f) {
         std::ofstream(mark(f)) << mark_text();
         fs::permissions(f, fs::perms::all);
       }},
      {"a mark of another user",
       [&](const fs::path& f) {
         std::ofstream(mark(f)) << mark_text();
         ASSERT_EQ(::lchown(mark(f).c_str(), 1001, 1001), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_root && ::geteuid() != 0) continue;
    const fs::path folder = dir_ / "out-keep";
    fill(folder);
    c.make(folder);
    age(folder);
    EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}), 0);
    EXPECT_TRUE(filled(folder));
    fs::remove_all(folder);
  }
  // The same sweep takes an ended owner's folder.
  fill(dir_ / "out-dead");
  std::ofstream(mark(dir_ / "out-dead")) << mark_text();
  EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}), 1);
  EXPECT_FALSE(fs::exists(dir_ / "out-dead"));
}

// A folder renamed into the place of the one a sweep chose, between the choice and the removal,
// is left whole: with a mark of its own or without.
TEST_F(OwnedDirTest, ASweepLeavesAFolderSwappedInForTheOneItChose) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    fill(dir_ / "out-dead");
    std::ofstream(dir_ / "out-dead" / common::kOwnerMark) << mark_text();
    const common::UniqueFd parent(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat chosen {};
    ASSERT_EQ(::fstatat(parent.get(), "out-dead", &chosen, AT_SYMLINK_NOFOLLOW), 0);

    fs::rename(dir_ / "out-dead", dir_ / "moved");
    fill(dir_ / "Project");
    if (marked) std::ofstream(dir_ / "Project" / common::kOwnerMark) << mark_text(4243);
    fs::rename(dir_ / "Project", dir_ / "out-dead");

    EXPECT_FALSE(common::detail::sweep_folder_at(parent.get(), "out-dead", chosen));
    EXPECT_TRUE(filled(dir_ / "out-dead"));
    EXPECT_TRUE(filled(dir_ / "moved"));
    fs::remove_all(dir_ / "out-dead");
    fs::remove_all(dir_ / "moved");
  }
}

// An owned folder or file renamed away, and a user's put at its name (another user may rename in
// a shared folder without the sticky bit): removing it, when dropped or at an exit that skips
// destructors, leaves the user's whole.
TEST_F(OwnedDirTest, ARemovalLeavesWhatWasPutInPlaceOfTheOwnedOne) {
  const struct {
    const char* name;
    bool dropped;  // else remove_owned_now
  } ways[] = {{"dropped", true}, {"at exit", false}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    {
      auto owned = common::OwnedDir::make(dir_, "out-");
      auto part = common::OwnedFile::create(dir_, ".save-");
      ASSERT_TRUE(owned && part);
      const fs::path folder = owned->path();
      const fs::path file = part->path();
      std::ofstream(folder / "partial.mp4") << "bytes";
      fs::rename(folder, dir_ / "moved");
      fs::rename(file, dir_ / "moved.part");
      fill(dir_ / "Project");
      fs::rename(dir_ / "Project", folder);
      std::ofstream(dir_ / "clip.mp4") << "film";
      fs::rename(dir_ / "clip.mp4", file);

      if (way.dropped) {
        owned->remove();
        part->remove();
      } else {
        common::remove_owned_now();
      }
      EXPECT_TRUE(filled(folder));
      EXPECT_EQ(text_of(file), "film");
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// An owned folder whose own folder was renamed while it lived (the user renamed the folder an
// export works in), or that was itself renamed aside (another user may rename in a shared folder
// without the sticky bit): dropped, it goes whole from where its descriptor shows it now, with
// the entry of the caller that named it in the journal.
TEST_F(OwnedDirTest, AFolderRenamedAwayGoesWholeWhenDropped) {
  const struct {
    const char* name;
    bool itself;  // the folder itself renamed, else the folder holding it
  } cases[] = {{"its folder renamed", false}, {"itself renamed aside", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path films = dir_ / "Films";
    fs::create_directories(films);
    auto entry = common::JournalEntry::begin_sweep(films, ".plovik-export-");
    auto owned = common::OwnedDir::make(films, ".plovik-export-", entry ? &*entry : nullptr);
    ASSERT_TRUE(owned) << owned.error();
    std::ofstream(owned->path() / "clip.mp4") << "half a film";
    const fs::path now = c.itself ? films : dir_ / "Films old";
    if (c.itself) {
      fs::rename(owned->path(), films / "aside");
    } else {
      fs::rename(films, now);
    }
    owned->remove();
    entry.reset();
    EXPECT_TRUE(fs::is_empty(now)) << "left in " << now;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// Hidden copies go by their names only where nobody else can have given a file of the user's
// such a name: in a folder others may write in without the sticky bit, they stay.
TEST_F(OwnedDirTest, AHiddenCopyGoesOnlyWhereNobodyElseCanHaveNamedIt) {
  const struct {
    const char* name;
    fs::perms mode;
    bool goes;
  } cases[] = {
      {"the user's own", fs::perms(0755), true},
      {"shared with the sticky bit", fs::perms(01777), true},
      {"shared with everyone", fs::perms(0777), false},
      {"shared with a group", fs::perms(0775), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "copies";
    fs::create_directories(folder);
    fs::permissions(folder, c.mode);
    std::ofstream(folder / hidden_name(".save-")) << "half a film";
    EXPECT_EQ(common::sweep_orphans(folder, {}, {".save-"}), c.goes ? 1 : 0);
    EXPECT_EQ(fs::exists(folder / hidden_name(".save-")), !c.goes);
    fs::remove_all(folder);
  }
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

// An exit that comes while a folder is being removed (the signal thread's remove_owned_now() while
// a job drops its folder) returns only once the folder is gone: the exit that follows never
// leaves it half removed.
TEST_F(OwnedDirTest, AnExitDuringARemovalEndsWithTheFolderGone) {
  static fs::path folder;
  static std::optional<bool> there_after_exit;
  static std::thread exiting;
  auto made = common::OwnedDir::make(dir_, "a-");
  ASSERT_TRUE(made);
  folder = made->path();
  std::ofstream(folder / "x") << "x";
  there_after_exit.reset();
  common::detail::set_during_removal_for_testing([] {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    exiting = std::thread([done] {
      common::remove_owned_now();
      there_after_exit = fs::exists(folder);
      done->set_value();
    });
    // Only a removal the exit does not wait for lets it end here; the right one makes this
    // bound run out, which costs time, never the verdict.
    ended.wait_for(std::chrono::seconds(1));
  });
  made->remove();
  common::detail::set_during_removal_for_testing(nullptr);
  exiting.join();
  ASSERT_TRUE(there_after_exit.has_value());
  EXPECT_FALSE(*there_after_exit);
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

// A mark or a hidden file nobody holds proves an ended owner. Where every machine that can write
// there sees the lock (this local folder), the lock alone decides: leftovers of another boot and
// of the older form (a process id alone, a hidden name without a boot) go too. In a network folder
// whose locks each machine keeps to itself, only those of this boot go.
TEST_F(OwnedDirTest, ASweepGoesByTheLockWhereEveryMachineSeesItAndByTheBootElsewhere) {
  const std::string other_boot = "0b4c61e4-48db-4ed9-97f8-08bcafaf62b1";
  const struct {
    const char* name;
    std::string mark;  // a folder with this mark, or
    std::string file;  // a hidden file of this name
    bool goes_locally;
    bool goes_on_a_network;
  } cases[] = {
      {"a mark of this boot", mark_text(), "", true, true},
      {"a mark of another boot", "4242 " + other_boot + "\n", "", true, false},
      {"a mark of the older form", "4242\n", "", true, false},
      {"a mark without its process", " " + this_boot() + "\n", "", false, false},
      {"a mark of no known form", "4242 yesterday\n", "", false, false},
      {"a hidden file of this boot", "", hidden_name(".save-"), true, true},
      {"a hidden file of another boot", "", hidden_name(".save-", other_boot), true, false},
      {"a hidden file of the older form", "", ".save-4242-00000000deadbeef", true, false},
      {"a hidden file of no known form", "", ".save-4242-notes", false, false},
  };
  for (const bool network : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (network ? " on a network folder" : " on a local disk"));
      if (network) common::detail::set_filesystem_for_testing(std::nullopt, std::nullopt, false);
      if (c.file.empty()) {
        fill(dir_ / "out-left");
        std::ofstream(dir_ / "out-left" / common::kOwnerMark) << c.mark;
      } else {
        std::ofstream(dir_ / c.file) << "half a film";
      }
      const bool goes = network ? c.goes_on_a_network : c.goes_locally;
      EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}, {".save-"}), goes ? 1 : 0);
      common::detail::set_filesystem_for_testing(std::nullopt, std::nullopt);
      EXPECT_EQ(names().empty(), goes);
      if (c.file.empty() && !goes) {
        EXPECT_TRUE(filled(dir_ / "out-left"));
      }
      fs::remove_all(dir_);
      fs::create_directories(dir_);
    }
  }
  // A live owner's folder of another boot's form stays (the lock is held).
  fill(dir_ / "out-live");
  const common::UniqueFd held(
      ::open((dir_ / "out-live" / common::kOwnerMark).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  ASSERT_EQ(::write(held.get(), "4242\n", 5), 5);
  EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}), 0);
  EXPECT_TRUE(filled(dir_ / "out-live"));
}

// A sweep that comes while a save records its reservation leaves the record: the copy is still
// held by its live owner, and the record is what a later sweep needs should that owner be killed.
TEST_F(OwnedDirTest, ASweepWhileAReservationIsRecordedLeavesItsRecord) {
  static fs::path folder;
  static int swept;
  folder = dir_;
  swept = -1;
  auto part = common::OwnedFile::create(dir_, ".save-");
  ASSERT_TRUE(part);
  ASSERT_EQ(::write(part->fd(), "a film", 6), 6);
  common::detail::set_after_reservation_record_for_testing(
      [] { swept = common::sweep_orphans(folder, {}, {".save-"}); });
  EXPECT_EQ(part->place_by_reservation(dir_ / "clip.mp4"), 0);
  common::detail::set_after_reservation_record_for_testing(nullptr);
  EXPECT_EQ(swept, 0);
  EXPECT_EQ(text_of(dir_ / "clip.mp4"), "a film");
  EXPECT_THAT(names(), UnorderedElementsAre("clip.mp4"));
}

// A copy made outside an owned folder and recorded in it goes with the folder when the sweep
// takes it after its owner ended: for a copy in a folder that shows every file as another user's,
// the owned folder is what proves it the program's. Only while the name still shows the copy.
TEST_F(OwnedDirTest, ASweepOfAnEndedOwnersFolderTakesTheCopyItRecorded) {
  const struct {
    const char* name;
    bool replaced;  // another file was put at the copy's name after the owner ended
    bool copy_goes;
  } cases[] = {
      {"the copy as recorded", false, true},
      {"another file at the copy's name", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "out");
    int made[2];
    ASSERT_EQ(::pipe(made), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Killed with its folder and copy: neither destructor runs.
      ::close(made[0]);
      auto work = common::OwnedDir::make(dir_ / "tmp", "work-");
      auto copy = common::OwnedFile::create(dir_ / "out", ".copy-");
      if (!work || !copy || work->record_beside(*copy, false) != 0 ||
          ::write(copy->fd(), "a whole film", 12) != 12 || work->record_beside(*copy, true) != 0) {
        ::_exit(1);
      }
      const std::string name = copy->path().filename().string();
      (void)!::write(made[1], name.data(), name.size());
      ::raise(SIGKILL);
    }
    ::close(made[1]);
    char buf[256];
    const ssize_t n = ::read(made[0], buf, sizeof buf);
    ::close(made[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_GT(n, 0);
    const fs::path copy = dir_ / "out" / std::string(buf, static_cast<std::size_t>(n));
    ASSERT_EQ(text_of(copy), "a whole film");
    if (c.replaced) {
      fs::remove(copy);
      std::ofstream(copy) << "a whole film";
    }

    EXPECT_EQ(common::sweep_orphans(dir_ / "tmp", {"work-"}), 1);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_EQ(fs::exists(copy), !c.copy_goes);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// A local folder that is also shared over NFS or SMB: the server keeps a remote client's lock as a
// record (POSIX) lock, which flock does not see. A sweep leaves whatever anyone holds so, of any
// boot and form: it may be another machine's live work.
TEST_F(OwnedDirTest, ASweepLeavesWhatARecordLockHolds) {
  const std::string other_boot = "0b4c61e4-48db-4ed9-97f8-08bcafaf62b1";
  const struct {
    const char* name;
    std::string mark;  // a folder with this mark, or
    std::string file;  // a hidden file of this name
  } cases[] = {
      {"a mark of this boot", mark_text(), ""},
      {"a mark of another boot", "4242 " + other_boot + "\n", ""},
      {"a mark of the older form", "4242\n", ""},
      {"a hidden file of another boot", "", hidden_name(".save-", other_boot)},
      {"a hidden file of the older form", "", ".save-4242-00000000deadbeef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path held;
    if (c.file.empty()) {
      fill(dir_ / "out-left");
      held = dir_ / "out-left" / common::kOwnerMark;
      std::ofstream(held) << c.mark;
    } else {
      held = dir_ / c.file;
      std::ofstream(held) << "half a film";
    }
    // Another process holds a record lock, as lockd or smbd does for a remote client.
    int locked[2], done[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(locked[0]);
      ::close(done[1]);
      const int fd = ::open(held.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_SETLKW, &lock) != 0) ::_exit(1);
      (void)!::write(locked[1], "l", 1);
      char byte = 0;
      (void)!::read(done[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(locked[1]);
    ::close(done[0]);
    char got = 0;
    ASSERT_EQ(::read(locked[0], &got, 1), 1);
    ::close(locked[0]);

    EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}, {".save-"}), 0);
    EXPECT_TRUE(fs::exists(held));
    if (c.file.empty()) {
      EXPECT_TRUE(filled(dir_ / "out-left"));
    }
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once let go, it is a leftover like any other.
    EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}, {".save-"}), 1);
    EXPECT_THAT(names(), IsEmpty());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// What a folder's file system can prove follows from its kind: owners and modes mean nothing on
// drives without owners and on SMB mounts that show every file as one user's; a lock is seen by
// every machine that can write there only on this machine's own disks and drives. Any FUSE mount
// but a drive over a block device keeps the owner checks, with or without allow_other: sshfs and
// rclone stand for a store that others write to directly. Other users reach everything but a FUSE
// mount without allow_other.
TEST_F(OwnedDirTest, WhatAFileSystemProvesFollowsItsKind) {
  constexpr std::uint32_t kFuse = 0x65735546, kCifs = 0xff534d42, kSmb2 = 0xfe534d42;
  const struct {
    const char* kind;
    std::uint32_t magic;
    const char* type;
    const char* options;
    bool owners;
    bool locks_everywhere;
    bool others_reach;
  } cases[] = {
      {"ext4", 0xef53, "ext4", "rw,relatime", true, true, true},
      {"tmpfs", 0x01021994, "tmpfs", "rw,size=100k", true, true, true},
      {"btrfs", 0x9123683e, "btrfs", "rw", true, true, true},
      {"FAT", 0x4d44, "vfat", "rw,fmask=0022", false, true, true},
      {"exFAT", 0x2011bab0, "exfat", "rw", false, true, true},
      {"NTFS", 0x5346544e, "ntfs", "rw", false, true, true},
      {"ntfs3", 0x7366746e, "ntfs3", "rw", false, true, true},
      {"exFAT through FUSE", kFuse, "fuseblk", "rw,user_id=0,group_id=0,allow_other", false, true,
       true},
      {"NTFS through FUSE", kFuse, "fuseblk", "rw,user_id=1000,group_id=1000", false, true, false},
      {"sshfs", kFuse, "fuse.sshfs", "rw,user_id=1000,group_id=1000", true, false, false},
      {"sshfs with allow_other", kFuse, "fuse.sshfs", "rw,user_id=0,allow_other", true, false,
       true},
      {"rclone", kFuse, "fuse.rclone", "rw,user_id=1000,group_id=1000", true, false, false},
      {"bindfs", kFuse, "fuse", "rw,user_id=0,group_id=0,default_permissions", true, false, false},
      {"FUSE of an unknown mount", kFuse, "", "", true, false, true},
      {"SMB without Unix extensions", kCifs, "cifs", "rw,vers=1.0,nounix,uid=1000", false, false,
       true},
      {"SMB3 showing one user", kSmb2, "smb3", "rw,vers=3.1.1,nounix,uid=1000", false, false, true},
      {"SMB with Unix extensions", kCifs, "cifs", "rw,vers=1.0,unix,serverino", true, false, true},
      {"SMB3 with POSIX extensions", kSmb2, "smb3", "rw,vers=3.1.1,posix", true, false, true},
      {"NFS", 0x6969, "nfs4", "rw,vers=4.2,local_lock=none", true, false, true},
      {"9p", 0x01021997, "9p", "rw,trans=virtio", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const common::FileSystemProofs got = common::detail::proofs_of_kind(c.magic, c.type, c.options);
    EXPECT_EQ(got.owners, c.owners);
    EXPECT_EQ(got.locks_everywhere, c.locks_everywhere);
    EXPECT_EQ(got.others_reach, c.others_reach);
  }
}

// Through a FUSE mount without allow_other over a folder another user can write in (as sshfs
// stands for a store others write to directly; bindfs here): another user who swaps the new
// folder for one of their own right after it was made, and plants a link in it named after a
// file the program then writes, never has the program write through the link.
TEST_F(OwnedDirTest, AFolderSwappedInThroughAFuseMountWithoutAllowOtherIsNeverTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  if (std::system("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  static fs::path store, mount_point, victim;
  store = dir_ / "store";
  mount_point = dir_ / "mnt";
  victim = dir_ / "private.txt";
  fs::create_directories(store);
  fs::create_directories(mount_point);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(store, fs::perms::all);  // another user may write, not sticky
  std::ofstream(victim) << "the user's private words";
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  const std::string mount =
      "timeout --signal=KILL 60 bindfs --no-allow-other -o "
      "entry_timeout=0,attr_timeout=0,negative_timeout=0 '" +
      store.string() + "' '" + mount_point.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "bindfs could not mount";
  struct Unmount {
    ~Unmount() {
      if (::umount2(mount_point.c_str(), 0) != 0) ::umount2(mount_point.c_str(), MNT_DETACH);
    }
  } unmount;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(mounts, line)) {
    if (line.find(" " + mount_point.string() + " ") != std::string::npos) found = line;
  }
  ASSERT_THAT(found, ::testing::HasSubstr(" - fuse"));
  ASSERT_THAT(found, ::testing::Not(::testing::HasSubstr("allow_other")));

  // Another user, in a child of their own: the swap, in the store itself.
  constexpr uid_t kOther = 65534;
  const auto as_other = [](const std::function<void()>& act) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) {
        ::_exit(2);
      }
      act();
      ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return status;
  };
  static std::function<int(const std::function<void()>&)> other;
  other = as_other;
  common::detail::set_after_mkdtemp_for_testing([](const fs::path& made) {
    common::detail::set_after_mkdtemp_for_testing(nullptr);  // the first folder only
    const fs::path in_store = store / made.filename();
    EXPECT_EQ(other([&] {
                if (::rename(in_store.c_str(), (store / "moved-away").c_str()) != 0 ||
                    ::mkdir(in_store.c_str(), 0777) != 0 || ::chmod(in_store.c_str(), 0777) != 0) {
                  ::_exit(3);
                }
              }),
              0);
  });
  auto made = common::OwnedDir::make(mount_point, ".plovik-export-");
  common::detail::set_after_mkdtemp_for_testing(nullptr);
  ASSERT_TRUE(made) << common::os_error_text(made.error());
  // The link, planted where the folder now is (refused when the folder is the program's own).
  const fs::path in_store = store / made->path().filename();
  other([&] { (void)::symlink(victim.c_str(), (in_store / "clip.mp4").c_str()); });
  {
    const common::UniqueFd out(::open((made->path() / "clip.mp4").c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out);
    ASSERT_EQ(::write(out.get(), "a film", 6), 6);
  }
  EXPECT_EQ(text_of(victim), "the user's private words");
  struct stat st {};
  ASSERT_EQ(::stat(in_store.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  made->remove();
}

// On a file system that ignores chmod (FAT, exFAT, NTFS and SMB drives show fixed modes), a new
// folder is taken where nobody else can have put or renamed it there; elsewhere the making fails
// with the reason and leaves nothing behind.
TEST_F(OwnedDirTest, AFolderOnAFileSystemThatIgnoresModesIsTakenOnlyWhereNobodyElseCanPutOne) {
  const struct {
    const char* name;
    mode_t shown;  // every folder's, whatever chmod does
    bool owners_matter;
    bool taken;
  } cases[] = {
      {"a private parent", 0755, true, true},
      {"a sticky parent", 01777, true, true},
      {"no owners kept", 0777, false, true},
      {"others may write, owners kept", 0777, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::detail::set_filesystem_for_testing(c.shown, c.owners_matter);
    auto made = common::OwnedDir::make(dir_, "out-");
    common::detail::set_filesystem_for_testing(std::nullopt, std::nullopt);
    if (c.taken) {
      ASSERT_TRUE(made) << common::os_error_text(made.error());
      EXPECT_TRUE(fs::exists(made->path() / common::kOwnerMark));
      std::ofstream(made->path() / "partial.mp4") << "bytes";
      made->remove();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), common::kErrorFolderOpenToOthers);
      EXPECT_THAT(common::os_error_text(made.error()), ::testing::HasSubstr("others may write"));
    }
    EXPECT_THAT(names(), IsEmpty());
  }
}

// An exFAT drive, as USB drives come: work folders are made and removed there, and what a killed
// export left there (a work folder, a hidden copy) is swept.
TEST_F(OwnedDirTest, WorkFoldersAndHiddenCopiesWorkOnAnExfatDrive) {
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(dir_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  const fs::path exports = drive->root() / "Exports";
  fs::create_directories(exports);
  const auto on_drive = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(exports))
      out.push_back(e.path().filename().string());
    return out;
  };

  for (int i = 0; i < 3; ++i) {
    auto made = common::OwnedDir::make(exports, ".plovik-export-");
    ASSERT_TRUE(made) << common::os_error_text(made.error());
    EXPECT_TRUE(fs::exists(made->path() / common::kOwnerMark));
    std::ofstream(made->path() / "r.mp4") << "film";
  }
  EXPECT_THAT(on_drive(), IsEmpty());

  fs::create_directories(exports / ".plovik-export-AAAAAA" / "sub");
  std::ofstream(exports / ".plovik-export-AAAAAA" / common::kOwnerMark) << mark_text();
  std::ofstream(exports / ".plovik-export-AAAAAA" / "sub" / "mixdown.wav") << "x";
  // Made without a journal, whose entry would stay live with this process: closed, it is as a
  // kill leaves it (unlocked, still there).
  std::optional<common::testing::ScopedEnv> no_state(std::in_place, "XDG_STATE_HOME", std::nullopt);
  std::optional<common::testing::ScopedEnv> no_home(std::in_place, "HOME", std::nullopt);
  auto copy = common::OwnedFile::create(exports, ".plovik-save-");
  no_home.reset();
  no_state.reset();
  ASSERT_TRUE(copy) << common::os_error_text(copy.error());
  ASSERT_EQ(copy->close(), 0);
  std::ofstream(exports / "r.mp4") << "the user's film";
  EXPECT_EQ(common::sweep_orphans(exports, {".plovik-export-"}, {".plovik-save-"}), 2);
  EXPECT_THAT(on_drive(), UnorderedElementsAre("r.mp4"));
  copy->keep();
}

// Removal never enters another mount: a folder mounted on a subfolder of an owned one (a bind
// mount may be of the same file system) keeps everything under it, whether a sweep takes an
// ended owner's folder or an owner drops its own. What is left goes once the mount has gone.
TEST_F(OwnedDirTest, ARemovalNeverEntersAnotherMount) {
  for (const bool swept : {true, false}) {
    SCOPED_TRACE(swept ? "swept" : "dropped");
    fill(dir_ / "Project");
    std::optional<common::OwnedDir> owned;
    fs::path folder = dir_ / "out-dead";
    if (swept) {
      fs::create_directories(folder);
      std::ofstream(folder / common::kOwnerMark) << mark_text();
    } else {
      auto made = common::OwnedDir::make(dir_, "out-");
      ASSERT_TRUE(made);
      folder = made->path();
      owned.emplace(std::move(*made));
    }
    fs::create_directories(folder / "cuts" / "mounted");
    std::ofstream(folder / "cuts" / "mixdown.wav") << "x";
    if (::mount((dir_ / "Project").c_str(), (folder / "cuts" / "mounted").c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      GTEST_SKIP() << "no bind mount here: " << common::os_error_text(errno);
    }
    struct Unmount {
      fs::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{folder / "cuts" / "mounted"};

    if (swept) {
      EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}), 0);
    } else {
      owned->remove();
    }
    EXPECT_TRUE(filled(dir_ / "Project"));
    EXPECT_TRUE(filled(folder / "cuts" / "mounted"));
    EXPECT_FALSE(fs::exists(folder / "cuts" / "mixdown.wav"));
    EXPECT_TRUE(fs::exists(folder / common::kOwnerMark));

    ASSERT_EQ(::umount2(unmount.at.c_str(), 0), 0);
    EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}), 1);
    EXPECT_THAT(names(), UnorderedElementsAre("Project"));
    EXPECT_TRUE(filled(dir_ / "Project"));
    fs::remove_all(dir_ / "Project");
  }
}

// A tree of any depth goes, whether a sweep takes an ended owner's folder or an owner drops its
// own (a chain of a few hundred folders stands for any depth: the walk holds no descriptor and no
// stack frame per level).
TEST_F(OwnedDirTest, ATreeOfAnyDepthGoes) {
  constexpr int kDepth = 300;
  const auto chain = [](const fs::path& folder) {
    common::UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth && at; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
      if (i % 50 == 0) common::UniqueFd(::openat(at.get(), "f", O_WRONLY | O_CREAT, 0600));
      at = common::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(at);
  };
  for (const bool swept : {true, false}) {
    SCOPED_TRACE(swept ? "swept" : "dropped");
    if (swept) {
      fs::create_directories(dir_ / "out-dead");
      std::ofstream(dir_ / "out-dead" / common::kOwnerMark) << mark_text();
      chain(dir_ / "out-dead");
      EXPECT_EQ(common::sweep_orphans(dir_, {"out-"}), 1);
    } else {
      auto made = common::OwnedDir::make(dir_, "out-");
      ASSERT_TRUE(made);
      chain(made->path());
      made->remove();
    }
    EXPECT_THAT(names(), IsEmpty());
  }
}

}  // namespace
