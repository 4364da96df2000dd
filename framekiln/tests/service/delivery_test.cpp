// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Delivery of a rendered export against real folders and the fake application server: the
// delivered name, saving by hard link or copy with free names, the two settings with their
// failures, the export-finish threads, and the retries of uploads and success reports.
#include "framekiln/service/delivery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "common/journal.hpp"
#include "common/owned_dir.hpp"
#include "common/progress.hpp"
#include "common/testing/bindfs_view.hpp"
#include "common/testing/exfat_drive.hpp"
#include "common/testing/owner_marks.hpp"
#include "framekiln/frames/cancel.hpp"
#include "service/service_test_util.hpp"
#include "support/command_output.hpp"
#include "support/log_capture.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"

#ifndef FRAMEKILN_BIN
#define FRAMEKILN_BIN ""
#endif

namespace framekiln::claimed {
namespace {

namespace fs = std::filesystem;
using common::testing::BodyReading;
using common::testing::ListenOn;
using common::testing::LoopbackServer;
using fake_app::FakeAppServer;
using fake_app::Reply;
using fake_app::Request;
using framekiln::testing::claim_of;
using framekiln::testing::eventually;
using framekiln::testing::LogCapture;
using framekiln::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kToken = "d3l1v3ry-token";

Timing quick() {
  Timing t;
  t.upload_first_retry = 20ms;
  t.succeed_first_retry = 20ms;
  t.succeed_second_retry = 40ms;
  return t;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that differ along the file, so a shifted or partial copy shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

std::string sha256(const fs::path& path) {
  common::Command cmd("sha256sum");
  cmd.args({path.string()});
  auto [out, status] = framekiln::testing::command_output(std::move(cmd));
  EXPECT_TRUE(status.success());
  return out.substr(0, 64);
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

std::vector<Request> requests_to(LoopbackServer& server, std::string_view path) {
  std::vector<Request> out;
  for (const auto& r : server.requests()) {
    if (r.path() == path) out.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The delivered name.

TEST(FileNameOf, CleansTheExportsFilenameIntoOneComponent) {
  const std::string letters80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\U00020000";  // a CJK ideograph, four bytes
    return s;
  }();
  const std::string a78 = std::string(78, 'a');
  const struct {
    const char* name;
    Json params;
    bool mov;
    std::string want;
  } cases[] = {
      {"the Part's example",
       {{"filename", "  My Clip: final?.MP4 "}},
       false,
       "My Clip_ final_.mp4"},
      {"the other container's suffix", {{"filename", "My Clip.mov"}}, false, "My Clip.mp4"},
      {"mov", {{"filename", "clip.MOV"}}, true, "clip.mov"},
      {"suffix case is exact", {{"filename", "clip.Mp4"}}, false, "clip.Mp4.mp4"},
      {"one suffix only", {{"filename", "clip.mp4.mp4"}}, false, "clip.mp4.mp4"},
      {"accents, dashes, quotes",
       {{"filename", "Café — take 2 – Ann’s (v1), A&B"}},
       false,
       "Café — take 2 – Ann’s (v1), A&B.mp4"},
      {"digits of every kind", {{"filename", "½ Ⅻ ٣ x²"}}, false, "½ Ⅻ ٣ x².mp4"},
      {"only full stops", {{"filename", "..."}}, false, "export-e1.mp4"},
      {"a full stop", {{"filename", "."}}, false, "export-e1.mp4"},
      {"dot dot", {{"filename", ".."}}, false, "export-e1.mp4"},
      {"a number", {{"filename", 42}}, false, "export-e1.mp4"},
      {"none", Json::object(), false, "export-e1.mp4"},
      {"not an object", nullptr, true, "export-e1.mov"},
      {"only white space", {{"filename", " \u00a0\u3000\t"}}, false, "export-e1.mp4"},
      {"question marks", {{"filename", "???"}}, false, "_.mp4"},
      {"a replaced character after a kept underscore", {{"filename", "a_?b"}}, false, "a_b.mp4"},
      {"slashes", {{"filename", "/"}}, false, "_.mp4"},
      {"a path", {{"filename", "../../etc/passwd"}}, false, "_.._etc_passwd.mp4"},
      {"NUL and controls", {{"filename", std::string("a\0b\nc\td\x1b", 8)}}, false, "a_b_c_d_.mp4"},
      {"Unicode white space trimmed", {{"filename", "\u3000 name\u00a0 "}}, false, "name.mp4"},
      {"80 characters, then trailing blanks and dots trimmed",
       {{"filename", a78 + " . " + std::string(120, 'b')}},
       false,
       a78 + ".mp4"},
      {"200 characters",
       {{"filename", std::string(200, 'z')}},
       false,
       std::string(80, 'z') + ".mp4"},
      {"80 four-byte letters fit a file name",
       {{"filename", letters80}},
       false,
       letters80.substr(0, 61 * 4) + ".mp4"},
  };
  const fs::path folder =
      fs::temp_directory_path() / ("framekiln-names-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = file_name_of(c.params, "e1", c.mov);
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    // The name and its last free-name variant are real files in a real folder.
    const std::size_t dot = name.rfind('.');
    for (const std::string& n : {name, name.substr(0, dot) + " (999)" + name.substr(dot)}) {
      const int fd = ::open((folder / n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0) << n << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  fs::remove_all(folder);
}

// ---------------------------------------------------------------------------------------------
// Saving into one folder.

class SaveIntoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("framekiln-save-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Apart from the folders the tests list.
    state_dir_ = dir_.string() + "-state";
    state_.emplace("XDG_STATE_HOME", state_dir_.string());
  }
  void TearDown() override {
    state_.reset();
    fs::remove_all(state_dir_);
    fs::remove_all(dir_);
    if (!shm_.empty()) fs::remove_all(shm_);
  }

  // A folder on /dev/shm, a file system of its own; empty when there is none.
  fs::path other_file_system() {
    struct stat here {
    }, there{};
    if (::stat("/dev/shm", &there) != 0 || ::stat(dir_.c_str(), &here) != 0 ||
        here.st_dev == there.st_dev) {
      return {};
    }
    shm_ = fs::path("/dev/shm") / dir_.filename();
    fs::remove_all(shm_);
    fs::create_directories(shm_);
    return shm_;
  }

  fs::path dir_;
  fs::path shm_;
  fs::path state_dir_;               // the worker's state folder, where its journal is
  std::optional<ScopedEnv> state_;
};

// How many pieces of 128 KiB a copy or a flush of `bytes` goes in, each with its tick.
int pieces(std::size_t bytes) {
  return static_cast<int>((bytes + (128u << 10) - 1) / (128u << 10));
}

TEST_F(SaveIntoTest, OnOneFileSystemTheFileIsHardLinked) {
  const fs::path file = dir_ / "render.mp4";
  write_file(file, pattern(1000));
  int ticks = 0;
  auto saved = save_into(dir_ / "new" / "folder", "clip.mp4", file, [&] { ++ticks; });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, dir_ / "new" / "folder" / "clip.mp4");
  EXPECT_EQ(stat_of(*saved).st_ino, stat_of(file).st_ino);
  EXPECT_EQ(stat_of(*saved).st_nlink, 2u);
  EXPECT_EQ(ticks, 1);  // its flush, one chunk
}

TEST_F(SaveIntoTest, AcrossFileSystemsTheFileIsCopiedWithATickPerPiece) {
  const fs::path shm = other_file_system();
  if (shm.empty()) GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const fs::path file = shm / "render.mp4";
  write_file(file, pattern(20u << 20));
  int ticks = 0;
  auto saved = save_into(dir_, "clip.mp4", file, [&] { ++ticks; });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(stat_of(*saved).st_nlink, 1u);
  EXPECT_EQ(sha256(*saved), sha256(file));
  // Flushed from the render, copied, flushed from the copy.
  EXPECT_EQ(ticks, 3 * pieces(20u << 20));
  // 0666 less the umask, as any new file of the user's.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(stat_of(*saved).st_mode & 0777, 0666 & ~mask);
}

// A copy shows under the user's name only once it is whole: while it runs, the name is free and
// the bytes go to a hidden file of this process (a worker killed then leaves no short film at the
// name), and the hidden file is gone after.
TEST_F(SaveIntoTest, ACopyTakesItsNameOnlyWhenWhole) {
  const fs::path shm = other_file_system();
  if (shm.empty()) GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const fs::path file = shm / "render.mp4";
  write_file(file, pattern(20u << 20));
  std::vector<std::vector<std::string>> seen;  // the folder's names at each tick
  auto saved = save_into(dir_, "My Film.mp4", file, [&] { seen.push_back(names_in(dir_)); });
  ASSERT_TRUE(saved) << saved.error();
  // The pieces of the render's flush, before the copy; then those copied, and those of the copy's
  // flush.
  const auto each = static_cast<std::size_t>(pieces(20u << 20));
  ASSERT_EQ(seen.size(), 3 * each);
  for (const auto& names : std::span(seen).first(each)) EXPECT_THAT(names, IsEmpty());
  for (const auto& names : std::span(seen).subspan(each)) {
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0],
                ::testing::StartsWith(".plovik-save-" + std::to_string(::getpid()) + "-"));
  }
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"My Film.mp4"});
  EXPECT_EQ(sha256(*saved), sha256(file));
  EXPECT_EQ(stat_of(*saved).st_nlink, 1u);

  // A stop asked for before the name is taken leaves nothing.
  auto stopped = save_into(dir_, "Other.mp4", file, nullptr, [] { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kCanceledByUser);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"My Film.mp4"});
}

// A stop that comes while a copy runs is heard after the piece under way: the copy goes no
// further, its hidden file goes, and the user's name stays as it was (free, or another file's).
TEST_F(SaveIntoTest, AStopDuringACopyEndsItAfterThePiece) {
  const fs::path shm = other_file_system();
  if (shm.empty()) GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const fs::path file = shm / "render.mp4";
  write_file(file, pattern(20u << 20));
  write_file(dir_ / "Taken.mp4", "the user's own");
  for (const char* name : {"Free.mp4", "Taken.mp4"}) {
    SCOPED_TRACE(name);
    const auto before = names_in(dir_);
    int ticks = 0;
    bool stop = false;
    // The first copied piece's tick, after the render's flush, is where the stop comes (a quit
    // while the copy runs).
    auto saved = save_into(
        dir_, name, file,
        [&] {
          ++ticks;
          stop = ticks > pieces(20u << 20);
        },
        [&] { return !stop; });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), kCanceledByUser);
    EXPECT_EQ(ticks, pieces(20u << 20) + 1);
    EXPECT_EQ(names_in(dir_), before);
  }
  EXPECT_EQ(file_text(dir_ / "Taken.mp4"), "the user's own");
}

// A hidden copy left by a process that ended (its lock is gone) is removed by the next save into
// the folder; one still being written (locked) is not.
TEST_F(SaveIntoTest, HiddenCopiesOfEndedProcessesAreRemoved) {
  write_file(dir_ / common::testing::hidden_name(std::string(kSavePrefix)), "half a film");
  auto live = common::OwnedFile::create(dir_, kSavePrefix);
  ASSERT_TRUE(live);
  write_file(dir_ / "render.mp4", "bytes");
  auto saved = save_into(dir_, "clip.mp4", dir_ / "render.mp4", nullptr);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_THAT(names_in(dir_), ::testing::UnorderedElementsAre("clip.mp4", "render.mp4",
                                                              live->path().filename().string()));
}

// An exFAT drive, as USB drives come (no hard links, no rename that never replaces, fixed modes):
// the copy takes its name when whole and leaves no hidden file, a taken name is skipped, and a
// hidden copy that a killed worker left there goes.
TEST_F(SaveIntoTest, SavingIntoAnExfatDriveWorks) {
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(dir_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  const fs::path folder = drive->root() / "Films";
  fs::create_directories(folder);
  write_file(folder / common::testing::hidden_name(std::string(kSavePrefix)), "half a film");
  write_file(dir_ / "render.mp4", pattern(3u << 20));
  for (const char* want : {"clip.mp4", "clip (2).mp4"}) {
    SCOPED_TRACE(want);
    auto saved = save_into(folder, "clip.mp4", dir_ / "render.mp4", nullptr);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, folder / want);
    EXPECT_EQ(sha256(*saved), sha256(dir_ / "render.mp4"));
  }
  EXPECT_THAT(names_in(folder), ::testing::UnorderedElementsAre("clip.mp4", "clip (2).mp4"));
}

// On an exFAT drive the copy takes its name in two steps (an empty file holds the name, then the
// copy is renamed over it). A worker killed between the two never leaves an empty film: the next
// save finishes the rename while the name still holds that empty file, and otherwise leaves what
// the name holds and gives the whole film the first free name beside it.
TEST_F(SaveIntoTest, ASaveKilledBetweenItsTwoStepsOnAnExfatDriveIsFinishedOrUndone) {
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(dir_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  const fs::path folder = drive->root() / "Films";
  write_file(dir_ / "render.mp4", pattern(3u << 20));
  write_file(dir_ / "next.mp4", "the next film");
  const struct {
    const char* name;
    std::optional<std::string> meanwhile;  // what the user put at the name after the kill
    std::string first;                     // what "clip.mp4" then holds
    const char* next_at;                   // where the next film goes
  } cases[] = {
      {"the name still held", std::nullopt, pattern(3u << 20), "clip (2).mp4"},
      {"the user's file at the name", "the user's own", "the user's own", "clip (3).mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      common::detail::set_before_reserved_rename_for_testing([] { ::raise(SIGKILL); });
      (void)save_into(folder, "clip.mp4", dir_ / "render.mp4", nullptr);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(file_text(folder / "clip.mp4"), "");  // killed with the name held
    if (c.meanwhile) {
      fs::remove(folder / "clip.mp4");
      write_file(folder / "clip.mp4", *c.meanwhile);
    }

    auto saved = save_into(folder, "clip.mp4", dir_ / "next.mp4", nullptr);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, folder / c.next_at);
    EXPECT_EQ(file_text(folder / "clip.mp4"), c.first);
    EXPECT_EQ(file_text(folder / c.next_at), "the next film");
    if (c.meanwhile) {
      EXPECT_EQ(file_text(folder / "clip (2).mp4"), pattern(3u << 20));
      EXPECT_THAT(names_in(folder),
                  ::testing::ElementsAre("clip (2).mp4", "clip (3).mp4", "clip.mp4"));
    } else {
      EXPECT_THAT(names_in(folder), ::testing::ElementsAre("clip (2).mp4", "clip.mp4"));
    }
  }
}

using common::testing::BindfsView;

// Runs `body` in a child process, which it must end; true when the child was killed by SIGKILL.
template <typename Body>
bool killed_in_child(Body body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> names_beginning(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& name : names_in(folder)) {
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// A save cut short after its copy was whole, with a record beside it that never got the empty
// file's identity (killed while the record was flushed), or with an identity of another file
// that shares the time the user's file shows: the user's own file at the name, made after the
// kill, is never taken for the empty one, and the old copy goes.
TEST_F(SaveIntoTest, AReservationWithoutTheEmptyFilesIdentityNeverTakesTheUsersFile) {
  const std::string copy = common::testing::hidden_name(std::string(kSavePrefix));
  const struct {
    const char* name;
    bool identity;  // the record names a file (another inode) with the user's file's time
  } cases[] = {{"cut before the identity", false}, {"another file's identity, the same time", true}};
  write_file(dir_ / "next.mp4", "the next film");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / (c.identity ? "same-time" : "cut");
    fs::create_directories(folder);
    write_file(folder / copy, "the old export");
    write_file(folder / (copy + std::string(common::kReservationSuffix)), "film.mp4\n");
    // The user's program makes the film and goes on writing it.
    write_file(folder / "film.mp4", "");
    if (c.identity) {
      const struct stat user = stat_of(folder / "film.mp4");
      write_file(folder / (copy + std::string(common::kReservationSuffix)),
                 fmt::format("film.mp4\n{} {} {} {}\n", user.st_dev, user.st_ino + 7,
                             user.st_mtim.tv_sec, user.st_mtim.tv_nsec));
    }
    auto saved = save_into(folder, "clip.mp4", dir_ / "next.mp4", nullptr);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(file_text(folder / "film.mp4"), "");
    EXPECT_THAT(names_in(folder), ::testing::ElementsAre("clip.mp4", "film.mp4"));
  }
}

// A save killed between the empty file that holds the name and the copy's rename over it: the
// next start of the worker finishes it, whatever folder the save was in and whatever it saves
// next: on the exFAT drive itself in the same boot, and through a view of it without links or
// renames that never replace (as sshfs or rclone over such a store) after a reboot.
TEST_F(SaveIntoTest, TheNextStartFinishesASaveKilledBetweenItsTwoSteps) {
  if (std::string_view(FRAMEKILN_BIN).empty()) GTEST_SKIP() << "built without the program";
  if (std::system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "no unshare here";
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(dir_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  const auto view = BindfsView::mount(drive->root(), dir_ / "view", {}, why);
  if (!view) GTEST_SKIP() << why;
  write_file(dir_ / "render.mp4", pattern(3u << 20));
  write_file(dir_ / "other-boot", "0b4c61e4-48db-4ed9-97f8-08bcafaf62b1\n");
  fs::create_directories(dir_ / "tmp");
  const struct {
    const char* name;
    fs::path folder;  // where the save goes
    bool reboot;
  } cases[] = {
      {"on the drive, the same boot", drive->root() / "Films", false},
      {"through the view, after a reboot", dir_ / "view" / "Shows", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.folder);
    ASSERT_TRUE(killed_in_child([&] {
      common::detail::set_before_reserved_rename_for_testing([] { ::raise(SIGKILL); });
      (void)save_into(c.folder, "film.mp4", dir_ / "render.mp4", nullptr);
    }));
    ASSERT_EQ(file_text(c.folder / "film.mp4"), "");  // killed with the name held
    // The worker starts again (its own render elsewhere), in another boot for the second case:
    // the boot id of a private mount namespace.
    const std::string program = c.reboot ? "unshare" : FRAMEKILN_BIN;
    std::vector<std::string> args;
    if (c.reboot) {
      args = {"-m", "sh", "-c",
              "mount --bind \"$0\" /proc/sys/kernel/random/boot_id && exec \"$1\"",
              (dir_ / "other-boot").string(), FRAMEKILN_BIN};
    }
    const auto started = framekiln::testing::run_program(
        program, args,
        {{"XDG_STATE_HOME", state_dir_.string()},
         {"TMPDIR", (dir_ / "tmp").string()},
         {"PLOVIK_NO_ENV_FILE", "1"},
         {"EXPORT_COPY_DIR", std::nullopt}});
    EXPECT_THAT(started.err, HasSubstr("need --timeline"));
    EXPECT_EQ(sha256(c.folder / "film.mp4"), sha256(dir_ / "render.mp4"));
    EXPECT_THAT(names_in(c.folder), ::testing::ElementsAre("film.mp4"));
  }
}

// A folder named by a cut step that no longer answers (its FUSE server stopped) holds no start
// of the worker: it goes on to its work without it.
TEST_F(SaveIntoTest, AFolderThatNoLongerAnswersHoldsNoStart) {
  if (std::string_view(FRAMEKILN_BIN).empty()) GTEST_SKIP() << "built without the program";
  std::string why;
  fs::create_directories(dir_ / "store" / "Films");
  const auto view = BindfsView::mount(dir_ / "store", dir_ / "view", {}, why);
  if (!view) GTEST_SKIP() << why;
  ASSERT_TRUE(killed_in_child([&] {
    auto entry = common::JournalEntry::begin(dir_ / "view" / "Films", ".plovik-save-cut");
    if (!entry) ::_exit(2);
    ::raise(SIGKILL);  // the entry still there
  }));
  // The server goes on before the view is unmounted, however this test ends.
  ASSERT_TRUE(view->stop());
  fs::create_directories(dir_ / "tmp");
  // The bound only ends a run this change is about; a start that goes on ends long before.
  const auto started =
      framekiln::testing::run_program("timeout", {"--signal=KILL", "120", FRAMEKILN_BIN},
                                      {{"XDG_STATE_HOME", state_dir_.string()},
                                       {"TMPDIR", (dir_ / "tmp").string()},
                                       {"PLOVIK_NO_ENV_FILE", "1"},
                                       {"EXPORT_COPY_DIR", std::nullopt}});
  EXPECT_THAT(started.err, HasSubstr("need --timeline"));
}

// Claimed saves into a folder that shows every file as another user's (bindfs --force-user, as
// sshfs without idmap): one killed before its whole hidden copy is flushed leaves nothing once
// the next save into the folder has run.
TEST_F(SaveIntoTest, AHiddenCopyKilledInAFolderShowingAnotherOwnerGoesWithTheNextSave) {
  std::string why;
  fs::create_directories(dir_ / "store");
  const auto view = BindfsView::mount(dir_ / "store", dir_ / "view", {.force_user = true}, why);
  if (!view) GTEST_SKIP() << why;
  write_file(dir_ / "render.mp4", pattern(3u << 20));
  write_file(dir_ / "next.mp4", "the next film");
  ASSERT_TRUE(killed_in_child([&] {
    // The copy's last piece's tick (after the render's flush): the copy is whole, its flush not
    // yet done.
    (void)save_into(dir_ / "view", "clip.mp4", dir_ / "render.mp4", [ticks = 0]() mutable {
      if (++ticks == 2 * pieces(3u << 20)) ::raise(SIGKILL);
    });
  }));
  ASSERT_EQ(names_beginning(dir_ / "store", kSavePrefix).size(), 1u);
  auto saved = save_into(dir_ / "view", "clip.mp4", dir_ / "next.mp4", nullptr);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(file_text(dir_ / "store" / "clip.mp4"), "the next film");
  EXPECT_THAT(names_in(dir_ / "store"), ::testing::ElementsAre("clip.mp4"));
}

// A save through a second mount of a drive (a bindfs view of the exFAT drive) holds its lock
// there alone; a sweep of the drive itself meanwhile leaves its live hidden copy, and the film
// reaches the folder.
TEST_F(SaveIntoTest, ASweepThroughAnotherMountLeavesALiveSavesHiddenCopy) {
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(dir_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  const auto view = BindfsView::mount(drive->root(), dir_ / "view", {}, why);
  if (!view) GTEST_SKIP() << why;
  const fs::path films = drive->root() / "Films";
  fs::create_directories(films);
  write_file(dir_ / "render.mp4", pattern(3u << 20));
  write_file(dir_ / "next.mp4", "the next film");
  int copying[2] = {-1, -1};  // the child tells: its copy is under way
  int go_on[2] = {-1, -1};    // the parent tells: finish it
  ASSERT_EQ(::pipe(copying), 0);
  ASSERT_EQ(::pipe(go_on), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(copying[0]);
    ::close(go_on[1]);
    // Held at the copy's first tick (after the render's flush).
    auto saved = save_into(dir_ / "view" / "Films", "clip.mp4", dir_ / "render.mp4",
                           [&, ticks = 0]() mutable {
                             if (++ticks != pieces(3u << 20) + 1) return;
                             char c = 'c';
                             (void)!::write(copying[1], &c, 1);
                             (void)!::read(go_on[0], &c, 1);
                           });
    ::_exit(saved ? 0 : 1);
  }
  ::close(copying[1]);
  ::close(go_on[0]);
  char c = 0;
  ASSERT_EQ(::read(copying[0], &c, 1), 1);
  auto next = save_into(films, "next.mp4", dir_ / "next.mp4", nullptr);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(names_beginning(films, kSavePrefix).size(), 1u);
  ASSERT_EQ(::write(go_on[1], &c, 1), 1);
  ::close(go_on[1]);
  ::close(copying[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(sha256(films / "clip.mp4"), sha256(dir_ / "render.mp4"));
  EXPECT_THAT(names_in(films), ::testing::ElementsAre("clip.mp4", "next.mp4"));
}

// One step of the kill table below, run as a program of its own (this test binary with
// --gtest_also_run_disabled_tests) so that strace can end it at any file call: with
// PLOVIK_TEST_SETTLE=1 a start's settling first, then a claimed save of PLOVIK_TEST_FILE into
// PLOVIK_TEST_FOLDER as "clip.mp4". Never run on its own.
TEST(SaveStep, DISABLED_SavesOnceForTheKillTable) {
  const char* folder = std::getenv("PLOVIK_TEST_FOLDER");
  const char* file = std::getenv("PLOVIK_TEST_FILE");
  if (folder == nullptr || file == nullptr) GTEST_SKIP() << "a step of the kill table";
  if (const char* uid = std::getenv("PLOVIK_TEST_AS_UID")) {
    // Another user of the machine, saving into the same folder.
    const auto id = static_cast<uid_t>(std::stoul(uid));
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(id, id, id), 0);
    ASSERT_EQ(::setresuid(id, id, id), 0);
  }
  if (const char* settle = std::getenv("PLOVIK_TEST_SETTLE"); settle && *settle == '1') {
    common::settle_journal();
  }
  auto saved = save_into(folder, "clip.mp4", file, nullptr);
  ASSERT_TRUE(saved) << saved.error();
}

// The file calls of one run of `step` under strace that concern `paths`: each as the system
// call and its number among that call's runs in the process, which is how strace counts where
// it injects.
struct KillPoint {
  std::string call;
  int nth = 0;
  std::string line;    // as strace showed it
  bool whole = false;  // the copy had its whole name by then
};

constexpr std::string_view kFileCalls =
    "openat,mkdir,rmdir,unlink,unlinkat,rename,renameat,renameat2,link,linkat,utimensat,fsync,"
    "fchmod,flock,write,pwrite64,sendfile";

std::vector<KillPoint> kill_points(const fs::path& trace, const std::vector<std::string>& paths) {
  std::vector<KillPoint> points;
  std::map<std::string, int> seen;
  bool whole = false;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // "1234  openat(AT_FDCWD</...>, ...) = 3" or "... <unfinished ...>"; a resumed call was
    // counted where it began.
    std::size_t at = line.find_first_not_of("0123456789 ");
    if (at == std::string::npos || line.compare(at, 4, "<...") == 0) continue;
    const std::size_t paren = line.find('(', at);
    if (paren == std::string::npos) continue;
    const std::string call = line.substr(at, paren - at);
    if (call.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
      continue;
    }
    const int nth = ++seen[call];
    const bool ours = std::ranges::any_of(paths, [&](const std::string& p) {
      return line.find(p) != std::string::npos;
    });
    if (ours) points.push_back({call, nth, line, whole});
    if (call.starts_with("rename") && line.find(std::string(kSavePrefix) + "whole-") != std::string::npos) {
      whole = true;
    }
  }
  return points;
}

// What happens between a save killed and the next start.
enum class Meanwhile { kNothing, kReboot, kFolderRenamed, kJournalDeleted, kJournalUnusable,
                       kEntryTruncated, kOthersSave };

// A save killed before each of its file calls in turn, on each kind of drive, then the next start
// after what may happen meanwhile: it ends with the film whole at a visible name (once the copy
// was whole before the kill), the next film saved, nothing hidden, no empty file and no entry
// left in the journal of a folder still there. Where the journal lost the entry of a copy under its first name, in a
// folder that shows every file as another user's, nothing proves that copy the program's: it is
// left as it is.
TEST_F(SaveIntoTest, ASaveKilledAtAnyFileCallEndsWholeAfterTheNextStart) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  if (std::system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "no unshare here";
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(dir_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  fs::create_directories(dir_ / "store");
  fs::create_directories(dir_ / "shown");
  const auto view = BindfsView::mount(dir_ / "store", dir_ / "view", {}, why);
  if (!view) GTEST_SKIP() << why;
  const auto other_owner =
      BindfsView::mount(dir_ / "shown", dir_ / "other", {.force_user = true}, why);
  if (!other_owner) GTEST_SKIP() << why;
  write_file(dir_ / "render.mp4", pattern(1u << 20));
  write_file(dir_ / "next.mp4", "the next film");
  write_file(dir_ / "other-boot", "0b4c61e4-48db-4ed9-97f8-08bcafaf62b1\n");
  fs::create_directories(dir_ / "tmp");
  const std::string film = sha256(dir_ / "render.mp4");
  const std::string next = sha256(dir_ / "next.mp4");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  constexpr uid_t kOther = 64123;  // a user of nobody's, for another user's save

  // Runs one step, under `strace_args` when given, in another boot when `reboot`.
  const auto step = [&](const fs::path& folder, const fs::path& file, bool settle,
                        std::vector<std::string> strace_args, bool reboot,
                        std::optional<uid_t> as = std::nullopt) {
    std::vector<std::string> args;
    std::string program = self;
    if (reboot) {
      program = "unshare";
      args = {"-m", "sh", "-c",
              "mount --bind \"$0\" /proc/sys/kernel/random/boot_id && exec \"$@\"",
              (dir_ / "other-boot").string()};
    }
    if (!strace_args.empty()) {
      if (!reboot) program = "strace";
      if (reboot) args.push_back("strace");
      args.insert(args.end(), strace_args.begin(), strace_args.end());
      args.push_back(self);
    } else if (reboot) {
      args.push_back(self);
    }
    args.insert(args.end(), {"--gtest_also_run_disabled_tests",
                             "--gtest_filter=SaveStep.DISABLED_SavesOnceForTheKillTable"});
    std::map<std::string, std::optional<std::string>> env = {
        {"XDG_STATE_HOME", state_dir_.string()}, {"TMPDIR", (dir_ / "tmp").string()},
        {"PLOVIK_TEST_FOLDER", folder.string()}, {"PLOVIK_TEST_FILE", file.string()},
        {"PLOVIK_TEST_SETTLE", settle ? "1" : "0"}, {"SPDLOG_LEVEL", "warn"}};
    if (as) env["PLOVIK_TEST_AS_UID"] = std::to_string(*as);
    try {
      return framekiln::testing::run_program(program, args, env);
    } catch (const std::exception& e) {
      return framekiln::testing::ProgramRun{.status = {}, .out = {}, .err = e.what()};
    }
  };
  const fs::path journal = state_dir_ / "com.plovik.editor" / "journal";

  const struct {
    const char* name;
    fs::path folder;
    bool others_reach;  // another user may save there too
    bool owner_shown;   // every file shows another user as its owner
  } drives[] = {
      {"exFAT through exfat-fuse", drive->root() / "Films", true, false},
      {"a bindfs view without allow_other", dir_ / "view" / "Films", false, false},
      {"a bindfs view showing another owner", dir_ / "other" / "Films", false, true},
  };
  for (const auto& d : drives) {
    SCOPED_TRACE(d.name);
    const auto fresh = [&] {
      fs::remove_all(d.folder.parent_path() / "Renamed");
      fs::remove_all(d.folder);
      fs::create_directories(d.folder);
      fs::remove_all(state_dir_);
    };
    fresh();
    const fs::path trace = dir_ / "trace.txt";
    const auto traced = step(d.folder, dir_ / "render.mp4", false,
                             {"-f", "-qq", "-y", "-o", trace.string(), "-e",
                              "trace=" + std::string(kFileCalls)},
                             false);
    ASSERT_TRUE(traced.status.success()) << traced.err;
    const auto points = kill_points(trace, {d.folder.string(), journal.string()});
    ASSERT_FALSE(points.empty());
    for (const auto meanwhile : {Meanwhile::kNothing, Meanwhile::kReboot, Meanwhile::kFolderRenamed,
                                 Meanwhile::kJournalDeleted, Meanwhile::kJournalUnusable,
                                 Meanwhile::kEntryTruncated, Meanwhile::kOthersSave}) {
      if (meanwhile == Meanwhile::kOthersSave && (!d.others_reach || ::geteuid() != 0)) continue;
      for (const auto& p : points) {
        // Beside the first row and a truncated entry's, only the kill points from the whole copy
        // on: before it there is nothing to finish, and the first row has shown that nothing
        // stays.
        if (meanwhile != Meanwhile::kNothing && meanwhile != Meanwhile::kEntryTruncated &&
            !p.whole) {
          continue;
        }
        SCOPED_TRACE(fmt::format("meanwhile {}, killed at {} #{}: {}", static_cast<int>(meanwhile),
                                 p.call, p.nth, p.line));
        fresh();
        const auto killed = step(d.folder, dir_ / "render.mp4", false,
                                 {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + p.call, "-e",
                                  fmt::format("inject={}:signal=KILL:when={}", p.call, p.nth)},
                                 false);
        ASSERT_FALSE(killed.status.success()) << "not killed";
        fs::path folder = d.folder;
        bool reboot = false;
        switch (meanwhile) {
          case Meanwhile::kNothing:
            break;
          case Meanwhile::kReboot:
            reboot = true;
            break;
          case Meanwhile::kFolderRenamed:
            folder = d.folder.parent_path() / "Renamed";
            fs::rename(d.folder, folder);
            break;
          case Meanwhile::kJournalDeleted:
            fs::remove_all(state_dir_);
            break;
          case Meanwhile::kJournalUnusable:
            fs::remove_all(journal);
            fs::create_directories(journal.parent_path());
            write_file(journal, "not a folder");
            break;
          case Meanwhile::kEntryTruncated:
            if (fs::is_directory(journal)) {
              for (const auto& name : names_in(journal)) fs::resize_file(journal / name, 0);
            }
            break;
          case Meanwhile::kOthersSave: {
            fs::path theirs = dir_ / "theirs.mp4";
            write_file(theirs, "their film");
            fs::permissions(theirs, fs::perms::all);
            const auto saved = step(folder, theirs, false, {}, false, kOther);
            ASSERT_TRUE(saved.status.success()) << saved.err;
            break;
          }
        }
        const auto started = step(folder, dir_ / "next.mp4", true, {}, reboot);
        ASSERT_TRUE(started.status.success()) << started.err;
        bool film_seen = false, next_seen = false;
        const bool unprovable = !p.whole && d.owner_shown &&
                                (meanwhile == Meanwhile::kEntryTruncated ||
                                 meanwhile == Meanwhile::kJournalDeleted);
        for (const auto& name : names_in(folder)) {
          SCOPED_TRACE(name);
          if (unprovable && name.starts_with(kSavePrefix) &&
              !name.starts_with(std::string(kSavePrefix) + "whole-")) {
            continue;  // a copy under its first name that nothing proves the program's
          }
          EXPECT_FALSE(name.starts_with(".")) << "hidden";
          EXPECT_GT(fs::file_size(folder / name), 0u) << "empty";
          const std::string sum = sha256(folder / name);
          film_seen = film_seen || sum == film;
          next_seen = next_seen || sum == next;
        }
        EXPECT_TRUE(next_seen);
        if (p.whole) EXPECT_TRUE(film_seen);
        // An entry of a folder no longer at its name waits for it (see the journal's tests).
        if (meanwhile != Meanwhile::kFolderRenamed && fs::is_directory(journal)) {
          EXPECT_THAT(names_in(journal), ::testing::IsEmpty());
        }
      }
    }
  }
}

// Taken names are skipped, links at a name are never written through (dangling or not), and the
// copy path does the same.
TEST_F(SaveIntoTest, TakenNamesAndLinksAreSkipped) {
  write_file(dir_ / "clip.mp4", "first");
  write_file(dir_ / "clip (2).mp4", "second");
  write_file(dir_ / "render.mp4", "third");
  auto third = save_into(dir_, "clip.mp4", dir_ / "render.mp4", nullptr);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->filename(), "clip (3).mp4");

  const fs::path shm = other_file_system();
  for (const bool copy : {false, true}) {
    if (copy && shm.empty()) continue;
    SCOPED_TRACE(copy ? "copy" : "hard link");
    const fs::path folder = dir_ / (copy ? "copy" : "link");
    fs::create_directories(folder);
    const fs::path file = (copy ? shm : dir_) / "render.mp4";
    write_file(file, "new bytes");
    write_file(folder / "clip.mp4", "first");
    write_file(folder / "clip (2).mp4", "second");
    fs::create_symlink(dir_ / (std::string("nowhere-") + (copy ? "c" : "l")),
                       folder / "clip (3).mp4");
    fs::create_symlink(folder / "clip.mp4", folder / "clip (4).mp4");
    auto saved = save_into(folder, "clip.mp4", file, nullptr);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->filename(), "clip (5).mp4");
    EXPECT_EQ(file_text(*saved), "new bytes");
    EXPECT_EQ(file_text(folder / "clip.mp4"), "first");
    EXPECT_EQ(file_text(folder / "clip (2).mp4"), "second");
    EXPECT_FALSE(fs::exists(dir_ / (std::string("nowhere-") + (copy ? "c" : "l"))));
  }
  // A name without a dot numbers at its end.
  write_file(dir_ / "plain", "x");
  auto plain = save_into(dir_, "plain", dir_ / "link" / "clip.mp4", nullptr);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->filename(), "plain (2)");
}

TEST_F(SaveIntoTest, FailuresNameTheFolderOrTheTarget) {
  const fs::path file = dir_ / "render.mp4";
  write_file(file, "bytes");
  // Not even root makes a folder under a device.
  auto under_null = save_into("/dev/null/out", "clip.mp4", file, nullptr);
  ASSERT_FALSE(under_null);
  EXPECT_EQ(under_null.error(), "\"/dev/null/out\": Not a directory (os error 20)");

  auto nul = save_into(fs::path(std::string("/tmp/a\0b", 8)), "clip.mp4", file, nullptr);
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error(), HasSubstr("Invalid argument (os error 22)"));

  auto missing = save_into(dir_ / "out", "clip.mp4", dir_ / "gone.mp4", nullptr);
  ASSERT_FALSE(missing);
  // The rendered file is the one missing, and the failure names it.
  EXPECT_EQ(missing.error(),
            "\"" + (dir_ / "gone.mp4").string() + "\": No such file or directory (os error 2)");
  EXPECT_THAT(names_in(dir_ / "out"), IsEmpty());

  const fs::path full = dir_ / "full";
  fs::create_directories(full);
  write_file(full / "c.mp4", "");
  for (int n = 2; n <= 999; ++n) write_file(full / ("c (" + std::to_string(n) + ").mp4"), "");
  auto none = save_into(full, "c.mp4", file, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no free filename after 999 attempts");
}

// ---------------------------------------------------------------------------------------------
// Uploads, their retries, and the success report's retries.

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = fs::temp_directory_path() / ("framekiln-upload-" + std::to_string(::getpid()) + ".mp4");
    write_file(file_, pattern(size_));
  }
  void TearDown() override { fs::remove(file_); }

  common::Status put(
      const std::string& path, const Timing& timing = quick(),
      std::function<bool(double)> progress = [](double) { return true; }) {
    return upload({.url = server_.url(path) + "?X-Signature=s3cr3t", .content_type = "video/mp4"},
                  file_, size_, std::move(progress), timing);
  }

  ScopedEnv token_{"PLOVIK_WORKER_TOKEN", kToken};
  std::size_t size_ = 4u << 20;
  fs::path file_;
  LoopbackServer server_;
};

TEST_F(UploadTest, RetriesFollowTheStatusAndTheWaitsDouble) {
  const Reply ok{};
  const Reply busy{.status = 503, .body = "busy"};
  const struct {
    const char* name;
    std::vector<Reply> replies;
    Timing timing;
    std::size_t want_attempts;
    std::string want_error;  // "" for success
  } cases[] = {
      {"refused", {{.status = 403}}, quick(), 1, "status code 403"},
      {"busy three times", {busy, busy, busy, ok}, quick(), 4, ""},
      {"too many requests, with the real wait", {{.status = 429}, ok}, Timing{}, 2, ""},
      {"a redirect stored nothing",
       {{.status = 307, .headers = {"Location: /elsewhere"}}},
       quick(),
       1,
       "status code 307"},
      {"busy for good", {busy}, quick(), 5, "status code 503"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/u/" + std::to_string(++row);
    server_.script(path, c.replies);
    LogCapture log("framekiln::claimed");
    const auto sent = put(path, c.timing);
    const auto reqs = requests_to(server_, path);
    ASSERT_EQ(reqs.size(), c.want_attempts);
    if (c.want_error.empty()) {
      EXPECT_TRUE(sent) << sent.error();
      EXPECT_EQ(file_text(reqs.back().body_file), file_text(file_));
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), server_.url(path) + ": " + c.want_error);
    }
    for (std::size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_GE(reqs[i].at - reqs[i - 1].at, c.timing.upload_first_retry * (1 << (i - 1)));
      EXPECT_TRUE(log.contains("upload attempt " + std::to_string(i) + " failed (" +
                               server_.url(path) + ": status code "));
    }
    for (const auto& r : reqs) {
      EXPECT_EQ(r.headers.at("content-length"), std::to_string(size_));
      EXPECT_EQ(r.headers.at("content-type"), "video/mp4");
      EXPECT_EQ(r.headers.count("x-plovik-worker"), 0u);
      EXPECT_EQ(r.headers.count("expect"), 0u);
    }
    // The signature never reaches a log line or an error.
    EXPECT_THAT(log.text(), Not(HasSubstr("s3cr3t")));
    if (!sent) {
      EXPECT_THAT(sent.error(), Not(HasSubstr("s3cr3t")));
    }
  }
}

// The connection breaks while the body goes out: another attempt, which stores the whole file.
TEST_F(UploadTest, ADropMidBodyIsRetried) {
  // The first answer is a reset right after the head, while the body is still going out; the
  // next attempt is read whole.
  server_.handle(
      "/u",
      [&](const Request&) {
        server_.route("/u", {});
        return Reply{.reset = true};
      },
      BodyReading{.answer_first = true});
  const auto sent = put("/u");
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(eventually([&] {
    const auto reqs = requests_to(server_, "/u");
    return reqs.size() == 2 && reqs[1].body_length == size_;
  }));
  EXPECT_EQ(file_text(requests_to(server_, "/u")[1].body_file), file_text(file_));
}

TEST_F(UploadTest, ACancelStopsAtOnceWithoutRetries) {
  server_.route("/u", {});
  double last = 0;
  const auto sent = put("/u", quick(), [&](double fraction) {
    last = fraction;
    return fraction * static_cast<double>(size_) < (1u << 20);
  });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kCanceledByUser);
  EXPECT_LE(requests_to(server_, "/u").size(), 1u);
  EXPECT_GE(last * static_cast<double>(size_), 1u << 20);
  EXPECT_LT(last, 0.5);
}

// A stop that comes while the server is silent (the whole body sent, no answer) is heard
// without another byte moving, by a question that is no progress: the upload ends with the
// cancel, and no retry.
TEST_F(UploadTest, AStopReachesAStalledUpload) {
  // Shared with the server's thread, which may still be waking from its hold when the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false, ended = false;
  };
  const auto gate = std::make_shared<Gate>();
  server_.handle("/u", [gate](const Request&) {
    return Reply{.hold = [gate] {
      std::unique_lock lock(gate->mu);
      gate->held = true;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->released; });
      return Reply{};
    }};
  });
  std::atomic<bool> stop{false}, asked{false};
  common::Status sent;
  std::thread uploading([&] {
    sent = put("/u", quick(), [&](double) {
      if (common::progress::is_a_question()) asked = true;
      return !stop.load();
    });
    std::lock_guard lock(gate->mu);
    gate->ended = true;
    gate->cv.notify_all();
  });
  bool heard = false;
  {
    std::unique_lock lock(gate->mu);
    if (gate->cv.wait_for(lock, 60s, [&] { return gate->held; })) {
      stop = true;
      // Well under the transfer's 90 s stall limit, which alone ended it before.
      heard = gate->cv.wait_for(lock, 60s, [&] { return gate->ended; });
    }
    gate->released = true;
    gate->cv.notify_all();
  }
  uploading.join();
  ASSERT_TRUE(heard) << "the stalled upload did not hear the stop";
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kCanceledByUser);
  EXPECT_TRUE(asked);
  EXPECT_EQ(requests_to(server_, "/u").size(), 1u);
}

// A stop or a cancel that comes after a failed attempt is heard in the wait before the next one,
// by a question that is no progress: the upload ends with the cancel, and no further attempt.
TEST_F(UploadTest, AStopEndsTheWaitBeforeTheNextAttempt) {
  std::atomic<bool> stop{false}, asked{false};
  server_.route("/u", {.status = 503, .body = "busy"});
  Timing timing;
  timing.upload_first_retry = 100s;
  LogCapture log("framekiln::claimed");
  auto sending = std::async(std::launch::async, [&] {
    return put("/u", timing, [&](double) {
      if (common::progress::is_a_question()) asked = true;
      return !stop.load();
    });
  });
  // The stop comes once the first attempt has failed.
  for (int i = 0; i < 6000 && !log.contains("upload attempt 1 failed"); ++i) {
    if (sending.wait_for(10ms) == std::future_status::ready) break;
  }
  ASSERT_TRUE(log.contains("upload attempt 1 failed")) << log.text();
  stop = true;
  // Well under the wait, which alone ended it before.
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready)
      << "the wait before the next attempt did not hear the stop";
  const auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kCanceledByUser);
  EXPECT_TRUE(asked);
  EXPECT_EQ(requests_to(server_, "/u").size(), 1u);
}

TEST_F(UploadTest, AFileThatCannotBeOpenedIsNotRetried) {
  server_.route("/u", {});
  const auto sent = upload(
      {.url = server_.url("/u"), .content_type = "video/mp4"}, file_.string() + ".gone", 10,
      [](double) { return true; }, quick());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "read \"" + file_.string() + ".gone\": No such file or directory (os error 2)");
  EXPECT_THAT(server_.requests(), IsEmpty());
}

// The progress told is the share sent, ending at the whole file.
TEST_F(UploadTest, ProgressIsTheShareSent) {
  server_.route("/u", {});
  std::vector<double> told;
  ASSERT_TRUE(put("/u", quick(), [&](double f) {
    told.push_back(f);
    return true;
  }));
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(std::ranges::is_sorted(told));
  EXPECT_DOUBLE_EQ(told.back(), 1.0);
}

TEST(Succeed, IsRetriedTwiceAfterWaitsOfTwoAndFourSeconds) {
  FakeAppServer fake;
  int calls = 0;
  const api::Claim claim = claim_of(
      fake, {.id = "e1", .intercept = [&](const Request& r) -> std::optional<Reply> {
               if (r.body.find(R"("op":"succeed")") == std::string::npos) {
                 return std::nullopt;
               }
               return Reply{.status = 503,
                            .body = R"({"error":"busy )" + std::to_string(++calls) + R"("})"};
             }});
  LogCapture log("framekiln::claimed");
  const Timing timing = quick();
  const auto status = succeed(claim.lease, "k", 5, std::nullopt, Clock::now(), "w#1", timing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "complete: HTTP 503: busy 3");
  EXPECT_TRUE(log.contains(
      "warning export e1: succeed attempt 1 failed (complete: HTTP 503: busy 1), retrying"));
  EXPECT_TRUE(log.contains(
      "warning export e1: succeed attempt 2 failed (complete: HTTP 503: busy 2), retrying"));
  std::vector<Request> posts;
  for (const auto& r : fake.http().requests()) {
    if (r.body.find(R"("op":"succeed")") != std::string::npos) posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_GE(posts[1].at - posts[0].at, timing.succeed_first_retry);
  EXPECT_GE(posts[2].at - posts[1].at, timing.succeed_second_retry);
  EXPECT_THAT(posts[0].body, ::testing::MatchesRegex(
                                 R"(\{"op":"succeed","output_bytes":5,"output_key":"k",)"
                                 R"("output_path":null,"seconds":[0-9.e-]+,"worker_id":"w#1"\})"));
}

// A stop the lease heeds ends the wait before the next attempt: the report ends with the cancel.
TEST(Succeed, AStopEndsTheWaitBeforeTheNextAttempt) {
  FakeAppServer fake;
  std::atomic<bool> stop{false};
  const api::Claim claim =
      claim_of(fake, {.id = "e1", .intercept = [&stop](const Request& r) -> std::optional<Reply> {
                        if (r.body.find(R"("op":"succeed")") == std::string::npos)
                          return std::nullopt;
                        stop = true;
                        return Reply{.status = 503, .body = R"({"error":"busy"})"};
                      }});
  Timing timing;
  timing.succeed_first_retry = 100s;
  const api::ExportLease lease = claim.lease.heeding([&stop] { return stop.load(); });
  auto reporting = std::async(std::launch::async, [&] {
    return succeed(lease, "k", 5, std::nullopt, Clock::now(), "w#1", timing);
  });
  ASSERT_EQ(reporting.wait_for(60s), std::future_status::ready)
      << "the wait before the next attempt did not hear the stop";
  const auto status = reporting.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kCanceledByUser);
  std::size_t posts = 0;
  for (const auto& r : fake.http().requests()) {
    posts += r.body.find(R"("op":"succeed")") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(posts, 1u);
}

// The first report takes effect but its answer is lost: the retry finds the row already
// succeeded, which the server answers as a success.
TEST(Succeed, ARetryAfterALostAnswerFindsTheRowSucceeded) {
  FakeAppServer fake;
  bool lost = false;
  const api::Claim claim =
      claim_of(fake, {.id = "e1", .answer = [&](const Request& r, Reply& reply) {
                        if (!lost && r.body.find(R"("op":"succeed")") != std::string::npos) {
                          lost = true;
                          reply = Reply{.close_without_answer = true};
                        }
                      }});
  LogCapture log("framekiln::claimed");
  const auto status = succeed(claim.lease, "k", 5, std::nullopt, Clock::now(), "w#1", quick());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, "succeeded");
  EXPECT_TRUE(log.contains("warning export e1: succeed attempt 1 failed (")) << log.text();
  EXPECT_EQ(fake.ops("e1", "succeed").size(), 2u);
  EXPECT_EQ(fake.status("e1"), "succeeded");
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// The history copy's upload URL.

TEST(PresignHistory, AsksTheServerAndJoinsARelativeUrl) {
  ScopedEnv token("PLOVIK_WORKER_TOKEN", kToken);
  FakeAppServer fake({.token = kToken});
  auto got = presign_history(fake.base() + "/", "p1", "My Clip.mp4", "video/mp4");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->key, "history/p1/1/My Clip.mp4");
  EXPECT_EQ(got->url, fake.base() + "/api/history-upload?n=1");
  EXPECT_EQ(got->content_type, "video/mp4");
  EXPECT_TRUE(got->send_worker_header);
  const auto reqs = requests_to(fake.http(), "/api/upload-url");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"content_type":"video/mp4","filename":"My Clip.mp4","project_id":"p1"})");
  EXPECT_THAT(fake.problems(), IsEmpty());
}

TEST(PresignHistory, FailuresHaveTheirOwnWords) {
  LoopbackServer server;
  const struct {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"refused",
       {.status = 500, .body = R"({"error":"boom"})"},
       "presign: " + server.url("/api/upload-url") + ": status code 500"},
      {"not JSON", {.body = "<html>"}, "presign parse: "},
      {"no key", {.body = R"({"upload_url":"/u"})"}, "presign: no key"},
      {"no upload URL", {.body = R"({"key":"k","upload_url":7})"}, "presign: no upload_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/api/upload-url", c.reply);
    auto got = presign_history(server.base(), "p1", "a.mp4", "video/mp4");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), ::testing::StartsWith(c.want));
  }
  auto down = presign_history("http://127.0.0.1:" + std::to_string(common::testing::refused_port()),
                              "p1", "a.mp4", "video/mp4");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error(), ::testing::StartsWith("presign: "));
}

// The token goes only to the server's own origin: an absolute upload URL elsewhere gets none.
TEST(PresignHistory, AnUploadUrlOnAnotherOriginGetsNoToken) {
  ScopedEnv token("PLOVIK_WORKER_TOKEN", kToken);
  LoopbackServer elsewhere;
  elsewhere.route("/api/history-upload", {});
  FakeAppServer fake({.token = kToken, .upload_url_base = elsewhere.base()});
  auto got = presign_history(fake.base(), "p1", "a.mp4", "video/mp4");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->send_worker_header);
  const fs::path file =
      fs::temp_directory_path() / ("framekiln-presign-" + std::to_string(::getpid()));
  write_file(file, "bytes");
  EXPECT_TRUE(upload(
      *got, file, 5, [](double) { return true; }, quick()));
  fs::remove(file);
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].headers.count("x-plovik-worker"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Delivery through the fake application server.

class DeliverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("framekiln-deliver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_WORKER_TOKEN", kToken));
    env_.emplace_back(std::make_unique<ScopedEnv>("EXPORT_COPY_DIR", std::nullopt));
    env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_DIRECT_STORAGE", std::nullopt));
    env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", (dir_ / "tmp").string()));
  }
  void TearDown() override {
    join_finishers();
    env_.clear();
    fs::remove_all(dir_);
  }

  // A temporary output holding `bytes`.
  static TempOutput output_of(const std::string& id, const std::string& bytes) {
    auto out = TempOutput::make(id, "mp4");
    if (!out) throw std::runtime_error(out.error());
    write_file(out->file(), bytes);
    return std::move(*out);
  }

  Delivery delivery(const api::Claim& claim, TempOutput output, const std::string& base) {
    return Delivery{.claim = &claim,
                    .output = std::move(output),
                    .base_url = base,
                    .start = Clock::now(),
                    .worker_id = "w#1",
                    .marks = Marks(claim.id, Clock::now()),
                    .upload_progress =
                        [this](double f) {
                          std::lock_guard lock(mu_);
                          told_.push_back(88 + 11 * f);
                          return true;
                        },
                    .copy_tick = [this] { ++copy_ticks_; },
                    .cancelled = [this] { return cancelled_.load(); },
                    .timing = quick()};
  }

  // The temporary outputs still there.
  std::vector<fs::path> outputs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
      if (e.path().filename().string().starts_with("dwelmor-out-")) out.push_back(e.path());
    }
    return out;
  }

  fs::path dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::mutex mu_;
  std::vector<double> told_;
  std::atomic<int> copy_ticks_{0};
  std::atomic<bool> cancelled_{false};
};

// Saved into the export's own folder; the row is finished on the "export-finish" thread after
// delivery has returned, with the saved path, and the history copy arrives after it.
TEST_F(DeliverTest, AFolderDeliveryIsFinishedOnTheExportFinishThread) {
  FakeAppServer fake({.token = kToken});
  std::latch release(1);
  const api::Claim claim = claim_of(fake,
                                    {.id = "e1",
                                     .params = {{"filename", "Holiday: day 1"},
                                                {"output_dir", (dir_ / "Movies" / "new").string()}},
                                     .intercept = [&](const Request& r) -> std::optional<Reply> {
                                       if (r.body.find(R"("op":"succeed")") == std::string::npos)
                                         return std::nullopt;
                                       return Reply{.hold = [&] {
                                         release.wait();
                                         return Reply{.body = R"({"status":"succeeded"})"};
                                       }};
                                     }},
                                    kToken);
  const std::string bytes = pattern(300000);
  TempOutput output = output_of("e1", bytes);
  const auto inode = stat_of(output.file()).st_ino;
  LogCapture log("framekiln::claimed");

  ASSERT_TRUE(deliver(delivery(claim, std::move(output), fake.base())));
  const fs::path saved = dir_ / "Movies" / "new" / "Holiday_ day 1.mp4";
  EXPECT_EQ(stat_of(saved).st_ino, inode);  // a hard link
  EXPECT_TRUE(log.contains("info export e1 saved to \"" + saved.string() + "\""));
  EXPECT_TRUE(log.contains("T delivered"));
  // Delivery has returned while the row's success is still on its way.
  EXPECT_TRUE(eventually([] {
    const auto names = common::testing::threads();
    return std::ranges::find(names, "export-finish") != names.end();
  }));
  EXPECT_NE(fake.status("e1"), "succeeded");
  release.count_down();
  join_finishers();

  // The held answer bypassed the fake's bookkeeping: the request itself shows what was sent.
  std::vector<Request> succeeded;
  for (const auto& r : requests_to(fake.http(), "/api/exports/worker/e1")) {
    if (r.body.find(R"("op":"succeed")") != std::string::npos) succeeded.push_back(r);
  }
  ASSERT_EQ(succeeded.size(), 1u);
  const Json body = Json::parse(succeeded[0].body);
  EXPECT_EQ(body["output_path"], saved.string());
  EXPECT_EQ(body["output_key"], "history/p1/1/Holiday_ day 1.mp4");
  EXPECT_EQ(body["output_bytes"], bytes.size());
  const auto history = requests_to(fake.http(), "/api/history-upload");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].headers.at("x-plovik-worker"), kToken);
  EXPECT_EQ(file_text(history[0].body_file), bytes);
  EXPECT_LT(succeeded[0].at, history[0].at);
  EXPECT_THAT(outputs(), IsEmpty());
  EXPECT_EQ(file_text(saved), bytes);
  EXPECT_TRUE(log.contains("T succeeded"));
  EXPECT_TRUE(log.contains("T upload_done"));
  EXPECT_TRUE(log.contains("info export e1 done → \"history/p1/1/Holiday_ day 1.mp4\""));
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// The folders of the local setting, in order, and when there is none the history upload is the
// delivery (success with no path, at once).
TEST_F(DeliverTest, TheFoldersAreTriedInOrderAndTheHistoryUploadIsTheLastResort) {
  const fs::path copy_dir = dir_ / "copies";
  const struct {
    const char* name;
    Json output_dir;
    std::optional<std::string> copy_env;
    bool remote_base;  // the application server is remote (the local setting forced)
    std::optional<fs::path> want_saved;
    std::vector<std::string> want_warnings;
  } cases[] = {
      {"unwritable own folder, then the copy folder",
       "/dev/null/out",
       copy_dir.string(),
       false,
       copy_dir / "clip.mp4",
       {"warning copy to \"/dev/null/out\": \"/dev/null/out\": Not a directory (os error 20)"}},
      {"equal folders are tried once",
       "/dev/null/out",
       "/dev/null/out",
       false,
       std::nullopt,
       {"warning copy to \"/dev/null/out\": \"/dev/null/out\": Not a directory (os error 20)"}},
      {"a relative own folder is ignored", "Movies", std::nullopt, false, std::nullopt, {}},
      {"an empty own folder is ignored", "", std::nullopt, false, std::nullopt, {}},
      {"a remote server's folder is ignored",
       (dir_ / "remote").string(),
       std::nullopt,
       true,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken});
    ScopedEnv copy("EXPORT_COPY_DIR", c.copy_env);
    ScopedEnv local("PLOVIK_DIRECT_STORAGE",
                    c.remote_base ? std::optional<std::string>("0") : std::nullopt);
    const std::string base = c.remote_base ? "http://example.com:1" : fake.base();
    const api::Claim claim = claim_of(
        fake, {.id = "e1", .params = {{"filename", "clip"}, {"output_dir", c.output_dir}}}, kToken);
    LogCapture log("framekiln::claimed");
    // The server's own presign, asked for ahead as the driver does.
    Delivery d = delivery(claim, output_of("e1", "rendered"), base);
    d.presign.emplace(PresignThread::start(fake.base(), "p1", "clip.mp4", "video/mp4"));
    told_.clear();
    ASSERT_TRUE(deliver(std::move(d)));
    join_finishers();

    std::vector<std::string> warnings;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("warning")) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, c.want_warnings);
    const auto succeeded = fake.ops("e1", "succeed");
    ASSERT_EQ(succeeded.size(), 1u);
    EXPECT_EQ(succeeded[0].body["output_key"], "history/p1/1/clip.mp4");
    if (c.want_saved) {
      EXPECT_EQ(succeeded[0].body["output_path"], c.want_saved->string());
      EXPECT_EQ(file_text(*c.want_saved), "rendered");
    } else {
      EXPECT_TRUE(succeeded[0].body["output_path"].is_null());
      EXPECT_TRUE(log.contains("info export e1 done → \"history/p1/1/clip.mp4\" (\"succeeded\")"));
      // Its progress is the upload's, ending at 99.
      ASSERT_FALSE(told_.empty());
      EXPECT_DOUBLE_EQ(told_.back(), 99.0);
    }
    EXPECT_EQ(requests_to(fake.http(), "/api/upload-url").size(), 1u);
    const auto history = requests_to(fake.http(), "/api/history-upload");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(file_text(history[0].body_file), "rendered");
    EXPECT_FALSE(fs::exists(dir_ / "remote"));
    EXPECT_FALSE(fs::exists(dir_ / "Movies"));
    EXPECT_THAT(outputs(), IsEmpty());
    EXPECT_THAT(fake.problems(), IsEmpty());
    fs::remove_all(copy_dir);
  }
}

// A cancel, or a row lost by the time of the confirmation right before the save, saves nothing
// and removes the temporary file, quietly; an upload URL that cannot be had fails the export even
// after the save (the saved file stays). The temporary file never outlives a delivery that
// failed.
TEST_F(DeliverTest, CancelsLostRowsAndMissingUploadUrlsAroundTheFolderStep) {
  const struct {
    const char* name;
    bool cancel;
    bool presign_fails;
    bool with_folder;
    std::optional<std::string> confirm_error;  // none: no confirmation
    std::string want_error;
    bool want_saved;
  } cases[] = {
      {"cancelled before saving", true, false, true, std::nullopt, "export canceled by user",
       false},
      {"cancelled with no folder", true, false, false, std::nullopt, "export canceled by user",
       false},
      {"row lost before saving", false, false, true, std::string(kCanceledByUser),
       "export canceled by user", false},
      {"confirmation failed", false, false, true, "progress: HTTP 503: busy",
       "progress: HTTP 503: busy", false},
      {"no upload URL after saving", false, true, true, std::nullopt, "presign: ", true},
      {"no upload URL and no folder", false, true, false, std::nullopt, "presign: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken});
    if (c.presign_fails) fake.http().route("/api/upload-url", {.status = 503});
    const fs::path out = dir_ / "out";
    const api::Claim claim = claim_of(
        fake,
        {.id = "e1", .params = c.with_folder ? Json{{"output_dir", out.string()}} : Json::object()},
        kToken);
    cancelled_ = c.cancel;
    Delivery d = delivery(claim, output_of("e1", "rendered"), fake.base());
    if (c.confirm_error) {
      d.confirm = [error = *c.confirm_error]() -> common::Status { return common::fail(error); };
    }
    const auto delivered = deliver(std::move(d));
    join_finishers();
    ASSERT_FALSE(delivered);
    EXPECT_THAT(delivered.error(), ::testing::StartsWith(c.want_error));
    EXPECT_EQ(fs::exists(out / "export-e1.mp4"), c.want_saved);
    if (!c.want_saved && fs::exists(out)) {
      EXPECT_THAT(names_in(out), IsEmpty());
    }
    EXPECT_THAT(outputs(), IsEmpty());
    EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
    EXPECT_THAT(requests_to(fake.http(), "/api/history-upload"), IsEmpty());
    fs::remove_all(out);
    for (const auto& o : outputs()) fs::remove_all(o);
  }
  cancelled_ = false;
}

// Once the file holds its name in the user's folder it is the user's: a worker asked to end, or
// a row canceled or lost, from that moment keeps it and still tells the row its path (which the
// server takes only while the row is ours) and uploads the history copy. A worker asked to end
// before the save stops the export with nothing saved.
TEST_F(DeliverTest, AFileThatHoldsItsNameIsKeptWhateverStopsTheExport) {
  const struct {
    const char* name;
    bool row_stops;    // else the worker is asked to end
    bool at_the_name;  // from the moment the file holds its name; else from the start
    bool want_kept;
  } cases[] = {
      {"the worker is asked to end as the file takes its name", false, true, true},
      {"the row stops as the file takes its name", true, true, true},
      {"the worker is asked to end before the save", false, false, false},
  };
  const fs::path out = dir_ / "out";
  const fs::path saved = out / "export-e1.mp4";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken});
    const api::Claim claim =
        claim_of(fake, {.id = "e1", .params = {{"output_dir", out.string()}}}, kToken);
    Delivery d = delivery(claim, output_of("e1", "rendered"), fake.base());
    const auto stop = [&saved, at_the_name = c.at_the_name] {
      return !at_the_name || fs::exists(saved);
    };
    (c.row_stops ? d.cancelled : d.ending) = stop;
    LogCapture log("framekiln::claimed");
    const auto delivered = deliver(std::move(d));
    join_finishers();
    const auto history = requests_to(fake.http(), "/api/history-upload");
    if (c.want_kept) {
      ASSERT_TRUE(delivered) << delivered.error();
      EXPECT_EQ(file_text(saved), "rendered");
      const auto succeeded = fake.ops("e1", "succeed");
      ASSERT_EQ(succeeded.size(), 1u);
      EXPECT_EQ(succeeded[0].body["output_path"], saved.string());
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(file_text(history[0].body_file), "rendered");
      EXPECT_TRUE(log.contains(c.row_stops
                                   ? "info export e1: saved as the row stopped — the film stays"
                                   : "info export e1: saved as the worker is ending"));
    } else {
      ASSERT_FALSE(delivered);
      EXPECT_EQ(delivered.error(), kCanceledByUser);
      EXPECT_FALSE(fs::exists(saved));
      EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
      EXPECT_THAT(history, IsEmpty());
    }
    EXPECT_THAT(outputs(), IsEmpty());
    EXPECT_THAT(fake.problems(), IsEmpty());
    fs::remove_all(out);
  }
}

// The progress reporter is stopped (with any post it has on its way) before the row's success is
// reported; a stop it saw on that last post leaves the saved film, and the row is still told.
TEST_F(DeliverTest, TheReporterStopsBeforeTheSuccessReport) {
  for (const bool lost_on_last_post : {false, true}) {
    SCOPED_TRACE(lost_on_last_post ? "row lost on the last post" : "plain");
    FakeAppServer fake({.token = kToken});
    const api::Claim claim =
        claim_of(fake, {.id = "e1", .params = {{"output_dir", (dir_ / "out").string()}}}, kToken);
    Delivery d = delivery(claim, output_of("e1", "rendered"), fake.base());
    std::vector<std::string> order;
    d.stop_progress = [&] {
      order.push_back("stopped");
      if (lost_on_last_post) cancelled_ = true;
    };
    const auto delivered = deliver(std::move(d));
    join_finishers();
    EXPECT_EQ(order, std::vector<std::string>{"stopped"});
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(fake.ops("e1", "succeed").size(), 1u);
    EXPECT_TRUE(fs::exists(dir_ / "out" / "export-e1.mp4"));
    EXPECT_THAT(outputs(), IsEmpty());
    cancelled_ = false;
    fs::remove_all(dir_ / "out");
  }
}

// Two deliveries in a row: the second registration takes out the first, ended, thread.
TEST_F(DeliverTest, ASecondDeliveryPrunesAnEndedFinisher) {
  FakeAppServer fake({.token = kToken});
  const auto handles = [] {
    auto& list = finishers::F();
    std::lock_guard lock(list.mutex);
    std::vector<bool> done;
    for (const auto& h : list.handles) done.push_back(h.done->load());
    return done;
  };
  for (const char* id : {"e1", "e2"}) {
    const api::Claim claim =
        claim_of(fake, {.id = id, .params = {{"output_dir", (dir_ / "out").string()}}}, kToken);
    ASSERT_TRUE(deliver(delivery(claim, output_of(id, id), fake.base())));
    if (std::string(id) == "e1") {
      ASSERT_TRUE(eventually([&] { return handles() == std::vector<bool>{true}; }));
    }
  }
  EXPECT_EQ(handles().size(), 1u);
  join_finishers();
  EXPECT_THAT(handles(), IsEmpty());
  EXPECT_EQ(fake.status("e1"), "succeeded");
  EXPECT_EQ(fake.status("e2"), "succeeded");
  EXPECT_EQ(names_in(dir_ / "out"), (std::vector<std::string>{"export-e1.mp4", "export-e2.mp4"}));
}

// Another user of a temporary folder without the sticky bit renames the export's temporary
// folder aside and puts a folder of theirs at its name: as it is made (holding a link from the
// output's name to a private file of the user's), or once the film is written (holding a file of
// theirs at the output's name). The film is written, saved and uploaded through the folder's
// descriptor all the same: the user's file is untouched, the other user's file is never taken
// for the film, and the folder goes from where it was put.
TEST_F(DeliverTest, AnotherUserSwappingTheTemporaryFolderChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  constexpr uid_t kOther = 64125;  // a user of nobody's
  static fs::path victim;
  victim = dir_ / "victim.txt";
  // Renames `folder` aside as the other user and puts a folder of theirs at its name, holding a
  // link to the victim or a file of theirs at the output's name. True once done.
  static const auto swap = [](const fs::path& folder, bool link) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
          ::setresuid(kOther, kOther, kOther) != 0) {
        ::_exit(2);
      }
      const fs::path named = folder / "dwelmor-export-e1.mp4";
      if (::rename(folder.c_str(), (folder.parent_path() / "aside").c_str()) != 0 ||
          ::mkdir(folder.c_str(), 0777) != 0) {
        ::_exit(3);
      }
      if (link ? ::symlink(victim.c_str(), named.c_str()) != 0
               : !(std::ofstream(named) << "the other user's file, not a film")) {
        ::_exit(4);
      }
      ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  static bool swapped = false;
  struct Reset {
    ~Reset() { common::detail::set_after_made_for_testing(nullptr); }
  } reset;
  fs::permissions(dir_ / "tmp", fs::perms::all);  // no sticky bit
  const fs::path out = dir_ / "out";
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "as it is made" : "once the film is written");
    write_file(victim, "the user's words");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    swapped = false;
    common::detail::set_after_made_for_testing(
        at_once ? +[](const fs::path& made) {
          if (made.filename().string().starts_with("dwelmor-out-")) swapped = swap(made, true);
        }
                : nullptr);
    FakeAppServer fake({.token = kToken});
    const api::Claim claim =
        claim_of(fake, {.id = "e1", .params = {{"output_dir", out.string()}}}, kToken);
    const std::string bytes = pattern(100000);
    TempOutput output = output_of("e1", bytes);
    common::detail::set_after_made_for_testing(nullptr);
    if (!at_once) {
      const auto made = outputs();
      ASSERT_EQ(made.size(), 1u);
      swapped = swap(made.front(), false);
    }
    ASSERT_TRUE(swapped) << "the other user never swapped the folder";
    EXPECT_EQ(output.size(), bytes.size());

    ASSERT_TRUE(deliver(delivery(claim, std::move(output), fake.base())));
    join_finishers();
    EXPECT_TRUE(file_text(victim) == "the user's words") << "the user's file was written";
    EXPECT_TRUE(file_text(out / "export-e1.mp4") == bytes) << "the saved file is not the film";
    const auto history = requests_to(fake.http(), "/api/history-upload");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(file_text(history[0].body_file) == bytes) << "the upload is not the film";
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / "aside"));
    fs::remove_all(out);
    for (const auto& folder : outputs()) fs::remove_all(folder);
  }
}

// Direct storage: the application server is remote (127.0.0.2), the file goes to a URL it signs,
// without the token, and the row succeeds with the key at once.
class StorageTest : public DeliverTest {
 protected:
  FakeAppServer fake_{{.token = kToken, .listen = {.address = "127.0.0.2"}, .storage = true}};
};

TEST_F(StorageTest, TheFileGoesToASignedUrlWithoutTheToken) {
  const api::Claim claim =
      claim_of(fake_, {.id = "e1", .params = {{"filename", "Final cut"}}}, kToken);
  const std::string bytes = pattern(3u << 20);
  TempOutput output = output_of("e1", bytes);
  const fs::path original = dir_ / "original.mp4";
  write_file(original, bytes);
  LogCapture log("framekiln::claimed");
  ASSERT_TRUE(deliver(delivery(claim, std::move(output), fake_.base())));

  const auto signs = fake_.ops("e1", "sign");
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].body["key"], "projects/p1/exports/e1/Final cut.mp4");
  EXPECT_EQ(signs[0].body["method"], "PUT");
  const auto puts = requests_to(fake_.storage(), "/storage/e1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].headers.count("x-plovik-worker"), 0u);
  EXPECT_EQ(puts[0].headers.at("content-type"), "video/mp4");
  EXPECT_EQ(puts[0].headers.at("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(sha256(puts[0].body_file), sha256(original));

  const auto succeeded = fake_.ops("e1", "succeed");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].body["output_key"], "projects/p1/exports/e1/Final cut.mp4");
  EXPECT_TRUE(succeeded[0].body["output_path"].is_null());
  EXPECT_EQ(fake_.status("e1"), "succeeded");
  EXPECT_TRUE(log.contains("T uploaded"));
  EXPECT_TRUE(log.contains("T succeeded"));
  EXPECT_TRUE(log.contains(
      "info export e1 done → \"projects/p1/exports/e1/Final cut.mp4\" (\"succeeded\")"));
  EXPECT_THAT(outputs(), IsEmpty());
  EXPECT_THAT(fake_.problems(), IsEmpty());
  EXPECT_THAT(requests_to(fake_.http(), "/api/upload-url"), IsEmpty());
}

TEST_F(StorageTest, RefusalsAndSizes) {
  // The exact limit goes out (its head says so) and is refused by storage right after the head.
  const auto sparse = [](std::uint64_t size) {
    auto out = TempOutput::make("e1", "mov");
    if (!out) throw std::runtime_error(out.error());
    const int fd = ::open(out->file().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return std::move(*out);
  };
  const api::Claim claim = claim_of(fake_, {.id = "e1"}, kToken);
  // After the claim, which gives the export its own storage route.
  fake_.storage().handle(
      "/storage/e1", [](const Request&) { return Reply{.status = 403}; },
      BodyReading{.answer_first = true});
  {
    Delivery d = delivery(claim, sparse(6'000'000'000), fake_.base());
    d.mov = true;
    const auto delivered = deliver(std::move(d));
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error(),
              "this export is 6.0 GB — larger than the hosted renderer can deliver in one piece (5 "
              "GB). Export a shorter range, or use H.264/H.265 instead of ProRes.");
    EXPECT_THAT(outputs(), IsEmpty());  // a failed delivery keeps nothing
  }
  {
    Delivery d = delivery(claim, sparse(kMaxStorageBytes), fake_.base());
    d.mov = true;
    const auto delivered = deliver(std::move(d));
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error(), "The render finished but couldn't be uploaded (" +
                                     fake_.storage().url("/storage/e1") +
                                     ": status code 403). Press Retry to render it again.");
    const auto puts = requests_to(fake_.storage(), "/storage/e1");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].headers.at("content-length"), "5368709120");
    EXPECT_EQ(puts[0].headers.at("content-type"), "video/quicktime");
    EXPECT_THAT(outputs(), IsEmpty());
  }
  // A server with no storage signs nothing.
  FakeAppServer plain({.token = kToken, .listen = {.address = "127.0.0.2"}});
  const api::Claim other = claim_of(plain, {.id = "e2"}, kToken);
  const auto unsigned_ = deliver(delivery(other, output_of("e2", "x"), plain.base()));
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error(), "the app server has no R2 to deliver the export to");
  EXPECT_THAT(outputs(), IsEmpty());
  EXPECT_THAT(fake_.ops("e1", "succeed"), IsEmpty());
}

// A sign refused, also because the lease went to another worker (409, 410: quietly, as a cancel),
// leaves no temporary file.
TEST_F(StorageTest, ARefusedSignLeavesNothing) {
  const struct {
    int status;
    std::string want;
  } cases[] = {
      {500, "sign PUT projects/p1/exports/e1/export-e1.mp4: HTTP 500: broken"},
      {409, std::string(kCanceledByUser)},
      {410, std::string(kCanceledByUser)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeAppServer fake({.token = kToken, .listen = {.address = "127.0.0.2"}, .storage = true});
    const api::Claim claim =
        claim_of(fake,
                 {.id = "e1",
                  .intercept = [&](const Request& r) -> std::optional<Reply> {
                    if (r.body.find(R"("op":"sign")") == std::string::npos) return std::nullopt;
                    return Reply{.status = c.status, .body = R"({"error":"broken"})"};
                  }},
                 kToken);
    const auto delivered = deliver(delivery(claim, output_of("e1", "x"), fake.base()));
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error(), c.want);
    EXPECT_THAT(outputs(), IsEmpty());
    EXPECT_THAT(requests_to(fake.storage(), "/storage/e1"), IsEmpty());
  }
}

}  // namespace
}  // namespace framekiln::claimed
