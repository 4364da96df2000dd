// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The network side of delivery: the history copy's upload URL, uploads with retries and the
// success report with retries.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/log.hpp"
#include "common/progress.hpp"
#include "common/utf8.hpp"
#include "framekiln/frames/cancel.hpp"
#include "framekiln/frames/http.hpp"
#include "framekiln/lower/json_read.hpp"
#include "framekiln/lower/json_write.hpp"
#include "framekiln/service/delivery.hpp"

namespace framekiln::claimed {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kUploadAttempts = 5;
constexpr int kSucceedAttempts = 3;

const auto& logger() {
  static const auto log = common::log::get("framekiln::claimed");
  return log;
}

// PLOVIK_WORKER_TOKEN, read now; empty when unset or not UTF-8.
std::string worker_token() {
  const char* token = std::getenv("PLOVIK_WORKER_TOKEN");
  return token != nullptr && common::valid_utf8(token) ? std::string(token) : std::string();
}

// A failed request in the HTTP client's words; an answered one as "{url}: status code {}". The
// URL loses its query: a signed URL's signature must not reach logs or the user. It came from the
// server, so it is shown as one of its texts.
std::string client_text(const std::string& url, long status) {
  return fmt::format("{}: status code {}", api::server_text(http::display_form(url)), status);
}

// How often a wait between attempts looks for a stop.
constexpr std::chrono::milliseconds kRestLook{100};

// Waits `wait` between two attempts, unless `stopping` comes to hold first; whether it did.
bool rest_until_stopped(std::chrono::milliseconds wait, const std::function<bool()>& stopping) {
  const auto until = Clock::now() + wait;
  for (;;) {
    if (stopping()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kRestLook));
  }
}

}  // namespace

common::Result<std::size_t> UploadReader::read(std::span<char> out) {
  const std::uint64_t left = total_ - std::min(sent_, total_);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
  ssize_t n = 0;
  if (want > 0) {
    do {
      n = ::read(file_.get(), out.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return common::fail(common::os_error_text(errno));
  }
  sent_ += static_cast<std::uint64_t>(n);
  if (progress_ && !progress_(static_cast<double>(sent_) /
                              static_cast<double>(std::max<std::uint64_t>(total_, 1)))) {
    return common::fail(std::string(kCanceledByUser));
  }
  return static_cast<std::size_t>(n);
}

common::Status UploadReader::still_wanted() {
  if (!progress_) return {};
  // The same figure again: a question, not progress.
  const common::progress::AskingOnly asking;
  if (progress_(static_cast<double>(std::min(sent_, total_)) /
                static_cast<double>(std::max<std::uint64_t>(total_, 1)))) {
    return {};
  }
  return common::fail(std::string(kCanceledByUser));
}

common::Result<Upload> presign_history(const std::string& base_url, const std::string& project_id,
                                       const std::string& filename,
                                       const std::string& content_type) {
  const api::Api server(base_url, worker_token());
  http::Request request = server.request("POST", "/api/upload-url");
  auto body = write_compact_json(
      {{"content_type", content_type}, {"filename", filename}, {"project_id", project_id}});
  if (!body) return common::fail(fmt::format("presign: {}", body.error()));
  request.body = std::move(*body);
  auto got = http::agent().fetch(request, api::kMaxAnswerBytes);
  if (!got) {
    const http::Failure& failure = got.error();
    return common::fail(fmt::format("presign: {}", failure.refused()
                                                       ? client_text(request.url, failure.status)
                                                       : failure.text));
  }
  auto answer = parse_bounded_json(got->body);
  if (!answer) {
    return common::fail(fmt::format("presign parse: {}", api::server_text(answer.error())));
  }
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (!answer->is_object()) return std::nullopt;
    const auto it = answer->find(key);
    if (it == answer->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto key = text("key");
  if (!key) return common::fail("presign: no key");
  auto url = text("upload_url");
  if (!url) return common::fail("presign: no upload_url");
  if (url->starts_with("/")) url = server.base_url() + *url;
  // SECURITY: an upload URL elsewhere (object storage, another host) must not get the token.
  const bool own = http::same_origin(*url, server.base_url());
  return Upload{
      .key = *key, .url = std::move(*url), .content_type = content_type, .send_worker_header = own};
}

PresignThread PresignThread::start(std::string base_url, std::string project_id,
                                   std::string filename, std::string content_type) {
  PresignThread presign;
  presign.slot_ = std::make_shared<std::optional<common::Result<Upload>>>();
  try {
    presign.thread_ = std::thread([slot = presign.slot_, base = std::move(base_url),
                                   project = std::move(project_id), name = std::move(filename),
                                   type = std::move(content_type)] {
      // Whatever escapes leaves the slot empty: delivery then asks itself.
      try {
        *slot = presign_history(base, project, name, type);
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    presign.slot_.reset();
  }
  return presign;
}

PresignThread::~PresignThread() {
  if (thread_.joinable()) thread_.detach();
}

std::optional<common::Result<Upload>> PresignThread::join() {
  if (!thread_.joinable()) return std::nullopt;
  thread_.join();
  return std::move(*slot_);
}

common::Status upload(const Upload& to, const fs::path& file, std::uint64_t length,
                      std::function<bool(double)> progress, const Timing& timing) {
  const std::string token = worker_token();
  auto wait = timing.upload_first_retry;
  for (int attempt = 1;; ++attempt) {
    common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      return common::fail(fmt::format("read {}: {}", common::debug_quoted(file.string()),
                                      common::os_error_text(errno)));
    }
    UploadReader reader(progress, length, std::move(fd));
    http::Request request{.method = "PUT", .url = to.url};
    if (to.send_worker_header) request.headers.push_back({"x-plovik-worker", token});
    request.headers.push_back({"Content-Type", to.content_type});
    request.read = [&reader](std::span<char> out) { return reader.read(out); };
    request.length = length;  // sent as Content-Length
    // A redirect is not followed: it would carry the headers to another place. While nothing
    // moves (a stalled body, an answer that does not come) a stop is still heard.
    const auto got = http::agent().stream(
        request, http::Receiver{.on_wait = [&reader] { return reader.still_wanted(); }});

    // An answer's status decides, even one that came while the body was still going out.
    const long status = got ? *got : (got.error().stopped ? 0 : got.error().status);
    if (status >= 200 && status < 300 && got) return {};
    std::string text;
    bool final = false;
    if (status >= 300) {
      text = client_text(to.url, status);
      // A redirect stored nothing, and a refusal stays a refusal; only 5xx and 429 may pass.
      final = status < 500 && status != 429;
    } else {
      text = got.error().text;
      final = text.find(kCanceledByUser) != std::string::npos;
    }
    if (final || attempt == kUploadAttempts) return common::fail(std::move(text));
    logger()->warn("upload attempt {} failed ({}), retrying", attempt, text);
    // The wait hears a stop or a cancel, asked as the progress callback's question.
    if (rest_until_stopped(wait, [&reader] { return !reader.still_wanted(); })) {
      return common::fail(std::string(kCanceledByUser));
    }
    wait *= 2;
  }
}

common::Result<std::string> succeed(const api::ExportLease& lease, const std::string& key,
                                    std::uint64_t bytes, const std::optional<std::string>& path,
                                    Clock::time_point start, const std::string& worker_id,
                                    const Timing& timing) {
  for (int attempt = 1;; ++attempt) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Json body = {{"op", "succeed"},
                       {"output_bytes", bytes},
                       {"output_key", key},
                       {"output_path", path ? Json(*path) : Json(nullptr)},
                       {"seconds", std::isfinite(seconds) ? Json(seconds) : Json(nullptr)},
                       {"worker_id", worker_id}};
    auto answer = lease.post("complete", body);
    if (answer) {
      if (answer->is_object()) {
        const auto status = answer->find("status");
        if (status != answer->end() && status->is_string()) return status->get<std::string>();
      }
      return std::string();
    }
    // A stale lease (409/410) is final: the row is no longer ours.
    if (attempt == kSucceedAttempts || answer.error() == kCanceledByUser) {
      return common::fail(std::move(answer).error());
    }
    logger()->warn("export {}: succeed attempt {} failed ({}), retrying", lease.export_id(),
                   attempt, answer.error());
    if (rest_until_stopped(attempt == 1 ? timing.succeed_first_retry : timing.succeed_second_retry,
                           [&lease] { return lease.stopping(); })) {
      return common::fail(std::string(kCanceledByUser));
    }
  }
}

}  // namespace framekiln::claimed
