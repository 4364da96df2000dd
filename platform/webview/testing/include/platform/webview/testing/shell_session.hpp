// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support for everything that shows a window. Read this before writing a shell test.
//
// A shell test gets, per test process (gtest_discover_tests runs one process per case):
//  - its own network namespace, so port 3874 is its own and tests of other work trees and
//    parallel ctest jobs never meet: call enter_private_network() first thing in the test,
//    before the process starts threads (it needs CAP_SYS_ADMIN: root, as here and in CI). When
//    the system refuses, it says why; the tests then share the loopback, and tests that listen
//    on 3874 carry `RESOURCE_LOCK port-3874` (plovik_test) so one ctest run serialises them;
//  - its own X display from `Xvfb -displayfd` (no window manager: a window appears where it is
//    placed, undecorated, and focus goes where GTK sets it);
//  - its own D-Bus session bus from `dbus-run-session` (single-instance checks need one);
//  - a fresh HOME with XDG folders in a temporary directory, removed afterwards.
//
//   ASSERT_TRUE(enter_private_network()) ...;      // or GTEST_SKIP when it cannot
//   auto session = ShellSession::start();
//   PageServer server(3874);
//   server.route("/", "text/html", page);
//   common::Command cmd(program);
//   session->apply_env(cmd);
//   auto child = cmd.spawn();
//   auto body = server.wait_for_post("/result", std::chrono::seconds(30));
//   auto shot = session->screenshot();
//   EXPECT_EQ(shot->at(10, 10), (Rgb{0x13, 0x57, 0x9b}));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

namespace platform::webview::testing {

// Moves the calling thread (and everything it starts later) into a new network namespace with
// the loopback interface up. Call it before the process has other threads.
common::Status enter_private_network();

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c);
// Whether two colours differ by at most `tolerance` in every channel.
bool near(Rgb a, Rgb b, int tolerance = 2);

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const;
};
// Reads a binary PPM (P6, 8 bits).
common::Result<Image> parse_ppm(const std::string& bytes);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class ShellSession {
 public:
  static common::Result<ShellSession> start();
  ShellSession(ShellSession&&) noexcept = default;
  ShellSession& operator=(ShellSession&&) noexcept = default;
  ~ShellSession();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path cache_home() const { return home_ / ".cache"; }
  std::filesystem::path data_home() const { return home_ / ".local/share"; }
  std::filesystem::path config_home() const { return home_ / ".config"; }
  const std::string& display() const { return display_; }

  // DISPLAY, the bus, HOME and the XDG folders, and a quiet GTK.
  std::vector<std::pair<std::string, std::string>> env() const;
  void apply_env(common::Command& cmd) const;

  // Runs a program in the session and returns its standard output.
  common::Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  common::Result<std::string> xdotool(const std::vector<std::string>& args) const;
  common::Result<Image> screenshot() const;
  // The first visible window whose name matches `name` (a regular expression), waiting for it.
  common::Result<std::string> find_window(
      const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20),
      bool only_visible = true) const;
  common::Result<Geometry> geometry(const std::string& window) const;
  // Moves the mouse to (x, y) on the screen and clicks the left button.
  common::Status click(int x, int y) const;

 private:
  ShellSession() = default;
  std::filesystem::path root_, home_;
  std::string display_, bus_;
  std::optional<common::Child> xvfb_, bus_child_;
};

// Polls `done` every 50 ms until it answers true or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A small HTTP/1.1 server for test pages on a fixed port of 127.0.0.1 and ::1: answers GET from
// a table of routes and records the bodies of POST requests. One request per connection, each
// connection on a thread of its own, so a client that is slow to send holds up only itself; a
// request that does not arrive whole is dropped, never recorded in part.
class PageServer {
 public:
  explicit PageServer(int port);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  bool listening() const { return !fds_.empty(); }
  const std::string& error() const { return error_; }

  void route(const std::string& path, std::string content_type, std::string body);
  // Every GET target seen (path and query), in order.
  std::vector<std::string> gets() const;
  // The body of the first POST to `path` not taken yet, waiting up to `limit`.
  std::optional<std::string> wait_for_post(const std::string& path,
                                           std::chrono::milliseconds limit);

 private:
  void serve();
  void handle(int conn);

  std::vector<int> fds_;
  int wake_[2] = {-1, -1};
  std::string error_;
  std::thread thread_;
  std::mutex conns_mu_;
  std::map<int, std::thread> conns_;  // open connections and their threads
  std::vector<std::thread> ended_;    // threads whose connection has closed, to be joined
  mutable std::mutex mu_;
  std::condition_variable posted_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  std::vector<std::string> gets_;
  std::multimap<std::string, std::string> posts_;
};

}  // namespace platform::webview::testing
