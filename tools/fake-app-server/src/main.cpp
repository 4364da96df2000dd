// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// fake-app-server: the fake application server as a program of its own, for end-to-end tests of
// the real worker and of the desktop shell's supervisor (which starts it in place of the script
// runtime, so it takes the runtime's command line and environment and is exec'd directly).
//
//   fake-app-server [SCRIPT] [--port N] [--bind ADDRESS] [--version TEXT] [--token TEXT]
//                   [--database-key TEXT] [--queue FILE] [--no-long-polls]
//                   [--lease-expiry SECS]
//
//   SCRIPT            the server script the shell names; ignored
//   --port N          the port to listen on; else PORT, else 3874
//   --bind ADDRESS    an IPv4 address to listen on; else HOSTNAME when it is one, else 127.0.0.1
//   --version TEXT    the version /api/health reports; else PLOVIK_APP_VERSION, else "0.0.0"
//   --token TEXT      the worker token the worker must send; else PLOVIK_WORKER_TOKEN, else ""
//   --database-key K  the key the projects table wants; else SUPABASE_SERVICE_ROLE_KEY, else ""
//   --queue FILE      a JSON array of exports queued at the start, each {"id", "project_id",
//                     "params", "doc", "doc_in_claim", "live_progress", "ahead"}
//   --no-long-polls   answer every idle claim at once, without holding it
//   --lease-expiry S  a claimed row not heard from for S seconds goes back to the queue and its
//                     worker's lease is revoked (409), as the real server's 60 s lease; off when
//                     not given
//
// GET /api/health answers {"app": "plovik", "pid": <this process>, "version": <version>}. When
// ready it prints "fake-app-server listening on http://ADDRESS:PORT" on standard output, and a
// line per request on standard error: "fake-app-server: METHOD TARGET", then for the worker's
// routes "(worker token: matches|differs|none)", then the body when there is one (never a
// header, so the token stays out of the log). It ends on SIGTERM or SIGINT (exit 0), and with
// PLOVIK_EXIT_ON_STDIN_CLOSE=1 when its standard input reaches its end (exit 0), as the real
// server does. A bad command line exits 2; a port it cannot listen on exits 1.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_app/fake_app_server.hpp"

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

bool is_ipv4(const std::string& text) {
  in_addr addr{};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

std::optional<int> port_of(const std::string& text) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Whether the worker sent this server's token, in words for the request log.
std::string token_verdict(const fake_app::Request& r, const std::string& token) {
  const auto sent = r.headers.find("x-plovik-worker");
  if (sent == r.headers.end()) return " (worker token: none)";
  return sent->second == token ? " (worker token: matches)" : " (worker token: differs)";
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "fake-app-server: %s\n", why.c_str());
  std::exit(2);
}

fake_app::ExportRow row_of(const nlohmann::json& item) {
  fake_app::ExportRow row;
  row.id = item.value("id", "");
  row.project_id = item.value("project_id", row.project_id);
  if (item.contains("params")) row.params = item["params"];
  if (item.contains("doc")) row.doc = item["doc"];
  row.doc_in_claim = item.value("doc_in_claim", true);
  row.live_progress = item.value("live_progress", false);
  row.ahead = item.value("ahead", false);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string port_text = env_or("PORT", "3874");
  const std::string host = env_or("HOSTNAME", "");
  std::string bind = is_ipv4(host) ? host : "127.0.0.1";
  fake_app::Options options{.token = env_or("PLOVIK_WORKER_TOKEN", ""),
                            .version = env_or("PLOVIK_APP_VERSION", "0.0.0"),
                            .database_key = env_or("SUPABASE_SERVICE_ROLE_KEY", "")};
  std::optional<std::string> queue;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      port_text = value();
    } else if (arg == "--bind") {
      bind = value();
    } else if (arg == "--version") {
      options.version = value();
    } else if (arg == "--token") {
      options.token = value();
    } else if (arg == "--database-key") {
      options.database_key = value();
    } else if (arg == "--queue") {
      queue = value();
    } else if (arg == "--no-long-polls") {
      options.long_polls = false;
    } else if (arg == "--lease-expiry") {
      const std::string text = value();
      unsigned seconds = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec != std::errc() || end != text.data() + text.size() || seconds == 0) {
        usage("not a number of seconds: " + text);
      }
      options.lease_expiry = std::chrono::seconds(seconds);
    } else if (arg.starts_with("--")) {
      usage("unknown arg " + arg);
    }  // else: the server script the shell names
  }
  const auto port = port_of(port_text);
  if (!port) usage("not a port: " + port_text);
  if (!is_ipv4(bind)) usage("not an IPv4 address: " + bind);
  options.listen = {.address = bind, .port = *port};
  options.on_request = [token = options.token](const fake_app::Request& r) {
    std::string line = "fake-app-server: " + r.method + " " + r.target;
    if (r.target.starts_with("/api/exports/worker/")) line += token_verdict(r, token);
    if (!r.body.empty()) line += " " + r.body;
    std::fprintf(stderr, "%s\n", line.c_str());
  };

  std::optional<fake_app::FakeAppServer> fake;
  try {
    fake.emplace(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-app-server: %s\n", e.what());
    return 1;
  }
  if (queue) {
    std::ifstream in(*queue);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json items;
    try {
      items = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
      usage(*queue + ": " + e.what());
    }
    for (const auto& item : items) fake->enqueue(row_of(item));
  }

  if (env_or("PLOVIK_EXIT_ON_STDIN_CLOSE", "") == "1") {
    std::thread([] {
      char chunk[64];
      while (true) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      std::fflush(stderr);
      ::_exit(0);
    }).detach();
  }

  std::printf("fake-app-server listening on %s\n", fake->base().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  fake.reset();
  return 0;
}
