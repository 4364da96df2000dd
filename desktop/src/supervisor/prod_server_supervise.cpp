// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The two child slots, the server's restart loop, the launch's wait for the first answer, and
// the worker with its respawn loop.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app_lib/shell/quit.hpp"
#include "app_lib/supervisor/prod_server.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"

namespace app_lib::prod_server {
namespace {

using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::prod_server");
  return log;
}

constexpr auto kServerPoll = 1s;
// While the page waits for the server (after an end or a foreign listener), it is asked for as
// often as during the launch.
constexpr auto kParkedProbe = 100ms;
constexpr auto kGroupPoll = 20ms;
constexpr auto kWorkerPoll = 500ms;
constexpr auto kLaunchProbe = 100ms;
constexpr auto kLaunchPhase = 30s;
constexpr auto kLateProbe = 1s;
constexpr auto kLatePhase = 300s;

// Why the child in the slot is not running, or nothing while it runs.
std::optional<std::string> exit_reason(ChildSlot& slot) {
  std::lock_guard lock(slot.mu);
  if (!slot.child) return "not running";
  auto status = slot.child->try_wait();
  if (!status) return "wait failed: " + status.error();
  if (!status->has_value()) return std::nullopt;
  return (*status)->describe();
}

// Puts a freshly started child (or nothing, after a failed start) into the slot, unless the
// stop flag was set meanwhile: then the child is killed. False when stopped.
bool install(ChildSlot& slot, std::optional<common::Child> fresh) {
  std::optional<common::Child> old;
  {
    std::lock_guard lock(slot.mu);
    if (slot.stop) {
      if (fresh) fresh->kill();
      old = std::move(fresh);
    } else {
      old = std::exchange(slot.child, std::move(fresh));
    }
  }
  // Dropped outside the lock: a killed child is collected here.
  return !slot.stop;
}

std::optional<common::Child> restart_server(const SpawnServer& spawn) {
  auto child = spawn("restart after exit");
  if (!child) {
    logger()->error("respawn bundled server: {}", child.error());
    return std::nullopt;
  }
  return std::move(*child);
}

void log_exit(std::string_view reason, std::chrono::seconds delay) {
  logger()->warn("bundled server exited ({}); restarting in {}s", reason, delay.count());
}

bool quitting(const ChildSlot& slot) { return slot.held && slot.held(); }

// Once a quit has begun nothing is started again: waits while it is under way (saying so once),
// in steps of `poll`. False once the slot is stopped for good (the quit went on to the exit).
bool wait_out_quit(ChildSlot& slot, Clock& clock, std::chrono::milliseconds poll,
                   std::string_view what) {
  bool said = false;
  while (quitting(slot)) {
    if (slot.stop) return false;
    if (!said) {
      logger()->info("a quit is under way: {} is not started again unless it is called off", what);
      said = true;
    }
    clock.sleep_for(poll);
  }
  return !slot.stop;
}

// A pidfd of the running child in the slot, so that a wait wakes the moment it ends.
class ExitWatch {
 public:
  int fd_for(ChildSlot& slot) {
    pid_t pid = -1;
    {
      std::lock_guard lock(slot.mu);
      // Not yet collected, so the pid is still this child's.
      if (slot.child) {
        if (auto status = slot.child->try_wait(); status && !status->has_value()) {
          pid = slot.child->id();
        }
      }
    }
    if (pid != pid_) {
      pid_ = pid;
      fd_.reset(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)) : -1);
    }
    return fd_.get();
  }

 private:
  pid_t pid_ = -1;
  common::UniqueFd fd_;
};

// A worker that ended on its own (killed, or crashed) could not end what it started: an encoder
// left running would outlive the shell and meet the next worker. Its leader is held uncollected,
// so its group's number is still its own until the handle goes.
void end_ended_worker(ChildSlot& slot) {
  std::optional<common::Child> ended;
  {
    std::lock_guard lock(slot.mu);
    ended = std::exchange(slot.child, std::nullopt);
  }
  if (ended) (void)ended->signal_group(SIGKILL);
}

std::thread spawn_or_die(std::string name, std::move_only_function<void()> body) {
  try {
    return common::spawn_named(std::move(name), std::move(body));
  } catch (const std::system_error&) {
    throw common::Panic("failed to spawn thread");
  }
}

}  // namespace

std::function<bool()> quit_under_way(const platform::webview::App& app) {
  return [gate = app.try_state<quit::QuitGate>()] { return gate && gate->quitting(); };
}

void ServerProcess::begin_stop(Reach reach) {
  slot_->stop = true;
  std::optional<common::Child> child;
  {
    std::lock_guard lock(slot_->mu);
    child = std::exchange(slot_->child, std::nullopt);
  }
  if (!child) return;
  if (reach == Reach::Process) {
    (void)child->signal(SIGTERM);
  } else if (!child->signal_group(SIGTERM)) {
    // The whole group: what the child started must not outlive the shell either.
    child->kill();
  }
  std::lock_guard lock(stopping_mu_);
  stopping_ = std::move(child);
  stopping_reach_ = reach;
}

void ServerProcess::finish_stop(std::chrono::steady_clock::time_point deadline) {
  std::optional<common::Child> child;
  Reach reach = Reach::Group;
  {
    std::lock_guard lock(stopping_mu_);
    child = std::exchange(stopping_, std::nullopt);
    reach = stopping_reach_;
  }
  if (!child) return;
  for (;;) {
    const auto status = child->try_wait();
    const bool ended = !status || status->has_value();
    // Once the child has ended, a signal 0 to its group says whether anything of it runs; the
    // child is held uncollected until then, so the group's number cannot be another's. A child
    // that was to end its group itself has had its chance: what it left is killed below.
    if (ended && (reach == Reach::Process || !child->signal_group(0))) break;
    if (cut_ || std::chrono::steady_clock::now() >= deadline) {
      child->signal_group(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(kGroupPoll);
  }
  // Dropping the handle closes its pipe; what still runs of the child and its group is killed,
  // and the child collected.
  child->kill_and_wait();
}

void ServerProcess::kill() {
  begin_stop();
  finish_stop(std::chrono::steady_clock::now() + kStopGrace);
}

std::chrono::seconds ServerBackoff::next(Clock::time_point now) {
  if (now - started_ > 180s) delay_ = 1s;
  const auto wait = delay_;
  delay_ = std::min<std::chrono::seconds>(delay_ * 2, 60s);
  return wait;
}

void supervise_server_with(const SpawnServer& spawn, ChildSlot& slot, Clock& clock,
                           const PageGuard* guard) {
  ServerBackoff backoff(clock.now());
  ExitWatch watch;
  bool parked = false;
  std::optional<Holder> shown;  // the holder the parked windows name
  auto next_tick = clock.now();
  const auto tick = [&] {
    if (guard && guard->tick && clock.now() >= next_tick) {
      guard->tick();
      next_tick = clock.now() + kServerPoll;
    }
  };
  const auto park = [&](const std::optional<Holder>& holder) {
    if (parked && holder == shown) return;
    guard->park(holder);
    parked = true;
    shown = holder;
  };
  // The back-off wait. With a page to guard it goes in steps of a second, so that another
  // user's listener that takes the port meanwhile is named at once.
  const auto wait_out = [&](std::chrono::seconds delay) {
    if (!guard) return clock.sleep_for(delay);
    const auto until = clock.now() + delay;
    while (!slot.stop && clock.now() < until) {
      tick();
      if (auto holder = guard->intruder()) park(holder);
      clock.sleep_for(std::min<std::chrono::milliseconds>(
          kServerPoll, std::chrono::ceil<std::chrono::milliseconds>(until - clock.now())));
    }
  };
  for (;;) {
    if (slot.stop) return;
    tick();
    const auto reason = exit_reason(slot);
    if (!reason) {
      if (guard && parked) {
        const PortCheck check = guard->check();
        if (check.state == PortState::Ours) {
          guard->unpark();
          parked = false;
          shown.reset();
        } else if (check.state == PortState::Foreign) {
          park(check.holder);
        }
      } else if (guard) {
        if (auto holder = guard->intruder()) park(holder);
      }
      clock.sleep_until_readable(watch.fd_for(slot), parked ? kParkedProbe : kServerPoll);
      continue;
    }
    // Down: nothing of the page may reach the port until the next server is known to be ours.
    if (guard && !parked) park(std::nullopt);
    if (quitting(slot)) {
      logger()->warn("bundled server exited ({}) while the program quits", *reason);
      if (!wait_out_quit(slot, clock, kServerPoll, "the bundled server")) return;
    }
    const auto delay = backoff.next(clock.now());
    log_exit(*reason, delay);
    wait_out(delay);
    if (slot.stop) return;
    // A quit that began during the wait (a desktop's stop of every process of the program may
    // reach the server a moment before the shell).
    if (!wait_out_quit(slot, clock, kServerPoll, "the bundled server")) return;
    backoff.restarted(clock.now());
    if (!install(slot, restart_server(spawn))) return;
  }
}

void supervise_server(const ServerSpec& spec, ChildSlot& slot, const PageGuard* guard) {
  supervise_server_with([&spec](std::string_view label) { return spec.spawn(label); }, slot,
                        real_clock(), guard);
}

LaunchWait wait_for_server(const std::function<bool()>& is_ours,
                           const std::function<void()>& on_late, const SpawnServer& respawn,
                           ChildSlot& slot, Clock& clock) {
  // A server that ends before its first answer (a port not yet free, a crash) is started again
  // from here on the supervision's back-off; the probes go on meanwhile.
  ServerBackoff backoff(clock.now());
  std::optional<Clock::time_point> respawn_at;
  bool held_said = false;
  auto tend_child = [&]() -> bool {
    if (respawn_at) {
      if (clock.now() < *respawn_at) return true;
      if (quitting(slot)) {
        // Asked again at the next probe: the launch's wait goes on meanwhile.
        if (!held_said) {
          logger()->info(
              "a quit is under way: the bundled server is not started again unless it is called "
              "off");
          held_said = true;
        }
        return true;
      }
      held_said = false;
      respawn_at.reset();
      backoff.restarted(clock.now());
      return install(slot, restart_server(respawn));
    }
    if (auto reason = exit_reason(slot)) {
      const auto delay = backoff.next(clock.now());
      log_exit(*reason, delay);
      respawn_at = clock.now() + delay;
    }
    return true;
  };

  const auto deadline = clock.now() + kLaunchPhase;
  for (;;) {
    if (slot.stop) return LaunchWait::Stopped;
    if (clock.now() >= deadline) break;
    if (is_ours()) return LaunchWait::Answered;
    if (!tend_child()) return LaunchWait::Stopped;
    clock.sleep_for(kLaunchProbe);
  }
  on_late();
  const auto late_deadline = clock.now() + kLatePhase;
  for (;;) {
    if (slot.stop) return LaunchWait::Stopped;
    if (clock.now() >= late_deadline) return LaunchWait::GaveUp;
    clock.sleep_for(kLateProbe);
    if (slot.stop) return LaunchWait::Stopped;
    if (is_ours()) return LaunchWait::AnsweredLate;
    if (!tend_child()) return LaunchWait::Stopped;
  }
}

void launch_and_supervise(const LaunchSteps& steps, ChildSlot& slot, Clock& clock) {
  const auto outcome = wait_for_server(steps.is_ours, steps.on_late, steps.spawn, slot, clock);
  if (outcome == LaunchWait::Stopped) return;
  if (outcome == LaunchWait::GaveUp) {
    // The error page stays and no worker starts; a server that ends now is still collected and
    // started again.
    supervise_server_with(steps.spawn, slot, clock);
    return;
  }
  if (outcome == LaunchWait::AnsweredLate) {
    logger()->warn("bundled server answered late; carrying on");
  }
  if (steps.show_page) steps.show_page();
  if (slot.stop) return;  // the shell is ending: no worker to start
  if (!wait_out_quit(slot, clock, kServerPoll, "the worker")) return;
  if (steps.start_worker) steps.start_worker();
  supervise_server_with(steps.spawn, slot, clock, &steps.guard);
}

void run_worker_loop(const SpawnWorker& spawn, ChildSlot& slot, Clock& clock,
                     const std::function<void()>& tick) {
  std::chrono::seconds next_wait = 1s;
  for (;;) {
    if (slot.stop) return;
    if (!wait_out_quit(slot, clock, kWorkerPoll, "framekiln")) return;
    const auto started = clock.now();
    auto child = spawn();
    if (!child) {
      logger()->error("spawn framekiln: {}", child.error());
    } else {
      if (!install(slot, std::move(*child))) return;
      for (;;) {
        if (slot.stop) return;
        bool gone;
        {
          std::lock_guard lock(slot.mu);
          if (!slot.child) {
            gone = true;
          } else {
            auto status = slot.child->try_wait();
            gone = !status || status->has_value();
          }
        }
        if (gone) break;
        if (tick) tick();
        clock.sleep_for(kWorkerPoll);
      }
      end_ended_worker(slot);
      if (quitting(slot)) {
        logger()->warn("framekiln exited while the program quits");
      } else {
        logger()->warn("framekiln exited; respawning");
      }
    }
    if (slot.stop) return;
    const auto wait = clock.now() - started > 60s ? 1s : next_wait;
    clock.sleep_for(wait);
    next_wait = 2 * std::min<std::chrono::seconds>(wait, 15s);
  }
}

void start_worker(platform::webview::App& app) {
  auto resources = app.path().resource_dir();
  if (!resources) return;
  WorkerSettings settings;
  settings.program = *resources / "framekiln";
  std::error_code ec;
  if (!fs::is_regular_file(settings.program, ec)) {
    logger()->warn("no bundled framekiln at {}", common::debug_quoted(settings.program.string()));
    return;
  }
  settings.env_file = env_pairs(*resources / "env");
  settings.tools = bundled_ffmpeg_env(*resources);
  settings.public_dir = *resources / "server" / "public";
  settings.fonts_dir = settings.public_dir / "fonts";
  settings.export_copy_dir = export_copy_dir(app);
  auto cache = app.path().app_cache_dir();
  if (!cache) return;
  settings.log = *cache / "framekiln.log";
  settings.media_cache = *cache / "media-cache";
  if (auto data = app.path().app_data_dir()) settings.unsynced_media = *data / "unsynced-media";

  auto slot = std::make_shared<ChildSlot>();
  slot->held = quit_under_way(app);
  app.manage(std::make_shared<WorkerSupervisor>(slot));
  spawn_or_die("worker-respawn", [settings = std::move(settings), slot] {
    run_worker_loop([&settings] { return settings.spawn(); }, *slot, real_clock(),
                    [&settings] { (void)trim_running_log(settings.log); });
  }).detach();
}

}  // namespace app_lib::prod_server
