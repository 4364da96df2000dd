// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The update download of a 200 MB archive from a loopback server (another process, so its copy
// of the archive does not count here): throughput of the whole download with its read-back and
// signature check, throughput of the check alone, and the peak resident memory of this process
// through them (VmHWM, reset before each benchmark). The archive is signed by the `minisign`
// program when the bench starts.
//
//   build/dev/bench/desktop/update_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "app_lib/updates/update_keep.hpp"
#include "common/process.hpp"
#include "common/testing/loopback_http.hpp"

namespace {

namespace fs = std::filesystem;
namespace uk = app_lib::update_keep;

constexpr std::size_t kArchiveBytes = 200u << 20;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

bool run(std::vector<std::string> args) {
  common::Command cmd(args.front());
  args.erase(args.begin());
  cmd.args(args)
      .set_stdin(common::Stdio::null())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::null());
  auto child = cmd.spawn();
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

long vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The archive on disk, its signature, and a server process that serves it.
struct Fixture {
  fs::path dir;
  std::string signature, public_key, url;
  pid_t server = -1;
  int keep_alive = -1;  // the server ends when this pipe closes

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "plovik-update-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    const fs::path archive = dir / "archive.tar.gz";
    {
      // Written in pieces: this process never holds the archive while it is made.
      std::ofstream out(archive, std::ios::binary);
      std::mt19937_64 rng(5);
      std::string piece(1 << 20, '\0');
      for (std::size_t done = 0; done < kArchiveBytes; done += piece.size()) {
        for (std::size_t i = 0; i < piece.size(); i += 8) {
          const std::uint64_t v = rng();
          std::memcpy(piece.data() + i, &v, 8);
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
    }
    if (!run({"minisign", "-G", "-W", "-f", "-p", (dir / "k.pub").string(), "-s",
              (dir / "k.sec").string()}) ||
        !run({"minisign", "-S", "-s", (dir / "k.sec").string(), "-m", archive.string()})) {
      throw std::runtime_error("minisign failed");
    }
    public_key = base64(read_all(dir / "k.pub"));
    signature = base64(read_all(dir / "archive.tar.gz.minisig"));

    int port_pipe[2], alive_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(alive_pipe) != 0) throw std::runtime_error("pipe");
    server = ::fork();
    if (server == 0) {
      ::close(port_pipe[0]);
      ::close(alive_pipe[1]);
      auto body = std::make_shared<const std::string>(read_all(archive));
      common::testing::LoopbackServer http;
      http.serve("/u.tar.gz", {.body = body, .etag = "\"a\""});
      const int port = http.port();
      (void)::write(port_pipe[1], &port, sizeof port);
      char c;
      while (::read(alive_pipe[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(alive_pipe[0]);
    keep_alive = alive_pipe[1];
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) throw std::runtime_error("server");
    ::close(port_pipe[0]);
    url = "http://127.0.0.1:" + std::to_string(port) + "/u.tar.gz";
  }

  ~Fixture() {
    ::close(keep_alive);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The whole download: transfer to the partial file, read-back and signature check.
void BM_DownloadAndVerify(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path folder = f.dir / "updates";
  const uk::Source source{f.url, {}, std::nullopt, true, "0.2.0", f.signature};
  reset_peak();
  const long before = vm_hwm_kib();
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    auto archive = uk::fetch_resumable(folder, source, uk::RetryPolicy{}, std::nullopt,
                                       f.public_key, {}, uk::real_clock());
    if (!archive) {
      state.SkipWithError(archive.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(archive->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(vm_hwm_kib()) / 1024;
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

// The signature check alone, on the archive in memory.
void BM_Verify(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string bytes = read_all(f.dir / "archive.tar.gz");
  for (auto _ : state) {
    auto ok = uk::verify_signature(bytes, f.signature, f.public_key);
    if (!ok) {
      state.SkipWithError(ok.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
} curl_init;

}  // namespace
