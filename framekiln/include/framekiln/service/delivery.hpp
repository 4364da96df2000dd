// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Delivery of a claimed export's rendered file, and the network side of it: the upload URL of the
// export-history copy, uploads with retries, the success report with retries, and the
// "export-finish" threads that finish folder deliveries after the driver has returned.
//
// Two settings. Direct storage (a hosted worker): the file is PUT to object storage through a URL
// the application server signs, and the row succeeds with the storage key at once. Local (the
// desktop): the file is hard-linked or copied into the export's own folder or EXPORT_COPY_DIR,
// and an "export-finish" thread reports success with the saved path and uploads a copy for the
// export history; when no folder takes the file, that history upload is the delivery.
//
//   auto presign = PresignThread::start(base, claim.project_id, name, content_type);  // early
//   ... render into output.file() ...
//   PLOVIK_RETURN_IF_ERROR(deliver({.claim = &claim, .output = std::move(output), ...}));
//   ...
//   join_finishers();  // before the worker ends on its own
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "framekiln/service/api.hpp"
#include "framekiln/service/marks.hpp"
#include "framekiln/service/service_timing.hpp"

namespace framekiln::claimed {

// The largest file object storage takes in one PUT (5 GiB).
inline constexpr std::uint64_t kMaxStorageBytes = 5368709120;

// The delivered file's name: the export's `filename` trimmed, without one ".mp4"/".mov"/".MP4"/
// ".MOV", letters, digits and " ._-'’(),&–—" kept and any other run of characters made one "_",
// leading and trailing white space and full stops trimmed, at most 80 characters, then the
// extension ("mov" or "mp4"). With nothing left: "export-{id}.{ext}". Always one path component
// (never "." or "..", no "/" or NUL) short enough that "{stem} (999).{ext}" fits a file name.
std::string file_name_of(const nlohmann::json& params, std::string_view export_id, bool mov);

// "video/quicktime" or "video/mp4".
std::string content_type_of(bool mov);

// The export's temporary output: "dwelmor-export-{id}.{ext}" in a private folder of its own
// ("dwelmor-out-XXXXXX", owned: see common/owned_dir.hpp). SECURITY: a fixed name in the shared
// temporary folder could be planted as a link beforehand, and ffmpeg's -y writes through it; a
// fresh folder (0700) cannot be. Moving it hands the file on (to an "export-finish" thread);
// dropping it removes the folder with everything in it, whatever the export's outcome, and a
// worker that was killed leaves it to the next start's sweep.
class TempOutput {
 public:
  // In $TMPDIR (else /tmp). Error: "tmp dir: {}".
  static common::Result<TempOutput> make(const std::string& export_id, std::string_view ext);
  TempOutput(TempOutput&& other) noexcept = default;
  TempOutput& operator=(TempOutput&&) = delete;
  ~TempOutput() = default;

  // Through the folder's descriptor ("/proc/self/fd/N/dwelmor-export-{id}.{ext}"): a child
  // that writes it is handed the folder (Command::pass_folder_of).
  const std::filesystem::path& file() const { return file_; }
  // The file's length, 0 when it cannot be read.
  std::uint64_t size() const;
  // Removes the file and its folder (errors ignored).
  void remove() noexcept { folder_.remove(); }

 private:
  explicit TempOutput(common::OwnedDir folder) : folder_(std::move(folder)) {}
  common::OwnedDir folder_;
  std::filesystem::path file_;
};

// Where and how to upload one file.
struct Upload {
  std::string key;  // the storage key the application server chose (history copies only)
  std::string url;
  std::string content_type;
  // Send "x-plovik-worker": only to the application server's own origin.
  bool send_worker_header = false;
};

// The body of one upload attempt, read from the file as the HTTP client asks for it. Tells
// `progress` the share sent so far; its "stop" fails the read with "export canceled by user".
// (Named apart from `upload`: a C++ function and a namespace cannot share a name.)
class UploadReader {
 public:
  UploadReader(std::function<bool(double)> progress, std::uint64_t total, common::UniqueFd file)
      : progress_(std::move(progress)), total_(total), file_(std::move(file)) {}
  // Bytes written into `out`, 0 at the end (never past `total`). A read error is the system's.
  common::Result<std::size_t> read(std::span<char> out);
  // Asked while nothing moves: `progress`'s answer to the share sent so far, as a question (it
  // records nothing); "export canceled by user" on a stop.
  common::Status still_wanted();
  std::uint64_t sent() const { return sent_; }

 private:
  std::function<bool(double)> progress_;
  std::uint64_t sent_ = 0;
  std::uint64_t total_;
  common::UniqueFd file_;
};

// Asks the application server ("{base}/api/upload-url") where to upload the history copy of a
// file. A relative upload URL is the base's. Errors: "presign: {}", "presign parse: {}",
// "presign: no key", "presign: no upload_url".
common::Result<Upload> presign_history(const std::string& base_url, const std::string& project_id,
                                       const std::string& filename,
                                       const std::string& content_type);

// presign_history on a thread of its own while the render runs. Not joined when dropped: a render
// that fails does not wait for it.
class PresignThread {
 public:
  // No thread when none can start; join() then answers nothing.
  static PresignThread start(std::string base_url, std::string project_id, std::string filename,
                             std::string content_type);
  PresignThread(PresignThread&&) noexcept = default;
  PresignThread& operator=(PresignThread&&) = delete;
  ~PresignThread();

  // The thread's answer; none when there was no thread or it ended without one.
  std::optional<common::Result<Upload>> join();

 private:
  PresignThread() = default;
  std::thread thread_;
  std::shared_ptr<std::optional<common::Result<Upload>>> slot_;
};

// PUTs `length` bytes of `file` to `to.url` with its content type (and the worker token when
// `to` says so), never following a redirect. Only 2xx counts: a redirect stored nothing. Up to 5
// attempts with waits of 2, 4, 8, 16 s; no retry after a refusal below 500 other than 429, or
// after a cancel. A wait asks `progress` (as a question) every 100 ms and ends with the cancel
// text when it answers false. Errors: "read {}: {}" (the file cannot be opened), "{url}: status
// code {}", the client's text (URLs in their display form, without a query).
common::Status upload(const Upload& to, const std::filesystem::path& file, std::uint64_t length,
                      std::function<bool(double)> progress, const Timing& timing = {});

// Reports the export's success ("succeed", labelled "complete" in errors), up to 3 attempts with
// waits of 2 and 4 s, which end with the cancel text when a stop the lease heeds holds. `path`
// is the saved file (none for storage). The row's status, "" when the answer has none.
common::Result<std::string> succeed(const api::ExportLease& lease, const std::string& key,
                                    std::uint64_t bytes, const std::optional<std::string>& path,
                                    Clock::time_point start, const std::string& worker_id,
                                    const Timing& timing = {});

// The prefix of an export's temporary output folder in $TMPDIR.
inline constexpr std::string_view kTempOutputPrefix = "dwelmor-out-";
// The prefix of the hidden copy a save writes before the file takes its name.
inline constexpr std::string_view kSavePrefix = ".plovik-save-";

// Saves `file` into `folder` (made with its missing parents) as `name`, or "{stem} ({n}){ext}"
// for n up to 999 when taken: a hard link when possible (`file` flushed to disk first), else a
// copy in pieces of 128 KiB (`copy_tick` after each, and after each such piece of a flush's data
// that reached the disk) under a hidden name of its own
// (".plovik-save-{pid}-{boot id}-{random}", common::OwnedFile), flushed to disk and only then
// given the free name: a hard link, else a rename that cannot replace, else (exFAT drives through
// FUSE have neither) a rename over an empty file made exclusively at the name, recorded beside
// the copy so that a save killed between the two is finished or undone by the next sweep. So the
// name never shows a short or empty file, not even after a power loss (the folder is flushed once
// the name is there). Never overwrites, never writes through a link. Hidden copies left by ended
// processes in `folder` are swept first. `go_on` is asked after each piece of a copy or a flush
// and before the file takes a name: false leaves nothing and gives "export canceled by user".
// Errors: "{}: {}" (folder or target, the system's words), "no free filename after 999 attempts".
common::Result<std::filesystem::path> save_into(const std::filesystem::path& folder,
                                                std::string_view name,
                                                const std::filesystem::path& file,
                                                const std::function<void()>& copy_tick,
                                                const std::function<bool()>& go_on = nullptr);

// What delivery is handed by the driver.
struct Delivery {
  const api::Claim* claim = nullptr;  // export and project ids, params, lease
  TempOutput output;
  bool mov = false;
  std::string base_url;
  Clock::time_point start;
  std::string worker_id;
  Marks marks;
  std::function<bool(double)> upload_progress;  // the share sent → go on (none: always)
  std::function<void()> copy_tick;
  // The row was canceled or is no longer ours (none: never). It stops the export until the file
  // holds its name in the user's folder; a file that does is never removed again (the row is
  // still told of it, and hears it only while it is ours).
  std::function<bool()> cancelled;
  // The worker was asked to end (none: never). It stops the export until the file holds its name
  // in the user's folder; from then on the file is the user's: the row is still finished and the
  // history copy uploaded, by the export-finish thread, within kFinisherGrace.
  std::function<bool()> ending;
  // Confirms the lease right before the local setting saves or uploads (none: no confirmation);
  // its error ends delivery (the cancel text when the row is no longer ours).
  std::function<common::Status()> confirm;
  // Ends the progress reporter and waits for any post on its way (none: nothing to stop).
  std::function<void()> stop_progress;
  std::optional<PresignThread> presign;  // local setting: started with the render
  Timing timing;
};

// Delivers the rendered file. In the local setting after a save, the row is finished by an
// "export-finish" thread (registered for join_finishers); throws common::Panic("spawn export
// finisher") when it cannot start.
common::Status deliver(Delivery delivery);

namespace finishers {

// One export-finish thread; `done` is set when its body has ended (a std::thread cannot tell).
struct Handle {
  std::thread thread;
  std::shared_ptr<const std::atomic<bool>> done;
};

struct List {
  std::mutex mutex;                 // held only to prune, append or drain, never while joining
  std::condition_variable changed;  // a thread's body ended, or a delivery left
  std::vector<Handle> handles;
  int delivering = 0;  // deliveries in the local setting under way: each may start a thread
  // Export-finish threads started whose bodies have not ended, whoever holds their handles: what
  // every way out of the process waits on (a handle taken out of `handles` by one waiter must
  // not make the thread invisible to another).
  int running = 0;
};

// The process-wide list, made on first use and never destroyed.
List& F();

}  // namespace finishers

// How long a worker asked to end (a signal, its parent gone) waits for the exports it saved to be
// reported and their history copies uploaded.
inline constexpr std::chrono::milliseconds kFinisherGrace{30000};

// Whether an export-finish thread runs, or a delivery that may start one is under way.
bool finishers_running();

// Waits until no export-finish thread runs (also those another waiter holds the handles of).
void join_finishers();

// As join_finishers, but for `limit` at most (the worker was asked to end, and the process ends
// soon after), and also for a delivery still under way on another thread, which may yet start
// one; threads still running then are let go. Whether all had ended.
bool join_finishers_for(std::chrono::milliseconds limit);

// As above, but also gives up as soon as `give_up` answers true (asked every few milliseconds).
bool join_finishers_for(std::chrono::milliseconds limit, const std::function<bool()>& give_up);

}  // namespace framekiln::claimed
