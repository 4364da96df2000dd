// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What a start's settling of the journal costs (not asserted): Settle/0 with an empty journal and
// Settle/1000 with 1000 entries of ended owners whose work folders are there but cannot be proven
// the program's (each names a folder whose mark names another process), so every start looks at
// each again. Goal: Settle/1000 at most 50 ms above Settle/0. Start/N is what a start of the
// worker does with them: the settling, then the sweep of its temporary folder and of another.
// Unnamed/1000: 1000 entries of sweeps cut before they named their work folder, in one folder.
//
//   build/dev/bench/service/journal_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/journal.hpp"
#include "common/log.hpp"
#include "common/owned_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A journal of `entries` stale entries and their folders under a folder of its own; `named`: each
// names its work folder, else none.
fs::path stale_journal(int entries, bool named = true) {
  const fs::path root = fs::temp_directory_path() /
                        fmt::format("journal-bench-{}-{}", ::getpid(), entries);
  fs::remove_all(root);
  const fs::path films = root / "films";
  fs::create_directories(films);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  const fs::path journal = *common::journal_folder();
  fs::create_directories(journal);
  fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
  struct statfs kind {};
  ::statfs(films.c_str(), &kind);
  std::string machine;
  std::getline(std::ifstream("/etc/machine-id"), machine);
  for (int i = 0; i < entries; ++i) {
    const std::string name = fmt::format(".plovik-export-{:06d}", i);
    if (named) {
      fs::create_directory(films / name);
      std::ofstream(films / name / common::kOwnerMark) << "1 not-this-process\n";
      std::ofstream(films / name / "film.mp4") << "a film";
    }
    common::detail::JournalRecord r;
    r.pid = 4000000 + i;
    r.machine = machine;
    r.folder = films;
    r.name = ".plovik-export-";
    r.sweep = true;
    r.fs_type = static_cast<std::uint32_t>(kind.f_type);
    if (named) r.work_folder = name;
    std::ofstream(journal / fmt::format("{}-{:016x}.entry", r.pid, i))
        << common::detail::journal_text(r);
  }
  return root;
}

void Settle(benchmark::State& state) {
  common::log::get("common::journal")->set_level(spdlog::level::off);
  const fs::path root = stale_journal(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(common::settle_journal());
  state.counters["entries"] = static_cast<double>(state.range(0));
  fs::remove_all(root);
}
BENCHMARK(Settle)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void Start(benchmark::State& state) {
  common::log::get("common::journal")->set_level(spdlog::level::off);
  const fs::path root = stale_journal(static_cast<int>(state.range(0)));
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "copies");
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::settle_journal());
    benchmark::DoNotOptimize(common::sweep_orphans(root / "tmp", {".plovik-export-"}));
    benchmark::DoNotOptimize(
        common::sweep_orphans(root / "copies", {".plovik-export-"}, {".plovik-save-"}));
  }
  state.counters["entries"] = static_cast<double>(state.range(0));
  fs::remove_all(root);
}
BENCHMARK(Start)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Settled once: each entry goes as its folder is swept.
void Unnamed(benchmark::State& state) {
  common::log::get("common::journal")->set_level(spdlog::level::off);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = stale_journal(static_cast<int>(state.range(0)), false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(common::settle_journal());
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(Unnamed)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
