// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The quit and close protocol with the page. Before the shell quits, and before it closes a
// window, it asks the page in each affected window to save ("plovik://flush") and waits a
// bounded time for the answers ("flushed"). The page may ask for more time ("hold_quit", at most
// 45 s), keep a closing window open (stay), or call a quit off ("cancel_quit").
//
//   quit::quit_app(app);                      // menu "quit", page "quit_app": an exit request
//   quit::on_exit_requested(app, event);      // every exit request; the first quit begins here
//   quit::on_close_requested(window, event);  // a window's close button
//
// Threads: the main thread only records and starts; all waiting happens on the quit thread,
// one close thread per held window, or the blocking thread of "flush_all_windows". Locks are
// held for one set operation or one read, never across a sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace app_lib::quit {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::chrono::seconds kBaseWait{5};
inline constexpr std::chrono::milliseconds kPollInterval{40};
inline constexpr std::chrono::seconds kLongestHold{45};
inline constexpr std::chrono::seconds kExitGrace{15};

// Where the protocol reads the time and sleeps; tests drive it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual void sleep_for(Duration d) = 0;
};
// The monotonic clock and a real sleep.
Clock& steady_clock();

// Quit, close, or a plain flush with neither.
enum class FlushKind { Quit, Close, All };

// {"closing": kind is close, "quitting": kind is quit}, in this order.
nlohmann::ordered_json flush_payload(FlushKind kind);

// What happens to an exit request.
enum class ExitVerdict { LetThrough, Prevent, PreventAndQuit };

// The protocol's shared state (managed state, one instance).
class QuitGate {
 public:
  explicit QuitGate(Clock& clock = steady_clock()) : clock_(&clock) {}
  QuitGate(const QuitGate&) = delete;
  QuitGate& operator=(const QuitGate&) = delete;

  Clock& clock() const { return *clock_; }

  // The window answered the current flush request.
  void ack(const std::string& label);
  // The window's page answered with stay set.
  void stay(const std::string& label);
  // Whether the window's page asked to stay; forgets it.
  bool took_stay(const std::string& label);
  std::optional<Instant> held_until() const;
  // The page asks the shell to keep waiting until now + min(secs, 45) s. A later, shorter
  // hold replaces a longer one.
  void hold(std::uint64_t secs);
  // The page calls the current quit off.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // The window's next close request passes without the protocol.
  void release(const std::string& label);
  // Whether the window was released; forgets it.
  bool take_released(const std::string& label);

  // Starts a quit unless one runs: true when this call started it (and recorded its start).
  // The new quit starts from "not called off" here, not when its thread sends the requests:
  // a cancel that comes before the thread gets that far still calls this quit off.
  bool try_begin_quit();
  // The page called the quit off: the shell goes back to idle.
  void end_quit();
  bool quitting() const { return quitting_.load(); }
  std::optional<Instant> quit_started() const;
  // What the user did while the quit runs, forgotten when a quit begins or is called off: asked
  // to quit again (the worker's wait at the exit is cut), or launched the program again (the
  // shell starts again once its children have stopped). A second quit outweighs an earlier
  // launch.
  void note_asked_again();
  void note_launch();
  bool asked_again() const { return asked_again_.load(); }
  bool relaunched() const { return relaunched_.load(); }

  // One flush request: its labels, kind and base deadline.
  struct Request {
    std::vector<std::string> labels;
    FlushKind kind = FlushKind::All;
    Instant deadline;
  };
  enum class Poll { Waiting, Answered, CalledOff, TimedOut };
  // Opens a request for `labels` (not empty): earlier answers of these windows stop counting.
  // No request touches the cancel flag (a quit resets it as it begins) and none cuts short a
  // hold still in force: a close or plain flush that starts while a quit waits must not undo
  // what the page asked for that quit.
  Request open(std::vector<std::string> labels, FlushKind kind);
  // One look at the request: still waiting, all answered, called off (quits only), or past
  // the later of its deadline and the hold.
  Poll poll(const Request& request) const;

  // The rule for an exit request: one with a status passes; without one it starts a quit, or
  // waits for the running quit unless that began over 15 s ago and no hold is in force.
  ExitVerdict exit_verdict(std::optional<int> code) const;

 private:
  Clock* clock_;
  mutable std::mutex acked_mu_, released_mu_, stays_mu_, started_mu_, held_mu_;
  std::set<std::string> acked_, released_, stays_;
  std::optional<Instant> quit_started_, held_until_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> asked_again_{false};
  std::atomic<bool> relaunched_{false};
};

// Delivers one flush request to the window labelled `label`.
using FlushSender = std::function<void(const std::string& label, const nlohmann::ordered_json&)>;

// Sends the flush requests and waits for the answers on the gate's clock; true when the page
// called the quit off. Logs a warning when the wait runs out. Never on the main thread.
bool flush_and_wait(QuitGate& gate, const std::vector<std::string>& labels, FlushKind kind,
                    const FlushSender& send);
bool flush_and_wait(platform::webview::App& app, const std::vector<std::string>& labels,
                    FlushKind kind);

// Labels of the visible webview windows other than "splash".
std::vector<std::string> flushable(platform::webview::App& app);

// Starts the quit once: a thread flushes every flushable window, then exits with status 0
// unless the page called it off.
void begin_quit(platform::webview::App& app);
// Window event "close requested" (main thread): lets it through, or keeps the window and
// starts a close thread.
void on_close_requested(platform::webview::Window& window, platform::webview::WindowEvent& event);
// Run event "exit requested" (main thread): the exit-request rule.
void on_exit_requested(platform::webview::App& app, platform::webview::RunEvent& event);

// Command bodies. quit_app asks for the exit as a signal does (App::request_quit), so that every
// route of a quit takes the exit request's path.
common::Status quit_app(platform::webview::App& app);
common::Status hold_quit(QuitGate& gate, std::uint64_t secs);
common::Status cancel_quit(QuitGate& gate);
// Runs on a blocking thread.
common::Status flush_all_windows(platform::webview::App& app);

}  // namespace app_lib::quit

namespace app_lib {
// Command body of "flushed": the calling window's answer to a flush request.
common::Status flushed(const platform::webview::Window& window, quit::QuitGate& gate, bool stay);
}  // namespace app_lib
