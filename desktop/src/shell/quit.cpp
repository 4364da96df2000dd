// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The quit and close protocol: the gate's state, the flush request and its wait, the quit and
// close threads, the exit-request rule and the page commands that feed them.
#include "app_lib/shell/quit.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <thread>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/webview/gref.hpp"

namespace app_lib::quit {
namespace {

namespace wv = platform::webview;

std::shared_ptr<spdlog::logger> log() {
  static auto logger = common::log::get("app_lib::quit");
  return logger;
}

// The Clock that steady_clock() hands out: real monotonic time and a real blocking sleep.
class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

// ["main", "editor-1"]: the labels as a quoted list, as the warning shows them.
std::string quoted_list(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : labels[i]) {
      // Quotes and backslashes are escaped, so a"b appears as "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// A failed thread start (std::system_error) becomes common::Panic; callers detach the returned
// thread.
std::thread spawn_or_die(std::string name, std::function<void()> body) {
  try {
    return common::spawn_named(std::move(name), std::move(body));
  } catch (const std::system_error&) {
    throw common::Panic("failed to spawn thread");
  }
}

// A window kept alive by a close thread. Its reference is taken and dropped on the main
// thread; the close thread only carries it there.
struct HeldWindow {
  wv::GRef<GtkWindow> ref;
};

// Runs `act` on the main thread for the window the close thread held, unless that window is
// gone (another window may carry its label by then); `gone` runs instead.
void on_held_window(wv::App& app, const wv::Window& window, std::shared_ptr<HeldWindow> held,
                    std::function<void()> act, std::function<void()> gone = {}) {
  // Comparing the window's current GtkWindow with the held pointer tells the same window apart
  // from a newer one carrying its label.
  app.run_on_main(
      [window, held = std::move(held), act = std::move(act), gone = std::move(gone)]() mutable {
        GtkWindow* now = window.gtk_window();
        if (now != nullptr && now == held->ref.get()) {
          act();
        } else if (gone) {
          gone();
        }
        // The held reference is always dropped here, on the main thread, whichever branch ran.
        held->ref.reset();
      });
}

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

// For example Close gives {"closing":true,"quitting":false}, and All gives both false;
// ordered_json keeps that key order.
nlohmann::ordered_json flush_payload(FlushKind kind) {
  nlohmann::ordered_json j;
  j["closing"] = kind == FlushKind::Close;
  j["quitting"] = kind == FlushKind::Quit;
  return j;
}

void QuitGate::ack(const std::string& label) {
  std::lock_guard lock(acked_mu_);
  acked_.insert(label);
}

void QuitGate::stay(const std::string& label) {
  std::lock_guard lock(stays_mu_);
  stays_.insert(label);
}

// Consumes the mark: a stay counts for one close only, so a second call returns false.
bool QuitGate::took_stay(const std::string& label) {
  std::lock_guard lock(stays_mu_);
  return stays_.erase(label) > 0;
}

std::optional<Instant> QuitGate::held_until() const {
  std::lock_guard lock(held_mu_);
  return held_until_;
}

void QuitGate::hold(std::uint64_t secs) {
  // The cap is applied while still an unsigned count, so a huge request such as UINT64_MAX becomes
  // kLongestHold. Each hold replaces the previous deadline, so a shorter later hold shortens it.
  auto wait = std::chrono::seconds(std::min<std::uint64_t>(secs, kLongestHold.count()));
  Instant until = clock_->now() + wait;
  std::lock_guard lock(held_mu_);
  held_until_ = until;
}

void QuitGate::cancel() { cancelled_.store(true); }

void QuitGate::release(const std::string& label) {
  std::lock_guard lock(released_mu_);
  released_.insert(label);
}

bool QuitGate::take_released(const std::string& label) {
  std::lock_guard lock(released_mu_);
  return released_.erase(label) > 0;
}

bool QuitGate::try_begin_quit() {
  // exchange lets exactly one caller begin while a quit is running; the winner clears the per-quit
  // flags and records the start that exit_verdict measures its grace from.
  if (quitting_.exchange(true)) return false;
  cancelled_.store(false);
  asked_again_.store(false);
  relaunched_.store(false);
  Instant now = clock_->now();
  std::lock_guard lock(started_mu_);
  quit_started_ = now;
  return true;
}

void QuitGate::end_quit() {
  {
    std::lock_guard lock(started_mu_);
    quit_started_.reset();
  }
  asked_again_.store(false);
  relaunched_.store(false);
  // quitting_ is cleared last, so a new quit can begin only after this one's state is reset and is
  // not wiped by it.
  quitting_.store(false);
}

void QuitGate::note_asked_again() {
  relaunched_.store(false);
  asked_again_.store(true);
}

void QuitGate::note_launch() { relaunched_.store(true); }

std::optional<Instant> QuitGate::quit_started() const {
  std::lock_guard lock(started_mu_);
  return quit_started_;
}

// Acks and stays for these labels are cleared first, so answers from an earlier round do not count
// for this one; the deadline is now plus kBaseWait.
QuitGate::Request QuitGate::open(std::vector<std::string> labels, FlushKind kind) {
  {
    std::lock_guard lock(acked_mu_);
    for (const auto& l : labels) acked_.erase(l);
  }
  {
    std::lock_guard lock(stays_mu_);
    for (const auto& l : labels) stays_.erase(l);
  }
  Instant now = clock_->now();
  {
    // An expired hold is dropped; one still in force stays, whoever asked for it.
    std::lock_guard lock(held_mu_);
    if (held_until_ && *held_until_ <= now) held_until_.reset();
  }
  return Request{std::move(labels), kind, now + kBaseWait};
}

// The timeout is checked first, so even a full set of acks arriving at the limit gives TimedOut. A
// hold later than the deadline extends the limit. Cancellation affects only Quit requests and is
// read again after the ack check, so a cancel arriving meanwhile still calls the quit off.
QuitGate::Poll QuitGate::poll(const Request& request) const {
  Instant limit = request.deadline;
  if (auto held = held_until(); held && *held > limit) limit = *held;
  if (clock_->now() >= limit) return Poll::TimedOut;
  const bool quit = request.kind == FlushKind::Quit;
  if (quit && cancelled_.load()) return Poll::CalledOff;
  bool all = true;
  {
    std::lock_guard lock(acked_mu_);
    for (const auto& l : request.labels) all = all && acked_.contains(l);
  }
  if (!all) return Poll::Waiting;
  return quit && cancelled_.load() ? Poll::CalledOff : Poll::Answered;
}

// An explicit exit code always passes. With no quit running, the exit is stopped and a quit begins
// instead. During a quit the exit is stopped while a hold is in force or within kExitGrace of the
// start; a missing start counts as now, giving Prevent.
ExitVerdict QuitGate::exit_verdict(std::optional<int> code) const {
  if (code) return ExitVerdict::LetThrough;
  if (!quitting_.load()) return ExitVerdict::PreventAndQuit;
  Instant now = clock_->now();
  if (auto held = held_until(); held && *held > now) return ExitVerdict::Prevent;
  Instant started = quit_started().value_or(now);
  if (now - started <= kExitGrace) return ExitVerdict::Prevent;
  return ExitVerdict::LetThrough;
}

// True only when the page called off a quit; false for no labels, an answer from every label, or a
// timeout. The payload goes to every label before polling starts.
bool flush_and_wait(QuitGate& gate, const std::vector<std::string>& labels, FlushKind kind,
                    const FlushSender& send) {
  if (labels.empty()) return false;
  QuitGate::Request request = gate.open(labels, kind);
  const nlohmann::ordered_json payload = flush_payload(kind);
  for (const auto& label : labels) send(label, payload);
  for (;;) {
    switch (gate.poll(request)) {
      case QuitGate::Poll::Waiting:
        gate.clock().sleep_for(kPollInterval);
        break;
      case QuitGate::Poll::Answered:
        return false;
      case QuitGate::Poll::CalledOff:
        return true;
      case QuitGate::Poll::TimedOut:
        log()->warn("quit: no answer from {} within {}s \u2014 going anyway", quoted_list(labels),
                    kBaseWait.count());
        return false;
    }
  }
}

// With no QuitGate state nothing is sent and false is returned; labels whose window is gone are
// skipped, and emit results are ignored.
bool flush_and_wait(wv::App& app, const std::vector<std::string>& labels, FlushKind kind) {
  auto gate = app.try_state<QuitGate>();
  if (!gate) return false;
  return flush_and_wait(*gate, labels, kind,
                        [&app](const std::string& label, const nlohmann::ordered_json& payload) {
                          if (auto w = app.get_window(label)) {
                            (void)w->emit("plovik://flush", nlohmann::json(payload));
                          }
                        });
}

// The splash window and windows that are hidden, or whose visibility is unknown, get no flush.
std::vector<std::string> flushable(wv::App& app) {
  std::vector<std::string> out;
  for (const wv::Window& w : app.windows()) {
    if (w.label() == "splash") continue;
    auto visible = w.is_visible();
    if (visible && *visible) out.push_back(w.label());
  }
  return out;
}

void begin_quit(wv::App& app) {
  auto gate = app.try_state<QuitGate>();
  if (!gate || !gate->try_begin_quit()) return;
  // app.exit(0) carries a code, so on_exit_requested lets it through; a quit called off ends the
  // gate's quit so a later one can begin.
  spawn_or_die("quit", [app, gate]() mutable {
    std::vector<std::string> labels = flushable(app);
    if (flush_and_wait(app, labels, FlushKind::Quit)) {
      log()->info("quit: called off by the page");
      gate->end_quit();
      return;
    }
    app.exit(0);
  }).detach();
}

// Each early return lets the close go ahead untouched.
void on_close_requested(wv::Window& window, wv::WindowEvent& event) {
  wv::App app = window.app();
  auto gate = app.try_state<QuitGate>();
  if (!gate) return;
  const std::string label = window.label();
  if (label == "splash") return;
  if (gate->quitting()) return;
  // Consumes the mark the close thread sets before closing the window itself, so that close is not
  // intercepted again.
  if (gate->take_released(label)) return;
  auto visible = window.is_visible();
  if (!visible || !*visible) return;

  event.prevent_close();
  auto held = std::make_shared<HeldWindow>();
  held->ref = wv::GRef<GtkWindow>::borrow(window.gtk_window());
  spawn_or_die("close", [app, window, gate, held, label]() mutable {
    (void)flush_and_wait(app, {label}, FlushKind::Close);
    // A stay from the page keeps the window open; the empty act still releases the held reference.
    if (gate->took_stay(label)) {
      on_held_window(app, window, std::move(held), [] {});
    } else if (label == "main") {
      // The main window is hidden, never closed: the shell lives on behind it.
      on_held_window(app, window, std::move(held), [window] { (void)window.hide(); });
    } else {
      // Released before closing so the re-entered on_close_requested lets it through; if the
      // window is gone by then, the mark is taken back instead.
      gate->release(label);
      on_held_window(
          app, window, std::move(held), [window] { (void)window.close(); },
          [gate, label] { (void)gate->take_released(label); });
    }
  }).detach();
}

void on_exit_requested(wv::App& app, wv::RunEvent& event) {
  auto gate = app.try_state<QuitGate>();
  if (!gate) return;
  switch (gate->exit_verdict(event.code)) {
    case ExitVerdict::LetThrough:
      break;
    case ExitVerdict::Prevent:
      event.prevent_exit();
      break;
    case ExitVerdict::PreventAndQuit:
      event.prevent_exit();
      begin_quit(app);
      break;
  }
}

common::Status quit_app(wv::App& app) {
  // The quit of a signal or of the menu: one path, so a second quit by any route cuts the
  // worker's wait and outweighs a launch made before it.
  app.request_quit();
  return {};
}

common::Status hold_quit(QuitGate& gate, std::uint64_t secs) {
  gate.hold(secs);
  return {};
}

common::Status cancel_quit(QuitGate& gate) {
  gate.cancel();
  return {};
}

common::Status flush_all_windows(wv::App& app) {
  (void)flush_and_wait(app, flushable(app), FlushKind::All);
  return {};
}

}  // namespace app_lib::quit

namespace app_lib {

common::Status flushed(const platform::webview::Window& window, quit::QuitGate& gate, bool stay) {
  // The stay is recorded before the ack, so once poll sees the ack, took_stay already sees the
  // stay.
  if (stay) gate.stay(window.label());
  gate.ack(window.label());
  return {};
}

}  // namespace app_lib
