// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The real shell installed for one test: a hard link (else a copy) of plovik-desktop in a folder
// of its own, with its own `resources` beside it, whose `node` is the fake server of
// fake_child.cpp (and, when asked, whose `framekiln` is the fake worker). The resources follow
// the program's own path, so no two tests share them: the shell's clean-up of leftovers matches
// processes by their resource paths and would stop another test's children.
//
// Shell tests that need a page run the fake server as a relay: it answers /api/health itself
// and hands every other request to the test's PageServer on kPagePort.
//
//   auto app = shell_test::install_shell(session.root() / "app", {.env = relay_env()});
//   PageServer server(shell_test::kPagePort);
//   auto shell = Program::start(session, app->program.string());
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/testing/shell_session.hpp"

namespace shell_test {

namespace fs = std::filesystem;

// Where the test's PageServer listens when the fake server relays to it.
inline constexpr int kPagePort = 3875;

using EnvLines = std::vector<std::pair<std::string, std::string>>;

struct InstallOptions {
  EnvLines env;          // lines of resources/env
  bool node = true;      // resources/node is the fake server
  bool worker = false;   // resources/framekiln is the fake worker
  bool record = false;   // the fakes record how they were started (FAKE_RECORD_DIR)
};

struct Installed {
  fs::path dir;        // the install folder
  fs::path program;    // dir/plovik-desktop
  fs::path resources;  // dir/resources
  fs::path records;    // dir/records, where the fakes record themselves
};

inline EnvLines relay_env() { return {{"FAKE_RELAY_PORT", std::to_string(kPagePort)}}; }

// A hard link of `from` at `to`, or a copy when the two are on different file systems.
inline common::Status link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (!ec) return {};
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return common::fail("cannot install " + to.string() + ": " + ec.message());
  return {};
}

inline void write_env_file(const fs::path& file, const EnvLines& lines) {
  std::ofstream out(file);
  for (const auto& [k, v] : lines) out << k << "=" << v << "\n";
}

inline common::Result<Installed> install_shell(const fs::path& dir, InstallOptions options = {}) {
  Installed app{dir, dir / "plovik-desktop", dir / "resources", dir / "records"};
  std::error_code ec;
  fs::create_directories(app.resources / "server" / "public" / "fonts", ec);
  fs::create_directories(app.records, ec);
  if (ec) return common::fail("cannot make " + app.resources.string() + ": " + ec.message());
  PLOVIK_RETURN_IF_ERROR(link_or_copy(PLOVIK_DESKTOP, app.program));
  if (options.node) PLOVIK_RETURN_IF_ERROR(link_or_copy(FAKE_CHILD, app.resources / "node"));
  if (options.worker) {
    PLOVIK_RETURN_IF_ERROR(link_or_copy(FAKE_CHILD, app.resources / "framekiln"));
  }
  std::ofstream(app.resources / "server" / "server.js") << "// stands in for the server script\n";
  if (options.record) options.env.emplace_back("FAKE_RECORD_DIR", app.records.string());
  write_env_file(app.resources / "env", options.env);
  return app;
}

// Waits until the launch has finished: the launch window is gone and the main window shows,
// the only visible window named "Plovik". Call it once the page has loaded (the main window is
// mapped under the launch window by then, so two windows show until the launch ends).
inline bool wait_for_launch(const platform::webview::testing::ShellSession& session,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return platform::webview::testing::wait_until(
      [&] {
        auto found = session.xdotool({"search", "--onlyvisible", "--name", "^Plovik$"});
        return found && std::count(found->begin(), found->end(), '\n') == 1;
      },
      limit);
}

}  // namespace shell_test
