// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What a start's settling of the journal costs (not asserted): Settle/0 with an empty journal and
// Settle/1000 with 1000 entries of ended owners whose work folders are there but cannot be proven
// the program's (each names a folder whose mark names another process), so every start looks at
// each again. Goal: Settle/1000 at most 50 ms above Settle/0.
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

// A journal of `entries` stale entries and their folders under a folder of its own.
fs::path stale_journal(int entries) {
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
    fs::create_directory(films / name);
    std::ofstream(films / name / common::kOwnerMark) << "1 not-this-process\n";
    std::ofstream(films / name / "film.mp4") << "a film";
    common::detail::JournalRecord r;
    r.pid = 4000000 + i;
    r.machine = machine;
    r.folder = films;
    r.name = ".plovik-export-";
    r.sweep = true;
    r.fs_type = static_cast<std::uint32_t>(kind.f_type);
    r.work_folder = name;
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

}  // namespace
