// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's client of the application server: the claim (a long poll for the next export, or
// one given export) and the operations on a claimed export (progress, sign, fail, the document
// fetch). Every call blocks its thread until the answer has been read; every call goes through
// the one HTTP agent.
//
//   const api::Api server = api::Api::from_env();
//   PLOVIK_ASSIGN_OR_RETURN(api::PollAnswer answer, server.poll(port, worker, std::nullopt, 15000));
//   if (auto* claim = std::get_if<api::Claim>(&answer)) {
//     PLOVIK_ASSIGN_OR_RETURN(std::string status, claim->lease.progress(42.0, "render"));
//   }
//
// Wire form: JSON bodies with their keys in ascending order and the JSON content type; the
// header "x-plovik-worker" (the worker token, empty when there is none) on every request and
// "x-plovik-export-lease" on the operations of an export. Requests carrying either never follow
// a redirect. Refused answers (status 400 or more) read "{label}: HTTP {status}: {message}".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "framekiln/frames/http.hpp"

namespace framekiln::api {

// Answers longer than this are not parsed (claims and documents included).
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;
// The longest failure text sent with `fail`, in characters.
inline constexpr std::size_t kMaxFailChars = 3900;

// How many characters of a text from the server reach a log line or an error text.
inline constexpr std::size_t kServerTextChars = 300;

// A text from the server (an answer's message, a status, a key) as log lines and error texts
// show it: its first 300 characters, invalid UTF-8 replaced and control characters escaped as
// common::debug_quoted escapes them ("\n", "\u{1b}"), so that no answer can fill the log or
// write a line of its own. server_text leaves it unquoted; quoted_server_text puts it in
// debug_quoted's double quotes.
std::string server_text(std::string_view text);
std::string quoted_server_text(std::string_view text);

// The error text of a failed request: "{label}: {transport text}" or, for a refused one,
// "{label}: HTTP {status}: {message}" where the message is server_text of the answer's JSON
// "error" string, else of its body (invalid UTF-8 replaced; a body over 10 MiB, or one that broke
// off, is empty).
std::string describe(std::string_view label, const http::Failure& failure);

class ExportLease;
struct Claim;

// What a poll found: nothing (with the server's long-poll flag) or a claimed export.
struct Idle {
  bool long_poll = false;
};
using PollAnswer = std::variant<Idle, Claim>;

// How long a request to the application server may take as a whole, so that an answer trickled
// a byte at a time cannot hold a worker. The program always uses these; tests shorten them.
struct Deadlines {
  // A claim: the wait it asks the server to hold it for, plus this: the answer's margin is every
  // other request's (a slow server, or a proxy that holds answers, claims as it does the rest).
  std::chrono::milliseconds claim_margin{60000};
  // Every other request (progress, sign, fail, succeed, the document, a presigned upload URL).
  std::chrono::milliseconds operation{60000};
};

// A plain value; each thread works on its own copy.
class Api {
 public:
  // The base URL of app_base_url() and PLOVIK_WORKER_TOKEN (empty when unset or not UTF-8).
  static Api from_env();
  // Every trailing "/" of `base_url` is dropped.
  Api(std::string base_url, std::string token, Deadlines deadlines = {});

  const std::string& base_url() const { return base_; }
  const std::string& token() const { return token_; }

  // Claims the next export queued on `port` (none: the hosted queue), or `export_id` only. With
  // `wait_ms` the server may hold the request that long while nothing is queued; the request's
  // deadline is that wait plus the claim margin. Errors:
  // describe("claim", ...), "claim: unreadable answer: {}", "claim: answer has no id",
  // "claim: answer has no project_id", "claim: answer has no lease".
  common::Result<PollAnswer> poll(std::optional<std::uint16_t> port, const std::string& worker_id,
                                  const std::optional<std::string>& export_id,
                                  std::optional<std::uint64_t> wait_ms) const;

  // The request to the application server at `path` with the worker header (and `lease`), and
  // the operation deadline.
  http::Request request(std::string method, const std::string& path,
                        const std::string* lease = nullptr) const;

  const Deadlines& deadlines() const { return deadlines_; }

 private:
  std::string base_;
  std::string token_;
  Deadlines deadlines_;
};

// The right to act on one claimed export. Copies are independent. Every operation answered with
// 409 (the lease is stale) or 410 (the row is gone) fails with the cancel text, "export canceled
// by user": the row is no longer this worker's, and the export stops quietly.
class ExportLease {
 public:
  ExportLease(Api api, std::string export_id, std::string lease)
      : api_(std::move(api)), export_id_(std::move(export_id)), lease_(std::move(lease)) {}

  const Api& api() const { return api_; }
  const std::string& export_id() const { return export_id_; }

  // A copy whose requests also end as soon as `stop` holds (asked about once a second while a
  // request waits), failing with the cancel text: a stop reaches a request whose server has gone
  // silent. None: they wait for their answer or their deadline.
  ExportLease heeding(std::function<bool()> stop) const;
  // Whether the stop it heeds holds.
  bool stopping() const { return stop_ && stop_(); }

  // Posts an operation to the export's URL and returns the answer. Errors: describe(label, ...),
  // "{label}: unreadable answer: {}". A `deadline` bounds the whole request (by default the
  // operation deadline).
  common::Result<nlohmann::json> post(
      std::string_view label, const nlohmann::json& body,
      std::optional<std::chrono::milliseconds> deadline = std::nullopt) const;

  // Reports progress (the percent clamped to 0..100, the stage name); with neither it is a bare
  // heartbeat. The row's status: "running" while the export is still ours.
  common::Result<std::string> progress(std::optional<double> percent,
                                       std::optional<std::string_view> stage) const;

  // A URL signed for `method` ("PUT", "GET") on the storage key, or none when the server signs
  // nothing (501). Errors: describe("sign {method} {key}", ...), "sign {key}: unreadable answer:
  // {}".
  common::Result<std::optional<std::string>> sign(const std::string& key,
                                                  const std::string& method) const;

  // Records the export as failed with `error` (invalid UTF-8 replaced, cut to 3900 characters).
  // The row's status, empty when the answer has none.
  common::Result<std::string> fail(
      std::string_view error, const std::string& worker_id, double seconds,
      std::optional<std::chrono::milliseconds> deadline = std::nullopt) const;

  // The export's editor document (GET of the export's URL). Errors: describe("timeline", ...),
  // "timeline: unreadable answer: {}", "timeline: project has no document".
  common::Result<nlohmann::json> document() const;

 private:
  std::string url() const;
  // The request to the export's URL, with the lease and the stop.
  http::Request request(std::string method) const;

  Api api_;
  std::string export_id_;
  std::string lease_;
  std::function<bool()> stop_;
};

// One claimed export.
struct Claim {
  std::string id;
  std::string project_id;
  ExportLease lease;
  nlohmann::json params;            // null when the answer had none
  std::optional<nlohmann::json> doc;  // the editor document, when the answer carried one
  bool live_progress = false;       // someone watches: finer progress
  bool ahead = false;               // claimed ahead: confirm before delivering
};

// Whether `id` is an export or project id as the worker accepts them: 1 to 128 of
// [A-Za-z0-9_-]. They name files and go into URLs and storage keys.
bool valid_id(std::string_view id);

// `text` percent-encoded for one URL path segment (all but [A-Za-z0-9-._~]).
std::string path_segment(std::string_view text);

}  // namespace framekiln::api
