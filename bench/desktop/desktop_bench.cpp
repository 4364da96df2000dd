// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Start-up of the real shell on a trivial page: the time from exec until the page reports its
// first paint (the "painted" command, then a request the bench sees), and the proportional set
// size of the shell with its WebKit processes at that moment. Each run has its own display,
// bus, home and network namespace (as the shell tests); argument 1 runs WebKit without
// compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1).
//
//   build/dev/bench/desktop/desktop_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/webview/testing/shell_session.hpp"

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
    std::string key;
    double value;
    while (in >> key >> value) {
      if (key == "Pss:") kib += value;
      in.ignore(1 << 20, '\n');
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
    t::PageServer server(3874);
    server.route("/", "text/html", kPage);
    server.route("/index.html", "text/html", kPage);
    common::Command cmd(PLOVIK_DESKTOP);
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
BENCHMARK(BM_ExecToPainted)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
