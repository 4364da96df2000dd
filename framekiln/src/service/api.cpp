// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "framekiln/frames/app.hpp"
#include "framekiln/frames/cancel.hpp"
#include "framekiln/lower/json_read.hpp"
#include "framekiln/lower/json_write.hpp"

namespace framekiln::api {
namespace {

using Json = nlohmann::json;

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  // Each lead byte starts a character and the continuation bytes (10xxxxxx) after it are skipped
  // with it. So one two-byte "é" takes 2 bytes, and a count of 0 gives empty text.
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

std::string server_text(std::string_view text) {
  // No character is longer than 4 bytes, so cutting at 4×N bytes before repairing keeps enough for
  // N characters without converting very long text.
  const std::string valid = common::lossy_utf8(text.substr(0, 4 * kServerTextChars));
  return common::escape_controls(first_chars(valid, kServerTextChars));
}

// The same cut as server_text, returned in quoted form.
std::string quoted_server_text(std::string_view text) {
  return common::debug_quoted(
      first_chars(common::lossy_utf8(text.substr(0, 4 * kServerTextChars)), kServerTextChars));
}

namespace {

// C0 control bytes and DEL are checked. Bytes of 0x80 and above do not count as controls.
bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The answer of a successful request as JSON, or "{label}: unreadable answer: {}".
common::Result<Json> read_answer(std::string_view label, const std::string& body) {
  auto parsed = parse_bounded_json(body);
  if (!parsed) {
    // The reader's words may quote the answer.
    return common::fail(
        fmt::format("{}: unreadable answer: {}", label, server_text(parsed.error())));
  }
  return parsed;
}

// A serialisation error is reported with the request's label in front.
common::Result<std::string> body_text(std::string_view label, const Json& body) {
  auto text = write_compact_json(body);
  if (!text) return common::fail(fmt::format("{}: {}", label, text.error()));
  return text;
}

// A non-object answer, a missing key or a non-string value gives the fallback.
std::string string_or(const Json& answer, std::string_view key, std::string fallback) {
  if (answer.is_object()) {
    const auto it = answer.find(key);
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// 409 (the lease is no longer the row's) and 410 (the row is gone) on an export's operation: the
// row is no longer this worker's. That ends the export like a cancel: quietly, nothing saved,
// nothing recorded.
std::optional<std::string> row_lost(const std::string& export_id, std::string_view label,
                                    const http::Failure& failure) {
  // Any other status returns nullopt, and the caller describes the failure instead. These two are
  // reported with the cancel text, so callers treat them as a user cancel.
  if (failure.status != 409 && failure.status != 410) return std::nullopt;
  static const auto log = common::log::get("framekiln::claimed");
  log->info("export {}: {} refused with HTTP {} — the row is no longer ours", export_id, label,
            failure.status);
  return std::string(kCanceledByUser);
}

// Only a JSON true counts. The string "true" or the number 1 do not.
bool literal_true(const Json& answer, std::string_view key) {
  const auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// 1 to 128 ASCII letters, digits, underscores or hyphens. With no slash, dot or percent, such an
// id fits into a path segment unchanged.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// Unreserved characters stay as they are. Every other byte is percent-encoded in uppercase hex, so
// a space gives "%20" and "é" gives "%C3%A9".
std::string path_segment(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string describe(std::string_view label, const http::Failure& failure) {
  // Failures that are not refusals carry their own text. A refusal's body is read only when it
  // arrived whole, and its "error" string is preferred over the raw body.
  if (!failure.refused()) return fmt::format("{}: {}", label, failure.text);
  const std::string text = failure.body_whole ? common::lossy_utf8(failure.body) : std::string();
  std::string message;
  if (auto parsed = parse_bounded_json(text); parsed && parsed->is_object()) {
    const auto error = parsed->find("error");
    if (error != parsed->end() && error->is_string()) message = error->get<std::string>();
  }
  // SECURITY: the message goes into log lines and fail texts: cut, and no line of its own.
  return fmt::format("{}: HTTP {}: {}", label, failure.status,
                     server_text(message.empty() ? text : message));
}

Api Api::from_env() {
  // A missing or non-UTF-8 token becomes an empty string, which is still sent in the header.
  const char* token = std::getenv("PLOVIK_WORKER_TOKEN");
  return Api(app_base_url(),
             token != nullptr && common::valid_utf8(token) ? std::string(token) : std::string());
}

// Trailing slashes are trimmed because paths begin with '/': "x/" + "/api" gives "x/api".
Api::Api(std::string base_url, std::string token, Deadlines deadlines)
    : base_(std::move(base_url)), token_(std::move(token)), deadlines_(deadlines) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

http::Request Api::request(std::string method, const std::string& path,
                           const std::string* lease) const {
  // Every request carries the worker token and the operation deadline. The lease header is added
  // only when a lease is given, and the JSON content type only on POST.
  http::Request r{
      .method = std::move(method), .url = base_ + path, .deadline = deadlines_.operation};
  r.headers.push_back({"x-plovik-worker", token_});
  if (lease != nullptr) r.headers.push_back({"x-plovik-export-lease", *lease});
  if (r.method == "POST") r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

common::Result<PollAnswer> Api::poll(std::optional<std::uint16_t> port,
                                     const std::string& worker_id,
                                     const std::optional<std::string>& export_id,
                                     std::optional<std::uint64_t> wait_ms) const {
  // A missing port is sent as null, and export_id and wait_ms only when given.
  Json body = {{"port", port ? Json(*port) : Json(nullptr)}, {"worker_id", worker_id}};
  if (export_id) body["export_id"] = *export_id;
  if (wait_ms) body["wait_ms"] = *wait_ms;
  http::Request req = request("POST", "/api/exports/worker/claim");
  // The wait is taken up to a day, so that the sum stays representable.
  const auto held = std::min<std::uint64_t>(wait_ms.value_or(0), 86400000);
  // A wait of 5000 ms gives a deadline of 5 s plus the claim margin, so a long poll is not cut off
  // by the usual operation deadline.
  req.deadline = std::chrono::milliseconds(held) + deadlines_.claim_margin;
  PLOVIK_ASSIGN_OR_RETURN(req.body, body_text("claim", body));
  auto got = http::agent().fetch(req, kMaxAnswerBytes);
  if (!got) return common::fail(describe("claim", got.error()));
  PLOVIK_ASSIGN_OR_RETURN(Json answer, read_answer("claim", got->body));

  const Json* exp = nullptr;
  if (answer.is_object()) {
    const auto it = answer.find("export");
    if (it != answer.end() && !it->is_null()) exp = &*it;
  }
  // A missing or null "export" means there is no work. long_poll is reported only when it is
  // literally true.
  if (exp == nullptr) return Idle{answer.is_object() && literal_true(answer, "long_poll")};

  // SECURITY: the ids name a file and go into URLs and storage keys; the lease goes into a
  // header as it stands.
  const std::string id = string_or(*exp, "id", "");
  if (!valid_id(id)) return common::fail("claim: answer has no id");
  const std::string project_id = string_or(*exp, "project_id", "");
  if (!valid_id(project_id)) return common::fail("claim: answer has no project_id");
  const auto lease = answer.find("lease");
  // The lease must be a string without control bytes, because it goes into a header as it stands.
  if (lease == answer.end() || !lease->is_string() || has_control(lease->get_ref<const std::string&>())) {
    return common::fail("claim: answer has no lease");
  }

  Claim claim{.id = id,
              .project_id = project_id,
              .lease = ExportLease(*this, id, lease->get<std::string>()),
              .params = nullptr};
  // params stays null unless the export object has the key. When present it is taken whatever its
  // type, null included.
  if (exp->is_object()) {
    if (const auto params = exp->find("params"); params != exp->end()) claim.params = *params;
  }
  // The document is moved out of the answer, which is not used afterwards.
  if (auto doc = answer.find("doc"); doc != answer.end() && !doc->is_null()) {
    claim.doc = std::move(*doc);
  }
  claim.live_progress = literal_true(answer, "live_progress");
  claim.ahead = literal_true(answer, "ahead");
  return claim;
}

std::string ExportLease::url() const { return "/api/exports/worker/" + path_segment(export_id_); }

// This returns a copy with a stop predicate. The lease it is called on is left unchanged.
ExportLease ExportLease::heeding(std::function<bool()> stop) const {
  ExportLease copy = *this;
  copy.stop_ = std::move(stop);
  return copy;
}

http::Request ExportLease::request(std::string method) const {
  http::Request req = api_.request(std::move(method), url(), &lease_);
  if (stop_) {
    // While waiting, a request polls the stop. A true result ends it with the cancel text, which
    // stopped() recognises.
    req.on_wait = [stop = stop_]() -> common::Status {
      if (stop()) return common::fail(std::string(kCanceledByUser));
      return {};
    };
  }
  return req;
}

namespace {

// The request was ended by the lease's stop.
bool stopped(const http::Failure& failure) {
  // Both the stop flag and the exact cancel text must match, so other stopped requests are
  // described as failures.
  return failure.stopped && failure.text == kCanceledByUser;
}

}  // namespace

// Failures are checked in order: a stop becomes a cancel, a lost row becomes a cancel, and
// anything else is described. A given deadline replaces the operation deadline.
common::Result<Json> ExportLease::post(std::string_view label, const Json& body,
                                       std::optional<std::chrono::milliseconds> deadline) const {
  http::Request req = request("POST");
  if (deadline) req.deadline = deadline;
  PLOVIK_ASSIGN_OR_RETURN(req.body, body_text(label, body));
  auto got = http::agent().fetch(req, kMaxAnswerBytes);
  if (!got) {
    if (stopped(got.error())) return common::fail(std::string(kCanceledByUser));
    if (auto lost = row_lost(export_id_, label, got.error())) return common::fail(*lost);
    return common::fail(describe(label, got.error()));
  }
  return read_answer(label, got->body);
}

common::Result<std::string> ExportLease::progress(std::optional<double> percent,
                                                  std::optional<std::string_view> stage) const {
  Json body = {{"op", "progress"}};
  // A NaN stays NaN through the clamp and is written as null.
  if (percent) body["progress_pct"] = std::isnan(*percent) ? *percent : std::clamp(*percent, 0.0, 100.0);
  if (stage) body["stage"] = *stage;
  PLOVIK_ASSIGN_OR_RETURN(const Json answer, post("progress", body));
  // An answer without a string status reads as "running".
  return string_or(answer, "status", "running");
}

common::Result<std::optional<std::string>> ExportLease::sign(const std::string& key,
                                                             const std::string& method) const {
  const Json body = {{"op", "sign"}, {"key", key}, {"method", method}};
  const std::string label = fmt::format("sign {} {}", method, key);
  http::Request req = request("POST");
  PLOVIK_ASSIGN_OR_RETURN(req.body, body_text(label, body));
  auto got = http::agent().fetch(req, kMaxAnswerBytes);
  if (!got) {
    if (stopped(got.error())) return common::fail(std::string(kCanceledByUser));
    // The server has no object storage to sign for.
    if (got.error().status == 501) return std::nullopt;
    if (auto lost = row_lost(export_id_, label, got.error())) return common::fail(*lost);
    return common::fail(describe(label, got.error()));
  }
  PLOVIK_ASSIGN_OR_RETURN(const Json answer, read_answer(fmt::format("sign {}", key), got->body));
  if (answer.is_object()) {
    if (const auto u = answer.find("url"); u != answer.end() && u->is_string()) {
      return u->get<std::string>();
    }
  }
  return std::nullopt;
}

common::Result<std::string> ExportLease::fail(std::string_view error, const std::string& worker_id,
                                              double seconds,
                                              std::optional<std::chrono::milliseconds> deadline) const {
  // Made valid first: the body writer refuses invalid UTF-8, and the report would be lost.
  const std::string text = common::lossy_utf8(error);
  // The error is cut to kMaxFailChars characters after repair, so the cut falls on a character
  // boundary.
  const Json body = {{"op", "fail"},
                     {"error", first_chars(text, kMaxFailChars)},
                     {"seconds", seconds},
                     {"worker_id", worker_id}};
  PLOVIK_ASSIGN_OR_RETURN(const Json answer, post("fail", body, deadline));
  // An answer without a string status gives an empty string.
  return string_or(answer, "status", "");
}

// This is a GET on the lease's URL. A stop or a lost row ends it as a cancel, and an answer
// without a non-null "doc" is a failure.
common::Result<Json> ExportLease::document() const {
  auto got = http::agent().fetch(request("GET"), kMaxAnswerBytes);
  if (!got) {
    if (stopped(got.error())) return common::fail(std::string(kCanceledByUser));
    if (auto lost = row_lost(export_id_, "timeline", got.error())) return common::fail(*lost);
    return common::fail(describe("timeline", got.error()));
  }
  PLOVIK_ASSIGN_OR_RETURN(Json answer, read_answer("timeline", got->body));
  if (answer.is_object()) {
    if (auto doc = answer.find("doc"); doc != answer.end() && !doc->is_null()) {
      return std::move(*doc);
    }
  }
  return common::fail("timeline: project has no document");
}

}  // namespace framekiln::api
