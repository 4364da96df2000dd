// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "fake_app/fake_app_server.hpp"

#include <unistd.h>

#include <algorithm>

namespace fake_app {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kWorkerPrefix = "/api/exports/worker/";
// Largest wait_ms a claim may ask for; a larger value is refused with 400 rather than clipped.
constexpr std::uint64_t kMaxWaitMs = 15000;

// Serializes the body compactly and labels it as JSON; every JSON answer in this file is built
// here.
Reply json_reply(int status, const Json& body) {
  return Reply{.status = status, .body = body.dump(), .headers = {"Content-Type: application/json"}};
}

// Accepts 1 to 128 characters, each a letter, digit, '_' or '-'. The cast to unsigned char keeps
// isalnum defined for bytes above 127. So "e-1_a" passes, while "" or "a/b" fails.
bool valid_id(const std::string& id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

// Reports the first object whose keys are not strictly ascending. Because the test is key <=
// previous, a repeated key also fails. For {"a":{"z":1,"y":2}} the outer keys pass and the inner
// object fails at "y". Arrays are searched element by element; scalars pass.
std::optional<std::string> keys_problem(const OrderedJson& value) {
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first && key <= previous) return "keys out of order at \"" + key + "\"";
      first = false;
      previous = key;
      if (auto p = keys_problem(item)) return p;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (auto p = keys_problem(item)) return p;
    }
  }
  return std::nullopt;
}

// An absent header reads as an empty string, so callers compare against "" rather than testing
// presence.
std::string header(const Request& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

}  // namespace

// Checks a worker's POST body in two passes. First a character scan refuses any space, tab, CR or
// LF outside string literals. Then a parse must give an object whose keys are sorted at every
// depth. The scan tracks whether it is inside a string, and a backslash skips the next character
// so an escaped quote does not end the string. So {"e":" spaced "} passes, while {"a": 1} and a
// trailing newline fail.
std::optional<std::string> body_problem(const std::string& body) {
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return "white space in the body";
    }
  }
  // ordered_json keeps keys in the order they were sent; a plain json object would sort them, and
  // keys_problem could never see them out of order.
  OrderedJson parsed;
  try {
    parsed = OrderedJson::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::string("body is not JSON: ") + e.what();
  }
  if (!parsed.is_object()) return "body is not an object";
  return keys_problem(parsed);
}

// Object storage exists only when options_.storage is set; every other route is served by http_.
FakeAppServer::FakeAppServer(Options options)
    : options_(std::move(options)),
      storage_(options_.storage
                   ? std::make_unique<common::testing::LoopbackServer>(options_.storage_listen)
                   : nullptr),
      http_(std::make_unique<common::testing::LoopbackServer>(options_.listen)) {
  http_->handle("/api/upload-url", [this](const Request& r) { return upload_url(r); });
  http_->handle("/api/history-upload", [this](const Request& r) { return history_upload(r); });
  http_->handle("/api/exports/worker/claim", [this](const Request& r) { return claim(r); });
  // The pid comes from getpid, so a caller can tell this process from another one answering on the
  // same port.
  http_->handle("/api/health", [this](const Request& r) {
    if (options_.on_request) options_.on_request(r);
    return json_reply(200, {{"app", "plovik"},
                            {"pid", static_cast<long>(::getpid())},
                            {"version", options_.version}});
  });
  http_->handle("/rest/v1/projects", [this](const Request& r) { return projects(r); });
}

// stopping_ is set under mu_ before the notify, so a held claim or wait_for_status that wakes sees
// it and returns. http_ is then torn down while the rows and lock its handlers use are still
// alive.
FakeAppServer::~FakeAppServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  http_.reset();
}

// The id is copied first because the row is moved into rows_. Rows are held by unique_ptr, so Row
// pointers from take_queued stay valid as rows_ grows. The notify wakes claims held waiting for a
// queued export.
void FakeAppServer::enqueue(ExportRow row) {
  const std::string id = row.id;
  {
    std::lock_guard lock(mu_);
    rows_.push_back(std::make_unique<Row>(Row{.queued = std::move(row)}));
  }
  add_export_route(id);
  if (storage_) {
    storage_->handle("/storage/" + id, [this](const Request& r) { return storage_put(r); });
  }
  queued_.notify_all();
}

// The handler copies the row's hooks under mu_ and calls them after releasing it, so a hook may
// call locking methods such as set_status. A reply from intercept is sent as is. Otherwise GET
// serves the document, any other method goes to export_op, and the answer hook may then edit the
// reply. The loop does not stop at a match, so with duplicate ids the last row's hooks win.
void FakeAppServer::add_export_route(const std::string& id) {
  http_->handle(std::string(kWorkerPrefix) + id, [this, id](const Request& r) {
    std::function<std::optional<Reply>(const Request&)> intercept;
    std::function<void(const Request&, Reply&)> answer;
    {
      std::lock_guard lock(mu_);
      for (const auto& row : rows_) {
        if (row->queued.id == id) {
          intercept = row->queued.intercept;
          answer = row->queued.answer;
        }
      }
    }
    if (intercept) {
      if (auto reply = intercept(r)) return *reply;
    }
    Reply reply = r.method == "GET" ? document(id, r) : export_op(id, r);
    if (answer) answer(r, reply);
    return reply;
  });
}

// The first row with this id wins; an unknown id gives an empty string.
std::string FakeAppServer::status(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& row : rows_) {
    if (row->queued.id == id) return row->status;
  }
  return "";
}

// Unlike status, this updates every row with this id, and it notifies no waiter.
void FakeAppServer::set_status(const std::string& id, std::string status) {
  std::lock_guard lock(mu_);
  for (auto& row : rows_) {
    if (row->queued.id == id) row->status = status;
  }
}

// An empty op returns all recorded ops for the export, in arrival order.
std::vector<Op> FakeAppServer::ops(const std::string& id, const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<Op> out;
  for (const auto& o : ops_) {
    if (o.export_id == id && (op.empty() || o.body.value("op", "") == op)) out.push_back(o);
  }
  return out;
}

// Ops that arrived on an already expired lease; an empty id returns those of every export.
std::vector<Op> FakeAppServer::stale(const std::string& id) const {
  std::lock_guard lock(mu_);
  std::vector<Op> out;
  for (const auto& o : stale_) {
    if (id.empty() || o.export_id == id) out.push_back(o);
  }
  return out;
}

std::string FakeAppServer::claimed_by(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& row : rows_) {
    if (row->queued.id == id) return row->claimed_by;
  }
  return "";
}

int FakeAppServer::claims(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& row : rows_) {
    if (row->queued.id == id) return row->claims;
  }
  return 0;
}

std::vector<std::string> FakeAppServer::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

void FakeAppServer::add_project(const std::string& id, Json timeline_doc) {
  std::lock_guard lock(mu_);
  projects_[id] = std::move(timeline_doc);
}

// Records the problem and answers {"error": problem}. It locks mu_ itself, so code already holding
// mu_ appends to problems_ directly instead.
Reply FakeAppServer::refuse(int status, const std::string& problem) {
  {
    std::lock_guard lock(mu_);
    problems_.push_back(problem);
  }
  return json_reply(status, {{"error", problem}});
}

// Logs through on_request, then answers 401 when the token is missing or wrong. For POST only, it
// answers 400 unless the content type is exactly application/json and body_problem finds nothing.
// So handlers after this check can parse POST bodies without catching. nullopt means carry on.
std::optional<Reply> FakeAppServer::check_worker(const Request& r) {
  if (options_.on_request) options_.on_request(r);
  const auto it = r.headers.find("x-plovik-worker");
  if (it == r.headers.end()) return refuse(401, r.target + ": no worker token");
  if (it->second != options_.token) return refuse(401, r.target + ": wrong worker token");
  if (r.method == "POST") {
    if (header(r, "content-type") != "application/json") {
      return refuse(400, r.target + ": not sent as JSON");
    }
    if (auto problem = body_problem(r.body)) return refuse(400, r.target + ": " + *problem);
  }
  return std::nullopt;
}

// Caller holds mu_. Returns the first queued row in enqueue order, limited to one id when given,
// or nullptr.
FakeAppServer::Row* FakeAppServer::take_queued(const std::optional<std::string>& id) {
  for (auto& row : rows_) {
    if (row->status == "queued" && (!id || row->queued.id == *id)) return row.get();
  }
  return nullptr;
}

// False at the deadline or when stopping. Leases are expired on each pass, so waiting for "queued"
// can see a row that expiry returned.
bool FakeAppServer::wait_for_status(const std::string& id, const std::string& status,
                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    expire_leases();
    for (const auto& row : rows_) {
      if (row->queued.id == id && row->status == status) return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (stopping_ || now >= deadline) return false;
    // Leases run out without a request to notice: look again now and then.
    queued_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
}

// Caller holds mu_; this does nothing unless lease_expiry is set. With a 2 s expiry and the last
// request at t=0, the row's lease moves to its expired list and the row is requeued on the first
// check at or after t=2 s.
void FakeAppServer::expire_leases() {
  if (!options_.lease_expiry) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto& row : rows_) {
    if (row->status != "running" || row->lease.empty()) continue;
    if (now - row->heard < *options_.lease_expiry) continue;
    row->expired.push_back(row->lease);
    row->lease.clear();
    row->status = "queued";
    queued_.notify_all();
  }
}

// Caller holds mu_. The current lease refreshes heard. An expired lease gets a 409 and its request
// goes into stale_, with the body parsed without exceptions. Anything else is a mismatch,
// including a missing header, because only non-empty leases are ever expired.
std::optional<Reply> FakeAppServer::check_lease(Row& row, const std::string& id,
                                                const Request& r) {
  expire_leases();
  const std::string lease = header(r, "x-plovik-export-lease");
  if (!row.lease.empty() && lease == row.lease) {
    row.heard = std::chrono::steady_clock::now();
    return std::nullopt;
  }
  if (std::ranges::find(row.expired, lease) != row.expired.end()) {
    Json body = nullptr;
    if (r.method == "POST") body = Json::parse(r.body, nullptr, false);
    stale_.push_back(Op{id, body, r.at});
    return json_reply(409, {{"error", "lease expired"}});
  }
  problems_.push_back(id + ": lease mismatch");
  return json_reply(409, {{"error", "lease mismatch"}});
}

// With no row the answer is {"export": null}, plus long_poll when held. Otherwise n counts leases
// across all rows, so if two leases were issued before, row e1 gets "lease-e1-3". The doc is
// included only when doc_in_claim is set.
Reply FakeAppServer::claim_answer(Row* row, bool held, const std::string& worker_id) {
  if (row == nullptr) {
    Json idle = {{"export", nullptr}};
    if (held) idle["long_poll"] = true;
    return json_reply(200, idle);
  }
  row->status = "running";
  row->lease = "lease-" + row->queued.id + "-" + std::to_string(++leases_);
  row->heard = std::chrono::steady_clock::now();
  row->claimed_by = worker_id;
  ++row->claims;
  Json answer = {{"export",
                  {{"id", row->queued.id},
                   {"project_id", row->queued.project_id},
                   {"params", row->queued.params}}},
                 {"lease", row->lease},
                 {"live_progress", row->queued.live_progress},
                 {"ahead", row->queued.ahead}};
  if (row->queued.doc_in_claim) answer["doc"] = row->queued.doc;
  return json_reply(200, answer);
}

// The body must hold port (null or unsigned) and worker_id, and may hold export_id and wait_ms,
// nothing else. A queued row is handed out at once. The answer is idle at once when an export_id
// was named, wait_ms is absent or long polls are off; only otherwise is the claim held.
Reply FakeAppServer::claim(const Request& r) {
  if (r.method != "POST") return refuse(405, "claim: not a POST");
  if (auto refused = check_worker(r)) return *refused;
  // Cannot throw: check_worker already parsed this POST body as an object.
  const Json body = Json::parse(r.body);
  const auto port = body.find("port");
  if (port == body.end() || !(port->is_null() || port->is_number_unsigned())) {
    return refuse(400, "claim: port is not a number or null");
  }
  if (!body.contains("worker_id") || !body["worker_id"].is_string()) {
    return refuse(400, "claim: no worker_id");
  }
  std::optional<std::string> id;
  if (body.contains("export_id")) {
    if (!body["export_id"].is_string() || !valid_id(body["export_id"].get<std::string>())) {
      return refuse(400, "claim: export_id is not an id");
    }
    id = body["export_id"].get<std::string>();
  }
  std::optional<std::uint64_t> wait_ms;
  if (body.contains("wait_ms")) {
    if (!body["wait_ms"].is_number_unsigned() || body["wait_ms"].get<std::uint64_t>() > kMaxWaitMs) {
      return refuse(400, "claim: wait_ms is not a number up to 15000");
    }
    wait_ms = body["wait_ms"].get<std::uint64_t>();
  }
  for (const auto& key : body.items()) {
    if (key.key() != "port" && key.key() != "worker_id" && key.key() != "export_id" &&
        key.key() != "wait_ms") {
      return refuse(400, "claim: unknown key " + key.key());
    }
  }

  const std::string worker = body["worker_id"].get<std::string>();
  std::lock_guard lock(mu_);
  expire_leases();
  const auto stalled = [this](Reply reply) {
    reply.stall = options_.claim_stall;
    return reply;
  };
  if (Row* row = take_queued(id)) return stalled(claim_answer(row, false, worker));
  if (id || !wait_ms || !options_.long_polls) return stalled(claim_answer(nullptr, false, worker));
  // Held outside the handler lock until an export is queued (or a lease expires) or the wait is
  // over.
  const auto deadline = r.at + std::chrono::milliseconds(*wait_ms);
  // The deadline counts from r.at, when the request arrived. The loop ends on stop, a queued row
  // or the deadline. With lease expiry on it wakes at least every 50 ms to requeue silent rows;
  // otherwise only a notify or the deadline wakes it.
  return Reply{.hold = [this, deadline, worker] {
    std::unique_lock held(mu_);
    Row* row = nullptr;
    for (;;) {
      expire_leases();
      row = take_queued(std::nullopt);
      if (stopping_ || row != nullptr || std::chrono::steady_clock::now() >= deadline) break;
      // Leases run out without a request to notice: look again now and then.
      auto until = deadline;
      if (options_.lease_expiry) {
        until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      }
      queued_.wait_until(held, until);
    }
    Reply reply = claim_answer(row, true, worker);
    reply.stall = options_.claim_stall;
    return reply;
  }};
}

// The op is recorded in ops_ before it is interpreted, so even refused ops show up in ops().
// Progress, fail and succeed answer with the row's status after the op.
Reply FakeAppServer::export_op(const std::string& id, const Request& r) {
  if (r.method != "POST") return refuse(405, id + ": not a POST");
  if (auto refused = check_worker(r)) return *refused;
  std::lock_guard lock(mu_);
  const auto row_it =
      std::ranges::find_if(rows_, [&](const auto& row) { return row->queued.id == id; });
  if (row_it == rows_.end()) {
    problems_.push_back(id + ": no such export");
    return json_reply(404, {{"error", "no such export"}});
  }
  Row& row = **row_it;
  if (auto refused = check_lease(row, id, r)) return *refused;
  const Json body = Json::parse(r.body);
  ops_.push_back(Op{id, body, r.at});
  const std::string op = body.value("op", "");
  // With status_from_progress = 3, the third progress post sets status_after, and so does each
  // later one.
  if (op == "progress") {
    ++row.progress_posts;
    if (row.queued.status_from_progress && row.progress_posts >= *row.queued.status_from_progress) {
      row.status = row.queued.status_after;
    }
    return json_reply(200, {{"status", row.status}});
  }
  if (op == "fail") {
    // Only a running row fails, so a fail after succeed or requeue changes nothing.
    if (row.status == "running") row.status = "failed";
    return json_reply(200, {{"status", row.status}});
  }
  // Needs exactly six keys, op plus the five checked below; output_path and seconds may be null.
  if (op == "succeed") {
    const auto is = [&](const char* key, auto check) {
      const auto it = body.find(key);
      return it != body.end() && check(*it);
    };
    if (!is("output_key", [](const Json& v) { return v.is_string(); }) ||
        !is("output_bytes", [](const Json& v) { return v.is_number_unsigned(); }) ||
        !is("output_path", [](const Json& v) { return v.is_string() || v.is_null(); }) ||
        !is("seconds", [](const Json& v) { return v.is_number() || v.is_null(); }) ||
        !is("worker_id", [](const Json& v) { return v.is_string(); }) || body.size() != 6) {
      problems_.push_back(id + ": succeed body " + body.dump());
      return json_reply(400, {{"error", "bad succeed body"}});
    }
    // Idempotent: a retry after a lost answer finds the row already succeeded.
    if (row.status == "running") row.status = "succeeded";
    return json_reply(200, {{"status", row.status}});
  }
  // Each signed URL points at this export's storage route and carries a fresh counter, so two
  // signs differ.
  if (op == "sign") {
    if (!storage_) return json_reply(501, {{"error", "no object storage"}});
    if (!body.contains("key") || !body["key"].is_string() || body.value("method", "") != "PUT") {
      problems_.push_back(id + ": sign body " + body.dump());
      return json_reply(400, {{"error", "bad sign body"}});
    }
    return json_reply(200, {{"url", storage_->url("/storage/" + id) + "?X-Signature=s3cr3t-" +
                                        std::to_string(++signed_)}});
  }
  problems_.push_back(id + ": unknown op " + op);
  return json_reply(400, {{"error", "unknown op"}});
}

// The lease must still be current for a GET. An unknown id gets a 404 but is not recorded as a
// problem.
Reply FakeAppServer::document(const std::string& id, const Request& r) {
  if (auto refused = check_worker(r)) return *refused;
  std::lock_guard lock(mu_);
  for (const auto& row : rows_) {
    if (row->queued.id != id) continue;
    if (auto refused = check_lease(*row, id, r)) return *refused;
    return json_reply(200, {{"doc", row->queued.doc}});
  }
  return json_reply(404, {{"error", "no such export"}});
}

// On the first call, project p1 and file a.mp4 give key "history/p1/1/a.mp4" and an upload URL
// carrying n=1.
Reply FakeAppServer::upload_url(const Request& r) {
  if (r.method != "POST") return refuse(405, "upload-url: not a POST");
  if (auto refused = check_worker(r)) return *refused;
  const Json body = Json::parse(r.body);
  for (const char* key : {"content_type", "filename", "project_id"}) {
    if (!body.contains(key) || !body[key].is_string()) {
      return refuse(400, std::string("upload-url: no ") + key);
    }
  }
  if (body.size() != 3) return refuse(400, "upload-url: unknown keys in " + r.body);
  std::lock_guard lock(mu_);
  const int n = ++presigned_;
  return json_reply(200, {{"key", "history/" + body["project_id"].get<std::string>() + "/" +
                                      std::to_string(n) + "/" + body["filename"].get<std::string>()},
                          {"upload_url", options_.upload_url_base + "/api/history-upload?n=" +
                                             std::to_string(n)}});
}

Reply FakeAppServer::history_upload(const Request& r) {
  if (r.method != "PUT") return refuse(405, "history upload: not a PUT");
  if (auto refused = check_worker(r)) return *refused;
  const std::string type = header(r, "content-type");
  if (type != "video/mp4" && type != "video/quicktime") {
    return refuse(400, "history upload: content type " + type);
  }
  return Reply{};
}

// The token is recorded as a problem, yet the request is still answered.
Reply FakeAppServer::storage_put(const Request& r) {
  if (r.headers.contains("x-plovik-worker")) {
    std::lock_guard lock(mu_);
    problems_.push_back("storage: " + r.target + " came with the worker token");
  }
  if (r.method != "PUT") return Reply{.status = 405};
  return Reply{};
}

// For "/rest/v1/projects?id=eq.p1&select=timeline_doc" the id is "p1". Without a '?', find gives
// npos, +1 wraps to 0, and the whole target fails the prefix test.
Reply FakeAppServer::projects(const Request& r) {
  if (options_.on_request) options_.on_request(r);
  const std::string key = options_.database_key;
  if (header(r, "apikey") != key || header(r, "authorization") != "Bearer " + key) {
    return json_reply(401, {{"message", "Invalid API key"}});
  }
  const std::string query = r.target.substr(r.target.find('?') + 1);
  constexpr std::string_view kPrefix = "id=eq.";
  constexpr std::string_view kSuffix = "&select=timeline_doc";
  if (!query.starts_with(kPrefix) || !query.ends_with(kSuffix)) {
    return json_reply(400, {{"message", "unexpected query"}});
  }
  const std::string id = query.substr(kPrefix.size(), query.size() - kPrefix.size() - kSuffix.size());
  std::lock_guard lock(mu_);
  const auto it = projects_.find(id);
  // An unknown project yields an empty array with 200.
  Json rows = Json::array();
  if (it != projects_.end()) {
    Json row = Json::object();
    row["timeline_doc"] = it->second;
    rows.push_back(std::move(row));
  }
  return json_reply(200, rows);
}

}  // namespace fake_app
