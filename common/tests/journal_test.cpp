// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/testing/owner_marks.hpp"
#include "common/testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("journal-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    if (const auto journal = common::journal_folder()) {
      fs::remove_all(journal->parent_path().parent_path());
    }
  }

  // The entries in the journal now.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    const auto journal = common::journal_folder();
    if (!journal || !fs::exists(*journal)) return out;
    for (const auto& e : fs::directory_iterator(*journal)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // A hidden file made in `folder` by a process killed while writing it.
  static bool killed_while_writing(const fs::path& folder) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      auto part = common::OwnedFile::create(folder, ".plovik-save-");
      if (part) (void)!::write(part->fd(), "half a film", 11);
      ::raise(SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
  }

  fs::path dir_;
  common::testing::ScopedEnv state_{"XDG_STATE_HOME", (fs::temp_directory_path() /
                                                        ("journal-test-state-" +
                                                         std::to_string(::getpid())))
                                                           .string()};
};

// A kill leaves an entry; the next start removes the file it names and the entry. An entry
// whose folder is not there now (moved away, or a drive not mounted, whose mount point shows
// the folder under it) waits: nothing goes until the folder is back.
TEST_F(JournalTest, AnEntryWhoseFolderIsNotThereWaitsForALaterStart) {
  const struct {
    const char* name;
    bool drive;  // a drive unmounted, else the folder moved away
  } cases[] = {{"the folder moved away", false}, {"the drive not mounted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.drive && ::geteuid() != 0) continue;
    const fs::path at = dir_ / (c.drive ? "stick" : "usb");
    fs::create_directories(at);
    // ramfs: another kind of file system than the folder's, whatever the temporary folder is on.
    if (c.drive) {
      ASSERT_EQ(::mount("ramfs", at.c_str(), "ramfs", 0, nullptr), 0);
    }
    const fs::path folder = at / "Films";
    fs::create_directories(folder);
    ASSERT_TRUE(killed_while_writing(folder));
    ASSERT_EQ(entries().size(), 1u);
    const fs::path away = dir_ / "away";
    if (c.drive) {
      // Its files stay on the drive; the mount point shows an empty folder of the same name.
      ASSERT_EQ(::umount2(at.c_str(), 0), 0);
      fs::create_directories(folder);
    } else {
      fs::rename(at, away);
    }
    EXPECT_EQ(common::settle_journal(), 0);
    EXPECT_EQ(entries().size(), 1u);
    if (!c.drive) {
      fs::rename(away, at);
      EXPECT_EQ(common::settle_journal(), 1);
      EXPECT_THAT(entries(), IsEmpty());
      EXPECT_TRUE(fs::is_empty(folder));
    }
    fs::remove_all(*common::journal_folder());
    fs::remove_all(at);
  }
}

// Runs `step` in a child that SIGKILL ends; whether it ended so.
template <class Step>
bool killed_after(Step step) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    step();
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hidden files (and anything else) in `folder` besides `except`.
std::vector<std::string> others(const fs::path& folder, const std::string& except) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename() != except) out.push_back(e.path().filename().string());
  }
  return out;
}

enum class Cut { kNameMadeNothingMoreWritten, kBeforeTheNameIsMade, kUsersFileThere };

// The save that a kill cuts while a whole film takes the user's name: the film reaches the name
// when nothing of the user's is there, and the user's own file there is never replaced: the film
// then takes the first free name beside it.
TEST_F(JournalTest, AKilledSaveEndsWithTheFilmUnderItsNameOrTheUsersFileKept) {
  static fs::path film;  // for the hooks, which take no state
  const struct {
    const char* name;
    Cut cut;
    const char* expect;  // at the name afterwards
    const char* beside = nullptr;  // where the film went instead
  } cases[] = {
      // A journal that cannot be written just after the empty file took the name leaves what a
      // kill in that moment leaves.
      {"the empty file made, nothing more written down", Cut::kNameMadeNothingMoreWritten,
       "a whole film"},
      {"killed before the empty file was made", Cut::kBeforeTheNameIsMade, "a whole film"},
      {"the user's file took the name first", Cut::kUsersFileThere, "the user's",
       "film (2).mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "Films";
    fs::create_directories(folder);
    film = folder / "film.mp4";
    ASSERT_TRUE(killed_after([&] {
      auto part = common::OwnedFile::create(folder, ".plovik-save-");
      if (!part || !::write(part->fd(), "a whole film", 12) || part->whole(film) != 0 ||
          ::fsync(part->fd()) != 0) {
        ::_exit(2);
      }
      switch (c.cut) {
        case Cut::kNameMadeNothingMoreWritten:
          common::detail::set_after_reservation_record_for_testing([] {
            fs::permissions(*common::journal_folder(), fs::perms::group_write,
                            fs::perm_options::add);
          });
          common::detail::set_before_reserved_rename_for_testing([] {
            fs::permissions(*common::journal_folder(), fs::perms::group_write,
                            fs::perm_options::remove);
            ::raise(SIGKILL);
          });
          break;
        case Cut::kBeforeTheNameIsMade:
          common::detail::set_after_reservation_record_for_testing([] { ::raise(SIGKILL); });
          break;
        case Cut::kUsersFileThere:
          common::detail::set_after_reservation_record_for_testing([] {
            std::ofstream(film) << "the user's";
            ::raise(SIGKILL);
          });
          break;
      }
      (void)part->place_by_reservation(film);
    }));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(common::settle_journal(), 1);
    EXPECT_EQ(contents(film), c.expect);
    if (c.beside != nullptr) {
      EXPECT_THAT(others(folder, "film.mp4"), ::testing::ElementsAre(c.beside));
      EXPECT_EQ(contents(folder / c.beside), "a whole film");
    } else {
      EXPECT_THAT(others(folder, "film.mp4"), IsEmpty());
    }
    EXPECT_THAT(entries(), IsEmpty());
    fs::remove_all(folder);
    fs::remove_all(*common::journal_folder());
  }
}

// An earlier version held the name through the journal: the time the empty file would get was
// written down, then the file made, then given that time. Killed between the last two steps, the
// empty file shows when it was made, just after its entry was last written: the next start
// proves it the program's by that, and the film takes the name.
TEST_F(JournalTest, AnEarlierVersionsEmptyFileCutBeforeItsTimeHoldsTheNameForTheFilm) {
  const fs::path folder = dir_ / "Films";
  fs::create_directories(folder);
  const std::string copy = common::testing::hidden_name(".plovik-save-");
  ASSERT_TRUE(killed_after([&] {
    auto entry = common::JournalEntry::begin(folder, copy);
    std::ofstream(folder / copy) << "a whole film";
    struct stat st {};
    if (!entry || ::stat((folder / copy).c_str(), &st) != 0 || entry->made(st, false) != 0 ||
        entry->whole(st) != 0 || entry->holding("film.mp4", common::distinctive_time()) != 0) {
      ::_exit(2);
    }
    std::ofstream(folder / "film.mp4");  // made, never given its time
    ::raise(SIGKILL);
  }));
  EXPECT_EQ(common::settle_journal(), 1);
  EXPECT_EQ(contents(folder / "film.mp4"), "a whole film");
  EXPECT_THAT(others(folder, "film.mp4"), IsEmpty());
  EXPECT_THAT(entries(), IsEmpty());
}

// A folder whose file system holds shorter names than most (eCryptfs: 143 bytes): a whole copy's
// second name fits it, its target cut short, and the film takes its whole name all the same,
// placed at once or by the next start after a kill.
TEST_F(JournalTest, AWholeCopysNameFitsItsFoldersOwnLimit) {
  constexpr long kLimit = 143;
  common::detail::set_filesystem_for_testing(std::nullopt, std::nullopt, std::nullopt, kLimit);
  struct Reset {
    ~Reset() { common::detail::set_filesystem_for_testing(std::nullopt, std::nullopt); }
  } reset;
  const fs::path folder = dir_ / "Films";
  const std::string name = std::string(120, 'd') + " take 1.mp4";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed once whole" : "placed");
    fs::create_directories(folder);
    const auto save = [&] {
      auto part = common::OwnedFile::create(folder, ".plovik-save-");
      if (!part || ::write(part->fd(), "a whole film", 12) != 12 ||
          part->whole(folder / name) != 0 || ::fsync(part->fd()) != 0) {
        return 2;
      }
      if (part->made_whole(folder / name) != 0) return 3;
      if (part->path().filename().string().size() > static_cast<std::size_t>(kLimit)) return 4;
      if (killed) ::raise(SIGKILL);
      return part->place(folder / name) == 0 ? 0 : 5;
    };
    if (killed) {
      ASSERT_TRUE(killed_after([&] { ::_exit(save()); }));
      (void)common::settle_journal();
    } else {
      ASSERT_EQ(save(), 0);
    }
    EXPECT_EQ(contents(folder / name), "a whole film");
    EXPECT_THAT(others(folder, name), IsEmpty());
    fs::remove_all(folder);
  }
}

// A kill between making a hidden file and writing down what it is: an empty file at the
// journalled (random) name goes; anything else there stays, and so does its entry.
TEST_F(JournalTest, AFileKilledBeforeItsIdentityWasWrittenGoesOnlyWhenEmpty) {
  const struct {
    const char* name;
    const char* text;
    bool goes;
  } cases[] = {{"empty", "", true}, {"with something in it", "not ours", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "Films";
    fs::create_directories(folder);
    const fs::path hidden = folder / ".plovik-save-cut";
    ASSERT_TRUE(killed_after([&] {
      auto entry = common::JournalEntry::begin(folder, hidden.filename().string());
      if (!entry) ::_exit(2);
      std::ofstream(hidden) << c.text;
      ::raise(SIGKILL);  // the entry still there
    }));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(common::settle_journal(), c.goes ? 1 : 0);
    EXPECT_EQ(fs::exists(hidden), !c.goes);
    EXPECT_EQ(entries().size(), c.goes ? 0u : 1u);
    fs::remove_all(folder);
    fs::remove_all(*common::journal_folder());
  }
}

// The text of an entry reads back as written; text cut short or naming a path reads as nothing.
TEST(JournalText, ReadsBackAndRefusesWhatIsNoEntry) {
  common::detail::JournalRecord r;
  r.pid = 42;
  r.machine = "0123abcd";
  r.folder = "/media/usb/Films\nwith a newline";
  r.name = ".plovik-save-42-x";
  r.fs_type = 0x65735546;
  r.made = true;
  r.dev = 5;
  r.ino = 77;
  r.made_time = {1000000000, 0};
  r.time_given = true;
  r.whole = true;
  r.size = 1234;
  r.whole_time = {1700000000, 5};
  r.target = "film.mp4";
  r.held = true;
  r.held_time = {1000000002, 0};
  const std::string text = common::detail::journal_text(r);
  const auto back = common::detail::parse_journal(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(common::detail::journal_text(*back), text);
  EXPECT_EQ(back->folder, r.folder);

  EXPECT_FALSE(common::detail::parse_journal(text.substr(0, text.size() - 4)));  // no end
  common::detail::JournalRecord bad = r;
  bad.name = "../film.mp4";
  EXPECT_FALSE(common::detail::parse_journal(common::detail::journal_text(bad)));
  bad = r;
  bad.target = "sub/film.mp4";
  EXPECT_FALSE(common::detail::parse_journal(common::detail::journal_text(bad)));
  bad = r;
  bad.folder = "relative/folder";
  EXPECT_FALSE(common::detail::parse_journal(common::detail::journal_text(bad)));
  bad = r;
  bad.work_folder = ".plovik-export-abcdef";  // a work folder belongs to a sweep's entry alone
  EXPECT_FALSE(common::detail::parse_journal(common::detail::journal_text(bad)));

  common::detail::JournalRecord sweep;
  sweep.folder = "/media/usb/Films";
  sweep.name = ".plovik-export-";
  sweep.sweep = true;
  sweep.work_folder = ".plovik-export-abcdef";
  const auto swept = common::detail::parse_journal(common::detail::journal_text(sweep));
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->work_folder, sweep.work_folder);
  EXPECT_FALSE(swept->folder_made);
  sweep.folder_made = true;
  sweep.folder_dev = 2049;
  sweep.folder_ino = 1234567;
  const auto identified = common::detail::parse_journal(common::detail::journal_text(sweep));
  ASSERT_TRUE(identified);
  EXPECT_TRUE(identified->folder_made);
  EXPECT_EQ(identified->folder_dev, sweep.folder_dev);
  EXPECT_EQ(identified->folder_ino, sweep.folder_ino);
  sweep.work_folder = "../elsewhere";
  EXPECT_FALSE(common::detail::parse_journal(common::detail::journal_text(sweep)));
}

}  // namespace

namespace {

// A work folder made by an export killed before its mark was whole: the entry names it (or would
// have, a step later); once the next start has settled the entry, nothing of it is left.
TEST_F(JournalTest, AWorkFolderKilledBeforeItsMarkGoesWithItsEntry) {
  const common::testing::ScopedEnv state{"XDG_STATE_HOME", (dir_ / "state").string()};
  const fs::path films = dir_ / "films";
  fs::create_directories(films);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto entry = common::JournalEntry::begin_sweep(films, ".plovik-export-");
    common::detail::set_after_mkdtemp_for_testing([](const fs::path&) { ::raise(SIGKILL); });
    (void)common::OwnedDir::make(films, ".plovik-export-", entry ? &*entry : nullptr);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(std::distance(fs::directory_iterator(films), fs::directory_iterator()), 1);
  (void)common::settle_journal();  // the next start
  EXPECT_THAT(entries(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(films)) << "an empty work folder is left for good";
}

// A temporary folder made without an entry of its caller's (a local render's, in the temporary
// folder), killed before its mark or as it goes, between its mark and its name: it goes with the
// entry make() wrote for itself and kept while the folder lived.
TEST_F(JournalTest, AFolderMadeWithoutItsCallersEntryGoesAfterAKillAtEitherEnd) {
  const common::testing::ScopedEnv state{"XDG_STATE_HOME", (dir_ / "state").string()};
  const fs::path tmp = dir_ / "tmp";
  static fs::path made;  // for the hooks, which take no state
  const struct {
    const char* name;
    bool as_it_goes;  // killed once its mark went, before its name; else before its mark
  } cases[] = {{"killed before its mark", false}, {"killed between its mark and its name", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(tmp);
    ASSERT_TRUE(killed_after([&] {
      if (!c.as_it_goes) {
        common::detail::set_after_mkdtemp_for_testing([](const fs::path&) { ::raise(SIGKILL); });
      }
      auto folder = common::OwnedDir::make(tmp, "dwelmor-export-");
      if (!folder) ::_exit(2);
      made = folder->path();
      common::detail::set_during_removal_for_testing([] {
        fs::remove(made / common::kOwnerMark);
        ::raise(SIGKILL);
      });
      folder->remove();
    }));
    ASSERT_FALSE(fs::is_empty(tmp));
    (void)common::settle_journal();  // the next start
    EXPECT_TRUE(fs::is_empty(tmp)) << "an empty folder is left for good";
    EXPECT_THAT(entries(), IsEmpty());
    fs::remove_all(tmp);
  }
}

}  // namespace

namespace {

// An export's entry, its owner ended, names a work folder: the folder goes when the entry proves
// it its own (empty, its name written down before it was made; the folder it identifies, its
// mark empty or naming the entry's process, whatever boot; or, where a drive mounted again
// numbered its folders anew, a mark naming the entry's process), and otherwise stays with the
// entry.
// Locks are taken as this machine's alone, as on a FUSE folder, where a mark of another boot
// proves nothing by itself.
TEST_F(JournalTest, AKilledExportsWorkFolderGoesOnlyWhenItsEntryProvesIt) {
  const common::testing::ScopedEnv state{"XDG_STATE_HOME", (dir_ / "state").string()};
  common::detail::set_filesystem_for_testing(std::nullopt, std::nullopt, false);
  struct Reset {
    ~Reset() { common::detail::set_filesystem_for_testing(std::nullopt, std::nullopt); }
  } reset;
  std::string machine;
  std::getline(std::ifstream("/etc/machine-id"), machine);
  constexpr long kPid = 4242;
  const std::string other_boot = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const struct {
    const char* name;
    bool identified;       // the entry holds the folder's identity
    bool made_anew;        // another folder took the name since
    const char* mark;      // the mark's text (none: no mark)
    bool film;             // a film inside
    bool goes;
    bool live_too = false;  // a live entry names it too (another's, made meanwhile)
    bool others = false;    // shown as another user's (a view that shows every entry so)
  } cases[] = {
      {"named, empty", false, false, nullptr, false, true},
      {"named, not empty", false, false, nullptr, true, false},
      {"identified, an empty mark", true, false, "", false, true},
      {"identified, its mark of another boot", true, false, "4242 BOOT\n", true, true},
      {"identified, a mark of another process", true, false, "4243 BOOT\n", true, false},
      {"identified, no mark", true, false, nullptr, true, false},
      {"another's folder at its name", true, true, "4243 BOOT\n", true, false},
      {"numbered anew by a mount, its mark naming its process", true, true, "4242 BOOT\n", true,
       true},
      {"numbered anew by a mount, an empty mark", true, true, "", true, false},
      {"numbered anew by a mount, empty", true, true, nullptr, false, true},
      {"named, empty, a live entry's", false, false, nullptr, false, false, true},
      {"numbered anew by a mount, its mark alone and empty", true, true, "", false, true},
      {"named, empty, shown as another's", false, false, nullptr, false, true, false, true},
  };
  const fs::path films = dir_ / "films";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(films);
    const fs::path work = films / ".plovik-export-Ab12Cd";
    fs::create_directory(work);
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    if (c.made_anew) {
      // Made while the first still holds its inode number, then put in its place.
      const fs::path anew = films / "anew";
      fs::create_directory(anew);
      fs::remove(work);
      fs::rename(anew, work);
    }
    if (c.mark != nullptr) {
      std::string text = c.mark;
      if (const auto at = text.find("BOOT"); at != std::string::npos) text.replace(at, 4, other_boot);
      std::ofstream(work / common::kOwnerMark) << text;
    }
    if (c.film) std::ofstream(work / "film.mp4") << "a film";
    if (c.others && ::chown(work.c_str(), 65534, 65534) != 0) continue;  // needs root
    struct statfs fsinfo {};
    ASSERT_EQ(::statfs(films.c_str(), &fsinfo), 0);
    common::detail::JournalRecord r;
    r.pid = kPid;
    r.machine = machine;
    r.folder = films;
    r.name = ".plovik-export-";
    r.sweep = true;
    r.fs_type = static_cast<std::uint32_t>(fsinfo.f_type);
    r.work_folder = work.filename().string();
    r.folder_made = c.identified;
    r.folder_dev = st.st_dev;
    r.folder_ino = st.st_ino;
    const auto journal = *common::journal_folder();
    fs::create_directories(journal);
    fs::permissions(journal, fs::perms::owner_all);
    std::ofstream(journal / "4242-00000000000000aa.entry") << common::detail::journal_text(r);
    std::optional<common::JournalEntry> live;
    if (c.live_too) {
      live = common::JournalEntry::begin_sweep(films, ".plovik-export-");
      ASSERT_TRUE(live);
      ASSERT_EQ(live->made_folder(work.filename().string()), 0);
    }
    (void)common::settle_journal();
    EXPECT_EQ(fs::exists(work), !c.goes);
    EXPECT_EQ(entries().size(), (c.goes ? 0u : 1u) + (c.live_too ? 1u : 0u));
    live.reset();
    fs::remove_all(films);
    fs::remove_all(journal);
  }
}

}  // namespace

namespace {

// An entry this program cannot read (a newer version's, or damaged) is never acted on, and kept as
// long as any entry that cannot be settled: an older program must not destroy a newer one's
// entries at once. A start says so, once.
TEST_F(JournalTest, AnEntryNotUnderstoodIsLeftAndSaidOnce) {
  const common::testing::ScopedEnv state{"XDG_STATE_HOME", (dir_ / "state").string()};
  const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  const auto log = common::log::get("common::journal");
  log->sinks().push_back(sink);
  struct Detach {
    std::shared_ptr<spdlog::logger> log;
    ~Detach() { log->sinks().pop_back(); }
  } detach{log};
  const fs::path films = dir_ / "films";
  fs::create_directories(films / "a");
  const std::string head = "plovik-journal 1\npid 4242\nmachine -\nfolder " +
                           [&] {
                             std::string hex;
                             for (const unsigned char c : films.string()) {
                               hex += fmt::format("{:02x}", c);
                             }
                             return hex;
                           }() +
                           "\nname 2e706c6f76696b2d6578706f72742d\nfs 0\nkind sweep\n";
  const struct {
    const char* name;
    std::string lines;
  } cases[] = {
      {"a key of a newer version", "reason 1\n"},
      {"a work folder named ..", "dir 2e2e\n"},
      {"a work folder named a/b", "dir 612f62\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto journal = *common::journal_folder();
    fs::create_directories(journal);
    fs::permissions(journal, fs::perms::owner_all);
    const fs::path entry = journal / "4242-00000000000000bb.entry";
    std::ofstream(entry) << head + c.lines + "end\n";
    const auto said = [&] {
      int n = 0;
      for (const auto& line : sink->last_formatted()) {
        n += line.find(entry.filename().string()) != std::string::npos;
      }
      return n;
    };
    const int before = said();
    (void)common::settle_journal(&films);  // a sweep of the folder: not a start
    (void)common::settle_journal();        // a start
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(films / "a"));
    EXPECT_EQ(said() - before, 1);
    // Its owner ended 31 days ago: forgotten, and still nothing touched.
    const struct timespec then[2] = {{::time(nullptr) - 31 * 86400L, 0},
                                     {::time(nullptr) - 31 * 86400L, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), then, 0), 0);
    (void)common::settle_journal();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(films / "a"));
    EXPECT_EQ(said() - before, 2);
    fs::remove_all(journal);
  }
}

}  // namespace

namespace {

// Entries that cannot be settled (their folder gone for good, or holding what nothing proves the
// program's) are kept for a while after their owner ended, then forgotten with one line naming
// what they held; a fresh one stays.
TEST_F(JournalTest, AnEntryThatCannotBeSettledIsForgottenAfterThirtyDays) {
  const common::testing::ScopedEnv state{"XDG_STATE_HOME", (dir_ / "state").string()};
  const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  const auto log = common::log::get("common::journal");
  log->sinks().push_back(sink);
  struct Detach {
    std::shared_ptr<spdlog::logger> log;
    ~Detach() { log->sinks().pop_back(); }
  } detach{log};
  const struct {
    const char* name;
    int days;
    bool forgotten;
  } cases[] = {{"ended a day ago", 1, false}, {"ended 31 days ago", 31, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path gone = dir_ / "unplugged" / "Films";
    fs::create_directories(gone);
    ASSERT_TRUE(killed_while_writing(gone));
    fs::remove_all(dir_ / "unplugged");
    const auto journal = *common::journal_folder();
    ASSERT_EQ(entries().size(), 1u);
    const fs::path entry = journal / entries().front();
    const struct timespec then[2] = {{::time(nullptr) - c.days * 86400L, 0},
                                     {::time(nullptr) - c.days * 86400L, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), then, 0), 0);
    const std::size_t before = sink->last_formatted().size();
    EXPECT_EQ(common::settle_journal(), 0);
    EXPECT_EQ(entries().size(), c.forgotten ? 0u : 1u);
    int said = 0;
    const auto lines = sink->last_formatted();
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("forgot a step cut short") != std::string::npos &&
          lines[i].find((dir_ / "unplugged" / "Films").string()) != std::string::npos) {
        ++said;
      }
    }
    EXPECT_EQ(said, c.forgotten ? 1 : 0);
    fs::remove_all(journal);
  }
}

// The state folders the journal makes are the user's alone, whatever the umask.
TEST_F(JournalTest, TheStateFoldersAreMadePrivate) {
  const fs::path home = dir_ / "state";
  const common::testing::ScopedEnv state{"XDG_STATE_HOME", home.string()};
  const mode_t was = ::umask(0);
  auto entry = common::JournalEntry::begin(dir_, ".plovik-save-x");
  ::umask(was);
  ASSERT_TRUE(entry);
  for (const fs::path& folder : {home, home / "com.plovik.editor", *common::journal_folder()}) {
    SCOPED_TRACE(folder.string());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

}  // namespace

namespace {

// The hidden copy left by a save killed as it took its name, found by the next save into the
// folder whatever became of the journal or of the folder's name: a whole copy is never removed,
// it takes its name (the empty file that holds it proven ours by the copy's own name), or the
// first free one beside it; a copy changed after it was whole never takes a name.
// Where a kill cut the save.
enum class Killed {
  kBeforeTheWholeName,  // the copy whole and flushed, before it took its whole name
  kWholeNamed,         // the copy had its whole name, before it took the film's
  kBeforeTheEmptyFile,  // on the way by reservation, before the empty file held the name
  kBeforeTheRename,     // ...the name held, before the copy was renamed over it
};

TEST_F(JournalTest, AWholeCopyTakesItsNameWhateverBecameOfTheJournal) {
  const struct {
    const char* name;
    Killed killed;
    bool journal_deleted;
    bool folder_renamed;
    bool users_file;      // the user put a file of theirs at the name meanwhile
    bool changed;         // the copy was overwritten in place meanwhile
    const char* film_at;  // none: nowhere
    bool snapshot = false;  // a snapshot of the folder links the copy meanwhile (cp -al)
    bool earlier = false;   // the entry as an earlier version wrote it: no name it was for
  } cases[] = {
      {"whole, before its whole name", Killed::kBeforeTheWholeName, false, false, false, false,
       "film.mp4"},
      {"whole, before its whole name, an earlier version's entry", Killed::kBeforeTheWholeName,
       false, false, false, false, "film.mp4", false, true},
      {"the name held, the journal deleted", Killed::kBeforeTheRename, true, false, false, false,
       "film.mp4"},
      {"the name held, the folder renamed", Killed::kBeforeTheRename, false, true, false, false,
       "film.mp4"},
      {"before the name was held, the journal deleted", Killed::kBeforeTheEmptyFile, true, false,
       false, false, "film.mp4"},
      {"the user's file at the name", Killed::kBeforeTheRename, true, false, true, false,
       "film (2).mp4"},
      {"the copy changed in place", Killed::kBeforeTheRename, false, false, false, true, nullptr},
      {"whole, a snapshot links the copy", Killed::kWholeNamed, false, false, false, false,
       "film.mp4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir_ / "Films";
    fs::create_directories(folder);
    ASSERT_TRUE(killed_after([&] {
      auto part = common::OwnedFile::create(folder, ".plovik-save-");
      if (!part || ::write(part->fd(), "a whole film", 12) != 12 ||
          part->whole(folder / "film.mp4") != 0 ||
          ::fsync(part->fd()) != 0) {
        ::_exit(2);
      }
      switch (c.killed) {
        case Killed::kBeforeTheWholeName:
          ::raise(SIGKILL);
          break;
        case Killed::kWholeNamed:
          if (part->made_whole(folder / "film.mp4") != 0) ::_exit(3);
          ::raise(SIGKILL);
          break;
        case Killed::kBeforeTheEmptyFile:
          common::detail::set_after_reservation_record_for_testing([] { ::raise(SIGKILL); });
          break;
        case Killed::kBeforeTheRename:
          common::detail::set_before_reserved_rename_for_testing([] { ::raise(SIGKILL); });
          break;
      }
      (void)part->place_by_reservation(folder / "film.mp4");
    }));
    if (c.earlier) {
      ASSERT_EQ(entries().size(), 1u);
      const fs::path entry = *common::journal_folder() / entries().front();
      std::istringstream lines(contents(entry));
      std::string text;
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("target ")) text += line + "\n";
      }
      std::ofstream(entry, std::ios::trunc) << text;
    }
    if (c.snapshot) {
      fs::create_directories(dir_ / "snap");
      for (const auto& e : fs::directory_iterator(folder)) {
        fs::create_hard_link(e.path(), dir_ / "snap" / e.path().filename());
      }
    }
    if (c.changed) {
      for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(".plovik-save-")) {
          std::ofstream(e.path(), std::ios::in | std::ios::out) << "22 bytes of other text";
        }
      }
    }
    if (c.users_file) {
      fs::remove(folder / "film.mp4");
      std::ofstream(folder / "film.mp4") << "the user's";
    }
    if (c.journal_deleted) fs::remove_all(*common::journal_folder());
    if (c.folder_renamed) {
      fs::rename(folder, dir_ / "Renamed");
      folder = dir_ / "Renamed";
    }
    (void)common::settle_journal();                                 // the next start
    (void)common::sweep_orphans(folder, {}, {".plovik-save-"});     // the next save's sweep
    if (c.film_at != nullptr) {
      EXPECT_EQ(contents(folder / c.film_at), "a whole film");
      if (c.users_file) {
        EXPECT_THAT(others(folder, "film.mp4"), ::testing::ElementsAre(c.film_at));
      } else {
        EXPECT_THAT(others(folder, c.film_at), IsEmpty());
      }
    } else {
      EXPECT_FALSE(fs::exists(folder / "film.mp4")) << "the name took what nothing proves ours";
    }
    if (c.users_file) {
      EXPECT_EQ(contents(folder / "film.mp4"), "the user's");
    }
    fs::remove_all(folder);
    fs::remove_all(dir_ / "snap");
    fs::remove_all(*common::journal_folder());
    common::detail::set_after_reservation_record_for_testing(nullptr);
    common::detail::set_before_reserved_rename_for_testing(nullptr);
  }
}

}  // namespace

namespace {

// The lines of `sink` from `from` on that hold `text`.
int lines_with(const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& sink, std::size_t from,
               std::string_view text) {
  int n = 0;
  const auto lines = sink->last_formatted();
  for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

// An entry no program can read (empty, or cut short before its end) can never be settled: the
// next start drops it with one line and touches nothing it may have named.
TEST_F(JournalTest, AnEntryCutShortIsDroppedWithOneLineAndNothingTouched) {
  const common::testing::ScopedEnv state{"XDG_STATE_HOME", (dir_ / "state").string()};
  const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  const auto log = common::log::get("common::journal");
  log->sinks().push_back(sink);
  struct Detach {
    std::shared_ptr<spdlog::logger> log;
    ~Detach() { log->sinks().pop_back(); }
  } detach{log};
  const fs::path films = dir_ / "films";
  fs::create_directories(films);
  const fs::path hidden = films / ".plovik-save-cut";
  std::ofstream(hidden) << "";  // empty, as the entry would have it
  common::detail::JournalRecord r;
  r.pid = 4242;
  r.folder = films;
  r.name = hidden.filename().string();
  const std::string whole = common::detail::journal_text(r);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"empty", ""},
               {"cut before its end", whole.substr(0, whole.size() - 4)},
               {"cut inside its head", whole.substr(0, 7)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto journal = *common::journal_folder();
    fs::create_directories(journal);
    fs::permissions(journal, fs::perms::owner_all);
    const fs::path entry = journal / "4242-00000000000000cc.entry";
    std::ofstream(entry) << c.text;
    const std::size_t before = sink->last_formatted().size();
    (void)common::settle_journal();  // a start
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(hidden));
    EXPECT_EQ(lines_with(sink, before, entry.filename().string()), 1);
    (void)common::settle_journal();  // the next: nothing more to say
    EXPECT_EQ(lines_with(sink, before, entry.filename().string()), 1);
    fs::remove_all(journal);
  }
}

// Many entries that cannot be settled yet are said in one line at a start, and not at each sweep
// of their folder; each stays, and so does what it names.
TEST_F(JournalTest, EntriesLeftAsTheyAreAreSaidInOneLineAStart) {
  const common::testing::ScopedEnv state{"XDG_STATE_HOME", (dir_ / "state").string()};
  const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  const auto log = common::log::get("common::journal");
  log->sinks().push_back(sink);
  struct Detach {
    std::shared_ptr<spdlog::logger> log;
    ~Detach() { log->sinks().pop_back(); }
  } detach{log};
  const fs::path films = dir_ / "films";
  fs::create_directories(films);
  const auto journal = *common::journal_folder();
  fs::create_directories(journal);
  fs::permissions(journal, fs::perms::owner_all);
  struct statfs kind {};
  ASSERT_EQ(::statfs(films.c_str(), &kind), 0);
  std::string machine;
  std::getline(std::ifstream("/etc/machine-id"), machine);
  constexpr int kEntries = 20;
  for (int i = 0; i < kEntries; ++i) {
    // Each names a work folder whose mark names another process: nothing proves it the entry's.
    const std::string name = fmt::format(".plovik-export-{:06d}", i);
    fs::create_directory(films / name);
    std::ofstream(films / name / common::kOwnerMark) << "1 not-this-process\n";
    common::detail::JournalRecord r;
    r.pid = 4000000 + i;
    r.machine = machine;
    r.folder = films;
    r.name = ".plovik-export-";
    r.sweep = true;
    r.fs_type = static_cast<std::uint32_t>(kind.f_type);
    r.work_folder = name;
    std::ofstream(journal / fmt::format("{}-{:016x}.entry", r.pid, i))
        << common::detail::journal_text(r);
  }
  const std::size_t before = sink->last_formatted().size();
  (void)common::sweep_orphans(films, {".plovik-export-"});  // a sweep: not a start
  EXPECT_EQ(lines_with(sink, before, "cannot be proven"), 0);
  (void)common::settle_journal();  // a start
  EXPECT_EQ(lines_with(sink, before, "cannot be proven"), 1);
  EXPECT_EQ(lines_with(sink, before, "and 19 more"), 1);
  EXPECT_EQ(entries().size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(std::distance(fs::directory_iterator(films), fs::directory_iterator()), kEntries);
}

}  // namespace
