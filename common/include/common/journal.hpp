// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The journal of steps a kill can cut in two: a hidden file made in someone's folder, and a work
// folder made there. It is a record store and nothing more: common/owned_dir.hpp writes its
// steps down here and settles them (common::settle_journal); this file knows no rule about the
// files an entry names.
// Each such file is written down before it is made, in a folder of the program's own state on a
// local disk that a boot keeps ($XDG_STATE_HOME/com.plovik.editor/journal, by default
// ~/.local/state/...; never the temporary folder, which a boot empties), and its entry gains the
// file's identity once it is made. The owner holds its entry locked (flock) while it lives, so the
// lock on this one local file, not one on the file itself seen through some mount, tells a live
// step from a cut one.
//
//   auto entry = common::JournalEntry::begin(folder, ".plovik-save-123-...");  // before O_EXCL
//   ... open the file; entry->made(st, true) ...
//   entry->whole(st);              // before its flush: size and time now name it
//   entry.reset();                 // done: the entry goes
//
// read_journal() reads every entry once: those whose owner ended (locked for the reader, to be
// settled and forgotten) and the names that live entries hold.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"

namespace common {

namespace detail {

// 64 random bits for the names of the program's own files (a clock and a counter where the
// kernel gives none).
std::uint64_t noise();

// What an entry holds.
struct JournalRecord {
  long pid = 0;
  std::string machine;             // /etc/machine-id of the owner's machine
  std::filesystem::path folder;    // absolute
  std::string name;                // the hidden file in `folder`, or the sweep's prefix
  bool sweep = false;              // work folders `name`... in `folder`, each with its mark
  std::string work_folder;         // the sweep's: its work folder's name, chosen before it is made
  bool folder_made = false;        // ...made: its identity follows
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  std::uint32_t fs_type = 0;       // statfs magic of `folder` when the entry was made
  bool made = false;               // the file exists: its identity follows
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec made_time {};    // its time as made
  bool time_given = false;         // ...given by the program (see distinctive_time)
  bool whole = false;              // written in full: size and time follow
  std::int64_t size = 0;
  struct timespec whole_time {};
  std::string target;              // the name it takes in `folder` ("" none)
  bool held = false;               // an empty file made at `target` shows the time below
  struct timespec held_time {};
};

std::string journal_text(const JournalRecord& r);
std::optional<JournalRecord> parse_journal(std::string_view text);

}  // namespace detail

// A time for a new empty file that no file of anyone's has by chance: an even second (every
// drive keeps it exactly) at random within two years from 2001.
struct timespec distinctive_time();

// Whether two times shown for one file agree: drives keep seconds, some only even ones.
bool same_file_time(const struct timespec& a, const struct timespec& b);

// The journal's folder; none when neither XDG_STATE_HOME nor HOME is an absolute path.
std::optional<std::filesystem::path> journal_folder();

// One entry, locked while it lives; removed when dropped.
class JournalEntry {
 public:
  // Written down (whole, flushed) before `name` is made in `folder`. None when there is no
  // journal or it cannot be written: the step then goes on as without one.
  static std::optional<JournalEntry> begin(const std::filesystem::path& folder,
                                           std::string_view name);
  // Written down before a work folder "{prefix}XXXXXX" is made in `folder` (common::OwnedDir):
  // once its owner ended, `folder` is swept for those whose mark proves them left.
  static std::optional<JournalEntry> begin_sweep(const std::filesystem::path& folder,
                                                 std::string_view prefix);
  JournalEntry(JournalEntry&& other) noexcept;
  JournalEntry& operator=(JournalEntry&& other) noexcept;
  JournalEntry(const JournalEntry&) = delete;
  JournalEntry& operator=(const JournalEntry&) = delete;
  ~JournalEntry() { drop(); }

  // Each is written whole and flushed; 0 or the errno.
  // The file is made: `st` as it shows now; `time_given` when its time is one the program gave.
  int made(const struct stat& st, bool time_given);
  // The file is written in full (before its flush): `st` as it shows now, and the name in
  // `folder` it is for ("" none).
  int whole(const struct stat& st, std::string_view target = {});
  // A sweep's entry: its work folder will be `name` (before it is made), then is made as `st`
  // shows it (before its mark is; common::OwnedDir). While the entry lives no sweep takes that
  // folder, whatever mount it sees it through; once its owner ended, the folder goes with it.
  int made_folder(std::string_view name);
  int made_folder(std::string_view name, const struct stat& st);
  // An empty file is about to be made at `target` and given `time` (a time the program
  // chose): written down before the file is made, so that whatever shows that time there,
  // empty, is proven to be it.
  int holding(std::string_view target, const struct timespec& time);
  // The step is done: the entry goes.
  void drop() noexcept;

 private:
  JournalEntry() = default;
  static std::optional<JournalEntry> begin(const std::filesystem::path& folder,
                                           std::string_view name, bool sweep);
  int write() noexcept;
  detail::JournalRecord record_;
  std::string file_;  // the entry's name in the journal
  UniqueFd fd_;       // the entry, locked
};

// One reading of the journal.
struct JournalRead {
  // An entry whose owner ended: nobody held its lock (now this reading's) and, where the
  // journal's locks are not every machine's, it is this machine's.
  struct Ended {
    std::string file;              // its name in the journal
    detail::JournalRecord record;
    struct timespec written {};    // when it was last written: its owner ended after
    UniqueFd held;                 // the entry, locked
  };
  std::vector<Ended> ended;
  // The hidden files and work folders that live entries name: no sweep takes them, whatever
  // mount it sees them through.
  std::vector<std::string> live_names;
  // Entries of ended owners that cannot be read: never acted on. `cut` when no program ever
  // reads one (empty, or cut short before its end); otherwise a newer version's, or damaged.
  struct NotUnderstood {
    std::string file;
    struct timespec written {};
    bool cut = false;
    UniqueFd held;
  };
  std::vector<NotUnderstood> not_understood;
};

// Reads every entry once; nothing when there is no journal. With `take_ended` false, ended
// entries are neither locked nor returned (only the live names are wanted). An entry that a
// settling of this process has read already and left (see note_unsettled) is not read again:
// with `only_folder`, unless it is about that folder; without it, always (a start reads all).
JournalRead read_journal(bool take_ended = true,
                         const std::filesystem::path* only_folder = nullptr);

// The ended entry `file` (its folder, "" when not understood) was read and left as it is: later
// readings of this process pass over it while it stands (see read_journal).
void note_unsettled(const JournalRead::Ended& entry);
void note_unsettled(const JournalRead::NotUnderstood& entry);

// Removes the ended entry, while its name in the journal still stands for it.
void forget_entry(const JournalRead::Ended& entry) noexcept;
void forget_entry(const JournalRead::NotUnderstood& entry) noexcept;

// The hidden files and work folders that live entries name (read_journal's live_names).
std::vector<std::string> live_journal_names();

}  // namespace common
