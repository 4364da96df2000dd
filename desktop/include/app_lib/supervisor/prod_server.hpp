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
// SECURITY: the port is a loopback port any user of the machine may take: the editor page (which
// gets the page commands) and the worker (which carries the run's token) must only ever reach the
// shell's own server child. The shell holds [::1]:3874 bound for its whole run (so "localhost"
// leads only to 127.0.0.1, where the server listens), names any other user's listener on the
// port in the log and on the error page, checks its server after every start before the page
// loads again, and moves the page's windows to the waiting page while the server is down. The
// worker checks every loopback peer itself (framekiln/frames/http.hpp). One copy runs per
// install (`instance.lock` in the data folder); a second one touches nothing of the first.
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
#include "common/tcp_table.hpp"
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
  // While it answers true (a quit is under way), nothing is started in this slot: a child that
  // ends stays ended unless the quit is called off. Set before the supervision starts; any
  // thread may call it.
  std::function<bool()> held;
  // The inode of a listener on the port already found not ours and not ours to stop, so that
  // later probes of the launch thread spend no second look on it (launch thread only).
  std::uint64_t spared_listener = 0;
};

// How long a child's process group has after SIGTERM before SIGKILL.
inline constexpr auto kStopGrace = std::chrono::seconds(2);
// How long the worker has after SIGTERM at the shell's exit before SIGKILL of its group: its own
// grace for an export it saved into the user's folder (30 s to report it and upload its history
// copy, with the server still running), and the few seconds an export takes to stop and the
// worker to end. A worker with nothing to finish ends at once.
inline constexpr auto kWorkerStopGrace = std::chrono::seconds(35);

// The server's slot as managed state (one per run).
class ServerProcess {
 public:
  // Whom the SIGTERM of a stop reaches: the child's whole process group, or the child alone (a
  // child that ends what it started itself; a signal to its group would reach those directly).
  enum class Reach { Group, Process };

  explicit ServerProcess(std::shared_ptr<ChildSlot> slot) : slot_(std::move(slot)) {}
  // Stops the child for good: sets the stop flag, takes the child out of the slot, sends its
  // process group SIGTERM, waits up to kStopGrace for the group to end, then sends SIGKILL to
  // what is left and collects the child.
  void kill();
  // The same in two steps: `begin_stop` sets the flag and sends SIGTERM; `finish_stop` waits
  // until `deadline` at most, then kills. With Reach::Process the wait is for the child itself;
  // what it leaves of its group is killed as soon as it has ended.
  void begin_stop(Reach reach = Reach::Group);
  void finish_stop(std::chrono::steady_clock::time_point deadline);
  // Ends the wait of `finish_stop` (under way or to come) as its deadline would: SIGKILL to the
  // child's group. Any thread.
  void cut_stop() { cut_ = true; }
  const std::shared_ptr<ChildSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<ChildSlot> slot_;
  std::mutex stopping_mu_;
  std::optional<common::Child> stopping_;  // guarded by stopping_mu_
  Reach stopping_reach_ = Reach::Group;    // guarded by stopping_mu_
  std::atomic<bool> cut_{false};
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
// an empty name are skipped. A missing or unreadable file (also a symbolic link, or anything but
// a regular file) gives no pairs; so does one that is not UTF-8 or larger than 1 MiB, with a
// warning that names the file (and the first line that is not UTF-8).
EnvPairs env_pairs(const fs::path& file);

// Opens a regular file at `path` without following a symbolic link in its last component and
// without waiting on a named pipe or a device (O_NONBLOCK, cleared once it is known to be a
// file). An invalid descriptor for anything else; `errno` then says why (ELOOP for a link,
// EINVAL for something other than a regular file).
common::UniqueFd open_regular(const fs::path& path, int flags, mode_t mode = 0);
// Reads a whole regular file opened that way; "file too large: {path}" above `max_bytes`.
common::Result<std::string> read_regular(const fs::path& path, std::size_t max_bytes);

// FFMPEG_BIN, FFPROBE_BIN and YTDLP_BIN for the tools that exist among the resources; a warning
// for each missing one (the child then finds it through PATH).
ToolPaths bundled_ffmpeg_env(const fs::path& resources);

// The children's PATH: ours (or "/usr/bin:/bin:/usr/sbin:/sbin" when unset or not text) with
// "/opt/homebrew/bin" and "/usr/local/bin" appended unless an entry is exactly that.
std::string extended_path();
std::string extended_path_from(std::optional<std::string_view> path);

// Opens a child's log for appending, for its user alone (0600, also when it existed): moves a
// log larger than kLogRotateAbove to "<name>.log.1" first, then writes the banner
// "\n==== {label} (unix {seconds}) ====\n". An invalid descriptor when the log cannot be opened,
// or when its path is a symbolic link or anything but a regular file.
common::UniqueFd open_log(const fs::path& path, std::string_view label);
// A log that its running child has written beyond kLogRotateAbove: its content is copied to
// "<name>.log.1" and the log emptied in place (the child appends to the same file), then the
// banner "continued" appended. The copy runs to the end as it finds it, lines written during the
// copy included, and the log is emptied right after the read that found the end: only a write
// that falls between that read and the emptying is lost. A child that writes more than
// kLogRotateAbove during the copy leaves its log untrimmed this time. True when it trimmed.
// `during` runs after each chunk copied and once the log is emptied (tests write there, as the
// child might).
bool trim_running_log(const fs::path& path, const std::function<void()>& during = {});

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

// The listeners on `port` that connections to 127.0.0.1 and to ::1 reach (bound to either, or
// to every address of their family), with their owners' uids, as the kernel says.
std::vector<common::tcp::Socket> loopback_listeners(std::uint16_t port);

// Among `candidates`, the first process that holds one of `listeners` (by inode). Only those
// processes' descriptors are looked at.
std::optional<pid_t> listener_among(std::span<const pid_t> candidates,
                                    std::span<const common::tcp::Socket> listeners);
// Whether `pid` holds a loopback listener of `port`.
bool holds_listening_socket(pid_t pid, std::uint16_t port);

// Processes of our user whose command line is exactly `argv`, other than this process and its
// parent.
std::vector<pid_t> processes_running(std::span<const std::string> argv);

// Stops `pid` if it is ours to stop: of our user, running exactly `argv`, neither this process
// nor its parent. Sends SIGTERM, waits for its end up to `grace`, then sends SIGKILL and waits
// for the end once more (as long again at most). Signals through a pidfd, so a pid reused
// meanwhile is never hit. `before` runs once, just before the first signal (the caller logs
// there). True when a signal was sent.
bool kill_pid(pid_t pid, std::span<const std::string> argv,
              const std::function<void()>& before = {},
              std::chrono::milliseconds grace = kStopGrace);

// Stops several processes of one command line at once in the same way (SIGTERM to all, one
// wait, SIGKILL to the rest); `before` runs for each just before its first signal. How many
// were signalled.
int kill_pids(std::span<const pid_t> pids, std::span<const std::string> argv,
              const std::function<void(pid_t)>& before = {},
              std::chrono::milliseconds grace = kStopGrace);

// Whether the server answering the probe is the child in `slot`: it must name the child's pid
// and the child must own the listening socket. An orphan of ours that holds the port is
// stopped (only the socket's owner, and only when it runs `spec`'s exact command line).
bool is_our_server(const ServerSpec& spec, ChildSlot& slot);

// Before the first start: stops earlier runs' servers and workers of these resources (exact
// command lines), then an orphaned server of ours that still answers on the port; pauses
// 200 ms when it stopped any.
void clean_up_leftovers(const ServerSpec& spec, std::span<const std::string> worker_argv);

// ---- Who holds the port ------------------------------------------------------------------

// Another program on the port: where it listens and whose it is.
struct Holder {
  std::string address;       // "127.0.0.1", "::1", "0.0.0.0", "::"
  std::optional<uid_t> uid;  // unknown for a socket that holds the port without listening
  bool operator==(const Holder&) const = default;
};
// "127.0.0.1:3874 (user nobody, uid 65534)", "[::1]:3874 (user unknown)".
std::string describe(const Holder& holder, std::uint16_t port = kPort);

// A listener of another user on `port` where the page or the worker would connect.
std::optional<Holder> foreign_listener(std::uint16_t port = kPort);

// Holds [::1]:port bound, not listening, for the shell's whole run: connections to "localhost"
// over IPv6 are then refused and clients go on to 127.0.0.1, where the server listens, and
// nobody else can listen on the IPv6 loopback. Safe from any thread.
class LoopbackHold {
 public:
  explicit LoopbackHold(std::uint16_t port = kPort) : port_(port) {}
  // Binds when not yet bound. True while held, and on a machine without an IPv6 loopback
  // (where nobody can listen on it either).
  bool take();
  // Who holds it instead, after take() failed.
  Holder holder() const;

 private:
  std::uint16_t port_;
  mutable std::mutex mu_;
  common::UniqueFd fd_;  // guarded by mu_
};

enum class PortState {
  Ours,     // our child answers, owns the listener, and [::1] is held
  NotYet,   // nothing that is not ours, but not our server (yet)
  Foreign,  // another program holds the port (`holder`)
};
struct PortCheck {
  PortState state = PortState::NotYet;
  std::optional<Holder> holder;
};
// The whole check, run before the page loads: another user's listener (nothing is sent to it),
// the [::1] hold, then the health probe with its identity check (which may stop an orphan of
// ours, as is_our_server does).
PortCheck check_port(const ServerSpec& spec, ChildSlot& slot, LoopbackHold& hold);

// ---- One copy per install ----------------------------------------------------------------

inline constexpr const char* kInstanceLock = "instance.lock";
enum class InstanceLock { Taken, HeldElsewhere, Unavailable };
// Takes the lock file of `data_dir` for the rest of the process (flock; never inherited by a
// child). HeldElsewhere: another copy runs for this user; Unavailable: no lock file could be
// made (the shell goes on without one).
InstanceLock take_instance_lock(const fs::path& data_dir);

// ---- Supervision -------------------------------------------------------------------------

// Whether the shell's quit is under way (the page saves, the children stop): what a slot's
// `held` asks.
std::function<bool()> quit_under_way(const platform::webview::App& app);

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

// What the server's supervision does about the page once it shows: a quick look for another
// user's listener every second; when the server is down or the port is not ours, the page's
// windows go to the waiting page (or the error page naming the holder), and come back once the
// whole check says ours again.
struct PageGuard {
  std::function<PortCheck()> check;
  std::function<std::optional<Holder>()> intruder;
  std::function<void(const std::optional<Holder>& holder)> park;
  std::function<void()> unpark;
  // Called about once a second (the log's size).
  std::function<void()> tick;
};

// The server restart loop; runs on the calling thread until the slot's stop flag is set. It
// wakes at once when the child ends. With a guard the page's windows follow the port. While the
// slot is held (a quit), a server that ended is not started again.
void supervise_server(const ServerSpec& spec, ChildSlot& slot, const PageGuard* guard = nullptr);
void supervise_server_with(const SpawnServer& spawn, ChildSlot& slot, Clock& clock,
                           const PageGuard* guard = nullptr);

// Gathers the worker's settings, registers `WorkerSupervisor` and starts the worker loop; no
// worker when the resource `framekiln` is missing.
void start_worker(platform::webview::App& app);
// The worker loop: start, poll every 500 ms, wait 1, 2, 4, 8, 16, 30, 30 ... s (1 s again after
// a run of more than 60 s), until the stop flag is set; no start while the slot is held.
// `tick` runs at every poll (the log's size).
void run_worker_loop(const SpawnWorker& spawn, ChildSlot& slot, Clock& clock,
                     const std::function<void()>& tick = {});

// How the launch's wait for the server ended.
enum class LaunchWait { Answered, AnsweredLate, GaveUp, Stopped };
// Asks `is_ours` every 100 ms for 30 s, then calls `on_late` and asks every 1 s for 300 s more.
// A server child that exits meanwhile is started again (`respawn`) with the server back-off,
// once the slot is not held.
LaunchWait wait_for_server(const std::function<bool()>& is_ours,
                           const std::function<void()>& on_late, const SpawnServer& respawn,
                           ChildSlot& slot, Clock& clock);

// The launch thread's whole course: the wait for the server, then (when it answered) the page,
// the worker (once the slot is not held) and the supervision with the page guard; when the wait
// gave up, the supervision without the page (the error page stays, but a server that ends is still
// collected and started again).
struct LaunchSteps {
  std::function<bool()> is_ours;
  std::function<void()> on_late;
  SpawnServer spawn;
  std::function<void()> show_page;
  std::function<void()> start_worker;
  PageGuard guard;
};
void launch_and_supervise(const LaunchSteps& steps, ChildSlot& slot, Clock& clock);

// ---- Launch ------------------------------------------------------------------------------

// The launch sequence, run by the shell's setup. Fails only when the resource or cache folder
// cannot be resolved.
common::Status start(platform::webview::App& app);
// At exit: stops both children for good (the slots that are registered): first the worker, with
// SIGTERM to its process and kWorkerStopGrace to end while the server still runs, then the
// server. It may take that long: the shell calls it off the main thread. Any thread.
void stop(platform::webview::App& app);
// A second quit during `stop`: the worker's wait ends at once (SIGKILL to its group); the server
// is stopped as usual after it. Any thread.
void cut_stop(platform::webview::App& app);

// The project id of an "open=<id>" fragment in the launch window's URL.
std::optional<std::string> launch_intent(const platform::webview::App& app);
std::optional<std::string> intent_from_url(std::string_view url);

// Turns the launch window (if any) into the error page naming the log (and the port's holder),
// and focuses it.
void splash_to_error(const platform::webview::App& app, std::string_view log_path,
                     const std::optional<Holder>& holder = std::nullopt);
// "splash://localhost/error?log=" with the path percent-encoded (A-Z a-z 0-9 - . / _ ~ stay),
// then "&holder=" with describe(holder) encoded the same way when there is one.
std::string error_page_url(std::string_view log_path,
                           const std::optional<Holder>& holder = std::nullopt);

}  // namespace app_lib::prod_server
