// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shared by the job service's tests: a claim taken from the fake application server, the
// requests it saw in a comparable form, and curl's global start.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/testing/threads.hpp"
#include "fake_app/fake_app_server.hpp"
#include "framekiln/service/api.hpp"

namespace framekiln::testing {

// As the program's main does, before any thread: curl's global start is not thread-safe.
inline const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Queues `row` and claims it, so that its lease is the one the fake handed out.
inline api::Claim claim_of(fake_app::FakeAppServer& fake, fake_app::ExportRow row,
                           const std::string& token = "") {
  const std::string id = row.id;
  fake.enqueue(std::move(row));
  auto answer = api::Api(fake.base(), token).poll(std::nullopt, "test#1", id, std::nullopt);
  if (!answer) throw std::runtime_error(answer.error());
  return std::get<api::Claim>(std::move(*answer));
}

// Waits until `ok` holds, or 10 s have passed; whether it held.
template <typename F>
bool eventually(F ok) {
  for (int i = 0; i < 1000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

// No "export-progress" thread is left: a reporter that ends after its sink may still log, which
// must not meet a log capture going away.
inline bool reporters_gone() {
  const auto names = common::testing::threads();
  return std::ranges::find(names, "export-progress") == names.end();
}

// A request as the tests compare it: the headers a client sets itself, without those of the
// transport (host, length).
struct Seen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << s.method << " " << s.target << " {";
    for (const auto& [k, v] : s.headers) os << k << ": \"" << v << "\", ";
    return os << "} " << s.body;
  }
};

inline std::vector<Seen> seen(const std::vector<fake_app::Request>& requests) {
  std::vector<Seen> out;
  for (const auto& r : requests) {
    auto headers = r.headers;
    headers.erase("host");
    headers.erase("content-length");
    out.push_back({r.method, r.target, headers, r.body});
  }
  return out;
}

}  // namespace framekiln::testing
