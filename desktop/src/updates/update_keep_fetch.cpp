// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The resumable download of an update archive: range requests guarded by the entity tag,
// retries with a doubling wait whose count restarts whenever data arrived, an overall deadline,
// events for the page, and the signature check of the finished file.
//
// The status of every answer is decided in libcurl's header callback, before any of its body is
// written: an error body never reaches the partial file. The file is bounded (by the size the
// manifest or the answer states, and by the largest archive there can be), and so is the number
// of attempts, whatever each brings.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include "app_lib/updates/update_keep.hpp"
#include "common/atomic_file.hpp"
#include "common/cfree.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "update_keep_http.hpp"

namespace app_lib::update_keep {
namespace {

constexpr std::string_view kTimedOut =
    "the download timed out — what arrived is kept and the next try picks up from there";
constexpr std::string_view kLongerThanTheFile = "the download came out longer than the file";
constexpr std::string_view kRefusedRedirect =
    "the server redirected the download from https to plain http, which is not followed";
constexpr std::size_t kWriteBuffer = 1 << 20;
// libcurl hands the body over in pieces of at most this size.
constexpr long kReceiveBuffer = 256 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::update_keep");
  return log;
}

// A header value a client can read as text: visible ASCII, spaces and tabs.
bool visible_ascii(std::string_view s) {
  for (char c : s) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string status_text(long status) {
  const std::string_view reason = reason_phrase(status);
  std::string out = "Download request failed with status: " + std::to_string(status);
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

// How one attempt ended.
struct Outcome {
  enum class Kind { Done, Retry, Final };
  Kind kind = Kind::Done;
  std::string error;
  bool got_data = false;  // Retry: this attempt received body bytes
};

// One download: its place on disk, what is known of the partial file, and the working state
// of the current attempt, which libcurl's callbacks (noexcept) fill in.
struct Download {
  const Source& source;
  const KeptFiles& files;
  const EventSink& events;
  Clock& clock;
  std::optional<Clock::time_point> deadline;
  // The most bytes the file may hold before the answer states its size, and whether that bound
  // is the archive's own size (from the manifest) or only the largest there can be.
  std::uint64_t bound = 0;
  bool bound_is_size = false;

  std::uint64_t have = 0;
  PartialMeta meta;

  // Per attempt.
  CURL* curl = nullptr;
  bool accepted = false;  // the final answer's headers were taken; its body follows
  std::optional<std::string> etag, content_range, location;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::optional<Outcome> decided;  // set when the callbacks ended the attempt
  bool timed_out = false;
  bool got_data = false;
  common::UniqueFd fd;
  std::string buffer;

  void emit(const DownloadEvent& e) const {
    if (!events) return;
    try {
      events(e);
    } catch (...) {
      // A page that cannot take an event does not stop the download.
    }
  }

  bool past_deadline() const { return deadline && clock.now() >= *deadline; }

  void reset_partial() {
    std::error_code ec;
    fs::remove(files.partial, ec);
    have = 0;
    meta.etag.reset();
    meta.total.reset();
    buffer.clear();
  }

  // Removes the partial file and its record: what arrived cannot be part of the archive.
  void discard() {
    reset_partial();
    std::error_code ec;
    fs::remove(files.meta, ec);
  }

  void begin_attempt(CURL* c) {
    curl = c;
    accepted = false;
    decided.reset();
    timed_out = false;
    got_data = false;
    fd.reset();
    buffer.clear();
    begin_header_block();
  }

  void begin_header_block() {
    etag.reset();
    content_range.reset();
    location.reset();
    content_length.reset();
    chunked = false;
  }

  // Writes the buffered body to the partial file; the error text is the system's.
  common::Status flush() {
    if (buffer.empty()) return {};
    auto written = common::write_all(fd.get(), buffer);
    buffer.clear();
    return written;
  }

  bool open_partial(int flags) {
    fd.reset(
        ::open(files.partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0666));
    if (!fd) {
      decided = Outcome{Outcome::Kind::Final,
                        "couldn't write the download: " + common::os_error_text(errno)};
      return false;
    }
    return true;
  }

  // The end of a header block: decides what to do with this answer. False ends the transfer.
  bool decide() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && location) {
      if (detail::redirect_allowed(source.url, *location)) return true;  // libcurl goes there
      decided = Outcome{Outcome::Kind::Final, std::string(kRefusedRedirect)};
      return false;
    }

    if (status == 200) {
      const std::optional<std::uint64_t> total = chunked ? std::nullopt : content_length;
      if (too_large(total)) return false;
      have = 0;
      meta.total = total;
      if (!open_partial(O_TRUNC)) return false;
    } else if (status == 206) {
      std::optional<ContentRange> range;
      if (content_range && visible_ascii(*content_range))
        range = parse_content_range(*content_range);
      if (!range || range->first != have) {
        reset_partial();
        decided = Outcome{Outcome::Kind::Retry, "the server sent a different range", false};
        return false;
      }
      if (too_large(range->total)) return false;
      if (range->total) meta.total = range->total;
      if (!open_partial(O_APPEND)) return false;
    } else if (status == 416) {
      if (have > 0 && meta.total == have) {
        emit(DownloadEvent::started(have, have));
        decided = Outcome{Outcome::Kind::Done};
        return false;
      }
      reset_partial();
      decided = Outcome{Outcome::Kind::Retry, "the server refused the range; starting over", false};
      return false;
    } else {
      const bool retryable = status == 408 || status == 429 || (status >= 500 && status <= 599);
      decided = Outcome{retryable ? Outcome::Kind::Retry : Outcome::Kind::Final,
                        status_text(status), false};
      return false;
    }

    if (etag) meta.etag = *etag;
    // The record is on disk before any byte of this answer is appended.
    (void)write_whole(files.meta, meta.to_json_text());
    emit(DownloadEvent::started(meta.total, have));
    accepted = true;
    return true;
  }

  bool on_header_line(std::string_view line) {
    if (accepted) return true;  // trailers after the body
    const std::string_view content = common::trim_header_value(line);
    if (content.empty()) return decide();
    if (content.starts_with("HTTP/")) {
      begin_header_block();
      return true;
    }
    const std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view name = common::trim_header_value(content.substr(0, colon));
    const std::string_view value = common::trim_header_value(content.substr(colon + 1));
    if (common::iequals_ascii(name, "etag")) {
      if (visible_ascii(value)) etag = std::string(value);
    } else if (common::iequals_ascii(name, "content-range")) {
      content_range = std::string(value);
    } else if (common::iequals_ascii(name, "content-length")) {
      content_length = parse_u64(value);
    } else if (common::iequals_ascii(name, "transfer-encoding")) {
      chunked = value.find("chunked") != std::string_view::npos;
    } else if (common::iequals_ascii(name, "location")) {
      location = std::string(value);
    }
    return true;
  }

  // An answer that states a size above the bound ends the download: no retry brings a smaller
  // one, and the file is not started.
  bool too_large(std::optional<std::uint64_t> total) {
    if (!total || *total <= bound) return false;
    decided = Outcome{Outcome::Kind::Final,
                      fmt::format("the server offers {} bytes, more than the update can be ({} "
                                  "bytes) — nothing was downloaded",
                                  *total, bound)};
    return true;
  }

  bool on_body(std::string_view data) {
    if (!accepted) return false;
    if (past_deadline()) {
      timed_out = true;
      return false;
    }
    // SECURITY: nothing is written past the size the file has (or can have).
    const std::uint64_t limit = meta.total.value_or(bound);
    if (data.size() > limit - std::min(limit, have)) {
      if (meta.total || bound_is_size) {
        reset_partial();
        decided = Outcome{Outcome::Kind::Retry, std::string(kLongerThanTheFile), true};
      } else {
        discard();
        decided =
            Outcome{Outcome::Kind::Final,
                    fmt::format("the download came out larger than an update can be ({} bytes) — "
                                "nothing of it was kept",
                                bound)};
      }
      return false;
    }
    buffer.append(data);
    if (buffer.size() >= kWriteBuffer) {
      if (auto flushed = flush(); !flushed) {
        decided = Outcome{Outcome::Kind::Final, "couldn't write the download: " + flushed.error()};
        return false;
      }
    }
    have += data.size();
    got_data = true;
    emit(DownloadEvent::progress(data.size()));
    return true;
  }
};

size_t header_cb(char* data, size_t size, size_t n, void* user) noexcept {
  try {
    return static_cast<Download*>(user)->on_header_line(std::string_view(data, size * n)) ? size * n
                                                                                          : 0;
  } catch (...) {
    return 0;
  }
}

size_t body_cb(char* data, size_t size, size_t n, void* user) noexcept {
  try {
    return static_cast<Download*>(user)->on_body(std::string_view(data, size * n)) ? size * n : 0;
  } catch (...) {
    return 0;
  }
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* d = static_cast<Download*>(user);
  if (d->past_deadline()) {
    d->timed_out = true;
    return 1;
  }
  return 0;
}

std::string curl_failure(std::string_view what, CURLcode rc, const char* error_buffer) {
  std::vector<std::string> causes{curl_easy_strerror(rc)};
  if (error_buffer[0] != '\0' && causes[0] != error_buffer) causes.emplace_back(error_buffer);
  return error_chain(what, causes);
}

// One request for the rest of the archive.
Outcome fetch_once(Download& d, const RetryPolicy& policy) {
  if (d.past_deadline()) return {Outcome::Kind::Final, std::string(kTimedOut)};

  common::CUnique<CURL, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) return {Outcome::Kind::Final, "could not start an HTTP request"};
  CURL* c = curl.get();
  common::CUnique<curl_slist, curl_slist_free_all> headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) (void)headers.release(), headers.reset(next);
  };
  bool has_accept = false;
  for (const auto& [name, value] : d.source.headers) {
    has_accept = has_accept || common::iequals_ascii(name, "accept");
    // An empty value is written "Name;" (libcurl drops "Name:").
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) add("Accept: application/octet-stream");
  if (d.have > 0) {
    add(fmt::format("Range: bytes={}-", d.have));
    if (d.meta.etag) add("If-Range: " + *d.meta.etag);
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  d.begin_attempt(c);
  detail::set_request_options(c, d.source.url);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout.count()));
  // libcurl has no per-read time-out: at least one byte a second over the whole period.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(policy.read_timeout.count() / 1000)));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &body_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &progress_cb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (d.source.no_proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else if (d.source.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, d.source.proxy->c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);

  if (d.timed_out) {
    (void)d.flush();
    return {Outcome::Kind::Final, std::string(kTimedOut)};
  }
  if (d.decided) return *d.decided;
  if (!d.accepted) {
    if (detail::refused_redirect(c, d.source.url, rc)) {
      return {Outcome::Kind::Final, std::string(kRefusedRedirect)};
    }
    return {Outcome::Kind::Retry, curl_failure("error sending request", rc, error_buffer), false};
  }

  // The body ended: completely, early, or with a read error.
  const bool ended = rc == CURLE_OK || rc == CURLE_PARTIAL_FILE;
  if (auto flushed = d.flush(); !flushed) {
    return {Outcome::Kind::Final, "couldn't write the download: " + flushed.error()};
  }
  (void)::fsync(d.fd.get());
  d.fd.reset();
  if (!ended) {
    return {Outcome::Kind::Retry, curl_failure("error reading the body", rc, error_buffer),
            d.got_data};
  }
  if (d.meta.total) {
    if (d.have < *d.meta.total) {
      return {Outcome::Kind::Retry, "the connection closed early", d.got_data};
    }
    if (d.have > *d.meta.total) {  // a range that states a total below where it starts
      d.reset_partial();
      return {Outcome::Kind::Retry, std::string(kLongerThanTheFile), d.got_data};
    }
  } else if (rc == CURLE_PARTIAL_FILE) {
    return {Outcome::Kind::Retry, curl_failure("error reading the body", rc, error_buffer),
            d.got_data};
  }
  return {Outcome::Kind::Done};
}

}  // namespace

DownloadEvent DownloadEvent::started(std::optional<std::uint64_t> content_length,
                                     std::uint64_t resumed_from) {
  DownloadEvent e;
  e.kind = Kind::Started;
  e.content_length = content_length;
  e.resumed_from = resumed_from;
  return e;
}

DownloadEvent DownloadEvent::progress(std::uint64_t chunk_length) {
  DownloadEvent e;
  e.kind = Kind::Progress;
  e.chunk_length = chunk_length;
  return e;
}

DownloadEvent DownloadEvent::retrying(std::uint32_t attempt, std::uint64_t in_ms,
                                      std::uint64_t have, std::string error) {
  DownloadEvent e;
  e.kind = Kind::Retrying;
  e.attempt = attempt;
  e.in_ms = in_ms;
  e.have = have;
  e.error = std::move(error);
  return e;
}

DownloadEvent DownloadEvent::finished() { return DownloadEvent{}; }

nlohmann::ordered_json DownloadEvent::to_json() const {
  using J = nlohmann::ordered_json;
  J data;
  J out;
  switch (kind) {
    case Kind::Started:
      out["event"] = "Started";
      data["contentLength"] = content_length ? J(*content_length) : J();
      data["resumedFrom"] = resumed_from;
      break;
    case Kind::Progress:
      out["event"] = "Progress";
      data["chunkLength"] = chunk_length;
      break;
    case Kind::Retrying:
      out["event"] = "Retrying";
      data["attempt"] = attempt;
      data["inMs"] = in_ms;
      data["have"] = have;
      data["error"] = error;
      break;
    case Kind::Finished:
      out["event"] = "Finished";
      return out;
  }
  out["data"] = std::move(data);
  return out;
}

Source Source::of(const Update& update) {
  return Source{update.download_url, update.headers,   update.proxy, update.no_proxy,
                update.version,      update.signature, update.size};
}

std::optional<ContentRange> parse_content_range(std::string_view header) {
  std::string_view s = common::trim_header_value(header);
  if (!s.starts_with("bytes") || s.size() <= 5) return std::nullopt;
  s.remove_prefix(5);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = s.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_u64(common::trim_header_value(range.substr(0, dash)));
  if (!first) return std::nullopt;
  ContentRange out{*first, std::nullopt};
  const std::string_view total = common::trim_header_value(s.substr(slash + 1));
  if (total == "*") return out;
  if (total.empty() || total.starts_with('+')) return std::nullopt;
  out.total = parse_u64(total);
  if (!out.total) return std::nullopt;
  return out;
}

std::string error_chain(std::string_view text, std::span<const std::string> causes) {
  std::string out(text);
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

common::Result<Archive> fetch_resumable(const fs::path& folder, const Source& source,
                                        const RetryPolicy& policy,
                                        std::optional<Clock::time_point> deadline,
                                        std::string_view public_key, const EventSink& events,
                                        Clock& clock) {
  auto files = kept_files(folder, source.version);
  if (!files) return common::fail("not a version: " + source.version);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::fail("couldn't make the download folder: " + ec.message());

  Download d{source, *files, events, clock, deadline};
  d.bound = std::min(policy.largest_archive, source.size.value_or(policy.largest_archive));
  d.bound_is_size = source.size && *source.size <= policy.largest_archive;
  auto stored = common::read_file(files->meta, 64 * 1024);
  std::optional<PartialMeta> meta = stored ? PartialMeta::parse(*stored) : std::nullopt;
  if (meta && meta->signature == source.signature) {
    d.meta = std::move(*meta);
  } else {
    // Bytes of another release (or of unknown origin) never join this one.
    fs::remove(files->partial, ec);
    d.meta = PartialMeta{source.signature, std::nullopt, std::nullopt};
  }
  struct stat st {};
  d.have = ::lstat(files->partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)
               ? static_cast<std::uint64_t>(st.st_size)
               : 0;
  if (d.have == 0) {
    d.meta.etag.reset();
    d.meta.total.reset();
  }

  std::uint32_t attempt = 0;  // in a row without data
  std::uint32_t made = 0;     // in all
  bool restarted = false;
  for (;;) {
    Outcome outcome = fetch_once(d, policy);
    ++made;
    if (outcome.kind == Outcome::Kind::Final) return common::fail(std::move(outcome.error));
    if (outcome.kind == Outcome::Kind::Retry) {
      if (outcome.got_data) attempt = 0;
      ++attempt;
      if (attempt > policy.attempts || made >= policy.most_attempts) {
        return common::fail(std::move(outcome.error));
      }
      const int doublings = static_cast<int>(std::min<std::uint32_t>(attempt - 1, 16));
      const auto wait =
          std::min(policy.base_wait * (std::int64_t{1} << doublings), policy.longest_wait);
      logger()->warn("update {} download dropped at {} bytes ({}); again in {}", source.version,
                     d.have, outcome.error, wait);
      d.emit(DownloadEvent::retrying(attempt, static_cast<std::uint64_t>(wait.count()), d.have,
                                     outcome.error));
      clock.sleep_for(wait);
      continue;
    }

    d.emit(DownloadEvent::finished());
    auto archive = Archive::open(files->partial);
    if (!archive) return common::fail("couldn't read the download back: " + archive.error());
    auto verified = verify_signature(*archive, source.signature, public_key);
    if (verified) {
      fs::remove(files->meta, ec);
      return std::move(*archive);
    }
    fs::remove(files->partial, ec);
    fs::remove(files->meta, ec);
    if (restarted || made >= policy.most_attempts) return common::fail(verified.error());
    restarted = true;
    logger()->warn("update {} failed its check, fetching it again whole: {}", source.version,
                   verified.error());
    d.have = 0;
    d.meta = PartialMeta{source.signature, std::nullopt, std::nullopt};
  }
}

}  // namespace app_lib::update_keep
