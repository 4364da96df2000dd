// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/watch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "framekiln/frames/app.hpp"
#include "framekiln/service/claim_port.hpp"
#include "framekiln/service/claimed.hpp"
#include "framekiln/service/delivery.hpp"
#include "framekiln/service/shutdown.hpp"
#include "framekiln/service/watchdog.hpp"
#include "framekiln/service/workspace.hpp"

namespace framekiln {
namespace {

using Clock = std::chrono::steady_clock;

// The tenth failed poll in a row is reported as an error, once.
constexpr int kFailuresReported = 10;
// How often a wait for the claim looks whether the worker was asked to end.
constexpr std::chrono::milliseconds kStopLook{40};

const auto& logger() {
  static const auto log = common::log::get("framekiln");
  return log;
}

std::uint64_t whole_secs(Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The text a GPU that failed to come up ends the worker with. An unattended worker (--idle-exit)
// on a hardware adapter asks its supervisor for a restart on the software one.
std::string gpu_refusal(const Args& args, std::string text) {
  if (args.idle_exit && !gpu::on_software_fallback()) (void)gpu::restart_on_software(text);
  return text;
}

// Runs one claimed export, catching what it throws: a broken invariant fails this export only.
void run_one(const api::Claim& claim, const std::string& worker, SpareGpu& spare,
             const WatchParts& parts) {
  logger()->info("picked up export {}", claim.id);
  std::optional<gpu::Ready> ready = spare.take();
  watchdog::LAST_TICK.store(watchdog::now_ms());
  watchdog::set_job({claim.lease, worker, watchdog::now_ms()});
  std::optional<std::string> panic;
  common::Status ran;
  try {
    ran = parts.run_claim(claim, std::move(ready));
  } catch (const common::Panic& p) {
    panic = p.message;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "";
  }
  watchdog::clear_job();
  if (panic) {
    if (panic->empty()) panic = "worker panicked";
    logger()->error("export {}: panic: {}", claim.id, *panic);
    (void)claim.lease.heeding(shutdown::requested)
        .fail(fmt::format("framekiln crashed: {}", *panic), worker, 0.0);
  } else if (!ran) {
    logger()->error("export {}: {}", claim.id, ran.error());
  }
}

// Once the worker is asked to end it claims nothing more: it says so, and ends as asked (this
// returns only when it was not asked). A claim that came all the same is not started; its row
// goes back to the queue when its lease runs out.
void stop_claiming(const api::Claim* claim) {
  if (!shutdown::requested()) return;
  if (claim != nullptr) {
    logger()->info("export {}: claimed as the worker is ending — not started", claim->id);
  }
  logger()->info("claiming no more exports — the worker is ending");
  shutdown::honour();
}

// The claim, on a thread of its own: a stop ends the wait for it within a moment, rather than
// when the server answers a held claim. An answer that comes after the stop is dropped. None
// when the stop came first.
std::optional<common::Result<api::PollAnswer>> poll_until_stopped(
    const api::Api& server, std::optional<std::uint16_t> port, const std::string& worker,
    std::uint64_t wait) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<common::Result<api::PollAnswer>> answer;
  };
  auto slot = std::make_shared<Slot>();
  std::thread poller;
  try {
    poller = common::spawn_named("claim", [slot, server, port, worker, wait] {
      auto got = server.poll(port, worker, std::nullopt, wait);
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(got);
      slot->answered.notify_all();
    });
  } catch (const std::system_error&) {
    return server.poll(port, worker, std::nullopt, wait);
  }
  std::unique_lock lock(slot->mutex);
  while (!slot->answer) {
    if (shutdown::requested()) {
      lock.unlock();
      poller.detach();  // it holds everything it uses; the process ends around it
      return std::nullopt;
    }
    slot->answered.wait_for(lock, kStopLook);
  }
  lock.unlock();
  poller.join();
  return std::move(slot->answer);
}

}  // namespace

std::uint64_t claim_wait_ms(std::optional<std::uint64_t> idle_exit, std::uint64_t idle_secs) {
  if (!idle_exit) return kMaxClaimWaitMs;
  const std::uint64_t left = *idle_exit > idle_secs ? *idle_exit - idle_secs : 0;
  return left >= kMaxClaimWaitMs / 1000 ? kMaxClaimWaitMs : left * 1000;
}

common::Status watch(const Args& args, const WatchParts& given) {
  WatchParts parts = given;
  if (!parts.run_claim) {
    parts.run_claim = [timing = parts.timing](const api::Claim& claim,
                                              std::optional<gpu::Ready> spare) {
      return claimed::run_claim(claim, workspace_folder(), std::move(spare), timing);
    };
  }
  if (!parts.start_spare) parts.start_spare = [] { return SpareGpu::start(); };

  const api::Api server = api::Api::from_env();
  const std::string worker = claimed::worker_id();
  const std::uint64_t limit = gpu::start_limit();
  SpareGpu spare = parts.start_spare();
  const auto first = spare.wait(limit);
  if (const auto* failed = std::get_if<gpu::Failed>(&first)) {
    return common::fail("refusing to start: " + gpu_refusal(args, failed->error));
  }
  if (std::holds_alternative<gpu::TimedOut>(first)) {
    return common::fail("refusing to start: " + gpu_refusal(args, gpu::did_not_come_up(limit)));
  }
  logger()->info("gpu ok");
  if (args.idle_exit) watchdog::start(parts.timing);

  const std::optional<std::uint16_t> port = app_port();
  logger()->info("watching {} for exports queued on {} (held claims up to {}s; {})",
                 server.base_url(), port ? fmt::format("port {}", *port) : "the hosted app",
                 kMaxClaimWaitMs / 1000,
                 args.idle_exit ? fmt::format("exiting after {}s idle", *args.idle_exit)
                                : "ctrl-c to stop");

  auto idle_since = Clock::now();
  int failures = 0;
  for (;;) {
    stop_claiming(nullptr);
    const std::uint64_t wait = claim_wait_ms(args.idle_exit, whole_secs(Clock::now() - idle_since));
    if (spare.pending()) {
      const auto outcome = spare.wait(limit);
      if (const auto* failed = std::get_if<gpu::Failed>(&outcome)) {
        logger()->warn("spare GPU: {} — the export builds its own", failed->error);
      } else if (std::holds_alternative<gpu::TimedOut>(outcome)) {
        // The last export's report must not be lost with the process.
        claimed::join_finishers();
        return common::fail(gpu_refusal(
            args, fmt::format("the spare GPU device did not come up within {}s", limit)));
      }
    }

    stop_claiming(nullptr);
    const auto asked = Clock::now();
    auto polled = poll_until_stopped(server, port, worker, wait);
    if (!polled) stop_claiming(nullptr);
    auto& answer = *polled;
    if (answer) stop_claiming(std::get_if<api::Claim>(&*answer));
    bool held = false;
    if (!answer) {
      ++failures;
      if (failures == kFailuresReported) {
        logger()->error(
            "{} polls in a row failed — is the app server at {} reachable, and does it accept this "
            "worker's token? ({})",
            failures, server.base_url(), answer.error());
      } else {
        logger()->warn("poll failed ({})", answer.error());
      }
    } else if (auto* claim = std::get_if<api::Claim>(&*answer)) {
      failures = 0;
      run_one(*claim, worker, spare, parts);
      stop_claiming(nullptr);
      spare = parts.start_spare();
      idle_since = Clock::now();
      continue;
    } else {
      failures = 0;
      // A "held" answer back in less than half the wait was not held: pause as after any idle
      // answer, or a server that answers at once would be asked again at once, without end.
      held = std::get<api::Idle>(*answer).long_poll &&
             Clock::now() - asked >= std::chrono::milliseconds(wait / 2);
    }

    if (args.idle_exit) {
      const std::uint64_t idle = whole_secs(Clock::now() - idle_since);
      if (idle >= *args.idle_exit) {
        logger()->info("nothing rendered for {}s — stopping", idle);
        claimed::join_finishers();
        return {};
      }
    }
    if (!held) {
      std::this_thread::sleep_for(failures == 0 ? parts.timing.idle_pause
                                                : parts.timing.failure_pause);
    }
  }
}

common::Status one_export(const Args& args, const Timing& timing) {
  const api::Api server = api::Api::from_env();
  const std::optional<std::uint16_t> port = app_port();
  const std::string worker = claimed::worker_id();
  PLOVIK_ASSIGN_OR_RETURN(api::PollAnswer answer,
                          server.poll(port, worker, args.export_id, std::nullopt));
  const auto* claim = std::get_if<api::Claim>(&answer);
  if (claim == nullptr) {
    common::log::get("framekiln::claimed")
        ->info("export {}: not claimable (taken, canceled, or gone)", *args.export_id);
    return {};
  }
  auto ran = claimed::run_claim(*claim, workspace_folder(), std::nullopt, timing);
  shutdown::honour();
  claimed::join_finishers();
  if (!ran && claimed::is_lapse(ran.error())) {
    return common::fail(fmt::format("export {}: {}", claim->id, ran.error()));
  }
  return ran;
}

}  // namespace framekiln
