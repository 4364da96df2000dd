// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The supervisor of the application server and the render worker: the launch (launch window,
// clean-up of leftovers, first server start, health probe, editor page), the two children with
// their command lines, environments and logs, and their restarts until the shell exits.
//
// Resources (the `resources` folder beside the program):
//   node                  the script runtime; runs server/server.js in server/
//   server/public[/fonts] site files and title fonts, handed to the worker
//   env                   NAME=VALUE lines given to both children (trusted configuration)
//   framekiln             the render worker, run with "--watch"
//   ffmpeg/bin/ffmpeg, ffmpeg/bin/ffprobe, yt-dlp/yt-dlp_linux   media tools
// Logs: sidecar.log (server) and framekiln.log (worker) in the application cache folder.
//
// Threads: `start` runs on the main thread (the setup) and starts the launch thread, which waits
// for the server, shows the page and then supervises the server for good; `start_worker` starts
// the worker loop. A child slot's lock is held only for short reads and swaps, never across a
// sleep, a start or the network. `ServerProcess::kill` may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/shell/clock.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace app_lib::prod_server {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kPort = 3874;
// A log larger than this is moved to "<name>.log.1" before the next start.
inline constexpr std::uint64_t kLogRotateAbove = 8u * 1024 * 1024;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using ToolPaths = std::vector<std::pair<std::string, fs::path>>;

// ---- Child slots -------------------------------------------------------------------------

// One child (or none) with the flag that stops its supervision for good. Shared between the
// managed state and the thread that supervises the child.
struct ChildSlot {
  std::mutex mu;
  std::optional<common::Child> child;  // guarded by mu
  std::atomic<bool> stop{false};
};

// The server's slot as managed state (one per run).
class ServerProcess {
 public:
  explicit ServerProcess(std::shared_ptr<ChildSlot> slot) : slot_(std::move(slot)) {}
  // Stops the child for good: sets the stop flag, then takes the child out of the slot and
  // kills it (and collects it, which takes a moment after SIGKILL).
  void kill();
  const std::shared_ptr<ChildSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<ChildSlot> slot_;
};
// The worker's slot as managed state; registered only when the worker program exists.
class WorkerSupervisor : public ServerProcess {
 public:
  using ServerProcess::ServerProcess;
};

// ---- Worker token ------------------------------------------------------------------------

namespace session_worker_token {
// The per-run secret both children share (PLOVIK_WORKER_TOKEN): 64 lowercase hexadecimal
// digits from 32 random bytes, made on first use and the same for the rest of the process;
// empty when no random bytes could be read. It lives only in the children's environments.
class Token {
 public:
  const std::string& get() const;
};
inline constexpr Token TOKEN{};
}  // namespace session_worker_token

// ---- Children: environment, tools, logs --------------------------------------------------

// NAME=VALUE pairs of an environment file in file order, names and values trimmed, duplicates
// kept (the later one wins when applied). Comment lines ("#"), lines without "=" and lines with
// an empty name are skipped. A missing, unreadable or non-UTF-8 file gives no pairs.
EnvPairs env_pairs(const fs::path& file);

// FFMPEG_BIN, FFPROBE_BIN and YTDLP_BIN for the tools that exist among the resources; a warning
// for each missing one (the child then finds it through PATH).
ToolPaths bundled_ffmpeg_env(const fs::path& resources);

// The children's PATH: ours (or "/usr/bin:/bin:/usr/sbin:/sbin" when unset or not text) with
// "/opt/homebrew/bin" and "/usr/local/bin" appended unless an entry is exactly that.
std::string extended_path();
std::string extended_path_from(std::optional<std::string_view> path);

// Opens a child's log for appending (created 0600): moves a log larger than kLogRotateAbove to
// "<name>.log.1" first, then writes the banner "\n==== {label} (unix {seconds}) ====\n". An
// invalid descriptor when the log cannot be opened.
common::UniqueFd open_log(const fs::path& path, std::string_view label);

// Everything a server start needs; made once per run, the same for every restart.
struct ServerSpec {
  fs::path runtime;      // resources/node
  fs::path script;       // resources/server/server.js
  fs::path working_dir;  // resources/server
  fs::path media_cache;  // cache/media-cache
  EnvPairs env_file;
  ToolPaths tools;
  fs::path log;  // cache/sidecar.log
  std::string version;
  std::optional<std::string> install_id;
  std::optional<fs::path> unsynced_media;  // data/unsynced-media

  // The exact command line of our server: [runtime, script].
  std::vector<std::string> argv() const;
  // Opens the log with `label` ("launch", "restart after exit") and starts the server.
  common::Result<common::Child> spawn(std::string_view label) const;
};

// Everything a worker start needs; gathered once by start_worker.
struct WorkerSettings {
  fs::path program;  // resources/framekiln
  EnvPairs env_file;
  ToolPaths tools;
  fs::path public_dir;  // resources/server/public
  fs::path fonts_dir;   // resources/server/public/fonts
  std::optional<fs::path> export_copy_dir;
  fs::path log;          // cache/framekiln.log
  fs::path media_cache;  // cache/media-cache
  std::optional<fs::path> unsynced_media;

  // The exact command line of our worker: [program, "--watch"].
  std::vector<std::string> argv() const;
  // Opens the log with "worker start" and starts the worker.
  common::Result<common::Child> spawn() const;
};

// The worker's EXPORT_COPY_DIR: the download folder, else $HOME/Downloads; nothing without
// either (a fixed folder under /tmp could be made first by another user).
std::optional<fs::path> export_copy_dir(const platform::webview::App& app);

// ---- Health probe and leftovers ----------------------------------------------------------

// The whole raw answer to "GET /api/health" on 127.0.0.1:kPort (invalid UTF-8 replaced), or
// nothing when no connection could be made or the request not sent. The exchange ends after
// `limit` in all or `max_bytes` read, whatever the server does.
std::optional<std::string> health_response();
std::optional<std::string> health_response_on(std::uint16_t port, std::chrono::milliseconds limit,
                                              std::size_t max_bytes);

// The process that owns the listening TCP socket of `port` (any address), as far as we can see
// its descriptors; nothing when none is found.
std::optional<pid_t> listening_process(std::uint16_t port);
// Whether `pid` holds the listening socket of `port`.
bool holds_listening_socket(pid_t pid, std::uint16_t port);

// Processes of our user whose command line is exactly `argv`, other than this process and its
// parent.
std::vector<pid_t> processes_running(std::span<const std::string> argv);

// Sends SIGTERM to `pid` if it is ours to stop: of our user, running exactly `argv`, neither
// this process nor its parent. Signals through a pidfd, so a pid reused meanwhile is never hit.
// `before` runs just before the signal (the caller logs there). True when the signal was sent.
bool kill_pid(pid_t pid, std::span<const std::string> argv,
              const std::function<void()>& before = {});

// Whether the server answering the probe is the child in `slot`: it must name the child's pid
// and the child must own the listening socket. An orphan of ours that holds the port is
// stopped (only the socket's owner, and only when it runs `spec`'s exact command line).
bool is_our_server(const ServerSpec& spec, ChildSlot& slot);

// Before the first start: stops earlier runs' servers and workers of these resources (exact
// command lines), then an orphaned server of ours that still answers on the port; pauses
// 200 ms when it stopped any.
void clean_up_leftovers(const ServerSpec& spec, std::span<const std::string> worker_argv);

// ---- Supervision -------------------------------------------------------------------------

// Starts a server child with a log label.
using SpawnServer = std::function<common::Result<common::Child>(std::string_view label)>;
using SpawnWorker = std::function<common::Result<common::Child>()>;

// The waits between server restarts: 1 s doubling to 60 s; a server that was up more than
// 180 s before it exited is restarted after 1 s again.
class ServerBackoff {
 public:
  explicit ServerBackoff(Clock::time_point started) : started_(started) {}
  // The wait before the restart of a server that exited at `now`.
  std::chrono::seconds next(Clock::time_point now);
  void restarted(Clock::time_point now) { started_ = now; }

 private:
  Clock::time_point started_;
  std::chrono::seconds delay_{1};
};

// The server restart loop; runs on the calling thread until the slot's stop flag is set.
void supervise_server(const ServerSpec& spec, ChildSlot& slot);
void supervise_server_with(const SpawnServer& spawn, ChildSlot& slot, Clock& clock);

// Gathers the worker's settings, registers `WorkerSupervisor` and starts the worker loop; no
// worker when the resource `framekiln` is missing.
void start_worker(platform::webview::App& app);
// The worker loop: start, poll every 500 ms, wait 1, 2, 4, 8, 16, 30, 30 ... s (1 s again after
// a run of more than 60 s), until the stop flag is set.
void run_worker_loop(const SpawnWorker& spawn, ChildSlot& slot, Clock& clock);

// How the launch's wait for the server ended.
enum class LaunchWait { Answered, AnsweredLate, GaveUp, Stopped };
// Asks `is_ours` every 100 ms for 30 s, then calls `on_late` and asks every 1 s for 300 s more.
// A server child that exits meanwhile is started again (`respawn`) with the server back-off.
LaunchWait wait_for_server(const std::function<bool()>& is_ours,
                           const std::function<void()>& on_late, const SpawnServer& respawn,
                           ChildSlot& slot, Clock& clock);

// ---- Launch ------------------------------------------------------------------------------

// The launch sequence, run by the shell's setup. Fails only when the resource or cache folder
// cannot be resolved.
common::Status start(platform::webview::App& app);
// At exit: stops both children for good (the slots that are registered).
void stop(platform::webview::App& app);

// The project id of an "open=<id>" fragment in the launch window's URL.
std::optional<std::string> launch_intent(const platform::webview::App& app);
std::optional<std::string> intent_from_url(std::string_view url);

// Turns the launch window (if any) into the error page naming the log, and focuses it.
void splash_to_error(const platform::webview::App& app, std::string_view log_path);
// "splash://localhost/error?log=" with the path percent-encoded (A-Z a-z 0-9 - . / _ ~ stay).
std::string error_page_url(std::string_view log_path);

}  // namespace app_lib::prod_server
