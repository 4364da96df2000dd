// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support: a folder seen through a bindfs view of another (as sshfs or rclone show a store,
// or a second mount of one drive), served by a bindfs of the test's own in the foreground. It can
// show every entry as another user's, write slowly (a USB stick, a share over a weak link), and
// stop answering (its server stopped, as a network mount whose server went away): a request then
// waits until the view is resumed, or until the process that made it is killed. Needs root,
// bindfs and FUSE; where any is missing the view is not made and `why` says which, for
// GTEST_SKIP.
//
//   std::string why;
//   auto view = common::testing::BindfsView::mount(dir / "store", dir / "view",
//                                                  {.write_rate = "40k"}, why);
//   if (!view) GTEST_SKIP() << why;
//   view->stop();   // ... a worker that goes there now waits (waits_on_fuse) ...
//   view->resume();
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/process.hpp"

namespace common::testing {

class BindfsView {
 public:
  struct Options {
    bool force_user = false;  // every entry shows as nobody's (sshfs without idmap)
    // Bytes a second written at most, in bindfs's words ("40k"); none: as fast as the store.
    std::optional<std::string> write_rate;
  };

  static std::unique_ptr<BindfsView> mount(const std::filesystem::path& store,
                                           const std::filesystem::path& at, const Options& options,
                                           std::string& why) {
    if (::geteuid() != 0) {
      why = "mounting a folder needs root";
      return nullptr;
    }
    if (std::system("command -v bindfs >/dev/null") != 0) {
      why = "bindfs is not installed";
      return nullptr;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "no FUSE here";
      return nullptr;
    }
    std::filesystem::create_directories(at);
    common::Command cmd("bindfs");
    cmd.arg("-f");
    if (options.force_user) cmd.args({"--force-user=nobody", "--force-group=nogroup"});
    if (options.write_rate) cmd.arg("--write-rate=" + *options.write_rate);
    cmd.args({"-o", "entry_timeout=0,attr_timeout=0", store.string(), at.string()})
        .set_stdin(common::Stdio::null())
        .set_stdout(common::Stdio::null())
        .set_stderr(common::Stdio::null());
    auto server = cmd.spawn();
    if (!server) {
      why = "bindfs could not start: " + server.error();
      return nullptr;
    }
    std::unique_ptr<BindfsView> view(new BindfsView(at, std::move(*server)));
    // Mounted once the folder shows a FUSE file system; a bindfs that ends has failed.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
      struct statfs mounted {};
      if (::statfs(at.c_str(), &mounted) == 0 && mounted.f_type == kFuseMagic) break;
      const auto ended = view->server_.try_wait();
      if (!ended || *ended || std::chrono::steady_clock::now() > until) {
        why = "bindfs could not mount";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    view->mounted_ = true;
    return view;
  }

  ~BindfsView() {
    resume();
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    server_.kill_and_wait();
  }
  BindfsView(const BindfsView&) = delete;
  BindfsView& operator=(const BindfsView&) = delete;

  // Stops the view's server: from now on every request to the view waits. A request its server
  // has read already waits too, and no signal ends it: stop a view only while nothing goes there.
  bool stop() { return stopped_ = server_.signal(SIGSTOP); }
  // Lets the server answer again (also when the view goes).
  void resume() {
    if (stopped_) server_.signal(SIGCONT);
    stopped_ = false;
  }

 private:
  static constexpr long kFuseMagic = 0x65735546;

  BindfsView(std::filesystem::path at, common::Child server)
      : at_(std::move(at)), server_(std::move(server)) {}

  std::filesystem::path at_;
  common::Child server_;
  bool mounted_ = false;
  bool stopped_ = false;
};

// Whether a thread of the process `pid` waits for a FUSE server's answer (on a view that was
// stopped, it waits until the view is resumed or the process killed).
inline bool waits_on_fuse(pid_t pid) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "wchan");
    std::string where;
    if (std::getline(in, where) && where == "request_wait_answer") return true;
  }
  return false;
}

}  // namespace common::testing
