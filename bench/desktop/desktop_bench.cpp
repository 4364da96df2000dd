// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Start-up of the real shell on a trivial page: the time from exec until the page reports its
// first paint (the "painted" command, then a request the bench sees), and the proportional set
// size of the shell with its WebKit processes at that moment. Each run has its own display,
// bus, home and network namespace (as the shell tests); argument 1 runs WebKit without
// compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1). The shell is installed as the shell tests
// install it: its resources' server is a fake that answers the health probe at once and relays
// the page's requests to the bench.
//
// Then two paths through a running shell: a key press (Ctrl+E through XTest, after the window
// took the focus) until the page's menu event reaches the bench, and the page's "quit_app"
// until the shell has exited, the page answering the flush request at once. Both report their
// median in the counter "median_ms".
//
// Last, the shell's CPU time over 60 s of supervising a server and a worker that run quietly
// behind an idle page: the whole process (counter "cpu_s") and the supervisor's two threads
// ("supervisor_cpu_s"). And the shell's CPU over 20 s of a launch that never completes, against
// a process that is not its child answering the health probe as "plovik" and another process
// holding 19,000 descriptors: the launch thread ("launch_pct", percent of one core) and the
// whole shell after its first 5 s of start-up ("shell_pct").
//
//   build/dev/bench/desktop/desktop_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/webview/testing/shell_session.hpp"
#include "support/installed_shell.hpp"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
namespace t = platform::webview::testing;

constexpr const char* kPage = R"HTML(<!doctype html><html><body style="margin:0;background:#13579b">
<script>
requestAnimationFrame(() => requestAnimationFrame(async () => {
  await window.__PLOVIK__.invoke("painted", {});
  fetch("/painted", {method: "POST", body: "1"});
}));
</script></body></html>)HTML";

// The shell and every process below it.
std::set<pid_t> tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  if (d != nullptr) ::closedir(d);
  std::set<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (out.count(ppid) && out.insert(pid).second) grew = true;
    }
  }
  return out;
}

double pss_mib(const std::set<pid_t>& pids) {
  double kib = 0;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    // The first line names the rolled-up range; the fields follow as "Pss:   1234 kB".
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Pss:")) kib += std::atof(line.c_str() + 4);
    }
  }
  return kib / 1024.0;
}

void BM_ExecToPainted(benchmark::State& state) {
  static bool entered = false;
  if (!entered) {
    entered = true;
    if (auto net = t::enter_private_network(); !net) {
      state.SkipWithError(("needs a network namespace: " + net.error()).c_str());
      return;
    }
  }
  double pss = 0, processes = 0;
  for (auto _ : state) {
    auto session = t::ShellSession::start();
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    t::PageServer server(shell_test::kPagePort);
    server.route("/", "text/html", kPage);
    auto app = shell_test::install_shell(session->root() / "app", {.env = shell_test::relay_env()});
    if (!app) {
      state.SkipWithError(app.error().c_str());
      return;
    }
    common::Command cmd(app->program.string());
    cmd.set_stdin(common::Stdio::null()).set_stdout(common::Stdio::null());
    cmd.set_stderr(common::Stdio::null());
    session->apply_env(cmd);
    if (state.range(0) == 1) cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    auto start = std::chrono::steady_clock::now();
    auto child = cmd.spawn();
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    if (!server.wait_for_post("/painted", 120s)) {
      state.SkipWithError("the page never painted");
      return;
    }
    auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    auto pids = tree(child->id());
    pss += pss_mib(pids);
    processes += static_cast<double>(pids.size());
    child->kill_and_wait();
  }
  state.counters["pss_mib"] = benchmark::Counter(pss, benchmark::Counter::kAvgIterations);
  state.counters["processes"] = benchmark::Counter(processes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ExecToPainted)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The page of the two runs below: it reports menu events, answers flush requests at once, and
// starts a quit when /go appears (saying so first, the moment the quit is asked for).
constexpr const char* kRunningPage = R"HTML(<!doctype html><html><body style="margin:0">
<input id="field"><script>
const P = window.__PLOVIK__;
document.getElementById("field").focus();
P.listen("plovik://menu", e => fetch("/menu", {method: "POST", body: e.payload}));
P.listen("plovik://flush", () => P.invoke("flushed", {stay: false}));
(async () => {
  await fetch("/ready", {method: "POST", body: "1"});
  for (;;) {
    if ((await fetch("/go")).ok) {
      fetch("/quitting", {method: "POST", body: "1"});
      P.invoke("quit_app", {});
      return;
    }
    await new Promise(r => setTimeout(r, 20));
  }
})();
</script></body></html>)HTML";

// A page that says it is ready once and then does nothing.
constexpr const char* kIdlePage = R"HTML(<!doctype html><html><body style="margin:0">
<script>fetch("/ready", {method: "POST", body: "1"});</script></body></html>)HTML";

struct RunningShell {
  t::ShellSession session;
  std::unique_ptr<t::PageServer> server;
  std::optional<common::Child> child;
};

common::Result<RunningShell> start_running_shell(const char* page = kRunningPage,
                                                 bool worker = false) {
  static bool entered = false;
  if (!entered) {
    entered = true;
    if (auto net = t::enter_private_network(); !net) {
      return common::fail("needs a network namespace: " + net.error());
    }
  }
  PLOVIK_ASSIGN_OR_RETURN(t::ShellSession session, t::ShellSession::start());
  auto server = std::make_unique<t::PageServer>(shell_test::kPagePort);
  server->route("/", "text/html", page);
  PLOVIK_ASSIGN_OR_RETURN(
      shell_test::Installed app,
      shell_test::install_shell(session.root() / "app",
                                {.env = shell_test::relay_env(), .worker = worker}));
  common::Command cmd(app.program.string());
  cmd.set_stdin(common::Stdio::null()).set_stdout(common::Stdio::null());
  cmd.set_stderr(common::Stdio::null());
  session.apply_env(cmd);
  PLOVIK_ASSIGN_OR_RETURN(common::Child child, cmd.spawn());
  RunningShell shell{std::move(session), std::move(server), std::move(child)};
  if (!shell.server->wait_for_post("/ready", 120s)) {
    shell.child->kill_and_wait();
    return common::fail("the page never loaded");
  }
  if (!shell_test::wait_for_launch(shell.session)) {
    shell.child->kill_and_wait();
    return common::fail("the launch window stayed");
  }
  return shell;
}

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_KeyToMenuEvent(benchmark::State& state) {
  auto shell = start_running_shell();
  if (!shell) {
    state.SkipWithError(shell.error().c_str());
    return;
  }
  auto window = shell->session.find_window("^Plovik$");
  if (!window || !shell->session.xdotool({"windowfocus", "--sync", *window})) {
    state.SkipWithError("no main window to focus");
    shell->child->kill_and_wait();
    return;
  }
  // The key goes in through XTest from here, so the clock starts at the press itself rather
  // than at the start of a helper program.
  Display* display = XOpenDisplay(shell->session.display().c_str());
  if (display == nullptr) {
    state.SkipWithError("cannot open the display");
    shell->child->kill_and_wait();
    return;
  }
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode e = XKeysymToKeycode(display, XK_e);
  std::vector<double> total;
  for (auto _ : state) {
    XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    XSync(display, False);
    auto start = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(display, e, True, CurrentTime);
    XFlush(display);
    auto got = shell->server->wait_for_post("/menu", 10s);
    auto end = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(display, e, False, CurrentTime);
    XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
    XSync(display, False);
    if (got != "export") {
      state.SkipWithError("no menu event");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    total.push_back(ms_between(start, end));
  }
  state.counters["median_ms"] = median_ms(total);
  XCloseDisplay(display);
  shell->child->kill_and_wait();
}
BENCHMARK(BM_KeyToMenuEvent)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_QuitAppToExit(benchmark::State& state) {
  std::vector<double> runs;
  for (auto _ : state) {
    auto shell = start_running_shell();
    if (!shell) {
      state.SkipWithError(shell.error().c_str());
      break;
    }
    shell->server->route("/go", "text/plain", "1");
    if (!shell->server->wait_for_post("/quitting", 10s)) {
      state.SkipWithError("the page never asked to quit");
      shell->child->kill_and_wait();
      break;
    }
    auto start = std::chrono::steady_clock::now();
    auto end_wait = shell->child->wait_polling(std::chrono::milliseconds(1), 30s);
    auto end = std::chrono::steady_clock::now();
    if (end_wait.end != common::WaitOutcome::End::Exited) {
      state.SkipWithError("the shell did not exit");
      shell->child->kill_and_wait();
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    runs.push_back(ms_between(start, end));
  }
  state.counters["median_ms"] = median_ms(runs);
}
BENCHMARK(BM_QuitAppToExit)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// User plus system CPU seconds of the process `pid`, or of its threads named `thread` only.
double cpu_seconds(pid_t pid, const std::set<std::string>& threads = {}) {
  const auto ticks = [](const std::string& stat_file, std::string* name) {
    std::ifstream in(stat_file);
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return 0ull;
    if (name != nullptr) *name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 13; ++i) rest >> field;  // state ... cmajflt
    rest >> utime >> stime;
    return utime + stime;
  };
  const auto per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::string base = "/proc/" + std::to_string(pid);
  if (threads.empty()) return static_cast<double>(ticks(base + "/stat", nullptr)) / per_second;
  unsigned long long sum = 0;
  DIR* d = ::opendir((base + "/task").c_str());
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    const auto t = ticks(base + "/task/" + e->d_name + "/stat", &name);
    if (threads.count(name)) sum += t;
  }
  if (d != nullptr) ::closedir(d);
  return static_cast<double>(sum) / per_second;
}

// The shell on a page that does nothing once painted, with a server and a worker that run
// quietly: the whole shell's CPU time (WebKit's side included), and that of the supervisor's
// two threads ("launch" supervises the server, "worker-respawn" the worker).
void BM_SupervisingCpu(benchmark::State& state) {
  auto shell = start_running_shell(kIdlePage, /*worker=*/true);
  if (!shell) {
    state.SkipWithError(shell.error().c_str());
    return;
  }
  const pid_t pid = shell->child->id();
  const std::set<std::string> supervisor = {"launch", "worker-respawn"};
  double total = 0, threads = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(pid), before_threads = cpu_seconds(pid, supervisor);
    std::this_thread::sleep_for(60s);
    total += cpu_seconds(pid) - before;
    threads += cpu_seconds(pid, supervisor) - before_threads;
  }
  state.counters["cpu_s"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  state.counters["supervisor_cpu_s"] =
      benchmark::Counter(threads, benchmark::Counter::kAvgIterations);
  shell->child->kill_and_wait();
}
BENCHMARK(BM_SupervisingCpu)->Iterations(1)->Unit(benchmark::kSecond);

// A process that holds `count` descriptors of /dev/null until it is killed (forked: system
// calls only).
pid_t hold_descriptors(int count) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const rlimit limit{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (int i = 0; i < count; ++i) {
    if (::open("/dev/null", O_RDONLY) < 0) ::_exit(1);
  }
  for (;;) ::pause();
}

void BM_LaunchProbeCpu(benchmark::State& state) {
  static bool entered = false;
  if (!entered) {
    entered = true;
    if (auto net = t::enter_private_network(); !net) {
      state.SkipWithError(("needs a network namespace: " + net.error()).c_str());
      return;
    }
  }
  auto session = t::ShellSession::start();
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  // The non-child: the fake server under the name "node" in a folder of its own (so not the
  // command line of the shell's server), on the port before the shell starts.
  const auto other = session->root() / "other";
  std::filesystem::create_directories(other);
  std::filesystem::create_hard_link(FAKE_CHILD, other / "node");
  common::Command answer((other / "node").string());
  answer.arg((other / "server.js").string()).env("PORT", "3874");
  answer.set_stdin(common::Stdio::pipe()).set_stdout(common::Stdio::null());
  answer.set_stderr(common::Stdio::null());
  auto answering = answer.spawn();
  const pid_t holder = hold_descriptors(19000);
  auto app = shell_test::install_shell(session->root() / "app", {.env = shell_test::relay_env()});
  if (!answering || holder < 0 || !app) {
    state.SkipWithError("cannot set the launch up");
    return;
  }
  std::this_thread::sleep_for(1s);  // both ready
  common::Command cmd(app->program.string());
  cmd.set_stdin(common::Stdio::null()).set_stdout(common::Stdio::null());
  cmd.set_stderr(common::Stdio::null());
  session->apply_env(cmd);
  auto child = cmd.spawn();
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  double launch = 0, shell = 0;
  for (auto _ : state) {
    const double launch_before = cpu_seconds(child->id(), {"launch"});
    std::this_thread::sleep_for(5s);
    const double shell_before = cpu_seconds(child->id());
    std::this_thread::sleep_for(15s);
    launch += (cpu_seconds(child->id(), {"launch"}) - launch_before) / 20.0 * 100.0;
    shell += (cpu_seconds(child->id()) - shell_before) / 15.0 * 100.0;
  }
  state.counters["launch_pct"] = benchmark::Counter(launch, benchmark::Counter::kAvgIterations);
  state.counters["shell_pct"] = benchmark::Counter(shell, benchmark::Counter::kAvgIterations);
  child->kill_and_wait();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}
BENCHMARK(BM_LaunchProbeCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
