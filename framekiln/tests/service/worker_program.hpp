// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shared by the tests that run the real `framekiln` program against the fake application server:
// the program as a child whose standard error is read as it comes, the demo's media made once per
// suite, the environment every such worker starts from, and an `ffmpeg` wrapper in its place.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "support/command_output.hpp"
#include "support/program_run.hpp"

namespace framekiln::testing {

using WorkerEnv = std::map<std::string, std::optional<std::string>>;

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A running worker whose standard error is read as it comes; its standard input is a pipe the
// test holds (closing it is the parent going away). Every wait ends as soon as the worker has
// ended (seen through a process descriptor, without collecting it), whether or not anything it
// started still holds its standard error, so a test fails within its own bounds with the log.
class RunningWorker {
 public:
  RunningWorker(const std::vector<std::string>& args, const WorkerEnv& env)
      : RunningWorker(FRAMEKILN_BIN, args, env) {}
  // `program` in the worker's place (the harness's own tests).
  RunningWorker(const std::string& program, const std::vector<std::string>& args,
                const WorkerEnv& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdin_write_ = common::UniqueFd(fds[1]);
    common::UniqueFd stdin_read(fds[0]);
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    stop_read_ = common::UniqueFd(fds[0]);
    stop_write_ = common::UniqueFd(fds[1]);
    common::Command cmd = program_command(program, args, env);
    cmd.set_stdin(common::Stdio::borrow_fd(stdin_read.get()))
        .set_stdout(common::Stdio::null())
        .set_stderr(common::Stdio::pipe());
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    common::UniqueFd err = child_->take_stderr();
    ::fcntl(err.get(), F_SETFL, ::fcntl(err.get(), F_GETFL) | O_NONBLOCK);
    common::UniqueFd end(static_cast<int>(::syscall(SYS_pidfd_open, child_->id(), 0)));
    watcher_ = std::thread(
        [this, err = std::move(err), end = std::move(end)] { watch(err.get(), end.get()); });
  }
  ~RunningWorker() {
    child_->kill_and_wait();
    (void)::write(stop_write_.get(), "x", 1);
    watcher_.join();
  }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

  pid_t pid() const { return child_->id(); }

  // Waits until `done` holds, the worker has ended or `limit` has passed; whether `done` held.
  // `done` is asked again whenever the worker says something or ends, and every 10 ms for what
  // nobody announces (files, what a server saw).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (ended_) {
        // It may have brought `done` about as it ended.
        lock.unlock();
        if (done()) return true;
        gave_up(false, limit);
        return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        lock.unlock();
        gave_up(true, limit);
        return false;
      }
      grew_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                               deadline - now, std::chrono::milliseconds(10)));
    }
  }
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    return wait_for_ms(text, limit);
  }
  bool wait_for_ms(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const bool said =
        grew_.wait_for(lock, limit, [&] { return ended_ || err_.find(text) != std::string::npos; });
    if (err_.find(text) != std::string::npos) return true;
    lock.unlock();
    gave_up(!said, limit);
    return false;
  }
  // Which of `texts` the worker said first (by where it stands in its output), within `limit`;
  // none when it said none of them in time or ended without.
  std::optional<std::string> wait_for_any(const std::vector<std::string>& texts,
                                          std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<std::string> first;
    grew_.wait_for(lock, limit, [&] {
      std::size_t at = std::string::npos;
      for (const auto& text : texts) {
        if (const auto found = err_.find(text); found < at) {
          at = found;
          first = text;
        }
      }
      return first.has_value() || ended_;
    });
    if (!first) {
      const bool ran_out = !ended_;
      lock.unlock();
      gave_up(ran_out, limit);
    }
    return first;
  }
  // Whether the worker says `text` before it ends, within `limit` (false: it ended first, or
  // said nothing of it in time).
  bool says_before_exit(const std::string& text, std::chrono::seconds limit) {
    return wait_for(text, limit);
  }
  // Whether the worker has ended (and everything it said before is in err()).
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  void close_stdin() { stdin_write_.reset(); }
  // The exit, waiting up to `limit`; none when it did not end in time.
  std::optional<common::ExitStatus> finish(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mu_);
      if (!grew_.wait_for(lock, limit, [&] { return ended_; })) {
        lock.unlock();
        gave_up(true, limit);
        return std::nullopt;
      }
    }
    // It has ended: collecting it does not wait.
    auto status = child_->try_wait();
    if (!status || !*status) return std::nullopt;
    return **status;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // What it said, whether it has ended (how) or still runs, and why the last wait that came to
  // nothing ended: for failure messages.
  std::string log() {
    std::lock_guard lock(mu_);
    return err_ + (ended_ ? "[the worker has ended: " + how_ + "]" : "[the worker still runs]") +
           (gave_up_.empty() ? "" : "[" + gave_up_ + "]");
  }

 private:
  // Reads standard error as it comes until the worker has ended, then what is left in the pipe
  // (all it wrote: it wrote before it ended), and goes on reading what its children say until
  // the pipe ends or the worker is dropped.
  void watch(int err, int end) {
    bool ended = false;
    const auto take = [&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(err, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
        grew_.notify_all();
      }
      return n == 0;  // the pipe has ended
    };
    bool open = true;
    for (;;) {
      pollfd p[3] = {{.fd = stop_read_.get(), .events = POLLIN, .revents = 0},
                     {.fd = open ? err : -1, .events = POLLIN, .revents = 0},
                     {.fd = ended ? -1 : end, .events = POLLIN, .revents = 0}};
      // Without a process descriptor (an old kernel), the end is looked for now and then.
      const bool look = !ended && end < 0;
      if (::poll(p, 3, look ? 10 : -1) < 0 && errno != EINTR) return;
      if (p[0].revents != 0) return;
      if (p[1].revents != 0 && take()) open = false;
      if (!ended && (p[2].revents != 0 || (look && exited()))) {
        if (open && take()) open = false;
        ended = true;
        const std::string how = how_it_ended();
        std::lock_guard lock(mu_);
        ended_ = true;
        how_ = how;
        grew_.notify_all();
      }
      if (ended && !open) return;
    }
  }
  void gave_up(bool ran_out, std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    gave_up_ = ran_out ? "a wait ran out after " + std::to_string(limit.count()) + " ms"
                       : "a wait ended with the worker";
  }
  // Whether the worker has exited, without collecting it.
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child_->id()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid != 0;
  }
  std::string how_it_ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child_->id()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return "unknown status";
    }
    if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
    return "signal " + std::to_string(info.si_status);
  }

  std::optional<common::Child> child_;
  common::UniqueFd stdin_write_;
  common::UniqueFd stop_read_, stop_write_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string err_;
  bool ended_ = false;
  std::string how_;
  std::string gave_up_;  // why the last wait that came to nothing ended
  std::thread watcher_;
};

// The `ffmpeg` first in PATH: the real one a wrapper hands its calls over to.
inline std::string real_ffmpeg() {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(at, colon - at)) / "ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = colon + 1;
  }
  return "/usr/bin/ffmpeg";
}

// One case of an `ffmpeg` wrapper: the calls whose arguments match `pattern` (a shell pattern of
// "$*") run `body`, a shell command list; unless it ends the script, the real ffmpeg follows.
struct WrapperArm {
  std::string pattern;
  std::string body;
};

// Writes an `ffmpeg` wrapper script at `wrapper`: every call runs `prelude`, then the body of the
// first arm that matches its arguments, then the real ffmpeg with the same arguments.
inline void write_ffmpeg_wrapper(const std::filesystem::path& wrapper, const std::string& prelude,
                                 const std::vector<WrapperArm>& arms) {
  std::filesystem::create_directories(wrapper.parent_path());
  std::ofstream out(wrapper);
  out << "#!/bin/sh\n" << prelude << "\ncase \"$*\" in\n";
  for (const auto& arm : arms) out << "  " << arm.pattern << ") " << arm.body << " ;;\n";
  out << "esac\nexec '" << real_ffmpeg() << "' \"$@\"\n";
  out.close();
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
}

// What a worker runs with when its `ffmpeg` is the wrapper in `bin` (first in PATH), on top of
// `env`: its encoder and AAC choices made afresh, with their answers kept in `cache`, its home
// `home`. With `by_name` FFMPEG_BIN names the wrapper, so that the worker's own search for ffmpeg
// (bounded, on a loaded machine) cannot pass it over; without, the worker searches PATH.
inline void use_ffmpeg_wrapper(WorkerEnv& env, const std::filesystem::path& bin,
                               const std::filesystem::path& cache,
                               const std::filesystem::path& home, bool by_name) {
  const char* path = std::getenv("PATH");
  env["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  env["FFMPEG_BIN"] =
      by_name ? std::optional<std::string>((bin / "ffmpeg").string()) : std::nullopt;
  env["PLOVIK_ENCODER"] = std::nullopt;
  env["PLOVIK_AAC"] = std::nullopt;
  env["XDG_CACHE_HOME"] = cache.string();
  env["HOME"] = home.string();
}

// What a worker runs with in a test's folder `dir`: nothing from the environment of the test that
// could steer it, `app_base` as its application server, `dir`'s "public" and "tmp" folders.
inline WorkerEnv worker_env_in(const std::filesystem::path& dir, const std::string& app_base,
                               const std::string& token, const std::string& host) {
  return {{"PLOVIK_NO_ENV_FILE", "1"},
          {"PLOVIK_ENV_FILE", std::nullopt},
          {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
          {"APP_BASE_URL", app_base},
          {"PLOVIK_CLAIM_PORT", std::nullopt},
          {"PLOVIK_WORKER_TOKEN", token},
          {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
          {"PLOVIK_SOFTWARE_GPU_FALLBACK", std::nullopt},
          {"PLOVIK_PUBLIC_DIR", (dir / "public").string()},
          {"PLOVIK_MEDIA_DIR", std::nullopt},
          {"PLOVIK_MEDIA_UNSYNCED_DIR", std::nullopt},
          {"PLOVIK_DIRECT_STORAGE", std::nullopt},
          {"EXPORT_COPY_DIR", std::nullopt},
          {"PLOVIK_JOB_STALL_SECS", std::nullopt},
          {"PLOVIK_JOB_MAX_SECS", std::nullopt},
          {"HOSTNAME", host},
          {"SPDLOG_LEVEL", "info"},
          {"TMPDIR", (dir / "tmp").string()}};
}

// A suite whose tests each get a folder of their own under one made for the suite, in which the
// demo's media (64x36) are made once, in "media/demo". `Suite` names the suite's folder
// (`static constexpr const char* kFolder`).
template <typename Suite>
class DemoMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      (std::string(Suite::kFolder) + "-" +
                                       std::to_string(::getpid())));
    std::filesystem::remove_all(*root_);
    common::Command make("bash");
    make.args({std::string(PLOVIK_SOURCE_DIR) + "/examples/demo/make-media.sh",
               (*root_ / "media").string(), "64x36"});
    auto [_, made] = command_output(std::move(make));
    ASSERT_TRUE(made.success()) << made.describe();
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete root_;
  }

  void SetUp() override {
    dir_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "public");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<const std::string> demo_file(const std::string& name) const {
    return std::make_shared<const std::string>(file_text(*root_ / "media/demo" / name));
  }

  // What a worker of this test runs with: nothing from the environment of the test that could
  // steer it, the fake as its application server, this test's public and temporary folders.
  WorkerEnv worker_env(const std::string& app_base, const std::string& token,
                       const std::string& host) const {
    return worker_env_in(dir_, app_base, token, host);
  }

  static inline std::filesystem::path* root_ = nullptr;
  std::filesystem::path dir_;
};

}  // namespace framekiln::testing
