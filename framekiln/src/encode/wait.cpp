// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Starting and awaiting `ffmpeg` children of an export, and the texts of their failures.
#include <fmt/format.h>
#include <signal.h>

#include <memory>
#include <utility>

#include "common/progress.hpp"
#include "framekiln/encode/encode.hpp"

namespace framekiln::encode {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitPoll = 4ms;
constexpr auto kReportEvery = 250ms;
constexpr auto kPumpExitGrace = 2s;
constexpr auto kPumpExitPoll = 5ms;
// ffmpeg's exit code after a SIGTERM, SIGINT or SIGQUIT it caught.
constexpr int kExitAfterSignal = 255;

}  // namespace

bool stopped_from_outside(const common::ExitStatus& end) {
  switch (end.kind) {
    case common::ExitStatus::Kind::Exited:
      return end.number == kExitAfterSignal;
    case common::ExitStatus::Kind::Signaled:
      // A stop of ours (SIGKILL), or a stop or quit of the user's that reached the whole group.
      return end.number == SIGKILL || end.number == SIGTERM || end.number == SIGINT ||
             end.number == SIGHUP || end.number == SIGQUIT;
    case common::ExitStatus::Kind::Other:
      break;
  }
  return false;
}

bool failed_on_its_own(common::Child& child) {
  const auto status = child.try_wait();
  if (!status || !*status) return false;
  const common::ExitStatus& end = **status;
  return !end.success() && end.kind != common::ExitStatus::Kind::Other && !stopped_from_outside(end);
}

std::string spawn_failure(std::string_view start_error) {
  std::string details = fmt::format("spawn ffmpeg ({}): {}", ffmpeg_bin(), start_error);
  return ffmpeg_log::failure(ffmpeg_log::plain_words(details, std::nullopt), details);
}

std::function<bool()> watch_child_work(pid_t child, const ProgressFn& progress, std::uint8_t stage,
                                       double percent) {
  // The child only finishes its file now (a trailer, a rewrite, a remux): its CPU time and I/O
  // are what moves. A look that sees them still is a question, so a hung child stops the
  // heartbeats and trips the watchdog, while one that works for long is never taken for a stall.
  auto meter = std::make_shared<common::progress::Meter>();
  meter->watch_process(child);
  // The first poll that finds the child running reports at once: the step began.
  auto last_report = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now() - 1s);
  auto first = std::make_shared<bool>(true);
  return [=] {
    const auto now = std::chrono::steady_clock::now();
    if (now - *last_report < kReportEvery) return true;
    *last_report = now;
    if (!progress) return true;
    if (std::exchange(*first, false) || meter->moved()) return progress(stage, percent);
    const common::progress::AskingOnly asking;
    return progress(stage, percent);
  };
}

common::Result<common::ExitStatus> wait_child(common::Child& child, const ProgressFn& progress) {
  auto outcome =
      child.wait_polling(kWaitPoll, std::nullopt, watch_child_work(child.id(), progress, 3, 88.0));
  switch (outcome.end) {
    case common::WaitOutcome::End::Exited: return *outcome.status;
    case common::WaitOutcome::End::Canceled: return common::fail(std::string(kCanceledByUser));
    case common::WaitOutcome::End::TimedOut:
    case common::WaitOutcome::End::Failed: break;
  }
  return common::fail("ffmpeg wait: " + outcome.error);
}

std::string explain_pump_error(std::string error, common::Child& child,
                               ffmpeg_log::StderrTail& tail,
                               std::optional<ffmpeg_log::FrameSize> h264_size) {
  if (!error.starts_with("the encoder stopped taking frames")) return error;
  auto outcome = child.wait_polling(kPumpExitPoll, kPumpExitGrace);
  return ffmpeg_log::ffmpeg_failure(error, outcome.status, tail.finish(), h264_size);
}

}  // namespace framekiln::encode
