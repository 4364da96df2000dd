// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A fake application server for the worker's and the supervisor's tests: the export queue with
// its long-poll claim, the operations on a claimed export (progress, sign, succeed, fail), the
// document fetch, the upload URL of export-history copies and those uploads, object storage
// behind signed URLs (optional, a listener of its own), the health answer, and the hosted
// database's projects table. It checks what a
// real server relies on (the worker token, the lease, bodies with sorted keys and no white space,
// id shapes) and refuses anything else with a JSON "error", noting each refusal in problems().
//
//   fake_app::FakeAppServer fake({.token = "t0k"});
//   fake.enqueue({.id = "e1", .doc = project});
//   ... run the worker against fake.base() ...
//   EXPECT_EQ(fake.status("e1"), "failed");
//   EXPECT_THAT(fake.problems(), IsEmpty());
//   for (const auto& r : fake.http().requests()) ...   // everything as it came, with arrival times
//
// History copies: POST /api/upload-url answers {"key": "history/{project}/{n}/{filename}",
// "upload_url": "/api/history-upload?n={n}"} (absolute on `upload_url_base` when given), and a PUT
// there with the worker token is stored (the LoopbackServer's PUT files). Storage: with
// `storage`, "sign" answers a URL "{storage}/storage/{export id}?X-Signature=..." on a listener of
// its own, whose PUTs are stored and must not carry the worker token.
//
// Built on common::testing::LoopbackServer: one request per connection, handlers one at a time;
// a held claim waits outside that lock and ends early when an export is queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/loopback_http.hpp"

namespace fake_app {

using Request = common::testing::LoopbackServer::Request;
using Reply = common::testing::LoopbackServer::Reply;

// One export row as queued.
struct ExportRow {
  std::string id;
  std::string project_id = "p1";
  nlohmann::json params = nlohmann::json::object();
  nlohmann::json doc = nullptr;  // the editor document
  bool doc_in_claim = true;      // the claim answer carries it; else only the GET gives it
  bool live_progress = false;
  bool ahead = false;
  // From this progress post on (1-based), the row reads `status_after` (a cancel, a lost race).
  std::optional<int> status_from_progress;
  std::string status_after = "canceled";
  // Consulted first for every request on the export's URL: a reply given here is sent as it is
  // (a stalled document, a trickled answer), without the fake's own handling.
  std::function<std::optional<Reply>(const Request&)> intercept;
  // Consulted after the fake's own handling of such a request: may change the reply it sends
  // (an answer lost after the operation took effect).
  std::function<void(const Request&, Reply&)> answer;
};

struct Options {
  std::string token;  // the x-plovik-worker value the worker must send (also when empty)
  std::string version = "0.0.0";
  common::testing::ListenOn listen;
  bool long_polls = true;    // hold claims that give wait_ms; else answer idle at once
  std::string database_key;  // the hosted database's service key
  // Told of every request the fake answers (the program logs them).
  std::function<void(const Request&)> on_request;
  // Object storage for signed uploads; without it "sign" answers 501 (nothing to sign for).
  bool storage = false;
  common::testing::ListenOn storage_listen{.address = "127.0.0.2"};
  // When set, history upload URLs are absolute on this base instead of relative to the fake.
  std::string upload_url_base;
  // When set, a claimed row whose worker has not been heard from (claim, any operation, the
  // document fetch) for this long goes back to the queue with its lease revoked: the worker's
  // later requests get 409, as a real server's lease expiry does. Those are not problems.
  std::optional<std::chrono::milliseconds> lease_expiry;
  // Silence before every claim's answer (a slow server, or a proxy that holds its answers): the
  // row is leased as the claim arrives, as a real server leases it before it answers.
  std::chrono::milliseconds claim_stall{0};
};

// One operation posted on an export, as the fake read it.
struct Op {
  std::string export_id;
  nlohmann::json body;
  std::chrono::steady_clock::time_point at;
};

class FakeAppServer {
 public:
  explicit FakeAppServer(Options options = {});
  ~FakeAppServer();
  FakeAppServer(const FakeAppServer&) = delete;
  FakeAppServer& operator=(const FakeAppServer&) = delete;

  std::string base() const { return http_->base(); }
  int port() const { return http_->port(); }
  // The server underneath: its requests, and routes replaced by a test to script a fault.
  common::testing::LoopbackServer& http() { return *http_; }
  // The object storage listener (with Options::storage), whose routes are "/storage/{export id}",
  // made when the export is queued (a test replaces one after that).
  common::testing::LoopbackServer& storage() { return *storage_; }

  // Queues an export; a held claim takes it at once.
  void enqueue(ExportRow row);
  // The row's status: "queued", "running", "succeeded", "failed", "canceled" ("" when unknown).
  std::string status(const std::string& id) const;
  void set_status(const std::string& id, std::string status);
  // Waits up to `limit` for the row to read `status`, leases expiring meanwhile as they would
  // (a quiet worker's row goes back to "queued"); whether it did.
  bool wait_for_status(const std::string& id, const std::string& status,
                       std::chrono::milliseconds limit);
  // The operations posted on an export, in order; of one kind when `op` is given.
  std::vector<Op> ops(const std::string& id, const std::string& op = "") const;
  // What the fake refused and why, in order.
  std::vector<std::string> problems() const;
  // The operations refused with 409 because their lease had expired, in order.
  std::vector<Op> stale(const std::string& id = "") const;
  // The worker id of the row's latest claim ("" when never claimed), and how often it was claimed.
  std::string claimed_by(const std::string& id) const;
  int claims(const std::string& id) const;
  // A row of the hosted database's projects table.
  void add_project(const std::string& id, nlohmann::json timeline_doc);

 private:
  struct Row {
    ExportRow queued;  // as it was queued
    std::string status = "queued";
    std::string lease;
    int progress_posts = 0;
    std::chrono::steady_clock::time_point heard;  // the claim or the last request with its lease
    std::vector<std::string> expired;             // leases revoked by expiry
    std::string claimed_by;
    int claims = 0;
  };

  Reply refuse(int status, const std::string& problem);
  std::optional<Reply> check_worker(const Request& r);
  Reply claim(const Request& r);
  Reply claim_answer(Row* row, bool held, const std::string& worker_id);
  // Revokes the leases not heard from within lease_expiry (mu_ held).
  void expire_leases();
  // 409 for a request whose lease is not the row's; none when it is (mu_ held).
  std::optional<Reply> check_lease(Row& row, const std::string& id, const Request& r);
  Row* take_queued(const std::optional<std::string>& id);
  Reply export_op(const std::string& id, const Request& r);
  Reply document(const std::string& id, const Request& r);
  Reply projects(const Request& r);
  Reply upload_url(const Request& r);
  Reply history_upload(const Request& r);
  Reply storage_put(const Request& r);
  void add_export_route(const std::string& id);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable queued_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Row>> rows_;  // in queue order
  std::vector<Op> ops_;
  std::vector<Op> stale_;
  std::vector<std::string> problems_;
  std::map<std::string, nlohmann::json> projects_;
  int leases_ = 0;
  int presigned_ = 0;
  int signed_ = 0;
  // Last, so they go first: their connection threads use everything above.
  std::unique_ptr<common::testing::LoopbackServer> storage_;
  std::unique_ptr<common::testing::LoopbackServer> http_;
};

// Whether a JSON body is compact (no white space outside strings) with every object's keys in
// ascending order; the problem in words when not.
std::optional<std::string> body_problem(const std::string& body);

}  // namespace fake_app
