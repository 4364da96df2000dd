// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The supervisor in the real program, under Xvfb in the test's own network namespace: the
// launch as it shows on screen, the children's contract as the fake children record it, the
// token, the clean-up of leftovers, restarts and the end of the children with the shell.
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "app_lib/supervisor/prod_server.hpp"
#include "common/testing/children.hpp"
#include "common/testing/foreign_listener.hpp"
#include "shell/shell_support.hpp"
#include "supervisor/supervisor_support.hpp"
#include "support/installed_shell.hpp"

namespace {

namespace fs = std::filesystem;
using common::testing::ForeignListener;
using platform::webview::testing::Image;
using platform::webview::testing::near;
using platform::webview::testing::PageServer;
using platform::webview::testing::Rgb;
using platform::webview::testing::ShellSession;
using platform::webview::testing::wait_until;
using shell_test::Installed;
using shell_test::Program;
using supervisor_test::env_of;
using supervisor_test::Json;
using supervisor_test::read;
using supervisor_test::records_of;
using namespace std::chrono_literals;

constexpr Rgb kPageColour{0x13, 0x57, 0x9b};
constexpr Rgb kErrorBox{0x0d, 0x0d, 0x0f};

// The editor page: reports its first paint (and how the shell took the report), says it is
// ready, and ends the shell when /exit appears (asking on through a restart of the server that
// relays its requests).
constexpr const char* kPage = R"HTML(<!doctype html><html><body style="margin:0;background:#13579b">
<script>
const P = window.__PLOVIK__;
requestAnimationFrame(() => requestAnimationFrame(async () => {
  const taken = await P.invoke("painted", {}).then(() => "ok", e => "refused: " + e);
  fetch("/painted", {method: "POST", body: taken});
  fetch("/ready", {method: "POST", body: location.pathname});
}));
const asked = async path => { try { return (await fetch(path)).ok; } catch (e) { return false; } };
(async () => {
  while (!(await asked("/exit"))) await new Promise(r => setTimeout(r, 100));
  P.invoke("plugin:process|exit", {code: 0});
})();
</script></body></html>)HTML";

// A session with the page server the fake server relays to.
struct Bench {
  ShellSession session;
  std::unique_ptr<PageServer> server;

  static std::optional<Bench> start() {
    auto session = shell_test::begin_session();
    if (!session) return std::nullopt;
    Bench b{std::move(*session), std::make_unique<PageServer>(shell_test::kPagePort)};
    EXPECT_TRUE(b.server->listening()) << b.server->error();
    b.server->route("/", "text/html", kPage);
    return b;
  }
  fs::path cache() const { return session.cache_home() / "com.plovik.editor"; }
  fs::path data() const { return session.data_home() / "com.plovik.editor"; }

  common::Result<Installed> install(shell_test::EnvLines env, bool node = true,
                                    const std::string& name = "app") {
    for (auto& line : shell_test::relay_env()) env.push_back(line);
    return shell_test::install_shell(
        session.root() / name,
        {.env = std::move(env), .node = node, .worker = true, .record = true});
  }
};

// How many pixels of a window (sampled every other pixel) have a colour.
int count_colour(const Image& shot, const platform::webview::testing::Geometry& g, Rgb colour) {
  int n = 0;
  for (int y = g.y; y < g.y + g.height && y < shot.height; y += 2) {
    for (int x = g.x; x < g.x + g.width && x < shot.width; x += 2) {
      n += near(shot.at(x, y), colour, 1) ? 1 : 0;
    }
  }
  return n;
}

// Waits until the one visible "Plovik" window shows the error page.
bool error_page_shown(const ShellSession& session, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        auto window = session.find_window("^Plovik$", 0ms);
        auto g = window ? session.geometry(*window)
                        : common::Result<platform::webview::testing::Geometry>(common::fail(""));
        auto shot = session.screenshot();
        return g && shot && count_colour(*shot, *g, kErrorBox) > 100;
      },
      limit);
}

// Whether the main window shows the editor page and is the only "Plovik" window left.
void expect_editor_on_screen(const ShellSession& session) {
  ASSERT_TRUE(shell_test::wait_for_launch(session)) << "the launch window stayed";
  auto window = session.find_window("^Plovik$");
  ASSERT_TRUE(window.has_value());
  auto g = session.geometry(*window);
  ASSERT_TRUE(g.has_value());
  Rgb centre;
  EXPECT_TRUE(wait_until(
      [&] {
        auto shot = session.screenshot();
        centre = shot ? shot->at(g->x + g->width / 2, g->y + g->height / 2) : Rgb{};
        return near(centre, kPageColour);
      },
      20s))
      << centre;
}

bool wait_for_records(const fs::path& records, const std::string& role, std::size_t n,
                      std::chrono::milliseconds limit = 20s) {
  return wait_until([&] { return records_of(records, role).size() >= n; }, limit);
}

TEST(SupervisorShell, ShowsTheEditorOnceTheServerAnswersAfterFiveSeconds) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({{"FAKE_LISTEN_AFTER_MS", "5000"}});
  ASSERT_TRUE(app.has_value()) << app.error();
  const auto started = std::chrono::steady_clock::now();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  // The launch window shows at once.
  ASSERT_TRUE(bench->session.find_window("^Plovik$", 30s).has_value()) << shell->all_lines();
  auto ready = bench->server->wait_for_post("/ready", 60s);
  ASSERT_EQ(ready, "/") << shell->all_lines();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  expect_editor_on_screen(bench->session);
  EXPECT_TRUE(wait_for_records(app->records, "framekiln", 1)) << "the worker did not start";
  // The launch waited on the page's own report of its first paint, which the shell took. On a
  // loaded machine the report may come after the launch's 1.5 s bound: the shell then says so
  // and shows the page anyway, the documented fallback, so that line is no failure here.
  EXPECT_EQ(bench->server->wait_for_post("/painted", 10s), "ok") << shell->all_lines();
  EXPECT_FALSE(shell->said("answered late"));
}

TEST(SupervisorShell, ShowsTheErrorPageAfterThirtySecondsWithoutAnAnswer) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({{"FAKE_SILENT", "1"}});
  ASSERT_TRUE(app.has_value()) << app.error();
  // A cache folder whose path needs percent-encoding on its way to the error page.
  const auto cache_home = bench->session.home() / "cache d\xc3\xa9j\xc3\xa0";
  auto shell = Program::start(bench->session, app->program.string(),
                              {{"XDG_CACHE_HOME", cache_home.string()}});
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(bench->session.find_window("^Plovik$", 30s).has_value()) << shell->all_lines();
  EXPECT_FALSE(shell->said("never listened"));
  const std::string said = "bundled server never listened on :3874 — see \"" +
                           (cache_home / "com.plovik.editor" / "sidecar.log").string() + "\"";
  ASSERT_TRUE(wait_until([&] { return shell->said(said); }, 60s)) << shell->all_lines();
  EXPECT_TRUE(error_page_shown(bench->session, 30s));
  EXPECT_TRUE(records_of(app->records, "framekiln").empty()) << "a worker started";
  EXPECT_TRUE(bench->server->gets().empty()) << "the editor page was asked for";
}

TEST(SupervisorShell, ShowsTheErrorPageAtOnceWithoutTheRuntime) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({}, /*node=*/false);
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  EXPECT_TRUE(wait_until(
      [&] {
        return shell->said("could not spawn the bundled server (\"" +
                           (app->resources / "node").string() +
                           "\"): No such file or directory (os error 2)");
      },
      30s))
      << shell->all_lines();
  EXPECT_TRUE(error_page_shown(bench->session, 30s)) << shell->all_lines();
  EXPECT_FALSE(shell->said("never listened"));
  EXPECT_TRUE(records_of(app->records, "framekiln").empty()) << "a worker started";
}

TEST(SupervisorShell, StartsAServerThatEndedBeforeAnsweringAgain) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({{"FAKE_FIRST_EXIT_MS", "0"}});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(bench->server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
  expect_editor_on_screen(bench->session);
  EXPECT_EQ(records_of(app->records, "node").size(), 2u);
  EXPECT_TRUE(shell->said("bundled server exited (exit status 3); restarting in 1s"))
      << shell->all_lines();
  const std::string log = read(bench->cache() / "sidecar.log");
  EXPECT_NE(log.find("\n==== restart after exit (unix "), std::string::npos) << log;
}

// Whatever answers on the server's port is not the editor until the launch has checked it: the
// page of a foreign server there is never loaded, so it never gets the page commands.
TEST(SupervisorShell, LoadsNoPageFromThePortBeforeItKnowsTheServer) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  PageServer foreign(3874);
  ASSERT_TRUE(foreign.listening()) << foreign.error();
  for (const char* path : {"/", "/index.html"}) foreign.route(path, "text/html", kPage);
  auto app = bench->install({});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  const auto probes = [&] {
    return std::ranges::count_if(foreign.gets(),
                                 [](const std::string& get) { return get == "/api/health"; });
  };
  // The launch asks for the health answer until the server is known. A few questions after the
  // launch window shows, a load the main window had started would have arrived.
  ASSERT_TRUE(bench->session.find_window("^Plovik$", 30s).has_value()) << shell->all_lines();
  const auto shown = probes();
  ASSERT_TRUE(wait_until([&] { return probes() >= shown + 5; }, 30s)) << shell->all_lines();
  for (const std::string& get : foreign.gets()) EXPECT_EQ(get, "/api/health");
  EXPECT_FALSE(foreign.wait_for_post("/ready", 0ms).has_value());
}

TEST(SupervisorShell, HandsBothChildrenTheirContractAndOneTokenPerRun) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  // The first server ends once the page has said it is ready: the supervision brings it back.
  auto app = bench->install({{"FAKE_FIRST_EXIT_AFTER", "/ready"}});
  ASSERT_TRUE(app.has_value()) << app.error();
  const std::vector<std::pair<std::string, std::string>> inherited = {
      {"SUPABASE_SERVICE_ROLE_KEY", "inherited-key"},
      {"PLOVIK_INSTALL_ID", "inherited-id"},
      {"PATH", "/usr/bin:/bin"}};
  auto shell = Program::start(bench->session, app->program.string(), inherited);
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(bench->server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
  ASSERT_TRUE(wait_for_records(app->records, "node", 2)) << shell->all_lines();
  ASSERT_TRUE(wait_for_records(app->records, "framekiln", 1)) << shell->all_lines();
  const auto servers = records_of(app->records, "node");
  const auto worker = records_of(app->records, "framekiln").front();

  // Command lines and folders.
  const auto res = app->resources;
  for (const auto& server : servers) {
    EXPECT_EQ(server["argv"], Json({(res / "node").string(), (res / "server/server.js").string()}));
    EXPECT_EQ(server["cwd"], (res / "server").string());
  }
  EXPECT_EQ(worker["argv"], Json({(res / "framekiln").string(), "--watch"}));
  EXPECT_EQ(worker["cwd"], fs::current_path().string());

  // Standard streams: a pipe in, the log out, nothing else.
  const auto cache = bench->cache();
  for (const auto& [record, log] :
       {std::pair{servers[0], cache / "sidecar.log"}, std::pair{servers[1], cache / "sidecar.log"},
        std::pair{worker, cache / "framekiln.log"}}) {
    EXPECT_TRUE(record["stdin_is_pipe"].get<bool>());
    EXPECT_EQ(record["fds"].size(), 3u) << record["fds"].dump();
    EXPECT_EQ(record["fds"]["1"], log.string());
    EXPECT_EQ(record["fds"]["2"], log.string());
  }

  // Environments.
  const auto data = bench->data();
  const std::string install_id = read(data / "install-id");
  EXPECT_EQ(install_id.size(), 32u);
  const std::string home = bench->session.home().string();
  const std::string path = "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin";
  const auto server_env = env_of(servers[0]);
  const std::string token = server_env.at("PLOVIK_WORKER_TOKEN");
  const std::map<std::string, std::string> server_want = {
      {"NODE_ENV", "production"},
      {"PORT", "3874"},
      {"HOSTNAME", "127.0.0.1"},
      {"MEDIA_CACHE_DIR", (cache / "media-cache").string()},
      {"PATH", path},
      {"PLOVIK_APP_VERSION", "0.1.71"},
      {"PLOVIK_EXIT_ON_STDIN_CLOSE", "1"},
      {"MEDIA_PENDING_DIR", (data / "unsynced-media").string()},
      {"PLOVIK_INSTALL_ID", install_id},
      {"FAKE_RECORD_DIR", app->records.string()},
      {"SUPABASE_SERVICE_ROLE_KEY", "inherited-key"},
  };
  supervisor_test::expect_env(server_env, server_want);
  EXPECT_TRUE(fs::is_directory(cache / "media-cache"));
  const auto worker_env = env_of(worker);
  const std::map<std::string, std::string> worker_want = {
      {"APP_BASE_URL", "http://localhost:3874"},
      {"PLOVIK_WORKER_TOKEN", token},
      {"PLOVIK_FONTS_DIR", (res / "server/public/fonts").string()},
      {"PLOVIK_PUBLIC_DIR", (res / "server/public").string()},
      {"PLOVIK_MEDIA_DIR", (cache / "media-cache").string()},
      {"EXPORT_COPY_DIR", home + "/Downloads"},
      {"SPDLOG_LEVEL", "info"},
      {"PATH", path},
      {"PLOVIK_EXIT_ON_STDIN_CLOSE", "1"},
      {"PLOVIK_DIRECT_STORAGE", "0"},
      {"SUPABASE_SERVICE_ROLE_KEY", "(absent)"},
      {"PLOVIK_NO_ENV_FILE", "1"},
      {"PLOVIK_MEDIA_UNSYNCED_DIR", (data / "unsynced-media").string()},
      {"FAKE_RECORD_DIR", app->records.string()},
  };
  supervisor_test::expect_env(worker_env, worker_want);

  // One token for both children and across the restart, never written anywhere else.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(env_of(servers[1]).at("PLOVIK_WORKER_TOKEN") == token)
      << "the restart's token differs";
  const std::string sidecar = read(cache / "sidecar.log");
  const std::string worker_log = read(cache / "framekiln.log");
  for (const auto& [what, text] : {std::pair<std::string, std::string>{"sidecar.log", sidecar},
                                   {"framekiln.log", worker_log},
                                   {"the shell's output", shell->all_lines()}}) {
    EXPECT_EQ(text.find(token), std::string::npos) << "the token is in " << what;
  }
  for (const auto& record : {servers[0], servers[1], worker}) {
    EXPECT_EQ(record["argv"].dump().find(token), std::string::npos);
  }

  // The restart: a second after the first server ended, under its own banner.
  EXPECT_TRUE(shell->said("bundled server exited (exit status 3); restarting in 1s"))
      << shell->all_lines();
  EXPECT_NE(sidecar.find("\n==== launch (unix "), std::string::npos) << sidecar;
  EXPECT_GT(sidecar.find("\n==== restart after exit (unix "), sidecar.find("\n==== launch (unix "))
      << sidecar;
  EXPECT_NE(worker_log.find("\n==== worker start (unix "), std::string::npos) << worker_log;
  const std::string ended =
      read(app->records / ("node-" + std::to_string(servers[0]["pid"].get<pid_t>()) + ".ended"));
  ASSERT_FALSE(ended.empty()) << "the first server did not end by itself";
  const auto gap = servers[1]["at_ms"].get<long long>() - std::stoll(ended);
  EXPECT_GE(gap, 1000) << "the restart waits a second";
  EXPECT_LT(gap, 10000);

  // The next run has a token of its own (its page ends it at once: /exit stays).
  bench->server->route("/exit", "text/plain", "1");
  ASSERT_TRUE(shell->wait_exit(30s).has_value()) << shell->all_lines();
  auto again = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(wait_for_records(app->records, "node", 3)) << again->all_lines();
  const auto next = records_of(app->records, "node").back();
  const std::string next_token = env_of(next).at("PLOVIK_WORKER_TOKEN");
  EXPECT_EQ(next_token.size(), 64u);
  EXPECT_TRUE(next_token != token) << "the next run has the same token";
}

TEST(SupervisorShell, TheEnvironmentFileReachesTheChildrenByItsRules) {
  // CRLF line ends read as LF ones; the file's token is the worker's alone; the file brings the
  // Supabase key back for the worker, which loses the inherited one.
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({});
  ASSERT_TRUE(app.has_value()) << app.error();
  std::ofstream(app->resources / "env", std::ios::binary | std::ios::trunc)
      << "# settings\r\nSUPABASE_SERVICE_ROLE_KEY = file-key\r\nPLOVIK_WORKER_TOKEN=file-token\r\n"
      << "NODE_ENV=development\r\nFAKE_RELAY_PORT=" << shell_test::kPagePort
      << "\r\nFAKE_RECORD_DIR=" << app->records.string() << "\r\n";
  auto shell = Program::start(bench->session, app->program.string(),
                              {{"SUPABASE_SERVICE_ROLE_KEY", "inherited-key"}});
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(bench->server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
  ASSERT_TRUE(wait_for_records(app->records, "framekiln", 1)) << shell->all_lines();
  const auto server = env_of(records_of(app->records, "node").front());
  const auto worker = env_of(records_of(app->records, "framekiln").front());
  EXPECT_EQ(server.at("NODE_ENV"), "development");
  EXPECT_EQ(server.at("PLOVIK_WORKER_TOKEN").size(), 64u);
  EXPECT_TRUE(worker.at("PLOVIK_WORKER_TOKEN") == "file-token")
      << "the file's token is not the worker's";
  EXPECT_EQ(worker.at("SUPABASE_SERVICE_ROLE_KEY"), "file-key");
  EXPECT_EQ(server.at("SUPABASE_SERVICE_ROLE_KEY"), "file-key");
}

TEST(SupervisorShell, APortFromTheEnvironmentFileMovesTheServerButNotTheProbe) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({{"PORT", "4001"}});
  ASSERT_TRUE(app.has_value()) << app.error();
  // Whoever listens on 3874 sees the probes.
  PageServer probe_port(3874);
  ASSERT_TRUE(probe_port.listening()) << probe_port.error();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(wait_until(
      [&] {
        auto gets = probe_port.gets();
        return std::count(gets.begin(), gets.end(), "/api/health") >= 2;
      },
      30s))
      << shell->all_lines();
  ASSERT_TRUE(wait_for_records(app->records, "node", 1));
  EXPECT_EQ(env_of(records_of(app->records, "node").front()).at("PORT"), "4001");
  EXPECT_TRUE(bench->server->gets().empty()) << "the editor page was asked for";
}

TEST(SupervisorShell, StopsOnlyTheLeftoversOfTheseResources) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({});
  ASSERT_TRUE(app.has_value()) << app.error();
  const auto node = (app->resources / "node").string();
  const auto script = (app->resources / "server" / "server.js").string();
  const auto worker_path = (app->resources / "framekiln").string();
  auto start = [](common::Command cmd) {
    cmd.set_stdin(common::Stdio::pipe())
        .set_stdout(common::Stdio::null())
        .set_stderr(common::Stdio::null());
    auto child = cmd.spawn();
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  };
  // A bystander whose pid the earlier server's health answer names.
  common::Child bystander = start(common::Command("sleep").arg("600"));
  // The earlier run: its server, still on the port, and its worker.
  common::Command old_server(node);
  old_server.arg(script)
      .env("PORT", "3874")
      .env("FAKE_HEALTH_PID", std::to_string(bystander.id()))
      .env_remove("FAKE_RECORD_DIR");
  common::Child earlier_server = start(std::move(old_server));
  common::Child earlier_worker = start(std::move(common::Command(worker_path).arg("--watch")));
  // Look-alikes: the same paths, other command lines.
  common::Child lookalike = start(std::move(common::Command(FAKE_CHILD).args({node, script})));
  common::Child other_worker =
      start(std::move(common::Command(worker_path).args({"--watch", "--verbose"})));
  ASSERT_TRUE(wait_until(
      [] {
        return supervisor_test::read("/proc/net/tcp").find(":0F22 00000000:0000 0A") !=
               std::string::npos;
      },
      10s))
      << "the earlier server never listened";

  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(bench->server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
  const auto term = common::ExitStatus{common::ExitStatus::Kind::Signaled, SIGTERM};
  for (auto* stopped : {&earlier_server, &earlier_worker}) {
    auto end = stopped->wait_polling(5ms, 10s);
    ASSERT_EQ(end.end, common::WaitOutcome::End::Exited);
    EXPECT_EQ(*end.status, term);
  }
  for (auto* alive : {&bystander, &lookalike, &other_worker}) {
    EXPECT_EQ(alive->try_wait().value(), std::nullopt) << "pid " << alive->id() << " was stopped";
  }
  EXPECT_EQ(shell->child().try_wait().value(), std::nullopt);
  EXPECT_TRUE(shell->said("reaping a leftover process " + std::to_string(earlier_server.id()) +
                          " from an earlier run (\"" + script + "\")"))
      << shell->all_lines();
  EXPECT_TRUE(shell->said("reaping a leftover process " + std::to_string(earlier_worker.id()) +
                          " from an earlier run (\"" + worker_path + "\")"));
  expect_editor_on_screen(bench->session);
}

// The pids of the fakes the shell started, from their records.
std::vector<pid_t> fake_pids(const Installed& app) {
  std::vector<pid_t> out;
  for (const char* role : {"node", "framekiln"}) {
    for (const auto& r : records_of(app.records, role)) out.push_back(r["pid"].get<pid_t>());
  }
  return out;
}

std::vector<pid_t> web_processes_of(pid_t shell);

TEST(SupervisorShell, ItsChildrenEndWithIt) {
  common::testing::become_subreaper();
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the shell is killed" : "the shell exits");
    auto bench = Bench::start();
    ASSERT_TRUE(bench);
    auto app = bench->install({});
    ASSERT_TRUE(app.has_value()) << app.error();
    auto shell = Program::start(bench->session, app->program.string());
    ASSERT_TRUE(shell.has_value());
    ASSERT_TRUE(bench->server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
    ASSERT_TRUE(wait_for_records(app->records, "framekiln", 1)) << shell->all_lines();
    const auto pids = fake_pids(*app);
    ASSERT_EQ(pids.size(), 2u);
    if (!killed) {
      // The shell stops both for good and collects them before it ends.
      bench->server->route("/exit", "text/plain", "1");
      auto status = shell->wait_exit(30s);
      ASSERT_TRUE(status.has_value()) << shell->all_lines();
      EXPECT_TRUE(status->success()) << status->describe();
      for (pid_t pid : pids) {
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "child " << pid << " is left";
      }
      for (const auto& child : common::testing::children()) {
        EXPECT_TRUE(child.name != "node" && child.name != "framekiln") << child;
      }
      continue;
    }
    const auto web = web_processes_of(shell->child().id());
    ASSERT_FALSE(web.empty());
    // The shell alone, as a crash ends it (a kill of the child would end its family too).
    ::kill(shell->child().id(), SIGKILL);
    ASSERT_TRUE(shell->wait_exit(30s).has_value());
    // Orphaned, they come to this process (the subreaper), which sees them end on the end of
    // their input; the page's processes (which no end signal reaches) once their connection
    // to the shell is gone.
    for (pid_t pid : pids) {
      SCOPED_TRACE(pid);
      int ws = 0;
      ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &ws, WNOHANG) == pid; }, 10s));
      EXPECT_EQ(common::ExitStatus::from_wait_status(ws),
                (common::ExitStatus{common::ExitStatus::Kind::Exited, 0}));
    }
    for (pid_t pid : web) {
      SCOPED_TRACE(pid);
      EXPECT_TRUE(wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s))
          << "a web process outlived the shell";
    }
  }
}

// Quitting while the worker still finishes an export it saved (the fake worker holds on SIGTERM
// until the test lets it go): the window goes at once, the server keeps answering meanwhile, and
// the shell ends once the worker has.
TEST(SupervisorShell, AtQuitTheWindowGoesWhileTheWorkerFinishesWithTheServer) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  const fs::path hold = bench->session.root() / "worker-hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  auto app = bench->install({{"FAKE_TERM_HOLD", hold.string()}});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(bench->server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
  ASSERT_TRUE(wait_for_records(app->records, "framekiln", 1)) << shell->all_lines();
  const auto worker = records_of(app->records, "framekiln").front()["pid"].get<pid_t>();
  const fs::path term = app->records / ("framekiln-" + std::to_string(worker) + ".term");

  bench->server->route("/exit", "text/plain", "1");
  ASSERT_TRUE(wait_until([&] { return fs::exists(term); }, 60s)) << shell->all_lines();
  EXPECT_TRUE(wait_until([&] { return !bench->session.find_window("^Plovik$", 0ms); }, 30s))
      << "the window stayed while the worker finished";
  EXPECT_TRUE(app_lib::prod_server::health_response().has_value())
      << "the server was stopped before the worker";
  EXPECT_EQ(shell->child().try_wait().value_or(common::ExitStatus{}), std::nullopt)
      << "the shell ended before its worker";

  const common::UniqueFd go(::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(go && ::write(go.get(), "1", 1) == 1) << "the worker was no longer waiting";
  auto status = shell->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << shell->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
}

// A shell quit once while its worker finishes a saved export (the fake worker holds on SIGTERM
// until `release`); the fake server records its SIGTERM and which workers were still there.
struct HeldQuit {
  Bench bench;
  Installed app;
  fs::path hold;
  pid_t worker = 0;

  // The server records its SIGTERMs and ends at the `server_ends_at`-th.
  static std::optional<HeldQuit> start(const std::string& server_ends_at = "1") {
    auto bench = Bench::start();
    if (!bench) return std::nullopt;
    const fs::path hold = bench->session.root() / "worker-hold";
    EXPECT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    auto app =
        bench->install({{"FAKE_TERM_HOLD", hold.string()}, {"FAKE_TERM_RECORD", server_ends_at}});
    EXPECT_TRUE(app.has_value()) << app.error();
    if (!app) return std::nullopt;
    return HeldQuit{std::move(*bench), std::move(*app), hold};
  }
  // Waits for the editor and the worker.
  bool launched() {
    if (!bench.server->wait_for_post("/ready", 60s) ||
        !wait_for_records(app.records, "framekiln", 1)) {
      return false;
    }
    worker = records_of(app.records, "framekiln").front()["pid"].get<pid_t>();
    return true;
  }
  // Starts the shell and waits for the editor, the worker and the window.
  std::optional<Program> start_shell() {
    auto shell = Program::start(bench.session, app.program.string());
    EXPECT_TRUE(shell.has_value());
    if (!shell) return std::nullopt;
    if (!launched() || !shell_test::wait_for_launch(bench.session)) {
      ADD_FAILURE() << "the editor did not come up\n" << shell->all_lines();
      return std::nullopt;
    }
    return std::move(*shell);
  }
  // Waits until the worker has had the quit's SIGTERM and holds.
  bool worker_holds() const {
    const fs::path term = app.records / ("framekiln-" + std::to_string(worker) + ".term");
    return wait_until([&] { return fs::exists(term); }, 60s);
  }
  bool release() const {
    const common::UniqueFd go(::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return go && ::write(go.get(), "1", 1) == 1;
  }
  // What the first server recorded of its latest SIGTERM (null before it had one).
  Json server_term() const {
    const pid_t server = records_of(app.records, "node").front()["pid"].get<pid_t>();
    const std::string text = read(app.records / ("node-" + std::to_string(server) + ".term"));
    return text.empty() ? Json() : Json::parse(text);
  }
};

// A second SIGTERM while the worker finishes: the user will not wait for it. The worker's group
// is killed at once and the server stopped after it; the shell ends well before the worker's
// grace (the worker is never released here, so only a kill ends it).
TEST(SupervisorShell, ASecondQuitDuringTheWorkersWaitEndsTheShellWithTheServerAfterTheWorker) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto shell = Program::start(held->bench.session, held->app.program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();

  held->bench.server->route("/exit", "text/plain", "1");
  ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  EXPECT_TRUE(held->server_term().is_null()) << "the server was stopped before the worker";
  ASSERT_TRUE(shell->child().signal(SIGTERM));
  static_assert(app_lib::prod_server::kWorkerStopGrace > 30s);
  auto status = shell->wait_exit(25s);
  ASSERT_TRUE(status.has_value()) << "the second SIGTERM was not heard\n" << shell->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  const Json term = held->server_term();
  ASSERT_FALSE(term.is_null()) << "the server had no SIGTERM";
  EXPECT_EQ(term["workers_alive"], Json::array()) << "the server was stopped before the worker";
  EXPECT_FALSE(held->release()) << "the worker still ran";
}

// The user quits while the worker finishes, and opens the editor again: the second launch hands
// itself to the first and ends as usual, and the editor comes back once the first has stopped
// its children.
TEST(SupervisorShell, ALaunchDuringTheWorkersWaitOpensTheEditorOnceTheChildrenHaveStopped) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  const auto& session = held->bench.session;
  auto shell = Program::start(session, held->app.program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();

  ASSERT_TRUE(shell->child().signal(SIGTERM));
  ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  auto second = Program::start(session, held->app.program.string());
  ASSERT_TRUE(second.has_value());
  auto status = second->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << second->all_lines();
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << second->all_lines();
  EXPECT_FALSE(second->said("Failed to register")) << second->all_lines();
  EXPECT_TRUE(held->server_term().is_null()) << "the second launch cut the worker's wait";

  ASSERT_TRUE(held->release());
  ASSERT_TRUE(held->bench.server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
  EXPECT_EQ(held->server_term()["workers_alive"], Json::array()) << shell->all_lines();
  EXPECT_EQ(records_of(held->app.records, "node").size(), 2u) << shell->all_lines();
  expect_editor_on_screen(session);
  EXPECT_EQ(shell->child().try_wait().value_or(common::ExitStatus{}), std::nullopt)
      << shell->all_lines();
}

// The editor page with two more routes: the page asks for the update's restart
// ("plugin:process|restart") once /restart-now appears, and answers a flush request only once
// /ack-flush appears (it says on /flushing that it saves).
constexpr const char* kPageWithRestartAndHeldFlush =
    R"HTML(<!doctype html><html><body style="margin:0;background:#13579b">
<script>
const P = window.__PLOVIK__;
requestAnimationFrame(() => requestAnimationFrame(() => fetch("/ready", {method: "POST", body: location.pathname})));
const asked = async path => { try { return (await fetch(path)).ok; } catch (e) { return false; } };
(async () => {
  while (!(await asked("/restart-now"))) await new Promise(r => setTimeout(r, 100));
  P.invoke("plugin:process|restart", {});
})();
P.listen("plovik://flush", async e => {
  fetch("/flushing", {method: "POST", body: "1"});
  while (!(await asked("/ack-flush"))) await new Promise(r => setTimeout(r, 100));
  P.invoke("flushed", {stay: false});
});
</script></body></html>)HTML";

// The processes whose parent is `pid`, as "pid state name".
std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid)
      out.push_back(name + " " + state + " " + stat.substr(open + 1, close - open - 1));
  }
  return out;
}

// The update's restart while the worker finishes an export: the worker's wait runs off the main
// loop whether the restart begins the exit or comes during a quit's, so a second launch is
// answered and a second SIGTERM cuts the wait (the quit wins over the restart).
struct RestartCase {
  const char* name;
  bool quit_first;  // a SIGTERM begins the exit, the restart comes while the worker holds
};
class RestartDuringTheWorkersWait : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartDuringTheWorkersWait, LeavesTheMainLoopServed) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  held->bench.server->route("/", "text/html", kPageWithRestartAndHeldFlush);
  held->bench.server->route("/ack-flush", "text/plain", "1");
  const auto& session = held->bench.session;
  auto shell = Program::start(session, held->app.program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();

  // The exit begins with the restart, or with a quit and the restart comes while it waits.
  if (GetParam().quit_first) {
    ASSERT_TRUE(shell->child().signal(SIGTERM));
  } else {
    held->bench.server->route("/restart-now", "text/plain", "1");
  }
  ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  if (GetParam().quit_first) {
    held->bench.server->route("/restart-now", "text/plain", "1");
    ASSERT_TRUE(wait_until([&] { return shell->said("exit: a restart came"); }, 60s))
        << shell->all_lines();
  }
  auto second = Program::start(session, held->app.program.string());
  ASSERT_TRUE(second.has_value());
  auto launched = second->wait_exit(60s);
  ASSERT_TRUE(launched.has_value()) << second->all_lines();
  EXPECT_TRUE(launched->success()) << launched->describe() << "\n" << second->all_lines();
  EXPECT_FALSE(second->said("Failed to register")) << second->all_lines();

  ASSERT_TRUE(shell->child().signal(SIGTERM));
  static_assert(app_lib::prod_server::kWorkerStopGrace > 30s);
  auto status = shell->wait_exit(25s);
  ASSERT_TRUE(status.has_value()) << "the second SIGTERM was not heard\n" << shell->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(held->server_term()["workers_alive"], Json::array()) << shell->all_lines();
  EXPECT_EQ(records_of(held->app.records, "node").size(), 1u) << shell->all_lines();
  EXPECT_FALSE(held->release()) << "the worker still ran";
}

INSTANTIATE_TEST_SUITE_P(SupervisorShell, RestartDuringTheWorkersWait,
                         ::testing::Values(RestartCase{"TheRestartBeginsTheExit", false},
                                           RestartCase{"TheRestartComesDuringAQuit", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A second SIGTERM while the page still saves for the first: the user asked twice, so the
// worker's wait that follows the save is cut (the worker is never released here).
TEST(SupervisorShell, ASecondSignalWhileThePageSavesForTheQuitCutsTheWorkersWait) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  held->bench.server->route("/", "text/html", kPageWithRestartAndHeldFlush);
  auto shell = Program::start(held->bench.session, held->app.program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();

  ASSERT_TRUE(shell->child().signal(SIGTERM));
  ASSERT_TRUE(held->bench.server->wait_for_post("/flushing", 60s)) << shell->all_lines();
  ASSERT_TRUE(shell->child().signal(SIGTERM));
  ASSERT_TRUE(wait_until([&] { return shell->said("exit: asked again"); }, 60s))
      << shell->all_lines();
  held->bench.server->route("/ack-flush", "text/plain", "1");
  static_assert(app_lib::prod_server::kWorkerStopGrace > 30s);
  auto status = shell->wait_exit(25s);
  ASSERT_TRUE(status.has_value()) << "the shell still waits for the worker\n" << shell->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(held->server_term()["workers_alive"], Json::array()) << shell->all_lines();
  EXPECT_FALSE(held->release()) << "the worker still ran";
}

// A launch while the page still saves for the quit: the quit goes on, and the editor comes back
// once the children have stopped, as for a launch during the worker's wait.
TEST(SupervisorShell, ALaunchWhileThePageSavesForTheQuitOpensTheEditorOnceTheChildrenHaveStopped) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  held->bench.server->route("/", "text/html", kPageWithRestartAndHeldFlush);
  const auto& session = held->bench.session;
  auto shell = Program::start(session, held->app.program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();

  ASSERT_TRUE(shell->child().signal(SIGTERM));
  ASSERT_TRUE(held->bench.server->wait_for_post("/flushing", 60s)) << shell->all_lines();
  auto second = Program::start(session, held->app.program.string());
  ASSERT_TRUE(second.has_value());
  auto launched = second->wait_exit(60s);
  ASSERT_TRUE(launched.has_value()) << second->all_lines();
  EXPECT_TRUE(launched->success()) << launched->describe() << "\n" << second->all_lines();
  held->bench.server->route("/ack-flush", "text/plain", "1");
  ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  ASSERT_TRUE(held->release());

  ASSERT_TRUE(held->bench.server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
  EXPECT_EQ(held->server_term()["workers_alive"], Json::array()) << shell->all_lines();
  EXPECT_EQ(records_of(held->app.records, "node").size(), 2u) << shell->all_lines();
  expect_editor_on_screen(session);
  EXPECT_EQ(shell->child().try_wait().value_or(common::ExitStatus{}), std::nullopt)
      << shell->all_lines();
}

// The restart in place for a launch during the worker's wait: the old image's web processes
// end with it and are collected, never left as zombies under the new one.
TEST(SupervisorShell, TheRestartInPlaceCollectsTheOldWebProcesses) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  const auto& session = held->bench.session;
  auto shell = Program::start(session, held->app.program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();
  const pid_t pid = shell->child().id();

  ASSERT_TRUE(shell->child().signal(SIGTERM));
  ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  auto second = Program::start(session, held->app.program.string());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->wait_exit(60s).has_value()) << second->all_lines();
  ASSERT_TRUE(held->release());
  ASSERT_TRUE(held->bench.server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();

  // The old image's children end once their sockets to it close at the restart.
  std::string zombies;
  const bool none = wait_until(
      [&] {
        zombies.clear();
        for (const std::string& child : children_of(pid)) {
          if (child.find(" Z ") != std::string::npos) zombies += "  " + child + "\n";
        }
        return zombies.empty();
      },
      60s);
  EXPECT_TRUE(none) << "left uncollected:\n" << zombies << shell->all_lines();
}

// ---- Every way to quit, and the restart in place ------------------------------------------

// The editor page for the ways to quit: it says it is ready, holds its save for a quit (asking
// for the longest hold; it says so on /flushing) until /ack-flush appears, and runs each
// command listed at /do ([[command, args], ...]) once.
constexpr const char* kQuitRoutesPage =
    R"HTML(<!doctype html><html><body style="margin:0;background:#13579b">
<script>
const P = window.__PLOVIK__;
const sleep = ms => new Promise(r => setTimeout(r, ms));
const asked = async path => { try { return (await fetch(path)).ok; } catch (e) { return false; } };
requestAnimationFrame(() => requestAnimationFrame(async () => {
  await P.invoke("painted", {}).catch(() => {});
  fetch("/ready", {method: "POST", body: location.pathname});
}));
P.listen("plovik://flush", async () => {
  fetch("/flushing", {method: "POST", body: "1"});
  await P.invoke("hold_quit", {secs: 45}).catch(() => {});
  while (!(await asked("/ack-flush"))) await sleep(100);
  P.invoke("flushed", {stay: false});
});
(async () => {
  let done = 0;
  for (;;) {
    try {
      const r = await fetch("/do");
      if (r.ok) {
        const list = await r.json();
        while (done < list.length) {
          const [c, a] = list[done++];
          P.invoke(c, a).catch(() => {});
        }
      }
    } catch (e) {}
    await sleep(50);
  }
})();
</script></body></html>)HTML";

enum class QuitRoute { Signal, CtrlQ, MenuAction, PageQuit, PageExit };

// Asks the shell to end as a user or the system would: SIGTERM, Ctrl+Q in the main window, the
// application's "menu.quit" action over D-Bus (as a dock or the app menu sends it), the page's
// quit_app, or the page's own exit with a status (not a quit).
void quit_by(const HeldQuit& held, Program& shell, QuitRoute route, Json& commands) {
  const auto& session = held.bench.session;
  switch (route) {
    case QuitRoute::Signal:
      ASSERT_TRUE(shell.child().signal(SIGTERM));
      return;
    case QuitRoute::CtrlQ: {
      auto main = session.find_window("^Plovik$");
      ASSERT_TRUE(main.has_value()) << shell.all_lines();
      ASSERT_TRUE(session.xdotool({"windowfocus", "--sync", *main}).has_value());
      ASSERT_TRUE(session.xdotool({"key", "ctrl+q"}).has_value());
      return;
    }
    case QuitRoute::MenuAction: {
      auto out = session.run("gdbus", {"call", "--session", "--dest", "com.plovik.editor",
                                       "--object-path", "/com/plovik/editor", "--method",
                                       "org.gtk.Actions.Activate", "menu.quit", "[]", "{}"});
      ASSERT_TRUE(out.has_value()) << out.error();
      return;
    }
    case QuitRoute::PageQuit:
    case QuitRoute::PageExit:
      commands.push_back(route == QuitRoute::PageQuit
                             ? Json::array({"quit_app", Json::object()})
                             : Json::array({"plugin:process|exit", {{"code", 0}}}));
      held.bench.server->route("/do", "application/json", commands.dump());
      return;
  }
}

// A second quit, by whatever route, while the page saves for the first or while the worker
// finishes: the user will not wait for the worker, and a launch made before it does not bring
// the editor back (the user's last word was quit). The worker is never released here, so only
// the cut ends it before its grace.
struct SecondQuitCase {
  const char* name;
  QuitRoute first;
  bool while_saving;  // the second comes while the page holds its save (else during the
                      // worker's wait)
  bool launch;        // a second launch comes before the second quit
  QuitRoute second;
};
class ASecondQuit : public ::testing::TestWithParam<SecondQuitCase> {};

TEST_P(ASecondQuit, EndsTheShellWithoutWaitingForTheWorker) {
  const SecondQuitCase& row = GetParam();
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto& server = *held->bench.server;
  const auto& session = held->bench.session;
  server.route("/", "text/html", kQuitRoutesPage);
  if (!row.while_saving) server.route("/ack-flush", "text/plain", "1");
  auto shell = Program::start(session, held->app.program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();
  ASSERT_TRUE(shell_test::wait_for_launch(session)) << shell->all_lines();
  Json commands = Json::array();

  quit_by(*held, *shell, row.first, commands);
  if (row.while_saving) {
    ASSERT_TRUE(server.wait_for_post("/flushing", 60s)) << shell->all_lines();
  } else {
    ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  }
  if (row.launch) {
    auto second = Program::start(session, held->app.program.string());
    ASSERT_TRUE(second.has_value());
    auto launched = second->wait_exit(60s);
    ASSERT_TRUE(launched.has_value()) << second->all_lines();
    EXPECT_TRUE(launched->success()) << launched->describe() << "\n" << second->all_lines();
    ASSERT_TRUE(wait_until([&] { return shell->said("exit: a launch came"); }, 30s))
        << shell->all_lines();
  }
  quit_by(*held, *shell, row.second, commands);
  EXPECT_TRUE(wait_until([&] { return shell->said("exit: asked again"); }, 30s))
      << "the second quit was not heard\n"
      << shell->all_lines();
  if (row.while_saving) server.route("/ack-flush", "text/plain", "1");

  static_assert(app_lib::prod_server::kWorkerStopGrace > 30s);
  auto status = shell->wait_exit(25s);
  ASSERT_TRUE(status.has_value()) << "the shell still waits for the worker\n" << shell->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_FALSE(shell->said("exit: starting again")) << shell->all_lines();
  EXPECT_EQ(records_of(held->app.records, "node").size(), 1u) << "the editor came back";
  EXPECT_EQ(held->server_term()["workers_alive"], Json::array()) << shell->all_lines();
  EXPECT_FALSE(held->release()) << "the worker still ran";
}

INSTANTIATE_TEST_SUITE_P(
    SupervisorShell, ASecondQuit,
    ::testing::Values(
        SecondQuitCase{"CtrlQTwiceWhileThePageSaves", QuitRoute::CtrlQ, true, false,
                       QuitRoute::CtrlQ},
        SecondQuitCase{"MenuThenThePagesQuitWhileItSaves", QuitRoute::MenuAction, true, false,
                       QuitRoute::PageQuit},
        SecondQuitCase{"SignalThenTheMenuActionDuringTheWorkersWait", QuitRoute::Signal, false,
                       false, QuitRoute::MenuAction},
        SecondQuitCase{"ThePagesExitThenTheMenuActionDuringTheWorkersWait", QuitRoute::PageExit,
                       false, false, QuitRoute::MenuAction},
        SecondQuitCase{"MenuALaunchThenCtrlQWhileThePageSaves", QuitRoute::MenuAction, true, true,
                       QuitRoute::CtrlQ},
        SecondQuitCase{"SignalALaunchThenTheMenuActionDuringTheWorkersWait", QuitRoute::Signal,
                       false, true, QuitRoute::MenuAction},
        SecondQuitCase{"SignalALaunchThenASignalDuringTheWorkersWait", QuitRoute::Signal, false,
                       true, QuitRoute::Signal}),
    [](const auto& row) { return std::string(row.param.name); });

// Once the exit begins every window of the program goes, the save panel the page opened too:
// the shell waits for the worker with nothing on screen.
TEST(SupervisorShell, EveryWindowGoesWhileTheWorkerFinishes) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto& server = *held->bench.server;
  const auto& session = held->bench.session;
  server.route("/", "text/html", kQuitRoutesPage);
  server.route("/ack-flush", "text/plain", "1");
  auto shell = Program::start(session, held->app.program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();
  ASSERT_TRUE(shell_test::wait_for_launch(session)) << shell->all_lines();
  Json commands = Json::array({Json::array({"save_text_file", {{"name", "notes.txt"}, {"contents", "x"}}})});
  server.route("/do", "application/json", commands.dump());
  ASSERT_TRUE(session.find_window("^Save$", 30s).has_value()) << shell->all_lines();

  ASSERT_TRUE(shell->child().signal(SIGTERM));
  ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  EXPECT_TRUE(wait_until(
      [&] { return !session.find_window("^Save$", 0ms) && !session.find_window("^Plovik$", 0ms); },
      20s))
      << "a window stayed on screen during the worker's wait";

  ASSERT_TRUE(held->release());
  auto status = shell->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << shell->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
}

// The exit begins while the launch has yet to show the editor (the test seam holds it there);
// the stop lasts (the server ignores SIGTERM for its grace). Once the windows have gone, none
// comes back before the process ends.
TEST(SupervisorShell, AnExitDuringTheLaunchKeepsTheWindowsHiddenToTheEnd) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  bench->server->route("/", "text/html", kQuitRoutesPage);
  bench->server->route("/ack-flush", "text/plain", "1");
  const fs::path pause = bench->session.root() / "launch-pause";
  ASSERT_EQ(::mkfifo(pause.c_str(), 0600), 0);
  auto app = bench->install({{"FAKE_IGNORE_TERM", "1"}});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(bench->session, app->program.string(),
                              {{"PLOVIK_TEST_LAUNCH_PAUSE", pause.string()}});
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(wait_until([&] { return shell->said("launch pause: show"); }, 60s))
      << shell->all_lines();
  ASSERT_TRUE(bench->server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();

  ASSERT_TRUE(shell->child().signal(SIGTERM));
  ASSERT_TRUE(wait_until([&] { return !bench->session.find_window("^Plovik$", 0ms); }, 30s))
      << "the windows stayed at the exit\n"
      << shell->all_lines();
  {
    const common::UniqueFd go(::open(pause.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(go && ::write(go.get(), "1", 1) == 1);
  }
  bool shown = false;
  ASSERT_TRUE(wait_until(
      [&] {
        shown = shown || bench->session.find_window("^Plovik$", 0ms).has_value();
        auto end = shell->child().try_wait();
        return shown || (end && end->has_value());
      },
      60s))
      << shell->all_lines();
  EXPECT_FALSE(shown) << "the main window showed again during the stop\n" << shell->all_lines();
}

// The descriptors a process holds, by what they lead to: a path, or the kind of a socket, pipe
// or anonymous inode.
std::map<std::string, int> descriptors_of(pid_t pid) {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (link_ec) continue;
    if (const auto colon = target.find(":["); colon != std::string::npos) target.resize(colon);
    ++out[target];
  }
  return out;
}

std::string describe_descriptors(const std::map<std::string, int>& fds) {
  std::string out;
  for (const auto& [target, n] : fds) out += "  " + std::to_string(n) + " " + target + "\n";
  return out;
}

// A restart in place as a user makes one: a quit while the worker finishes, a launch meanwhile,
// then the worker ends and the editor comes back in the new image.
void restart_in_place(HeldQuit& held, Program& shell) {
  const std::size_t workers = records_of(held.app.records, "framekiln").size();
  const std::size_t ready = records_of(held.app.records, "node").size();
  ASSERT_TRUE(shell.child().signal(SIGTERM));
  ASSERT_TRUE(held.worker_holds()) << shell.all_lines();
  auto second = Program::start(held.bench.session, held.app.program.string());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->wait_exit(60s).has_value()) << second->all_lines();
  ASSERT_TRUE(held.release());
  ASSERT_TRUE(held.bench.server->wait_for_post("/ready", 60s).has_value()) << shell.all_lines();
  ASSERT_TRUE(wait_for_records(held.app.records, "node", ready + 1)) << shell.all_lines();
  ASSERT_TRUE(wait_for_records(held.app.records, "framekiln", workers + 1)) << shell.all_lines();
  held.worker = records_of(held.app.records, "framekiln").back()["pid"].get<pid_t>();
  ASSERT_TRUE(shell_test::wait_for_launch(held.bench.session)) << shell.all_lines();
}

// A program started again in place holds what a program started fresh holds: nothing of the
// image before it stays open.
TEST(SupervisorShell, TheRestartInPlaceKeepsNoDescriptorOfTheImageBefore) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto shell = held->start_shell();
  ASSERT_TRUE(shell.has_value());
  const pid_t pid = shell->child().id();

  // What it holds beyond the first look, once what a start does for a moment (the window's place
  // being saved, the page's shared memory) is over: a descriptor of the image before stays.
  const auto settled = [pid](const std::map<std::string, int>& first) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto now = descriptors_of(pid);
      const bool more = std::ranges::any_of(now, [&](const auto& held) {
        const auto& [target, n] = held;
        return target.starts_with("/") && n > (first.contains(target) ? first.at(target) : 0);
      });
      if (!more || std::chrono::steady_clock::now() > until) return now;
      std::this_thread::sleep_for(100ms);
    }
  };
  std::vector<std::map<std::string, int>> seen;
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    restart_in_place(*held, *shell);
    if (HasFatalFailure()) return;
    seen.push_back(seen.empty() ? descriptors_of(pid) : settled(seen.front()));
  }
  std::string all;
  for (const auto& fds : seen) all += "after a restart:\n" + describe_descriptors(fds);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    for (const auto& [target, n] : seen[i]) {
      if (!target.starts_with("/")) continue;
      EXPECT_LE(n, seen[0].contains(target) ? seen[0].at(target) : 0)
          << target << " is held more often after " << i + 1 << " restarts than after one\n"
          << all;
    }
  }
}

// A connection of this process to the session's bus (null, and a failure, when there is none).
GDBusConnection* session_bus(const ShellSession& session) {
  std::string address;
  for (const auto& [key, value] : session.env()) {
    if (key == "DBUS_SESSION_BUS_ADDRESS") address = value;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << "no session bus at " << address << ": " << error->message;
    g_error_free(error);
  }
  return bus;
}

void close_bus(GDBusConnection* bus) {
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// The application's "menu.quit" action, as a dock or the app menu sends it.
GVariant* menu_quit_args() {
  return g_variant_new("(s@av@a{sv})", "menu.quit",
                       g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
}

// Sends the menu's quit and returns once the shell has read it (it may not act on it yet): the
// shell's connection answers a ping that follows it on the same connection, in order, off its
// main loop.
bool menu_quit_read(const ShellSession& session) {
  GDBusConnection* bus = session_bus(session);
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GDBusMessage* activate = g_dbus_message_new_method_call(
      "com.plovik.editor", "/com/plovik/editor", "org.gtk.Actions", "Activate");
  g_dbus_message_set_body(activate, menu_quit_args());
  g_dbus_message_set_flags(activate, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  bool read = g_dbus_connection_send_message(bus, activate, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, &error) != FALSE;
  g_object_unref(activate);
  GVariant* pong = nullptr;
  if (read) {
    pong = g_dbus_connection_call_sync(bus, "com.plovik.editor", "/com/plovik/editor",
                                       "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 60000, nullptr, &error);
    read = pong != nullptr;
  }
  if (!read) {
    ADD_FAILURE() << "the menu's quit did not reach the shell: " << error->message;
    g_error_free(error);
  }
  if (pong != nullptr) g_variant_unref(pong);
  close_bus(bus);
  return read;
}

// The menu's quit sent and left to wait for its answer on a thread of its own, as a dock's call
// waits while nobody answers at the application's name yet: "" once answered, else the error.
std::future<std::string> menu_quit_answer(const ShellSession& session,
                                          std::chrono::milliseconds limit = 120s) {
  GDBusConnection* bus = session_bus(session);
  return std::async(std::launch::async, [bus, limit]() -> std::string {
    if (bus == nullptr) return "no bus";
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "com.plovik.editor", "/com/plovik/editor",
                                                  "org.gtk.Actions", "Activate", menu_quit_args(),
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(limit.count()), nullptr, &error);
    std::string outcome;
    if (reply != nullptr) {
      g_variant_unref(reply);
    } else {
      outcome = error->message;
      g_error_free(error);
    }
    close_bus(bus);
    return outcome;
  });
}

constexpr unsigned long long signal_bit(int sig) { return 1ULL << (sig - 1); }
constexpr unsigned long long kEndSignalBits =
    signal_bit(SIGHUP) | signal_bit(SIGINT) | signal_bit(SIGTERM);

// How a process or thread holds the end signals (SIGHUP, SIGINT, SIGTERM), from its status in
// /proc: the bits of those it ignores, blocks and catches.
struct EndSignals {
  unsigned long long ignored = 0, blocked = 0, caught = 0;
  bool operator<(const EndSignals& o) const {
    return std::tie(ignored, blocked, caught) < std::tie(o.ignored, o.blocked, o.caught);
  }
};

EndSignals end_signals_in(const std::string& status) {
  EndSignals out;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    for (auto [key, field] :
         {std::pair{"SigIgn:", &out.ignored}, std::pair{"SigBlk:", &out.blocked},
          std::pair{"SigCgt:", &out.caught}}) {
      if (line.starts_with(key)) {
        *field =
            std::stoull(line.substr(std::string_view(key).size()), nullptr, 16) & kEndSignalBits;
      }
    }
  }
  return out;
}

EndSignals end_signals_of(const fs::path& status_file) { return end_signals_in(read(status_file)); }

// Starts the program as a job of a terminal's shell that came in with the end signals
// `ignored` (trap's names: "HUP" under nohup, "INT" too for a job started in the background by a
// shell without job control): the leader of a process group of its own.
common::Result<Program> start_ignoring(
    const ShellSession& session, const std::string& program, const std::string& ignored,
    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return Program::start(session, "/bin/sh", env, {}, /*own_group=*/true,
                        {"-c", "trap '' " + ignored + "; exec \"$0\"", program});
}

// The bus name's keeper among the shell's children (0 when there is none).
pid_t keeper_of(pid_t shell) {
  for (const std::string& child : children_of(shell)) {
    if (child.ends_with(" name-keeper")) return std::stoi(child.substr(0, child.find(' ')));
  }
  return 0;
}

// The shell under the restart's test seam, which holds it at each moment ("handlers", "decided",
// "exec") until the test lets it go on; the first image has its "handlers" too. With
// `came_ignored` it starts with those end signals ignored (see start_ignoring).
class RestartSeam {
 public:
  static std::optional<RestartSeam> start(HeldQuit& held, const std::string& came_ignored = "") {
    RestartSeam seam;
    seam.fifo_ = held.bench.session.root() / "restart-pause";
    EXPECT_EQ(::mkfifo(seam.fifo_.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"PLOVIK_TEST_RESTART_PAUSE", seam.fifo_.string()}};
    const std::string program = held.app.program.string();
    auto shell = came_ignored.empty()
                     ? Program::start(held.bench.session, program, env)
                     : start_ignoring(held.bench.session, program, came_ignored, env);
    EXPECT_TRUE(shell.has_value());
    if (!shell) return std::nullopt;
    seam.shell_ = std::make_unique<Program>(std::move(*shell));
    return seam;
  }
  Program& shell() { return *shell_; }
  // How often the program has reached `moment`.
  long times(const std::string& moment) const {
    const auto lines = shell_->lines();
    return std::ranges::count_if(lines, [&](const std::string& line) {
      return line.find("restart pause: " + moment) != std::string::npos;
    });
  }
  bool reached(const std::string& moment, long n) const {
    return wait_until([&] { return times(moment) >= n; }, 60s);
  }
  bool go_on() const {
    const common::UniqueFd fd(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return fd && ::write(fd.get(), "1", 1) == 1;
  }
  // Launches the editor, then quits while the worker finishes and launches again, which decides
  // the restart in place; the worker is let go.
  void up_to_the_restart(HeldQuit& held) {
    ASSERT_TRUE(reached("handlers", 1)) << shell_->all_lines();
    ASSERT_TRUE(go_on());
    ASSERT_TRUE(held.launched()) << shell_->all_lines();
    ASSERT_TRUE(shell_->child().signal(SIGTERM));
    ASSERT_TRUE(held.worker_holds()) << shell_->all_lines();
    auto second = Program::start(held.bench.session, held.app.program.string());
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->wait_exit(60s).has_value()) << second->all_lines();
    ASSERT_TRUE(held.release());
  }

 private:
  RestartSeam() = default;
  fs::path fifo_;
  std::unique_ptr<Program> shell_;
};

// A quit around the restart in place: once the restart is decided a quit ends the program
// instead of being lost with the old image; a signal in the new image waits, blocked, until that
// image's loop takes it; the menu's quit during the hand-over of the bus name (just before the
// exec) waits for the new image, which quits. The test seam holds the program at each moment
// until the test has sent its quit; at the other moments it lets the program go on at once.
struct QuitMoment {
  const char* name;
  const char* moment;  // as the seam names it
  int occurrence;      // which time the program reaches it (the first image has its handlers too)
  bool by_menu;        // the menu's quit over D-Bus (else SIGTERM)
  bool new_image;      // the new image gets the quit (else the old one ends instead)
};
class AQuitAroundTheRestartInPlace : public ::testing::TestWithParam<QuitMoment> {};

TEST_P(AQuitAroundTheRestartInPlace, EndsTheProgram) {
  const QuitMoment& row = GetParam();
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto seam = RestartSeam::start(*held);
  ASSERT_TRUE(seam);
  Program& shell = seam->shell();
  const auto ended = [&] {
    auto end = shell.child().try_wait();
    return end && end->has_value();
  };
  seam->up_to_the_restart(*held);
  if (HasFatalFailure()) return;
  // Once the quit is sent the program may end before the moments that follow.
  bool sent = false;
  std::optional<std::future<std::string>> answer;
  for (const auto& [moment, n] :
       {std::pair{"decided", 1}, std::pair{"exec", 1}, std::pair{"handlers", 2}}) {
    ASSERT_TRUE(wait_until([&] { return seam->times(moment) >= n || (sent && ended()); }, 60s))
        << moment << "\n"
        << shell.all_lines();
    if (seam->times(moment) < n) break;
    if (std::string_view(moment) == row.moment && n == row.occurrence) {
      if (row.by_menu && std::string_view(moment) == "exec") {
        answer = menu_quit_answer(held->bench.session);
        ASSERT_TRUE(wait_until(
            [&] {
              return shell.said("restart: holding org.gtk.Actions.Activate") ||
                     answer->wait_for(0s) == std::future_status::ready;
            },
            60s))
            << shell.all_lines();
        ASSERT_NE(answer->wait_for(0s), std::future_status::ready)
            << "the menu's quit found no program: " << answer->get();
      } else if (row.by_menu) {
        ASSERT_TRUE(menu_quit_read(held->bench.session)) << shell.all_lines();
      } else {
        ASSERT_TRUE(shell.child().signal(SIGTERM));
      }
      sent = true;
    }
    ASSERT_TRUE(seam->go_on());
  }

  auto status = shell.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the quit was lost\n" << shell.all_lines();
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << shell.all_lines();
  if (answer) {
    ASSERT_EQ(answer->wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer->get(), "") << "the menu's quit was not answered";
  }
  if (!row.new_image) {
    EXPECT_TRUE(shell.said("ending instead of starting again")) << shell.all_lines();
    EXPECT_EQ(records_of(held->app.records, "node").size(), 1u) << "the editor came back";
  }
}

INSTANTIATE_TEST_SUITE_P(
    SupervisorShell, AQuitAroundTheRestartInPlace,
    ::testing::Values(
        QuitMoment{"ASignalAsTheRestartIsDecided", "decided", 1, false, false},
        QuitMoment{"ASignalAfterTheLoopJustBeforeTheExec", "exec", 1, false, false},
        QuitMoment{"ASignalInTheNewImageBeforeItsHandlers", "handlers", 2, false, true},
        QuitMoment{"TheMenusQuitAsTheRestartIsDecided", "decided", 1, true, false},
        QuitMoment{"TheMenusQuitDuringTheHandOverJustBeforeTheExec", "exec", 1, true, true}),
    [](const auto& row) { return std::string(row.param.name); });

// A launch during the restart's hand-over (the seam holds the program just before the exec):
// it waits for the new image, hands that its command line and ends; the new image shows the
// editor. One program, one window, and nothing says that Plovik already runs elsewhere. The
// keeper that holds the launch meanwhile hears no end signal: a terminal that closes or a Ctrl+C
// in it, which the program ignores as it came in ignored, leaves the launch to the new image.
struct LaunchAtTheExecCase {
  const char* name;
  const char* came_ignored;   // as trap names them ("" for none)
  std::vector<int> to_group;  // sent to the program's process group while the launch waits
};
class ALaunchJustBeforeTheRestartsExec : public ::testing::TestWithParam<LaunchAtTheExecCase> {};

TEST_P(ALaunchJustBeforeTheRestartsExec, WaitsForItAndEndsAsOneProgram) {
  const LaunchAtTheExecCase& row = GetParam();
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  const auto& session = held->bench.session;
  auto seam = RestartSeam::start(*held, row.came_ignored);
  ASSERT_TRUE(seam);
  Program& shell = seam->shell();
  seam->up_to_the_restart(*held);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(seam->reached("decided", 1)) << shell.all_lines();
  ASSERT_TRUE(seam->go_on());
  ASSERT_TRUE(seam->reached("exec", 1)) << shell.all_lines();
  const pid_t keeper = keeper_of(shell.child().id());
  ASSERT_NE(keeper, 0) << "no keeper holds the bus name";
  EXPECT_EQ(end_signals_of("/proc/" + std::to_string(keeper) + "/status").ignored, kEndSignalBits)
      << "the keeper would end at an end signal meant for the program";

  auto launch = Program::start(session, held->app.program.string());
  ASSERT_TRUE(launch.has_value());
  ASSERT_TRUE(wait_until([&] { return shell.said("restart: holding"); }, 60s))
      << "the launch did not wait for the new image\n"
      << shell.all_lines() << launch->all_lines();
  for (int sig : row.to_group) ASSERT_EQ(::kill(-shell.child().id(), sig), 0);
  ASSERT_TRUE(seam->go_on());
  ASSERT_TRUE(seam->reached("handlers", 2)) << shell.all_lines();
  ASSERT_TRUE(seam->go_on());

  auto status = launch->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << launch->all_lines();
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << launch->all_lines();
  ASSERT_TRUE(held->bench.server->wait_for_post("/ready", 60s).has_value()) << shell.all_lines();
  expect_editor_on_screen(session);
  EXPECT_FALSE(session.find_window("^Plovik is already running$", 0ms).has_value());
  for (const Program* program : {&shell, &*launch}) {
    EXPECT_FALSE(program->said("already running")) << program->all_lines();
  }
  EXPECT_EQ(records_of(held->app.records, "node").size(), 2u) << shell.all_lines();
  EXPECT_EQ(shell.child().try_wait().value_or(common::ExitStatus{}), std::nullopt)
      << shell.all_lines();
}

INSTANTIATE_TEST_SUITE_P(
    SupervisorShell, ALaunchJustBeforeTheRestartsExec,
    ::testing::Values(LaunchAtTheExecCase{"Alone", "", {}},
                      LaunchAtTheExecCase{
                          "AndAHangUpAndACtrlCThatCameInIgnored", "HUP INT", {SIGHUP, SIGINT}}),
    [](const auto& row) { return std::string(row.param.name); });

// The shell killed while the keeper holds the bus name (the seam holds it just before the exec):
// the keeper ends with it, and the next launch is the program again.
TEST(SupervisorShell, TheBusNameKeeperEndsWithAKilledShell) {
  common::testing::become_subreaper();
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto seam = RestartSeam::start(*held);
  ASSERT_TRUE(seam);
  Program& shell = seam->shell();
  seam->up_to_the_restart(*held);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(seam->reached("decided", 1)) << shell.all_lines();
  ASSERT_TRUE(seam->go_on());
  ASSERT_TRUE(seam->reached("exec", 1)) << shell.all_lines();
  const pid_t keeper = keeper_of(shell.child().id());
  ASSERT_NE(keeper, 0) << "no keeper holds the bus name";

  ASSERT_TRUE(shell.child().signal(SIGKILL));
  ASSERT_TRUE(shell.wait_exit(30s).has_value());
  // Orphaned, it comes to this process (the subreaper).
  int ws = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(keeper, &ws, WNOHANG) == keeper; }, 10s))
      << "the keeper outlived the shell";
  EXPECT_TRUE(WIFSIGNALED(ws));
  auto next = Program::start(held->bench.session, held->app.program.string());
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(held->bench.server->wait_for_post("/ready", 60s).has_value()) << next->all_lines();
  expect_editor_on_screen(held->bench.session);
}

// The bus name's keeper on its own, with this process and its connections as the two images: the
// old one owns the name and lets go of it once the keeper waits in line, and a stand-in new image
// takes it over and keeps the calls handed to it unanswered until the test answers them.
class KeeperAlone {
 public:
  static constexpr const char* kName = "com.plovik.editor";

  static std::unique_ptr<KeeperAlone> start() {
    auto session = shell_test::begin_session();
    if (!session) return nullptr;
    std::unique_ptr<KeeperAlone> k(new KeeperAlone(std::move(*session)));
    k->old_image_ = session_bus(k->session_);
    k->new_image_ = session_bus(k->session_);
    if (k->old_image_ == nullptr || k->new_image_ == nullptr) return nullptr;
    g_dbus_connection_add_filter(k->new_image_, keep_handed_calls, k.get(), nullptr);
    if (name_call(k->old_image_, "RequestName", 0) != kPrimaryOwner) {
      ADD_FAILURE() << "the old image did not get the name";
      return nullptr;
    }
    auto keeper = Program::start(
        k->session_, PLOVIK_DESKTOP,
        {{"PLOVIK_KEEP_NAME", kName}, {"PLOVIK_KEEP_NAME_FOR", std::to_string(::getpid())}});
    if (!keeper) {
      ADD_FAILURE() << keeper.error();
      return nullptr;
    }
    k->keeper_ = std::make_unique<Program>(std::move(*keeper));
    if (!wait_until([&] { return k->queued().size() == 2; }, 30s) ||
        name_call(k->old_image_, "ReleaseName") != kReleased) {
      ADD_FAILURE() << "the keeper did not get the name\n" << k->keeper_->all_lines();
      return nullptr;
    }
    return k;
  }
  ~KeeperAlone() {
    keeper_.reset();
    for (GDBusConnection* bus : {old_image_, new_image_}) {
      if (bus != nullptr) close_bus(bus);
    }
    for (GDBusMessage* call : handed_) g_object_unref(call);
  }

  const ShellSession& session() const { return session_; }
  Program& keeper() { return *keeper_; }
  // The stand-in new image takes the name over, as the new image does, or lets go of it.
  void take_over() {
    EXPECT_EQ(name_call(new_image_, "RequestName", kReplaceExisting | kDoNotQueue), kPrimaryOwner);
  }
  void let_go() { EXPECT_EQ(name_call(new_image_, "ReleaseName"), kReleased); }
  bool handed(std::size_t n) {
    return wait_until(
        [&] {
          std::lock_guard lock(mu_);
          return handed_.size() >= n;
        },
        30s);
  }
  void answer_handed() {
    std::lock_guard lock(mu_);
    for (GDBusMessage* call : handed_) {
      GDBusMessage* reply = g_dbus_message_new_method_reply(call);
      EXPECT_TRUE(g_dbus_connection_send_message(new_image_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                 nullptr, nullptr));
      g_object_unref(reply);
      g_object_unref(call);
    }
    handed_.clear();
  }
  // Who waits in line for the name, its owner first.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(
        old_image_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListQueuedOwners", g_variant_new("(s)", kName), G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return out;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    for (const gchar* name = nullptr; g_variant_iter_loop(names, "&s", &name);) {
      out.emplace_back(name);
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return out;
  }

 private:
  // RequestName's flags, its answer and ReleaseName's (the numbers D-Bus gives them).
  static constexpr guint32 kReplaceExisting = 2;
  static constexpr guint32 kDoNotQueue = 4;
  static constexpr guint32 kPrimaryOwner = 1;
  static constexpr guint32 kReleased = 1;

  explicit KeeperAlone(ShellSession session) : session_(std::move(session)) {}

  // RequestName (with `flags`) or ReleaseName; the bus's answer, 0 on an error.
  static guint32 name_call(GDBusConnection* bus, const char* method,
                           std::optional<guint32> flags = std::nullopt) {
    GVariant* args = flags ? g_variant_new("(su)", kName, *flags) : g_variant_new("(s)", kName);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 answer = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    return answer;
  }

  // On GDBus's thread of the stand-in new image.
  static GDBusMessage* keep_handed_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                         gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_destination(message), kName) != 0) {
      return message;
    }
    auto* k = static_cast<KeeperAlone*>(data);
    std::lock_guard lock(k->mu_);
    k->handed_.push_back(message);
    return nullptr;
  }

  ShellSession session_;
  GDBusConnection* old_image_ = nullptr;
  GDBusConnection* new_image_ = nullptr;
  std::unique_ptr<Program> keeper_;
  std::mutex mu_;
  std::vector<GDBusMessage*> handed_;  // owned references
};

// The new image lets go of the name while a call it was handed still waits for its answer, so
// that the keeper still runs: the keeper left the line when the new image took the name, so a
// call to the name finds nobody (the keeper would hand it on to the name, which is itself, again
// and again); the keeper ends once the handed call is answered.
TEST(SupervisorShell, TheBusNameKeeperLeavesTheNameOnceTheNewImageHasIt) {
  auto k = KeeperAlone::start();
  ASSERT_TRUE(k);
  auto held = menu_quit_answer(k->session());
  ASSERT_TRUE(wait_until([&] { return k->keeper().said("restart: holding"); }, 30s))
      << k->keeper().all_lines();
  k->take_over();
  ASSERT_TRUE(k->handed(1)) << k->keeper().all_lines();
  k->let_go();

  auto late = menu_quit_answer(k->session(), 30s);
  const std::string refused = late.get();
  EXPECT_NE(refused.find("org.freedesktop.DBus.Error.NameHasNoOwner"), std::string::npos)
      << refused << "\n"
      << k->keeper().all_lines();
  k->answer_handed();
  EXPECT_EQ(held.get(), "");
  auto status = k->keeper().wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the keeper outlived its calls\n" << k->keeper().all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
}

// The same while the keeper reads nothing (it is stopped): the new image takes the name and lets
// go of it, so the name falls back to the keeper before the keeper reads that it lost it. The
// call it held goes on to nobody, not to itself.
TEST(SupervisorShell, TheBusNameKeeperNeverHandsACallOnToItself) {
  auto k = KeeperAlone::start();
  ASSERT_TRUE(k);
  auto held = menu_quit_answer(k->session(), 30s);
  ASSERT_TRUE(wait_until([&] { return k->keeper().said("restart: holding"); }, 30s))
      << k->keeper().all_lines();
  const pid_t keeper = k->keeper().child().id();
  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
  // The loop that acts on what the bus sent runs on its main thread: stopped once that is.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string stat = read("/proc/" + std::to_string(keeper) + "/stat");
        return stat.find(") T ") != std::string::npos;
      },
      30s));
  k->take_over();
  k->let_go();
  ASSERT_EQ(k->queued().size(), 1u) << "the name did not fall back to the keeper";
  ASSERT_EQ(::kill(keeper, SIGCONT), 0);

  const std::string refused = held.get();
  EXPECT_NE(refused.find("org.freedesktop.DBus.Error.NameHasNoOwner"), std::string::npos)
      << refused << "\n"
      << k->keeper().all_lines();
  auto status = k->keeper().wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the keeper outlived its calls\n" << k->keeper().all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
}

// After a restart in place, the program and what it starts hold the end signals as after a fresh
// start: every thread and child as one of the same name did then.
TEST(SupervisorShell, AfterTheRestartInPlaceThreadsAndChildrenHoldTheEndSignalsAsAfterAFreshStart) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto shell = held->start_shell();
  ASSERT_TRUE(shell.has_value());
  const pid_t pid = shell->child().id();
  // Each thread's and child's way, by name.
  const auto ways = [&] {
    std::map<std::string, std::set<EndSignals>> out;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::string comm = read(task.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (task.path().filename() == std::to_string(pid)) comm = "MAIN";
      out["thread " + comm].insert(end_signals_of(task.path() / "status"));
    }
    for (const std::string& child : children_of(pid)) {
      const std::string cpid = child.substr(0, child.find(' '));
      out["child " + child.substr(child.rfind(' ') + 1)].insert(
          end_signals_of("/proc/" + cpid + "/status"));
    }
    return out;
  };
  const auto fresh = ways();
  restart_in_place(*held, *shell);
  if (HasFatalFailure()) return;
  const auto restarted = ways();
  std::string diff;
  // A thread or child only the restart has (the collector of the old image's children) holds
  // them as some thread or child of a fresh start does.
  const auto any_of_kind = [&](const std::string& name) {
    std::set<EndSignals> all;
    const std::string kind = name.substr(0, name.find(' '));
    for (const auto& [other, states] : fresh) {
      if (other.starts_with(kind + " ")) all.insert(states.begin(), states.end());
    }
    return all;
  };
  for (const auto& [name, states] : restarted) {
    const auto allowed = fresh.contains(name) ? fresh.at(name) : any_of_kind(name);
    for (const EndSignals& state : states) {
      if (allowed.contains(state)) continue;
      diff += fmt::format("  {}: ignores {:#x}, blocks {:#x}, catches {:#x}\n", name,
                          state.ignored, state.blocked, state.caught);
    }
  }
  EXPECT_TRUE(diff.empty()) << "after the restart in place, unlike after a fresh start:\n" << diff;
}

// Every thread of the program blocks the end signals, those a library starts before the program
// runs its own code among them: a signal then waits for the main loop, or for the moment just
// before the restart's exec, and is never half taken by a thread that the exec ends.
TEST(SupervisorShell, EveryThreadOfTheProgramBlocksTheEndSignals) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto shell = held->start_shell();
  ASSERT_TRUE(shell.has_value());
  const pid_t pid = shell->child().id();
  std::string open;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string status = read(task.path() / "status");
    if (status.empty()) continue;  // the thread has ended meanwhile
    const EndSignals state = end_signals_in(status);
    if (state.blocked == kEndSignalBits) continue;
    std::string comm = read(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    open += fmt::format("  thread {} ({}): blocks {:#x}\n", task.path().filename().string(), comm,
                        state.blocked);
  }
  EXPECT_TRUE(open.empty()) << "threads that can take an end signal:\n" << open;
}

// ---- Signals from a terminal and from the desktop ---------------------------------------

// The editor page with unsaved work: asked to save, it says so on /flushing, asks for the hold
// that /hold names (none when there is no such route), and once /ack-flush appears it saves its
// work to its server (/saved) and answers.
constexpr const char* kUnsavedWorkPage =
    R"HTML(<!doctype html><html><body style="margin:0;background:#13579b">
<script>
const P = window.__PLOVIK__;
const sleep = ms => new Promise(r => setTimeout(r, ms));
const asked = async path => { try { return (await fetch(path)).ok; } catch (e) { return false; } };
requestAnimationFrame(() => requestAnimationFrame(async () => {
  await P.invoke("painted", {}).catch(() => {});
  fetch("/ready", {method: "POST", body: location.pathname});
}));
P.listen("plovik://flush", async () => {
  fetch("/flushing", {method: "POST", body: "1"});
  const hold = await fetch("/hold").then(r => r.ok ? r.text() : "0").catch(() => "0");
  if (Number(hold) > 0) await P.invoke("hold_quit", {secs: Number(hold)}).catch(() => {});
  while (!(await asked("/ack-flush"))) await sleep(100);
  await fetch("/saved", {method: "POST", body: "the unsaved work"}).catch(() => {});
  P.invoke("flushed", {stay: false});
});
</script></body></html>)HTML";

// Every process below `pid`: its children, theirs, and so on.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const std::string& child : children_of(pid)) {
    const pid_t cpid = std::stoi(child.substr(0, child.find(' ')));
    out.push_back(cpid);
    for (pid_t below : descendants_of(cpid)) out.push_back(below);
  }
  return out;
}

// The pids of the web engine's processes among the shell's children.
std::vector<pid_t> web_processes_of(pid_t shell) {
  std::vector<pid_t> out;
  for (const std::string& child : children_of(shell)) {
    if (child.substr(child.rfind(' ') + 1).starts_with("WebKit")) {
      out.push_back(std::stoi(child.substr(0, child.find(' '))));
    }
  }
  return out;
}

// Ctrl+C in the terminal (SIGINT to the job's whole process group), a terminal that closes
// (SIGHUP to it), or a kill of the job (SIGTERM): the page's processes, which are in that group,
// are not hit. It is the user's quit: the page saves its work, the worker finishes while the
// server runs, and the server ends after it.
class AnEndSignalToTheShellsProcessGroup : public ::testing::TestWithParam<int> {};

TEST_P(AnEndSignalToTheShellsProcessGroup, IsTheUsersQuit) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto& server = *held->bench.server;
  server.route("/", "text/html", kUnsavedWorkPage);
  server.route("/ack-flush", "text/plain", "1");
  // A job of a terminal's shell: the leader of a process group of its own.
  auto shell = Program::start(held->bench.session, held->app.program.string(), {}, {},
                              /*own_group=*/true);
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();
  ASSERT_TRUE(shell_test::wait_for_launch(held->bench.session)) << shell->all_lines();
  ASSERT_FALSE(web_processes_of(shell->child().id()).empty());

  ASSERT_EQ(::kill(-shell->child().id(), GetParam()), 0);
  EXPECT_EQ(server.wait_for_post("/saved", 60s), "the unsaved work") << shell->all_lines();
  ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  EXPECT_TRUE(held->server_term().is_null()) << "the server was stopped before the worker";
  ASSERT_TRUE(held->release());
  auto status = shell->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << shell->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(held->server_term()["workers_alive"], Json::array()) << shell->all_lines();
  EXPECT_FALSE(shell->said("crashed")) << shell->all_lines();
  EXPECT_FALSE(shell->said("no answer from")) << shell->all_lines();
  EXPECT_EQ(records_of(held->app.records, "node").size(), 1u);
  EXPECT_EQ(records_of(held->app.records, "framekiln").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(SupervisorShell, AnEndSignalToTheShellsProcessGroup,
                         ::testing::Values(SIGINT, SIGHUP, SIGTERM), [](const auto& row) {
                           return std::string("SIG") + ::sigabbrev_np(row.param);
                         });

// A desktop's stop of the application's scope (at logout or shutdown) sends SIGTERM to every
// process of the program at once: the shell, the page's processes, the server and the worker
// (which holds, finishing an export). It is one orderly quit, and nothing is started again
// during it: the page saves while its server answers, the worker that ends meanwhile stays
// ended, and the shell stops what is left, the server after the worker.
struct EveryProcessCase {
  const char* name;
  bool server_outlives;  // the server keeps serving until the shell stops it (else it ends)
};
class ASigtermToEveryProcessOfTheProgram : public ::testing::TestWithParam<EveryProcessCase> {};

TEST_P(ASigtermToEveryProcessOfTheProgram, IsOneOrderlyQuitThatStartsNothingAgain) {
  const EveryProcessCase& row = GetParam();
  auto held = HeldQuit::start(row.server_outlives ? "2" : "1");
  ASSERT_TRUE(held);
  auto& server = *held->bench.server;
  server.route("/", "text/html", kUnsavedWorkPage);
  // The page holds its save while the worker ends (the server's own end sends the page's
  // windows away from the port, save and all).
  if (row.server_outlives) server.route("/hold", "text/plain", "45");
  auto shell = held->start_shell();
  ASSERT_TRUE(shell.has_value());

  const pid_t pid = shell->child().id();
  const std::vector<pid_t> below = descendants_of(pid);
  ASSERT_GE(below.size(), 4u) << "the page's processes, the server and the worker";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (pid_t process : below) (void)::kill(process, SIGTERM);

  ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  if (row.server_outlives) {
    ASSERT_TRUE(server.wait_for_post("/flushing", 60s)) << shell->all_lines();
    // The worker ends while the page still saves: it is not started again.
    ASSERT_TRUE(held->release());
    EXPECT_TRUE(wait_until(
        [&] { return shell->said("a quit is under way: framekiln is not started again"); }, 60s))
        << shell->all_lines();
    server.route("/ack-flush", "text/plain", "1");
    EXPECT_EQ(server.wait_for_post("/saved", 60s), "the unsaved work") << shell->all_lines();
  } else {
    EXPECT_TRUE(wait_until(
        [&] {
          return shell->said("a quit is under way: the bundled server is not started again");
        },
        60s))
        << shell->all_lines();
    ASSERT_TRUE(held->release());
  }
  auto status = shell->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << shell->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(records_of(held->app.records, "node").size(), 1u) << shell->all_lines();
  EXPECT_EQ(records_of(held->app.records, "framekiln").size(), 1u) << shell->all_lines();
  if (row.server_outlives) {
    // Its second SIGTERM, the shell's, came once the worker had ended.
    const Json term = held->server_term();
    EXPECT_EQ(term["count"], 2) << term.dump();
    EXPECT_EQ(term["workers_alive"], Json::array()) << shell->all_lines();
  }
}

INSTANTIATE_TEST_SUITE_P(
    SupervisorShell, ASigtermToEveryProcessOfTheProgram,
    ::testing::Values(EveryProcessCase{"AServerThatOutlivesItUntilTheShellStopsIt", true},
                      EveryProcessCase{"AServerThatEndsAtIt", false}),
    [](const auto& row) { return std::string(row.param.name); });

// Started under a launcher that ignores SIGHUP (nohup) and SIGINT (a background job of a shell
// without job control): both stay ignored, by the program and by the page's processes, so a
// terminal that closes or a Ctrl+C in it does nothing; SIGTERM still quits.
TEST(SupervisorShell, AnEndSignalThatCameInIgnoredStaysIgnored) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  bench->server->route("/", "text/html", kUnsavedWorkPage);
  bench->server->route("/ack-flush", "text/plain", "1");
  auto app = bench->install({});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = start_ignoring(bench->session, app->program.string(), "HUP INT");
  ASSERT_TRUE(shell.has_value());
  ASSERT_EQ(bench->server->wait_for_post("/ready", 60s), "/") << shell->all_lines();
  ASSERT_TRUE(shell_test::wait_for_launch(bench->session)) << shell->all_lines();
  const pid_t pid = shell->child().id();

  const unsigned long long ignored = signal_bit(SIGHUP) | signal_bit(SIGINT);
  const EndSignals own = end_signals_of("/proc/" + std::to_string(pid) + "/status");
  EXPECT_EQ(own.ignored, ignored) << "caught: " << own.caught;
  EXPECT_EQ(own.caught, signal_bit(SIGTERM));
  const auto web = web_processes_of(pid);
  ASSERT_FALSE(web.empty());
  for (pid_t process : web) {
    const EndSignals theirs = end_signals_of("/proc/" + std::to_string(process) + "/status");
    EXPECT_EQ((theirs.ignored | theirs.blocked) & ignored, ignored) << "web process " << process;
  }

  // The terminal closes, Ctrl+C, then a kill of the job: one quit, the kill's.
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ASSERT_EQ(::kill(-pid, sig), 0);
  EXPECT_EQ(bench->server->wait_for_post("/saved", 60s), "the unsaved work") << shell->all_lines();
  auto status = shell->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << shell->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_FALSE(shell->said("asked again")) << shell->all_lines();
  EXPECT_TRUE(bench->server->wait_for_post("/flushing", 0ms).has_value());
  EXPECT_FALSE(bench->server->wait_for_post("/flushing", 0ms).has_value())
      << "the page was asked to save twice";
}

// ---- Another user on the port ----------------------------------------------------------

// What another user's listener serves: a page that tries a page command through the bridge and
// tells its own server how that went.
constexpr const char* kForeignPage = R"HTML(<!doctype html><html><body style="background:#9b5713">
<script>
(async () => {
  let how;
  try { how = "answered " + JSON.stringify(await window.__PLOVIK__.invoke("bundle_path", {})); }
  catch (e) { how = "refused " + e; }
  fetch("/bridge", {method: "POST", body: how});
})();
</script></body></html>)HTML";

// Whatever of ours reached another user's listener: requests that are a page load, a bridge
// outcome or carry the worker's header (the health probe of the shell alone would be allowed).
std::vector<std::string> leaks(const ForeignListener& foreign) {
  std::vector<std::string> out;
  for (const std::string& request : foreign.requests()) {
    std::string lower = request;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (request.starts_with("GET / ") || request.starts_with("GET /editor") ||
        request.find("/bridge") != std::string::npos ||
        lower.find("x-plovik-worker") != std::string::npos) {
      out.push_back(request.substr(0, request.find("\r\n")));
    }
  }
  return out;
}

// "localhost" means ::1 first to the page's web engine: another user listening there, before
// the shell starts, would get the editor's page load and with it the page commands. The shell
// names it, waits on the error page until it is gone, and keeps ::1 for itself from then on.
TEST(SupervisorShell, AnotherUsersListenerOnTheIpv6LoopbackGetsNothingAndIsNamed) {
  if (!ForeignListener::possible()) GTEST_SKIP() << "needs root to be another user";
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  ForeignListener foreign(
      {.address = "::1", .port = 3874, .answer = ForeignListener::http_page(kForeignPage)});
  ASSERT_TRUE(foreign.wait_listening(10s)) << foreign.error();
  auto app = bench->install({});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  EXPECT_TRUE(wait_until(
      [&] { return shell->said("[::1]:3874 (user nobody, uid 65534) is held by another program"); },
      60s))
      << shell->all_lines();
  EXPECT_TRUE(error_page_shown(bench->session, 30s)) << shell->all_lines();
  EXPECT_TRUE(bench->server->gets().empty()) << "the editor loaded while another user held ::1";

  // It goes: the editor comes, from the shell's own server.
  foreign.stop();
  EXPECT_EQ(bench->server->wait_for_post("/ready", 60s), "/") << shell->all_lines();
  expect_editor_on_screen(bench->session);
  EXPECT_TRUE(leaks(foreign).empty()) << ::testing::PrintToString(leaks(foreign));
  EXPECT_TRUE(foreign.requests().empty()) << ::testing::PrintToString(foreign.requests());

  // From now on nobody else can listen there.
  ForeignListener late({.address = "::1", .port = 3874});
  EXPECT_FALSE(late.wait_listening(10s));
  EXPECT_NE(late.error().find("Address already in use"), std::string::npos) << late.error();
}

// The same listener outlasts the launch's first 30 s while the shell's own server listens on
// 127.0.0.1: the late line names the holder, as the notice does, instead of saying the server
// never listened; the editor comes once the holder is gone.
TEST(SupervisorShell, AnotherUsersListenerThatOutlastsTheLaunchIsNamedInTheLateLine) {
  if (!ForeignListener::possible()) GTEST_SKIP() << "needs root to be another user";
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  ForeignListener foreign(
      {.address = "::1", .port = 3874, .answer = ForeignListener::http_page(kForeignPage)});
  ASSERT_TRUE(foreign.wait_listening(10s)) << foreign.error();
  auto app = bench->install({});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  const std::string late =
      "the editor still waits for :3874 — [::1]:3874 (user nobody, uid 65534) is held by another "
      "program — see \"" +
      (bench->cache() / "sidecar.log").string() + "\"";
  ASSERT_TRUE(wait_until([&] { return shell->said(late); }, 90s)) << shell->all_lines();
  EXPECT_FALSE(shell->said("never listened")) << shell->all_lines();
  EXPECT_TRUE(error_page_shown(bench->session, 30s)) << shell->all_lines();
  EXPECT_TRUE(bench->server->gets().empty()) << "the editor loaded while another user held ::1";

  foreign.stop();
  EXPECT_EQ(bench->server->wait_for_post("/ready", 60s), "/") << shell->all_lines();
  EXPECT_TRUE(shell->said("bundled server answered late; carrying on")) << shell->all_lines();
  EXPECT_EQ(records_of(app->records, "node").size(), 1u) << "the server did not keep listening";
  EXPECT_TRUE(leaks(foreign).empty()) << ::testing::PrintToString(leaks(foreign));
}

// A page that checks every 200 ms that its server still answers, and reloads itself when it
// does not: what an editor page may well do when its server goes away.
constexpr const char* kReloadingPage = R"HTML(<!doctype html><html>
<body style="margin:0;background:#13579b"><script>
const P = window.__PLOVIK__;
requestAnimationFrame(() => requestAnimationFrame(async () => {
  await P.invoke("painted", {});
  fetch("/ready", {method: "POST", body: location.pathname});
}));
setInterval(async () => {
  let alive = false;
  try { alive = (await (await fetch("/alive")).text()) === "ok"; } catch (e) {}
  if (!alive) setTimeout(() => location.reload(), 300);
}, 200);
</script></body></html>)HTML";

// After a crash of the server, another user lying in wait takes 127.0.0.1:3874 before the
// restart. The page leaves the port at once and waits on the error page that names the holder;
// nothing of the page reaches it; once it is gone the server comes back, and the page with it.
TEST(SupervisorShell, AnotherUserWhoTakesThePortAfterACrashGetsNothingAndIsNamed) {
  if (!ForeignListener::possible()) GTEST_SKIP() << "needs root to be another user";
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  bench->server->route("/", "text/html", kReloadingPage);
  bench->server->route("/alive", "text/plain", "ok");
  auto app = bench->install({});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_EQ(bench->server->wait_for_post("/ready", 60s), "/") << shell->all_lines();
  expect_editor_on_screen(bench->session);

  ForeignListener foreign({.address = "127.0.0.1",
                           .port = 3874,
                           .wait_for_port = true,
                           .answer = ForeignListener::http_page(kForeignPage)});
  ASSERT_TRUE(wait_for_records(app->records, "node", 1));
  const pid_t server = records_of(app->records, "node").front()["pid"].get<pid_t>();
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(foreign.wait_listening(30s)) << foreign.error();
  EXPECT_TRUE(wait_until(
      [&] {
        return shell->said("127.0.0.1:3874 (user nobody, uid 65534) is held by another program");
      },
      30s))
      << shell->all_lines();
  EXPECT_TRUE(error_page_shown(bench->session, 30s)) << shell->all_lines();
  // The restarts meanwhile cannot listen.
  EXPECT_TRUE(wait_until([&] { return shell->said("bundled server exited (exit status 4)"); }, 60s))
      << shell->all_lines();

  foreign.stop();
  EXPECT_EQ(bench->server->wait_for_post("/ready", 120s), "/") << shell->all_lines();
  expect_editor_on_screen(bench->session);
  EXPECT_TRUE(leaks(foreign).empty()) << ::testing::PrintToString(leaks(foreign));
}

// A server left by an earlier run that ignores SIGTERM is killed after a grace, said once, and
// the launch goes on.
TEST(SupervisorShell, AStaleServerThatIgnoresSigtermIsKilledOnceAndTheLaunchGoesOn) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({});
  ASSERT_TRUE(app.has_value()) << app.error();
  common::Command old_server((app->resources / "node").string());
  old_server.arg((app->resources / "server" / "server.js").string())
      .env("PORT", "3874")
      .env("FAKE_IGNORE_TERM", "1")
      .env_remove("FAKE_RECORD_DIR")
      .set_stdin(common::Stdio::pipe())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::null());
  auto stale = old_server.spawn();
  ASSERT_TRUE(stale.has_value()) << stale.error();
  ASSERT_TRUE(wait_until(
      [] {
        return supervisor_test::read("/proc/net/tcp").find(":0F22 00000000:0000 0A") !=
               std::string::npos;
      },
      10s))
      << "the stale server never listened";

  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  // (Polled: a wait would close its input, which ends it.)
  std::optional<common::ExitStatus> end;
  ASSERT_TRUE(wait_until([&] { return (end = stale->try_wait().value()).has_value(); }, 30s))
      << shell->all_lines();
  EXPECT_EQ(*end, (common::ExitStatus{common::ExitStatus::Kind::Signaled, SIGKILL}));
  EXPECT_EQ(bench->server->wait_for_post("/ready", 60s), "/") << shell->all_lines();
  expect_editor_on_screen(bench->session);
  const std::string pid = std::to_string(stale->id());
  int said = 0;
  for (const auto& line : shell->lines()) {
    said += line.find("process " + pid) != std::string::npos ||
            line.find("(pid " + pid) != std::string::npos;
  }
  EXPECT_EQ(said, 1) << shell->all_lines();
}

// The same install started again in another session (where the single-instance check does not
// reach): the second copy says so and ends, and the first copy's children are untouched.
TEST(SupervisorShell, ASecondCopyInAnotherSessionLeavesTheFirstOnesChildrenAlone) {
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto first = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(bench->server->wait_for_post("/ready", 60s), "/") << first->all_lines();
  ASSERT_TRUE(wait_for_records(app->records, "framekiln", 1)) << first->all_lines();
  const auto children = fake_pids(*app);
  ASSERT_EQ(children.size(), 2u);

  // Another display and bus, the same user's folders.
  auto other = ShellSession::start();
  ASSERT_TRUE(other.has_value()) << other.error();
  const auto& mine = bench->session;
  auto second = Program::start(*other, app->program.string(),
                               {{"HOME", mine.home().string()},
                                {"XDG_CACHE_HOME", mine.cache_home().string()},
                                {"XDG_DATA_HOME", mine.data_home().string()},
                                {"XDG_CONFIG_HOME", mine.config_home().string()}});
  ASSERT_TRUE(second.has_value());
  const auto gone = [&] {
    for (pid_t pid : children) {
      if (supervisor_test::read("/proc/" + std::to_string(pid) + "/stat").find(") Z ") !=
              std::string::npos ||
          !fs::exists("/proc/" + std::to_string(pid))) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(wait_until(
      [&] { return second->said("Plovik is already running for this user") || gone(); }, 60s))
      << second->all_lines();
  EXPECT_FALSE(gone()) << "the second copy stopped the first one's children\n"
                       << second->all_lines();
  auto dialog = other->find_window("^Plovik is already running$", 30s);
  ASSERT_TRUE(dialog.has_value()) << second->all_lines();
  ASSERT_TRUE(other->xdotool({"windowfocus", "--sync", *dialog}).has_value());
  ASSERT_TRUE(other->xdotool({"key", "Return"}).has_value());
  auto status = second->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << second->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_FALSE(gone());
  EXPECT_EQ(fake_pids(*app), children) << "a child of the first copy was started again";
  EXPECT_EQ(first->child().try_wait().value(), std::nullopt);
}

// At exit what the server started ends with it (its process group), not only the server.
TEST(SupervisorShell, WhatTheServerStartedEndsWithItAtExit) {
  common::testing::become_subreaper();
  auto bench = Bench::start();
  ASSERT_TRUE(bench);
  auto app = bench->install({{"FAKE_START_SLEEP", "1"}});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(bench->session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(bench->server->wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
  ASSERT_TRUE(wait_for_records(app->records, "node", 1));
  const pid_t server = records_of(app->records, "node").front()["pid"].get<pid_t>();
  const auto sleep_file = app->records / ("node-" + std::to_string(server) + ".sleep");
  ASSERT_TRUE(wait_until([&] { return !supervisor_test::read(sleep_file).empty(); }, 10s));
  const pid_t sleeper = std::stoi(supervisor_test::read(sleep_file));

  bench->server->route("/exit", "text/plain", "1");
  ASSERT_TRUE(shell->wait_exit(30s).has_value()) << shell->all_lines();
  // Orphaned, it comes to this process, which sees it end.
  int ws = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(sleeper, &ws, WNOHANG) == sleeper; }, 10s))
      << "the server's own child outlived the shell";
  EXPECT_TRUE(WIFSIGNALED(ws));
}

// A dialog the page asks for once the exit has begun (the page still runs, hidden, while the
// worker finishes): nothing of the program comes back on screen.
TEST(SupervisorShell, ADialogAskedForDuringTheWorkersWaitStaysHidden) {
  auto held = HeldQuit::start();
  ASSERT_TRUE(held);
  auto& server = *held->bench.server;
  const auto& session = held->bench.session;
  server.route("/", "text/html", kQuitRoutesPage);
  server.route("/ack-flush", "text/plain", "1");
  auto shell = Program::start(session, held->app.program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(held->launched()) << shell->all_lines();
  ASSERT_TRUE(shell_test::wait_for_launch(session)) << shell->all_lines();

  ASSERT_TRUE(shell->child().signal(SIGTERM));
  ASSERT_TRUE(held->worker_holds()) << shell->all_lines();
  ASSERT_TRUE(wait_until([&] { return !session.find_window("^Plovik$", 0ms); }, 20s));
  Json commands = Json::array({Json::array({"save_text_file", {{"name", "notes.txt"}, {"contents", "x"}}})});
  server.route("/do", "application/json", commands.dump());
  // Either the panel shows or the shell answers the page that it is not shown.
  ASSERT_TRUE(wait_until(
      [&] {
        return shell->said("dialog: not shown") || session.find_window("^Save$", 0ms).has_value();
      },
      60s))
      << shell->all_lines();
  EXPECT_FALSE(session.find_window("^Save$", 0ms).has_value())
      << "the save panel showed during the worker's wait\n" << shell->all_lines();
  ASSERT_TRUE(held->release());
  ASSERT_TRUE(shell->wait_exit(30s).has_value()) << shell->all_lines();
}

}  // namespace
