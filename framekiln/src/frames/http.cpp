// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/cfree.hpp"
#include "common/tcp_table.hpp"
#include "common/utf8.hpp"

namespace framekiln::http {
namespace {

// Idle easy handles kept for reuse (each keeps its connections open).
constexpr std::size_t kMaxIdleHandles = 8;
// Bodies are handed over in pieces of up to this size.
constexpr long kBufferBytes = 262144;
constexpr long kConnectSecs = 15;
// A transfer that moves less than a byte a second for this long is given up.
constexpr long kStallSecs = 90;

using Easy = common::CUnique<CURL, curl_easy_cleanup>;
using HeaderList = common::CUnique<curl_slist, curl_slist_free_all>;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// SECURITY: a line break in a header would let a value write headers of its own.
bool safe_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One transfer's state, shared with libcurl's callbacks (which never throw).
struct Call {
  const Request* request = nullptr;
  const Receiver* receiver = nullptr;
  CURL* curl = nullptr;
  // The header block being read.
  std::optional<std::uint64_t> length;
  bool location = false;
  // The final answer.
  bool head_done = false;
  long status = 0;
  bool stopped = false;
  std::string stop;

  bool stop_with(std::string why) {
    stopped = true;
    stop = std::move(why);
    return false;
  }

  bool deliver_head(long final_status) {
    head_done = true;
    status = final_status;
    if (!receiver->on_head) return true;
    auto taken = receiver->on_head(Head{final_status, length});
    return taken ? true : stop_with(std::move(taken).error());
  }
};

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
  auto* call = static_cast<Call*>(user);
  const std::string_view line(data, size * n);
  try {
    if (line.starts_with("HTTP/")) {
      call->length.reset();
      call->location = false;
      return size * n;
    }
    const std::string_view content = common::trim_header_value(line);
    if (!content.empty()) {
      const std::size_t colon = content.find(':');
      if (colon == std::string_view::npos) return size * n;
      const std::string_view name = common::trim_header_value(content.substr(0, colon));
      if (common::iequals_ascii(name, "content-length"))
        call->length = parse_u64(common::trim_header_value(content.substr(colon + 1)));
      if (common::iequals_ascii(name, "location")) call->location = true;
      return size * n;
    }
    // The end of a header block: an interim answer, a redirect libcurl follows, or the final one.
    long status = 0;
    curl_easy_getinfo(call->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;
    if (call->request->follow_redirects && is_redirect(status) && call->location) return size * n;
    return call->deliver_head(status) ? size * n : 0;
  } catch (...) {
    call->stop_with("the answer's head could not be taken");
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
  auto* call = static_cast<Call*>(user);
  try {
    if (!call->head_done) {
      long status = 0;
      curl_easy_getinfo(call->curl, CURLINFO_RESPONSE_CODE, &status);
      if (!call->deliver_head(status)) return 0;
    }
    if (!call->receiver->on_body) return size * n;
    auto taken = call->receiver->on_body(std::string_view(data, size * n));
    if (!taken) {
      call->stop_with(std::move(taken).error());
      return 0;
    }
  } catch (...) {
    call->stop_with("the answer's body could not be taken");
    return 0;
  }
  return size * n;
}

// libcurl's transfer-info callback: about once a second while nothing moves, more often while
// bytes do.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* call = static_cast<Call*>(user);
  try {
    if (!call->receiver->on_wait) return 0;
    auto going = call->receiver->on_wait();
    if (going) return 0;
    call->stop_with(std::move(going).error());
  } catch (...) {
    call->stop_with("the transfer could not be checked");
  }
  return 1;  // CURLE_ABORTED_BY_CALLBACK
}

// Whether the URL's host is "localhost" or a name under it, which curl answers with loopback
// addresses itself.
bool names_localhost(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  if (host.ends_with('.')) host.remove_suffix(1);
  return common::iequals_ascii(host, "localhost") ||
         (host.size() > 10 && common::iequals_ascii(host.substr(host.size() - 10), ".localhost"));
}

// SECURITY: any user of this machine may listen on a loopback port: on the application
// server's while it restarts, or on the IPv6 one it never takes. What this worker sends there
// (its token, a lease, a document) would be theirs. So a loopback peer must be a socket of our
// own user, checked on the connection itself before the first byte of a request goes out.
int on_connected(void* user, char* primary_ip, char* local_ip, int primary_port,
                 int local_port) noexcept {
  auto* call = static_cast<Call*>(user);
  try {
    const auto remote = common::tcp::parse_address(primary_ip != nullptr ? primary_ip : "");
    if (!remote || !common::tcp::is_loopback(*remote)) return CURL_PREREQFUNC_OK;
    const auto local = common::tcp::parse_address(local_ip != nullptr ? local_ip : "");
    const auto uid = local ? common::tcp::server_side_uid(*local, static_cast<std::uint16_t>(local_port),
                                                          *remote,
                                                          static_cast<std::uint16_t>(primary_port))
                           : std::nullopt;
    if (uid && *uid == ::geteuid()) return CURL_PREREQFUNC_OK;
    const std::string text = common::tcp::address_text(*remote);
    const std::string endpoint = common::tcp::is_v4(*remote)
                                     ? fmt::format("{}:{}", text, primary_port)
                                     : fmt::format("[{}]:{}", text, primary_port);
    call->stop_with(uid ? fmt::format("{} is another user's (uid {}), not this worker's server; "
                                      "nothing was sent",
                                      endpoint, *uid)
                        : fmt::format("cannot tell who listens on {}; nothing was sent", endpoint));
  } catch (...) {
    call->stop_with("cannot tell who listens on the server's port; nothing was sent");
  }
  return CURL_PREREQFUNC_ABORT;
}

// "60 s", or "250 ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) noexcept {
  auto* call = static_cast<Call*>(user);
  if (!call->request->read) return 0;  // an empty body (curl's own default reads standard input)
  try {
    auto got = call->request->read(std::span<char>(buffer, size * n));
    if (!got) {
      call->stop_with(std::move(got).error());
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, size * n);
  } catch (...) {
    call->stop_with("the request's body could not be read");
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace

struct Agent::Pool {
  std::mutex mu;
  std::vector<Easy> idle;

  Easy take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Easy easy = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(easy.get());  // options go, open connections stay
        return easy;
      }
    }
    return Easy(curl_easy_init());
  }

  void give_back(Easy easy) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(easy));
  }
};

Agent::Agent() : pool_(new Pool) {}
Agent::~Agent() { delete pool_; }

std::expected<long, Failure> Agent::stream(const Request& request, const Receiver& receiver) {
  const auto failure = [](std::string text) {
    return std::unexpected(Failure{.text = std::move(text)});
  };
  HeaderList headers;
  const auto add = [&](const std::string& line) {
    // curl_slist_append returns the head of the list, or null leaving the list as it was.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head != nullptr && !headers) headers.reset(head);
    return head != nullptr;
  };
  for (const auto& h : request.headers) {
    if (h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value)) {
      return failure(fmt::format("header {} cannot be sent", common::debug_quoted(h.name)));
    }
    // "Name:" would remove the header; "Name;" sends it empty.
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return failure("out of memory");
    }
  }
  // Nothing of curl's own: no "Accept: */*", no form content type on a POST, no 100-continue
  // round trip before a body.
  const bool typed = std::ranges::any_of(request.headers, [](const Header& h) {
    return common::iequals_ascii(h.name, "content-type");
  });
  if (!add("Accept:") || !add("Expect:") || (!typed && !add("Content-Type:"))) {
    return failure("out of memory");
  }

  Easy easy = pool_->take();
  if (!easy) return failure("could not start an HTTP request");
  CURL* c = easy.get();
  Call call{.request = &request, .receiver = &receiver, .curl = c};
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // "localhost" is the application server on 127.0.0.1, where it listens; never the IPv6
  // loopback, which anyone may hold while the server is down.
  if (names_localhost(request.url)) curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &call);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSecs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSecs);
  if (request.deadline) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(request.deadline->count(), 1)));
  }
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (receiver.on_wait) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_transfer_info);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.length));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &call);
  } else {
    return failure(fmt::format("unsupported method {}", request.method));
  }

  const auto began = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(c);
  const auto took = std::chrono::steady_clock::now() - began;
  // The options point at this call's state; none of it may outlive the call in the pool.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  if (!call.stopped && rc == CURLE_OK && !call.head_done) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    call.deliver_head(status);
  }
  pool_->give_back(std::move(easy));

  if (call.stopped) {
    return std::unexpected(Failure{
        .status = call.head_done ? call.status : 0, .text = std::move(call.stop), .stopped = true});
  }
  // curl may give up a little before the deadline by this clock.
  if (rc == CURLE_OPERATION_TIMEDOUT && request.deadline &&
      took + std::chrono::milliseconds(50) >= *request.deadline) {
    return std::unexpected(Failure{.status = call.head_done ? call.status : 0,
                                   .text = fmt::format("no complete answer within {}",
                                                       duration_text(*request.deadline))});
  }
  if (rc != CURLE_OK) {
    return std::unexpected(Failure{
        .status = call.head_done ? call.status : 0,
        .text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc)});
  }
  return call.status;
}

std::expected<Answer, Failure> Agent::fetch(const Request& request, std::size_t cap,
                                            std::size_t refused_cap) {
  long status = 0;
  std::string body;
  bool over = false;
  const Receiver receiver{
      .on_head = [&](const Head& head) -> common::Status {
        status = head.status;
        return {};
      },
      .on_body = [&](std::string_view piece) -> common::Status {
        const std::size_t limit = status >= 400 ? refused_cap : cap;
        if (piece.size() > limit - std::min(limit, body.size())) {
          over = true;
          body.clear();
          return common::fail(fmt::format("the answer is longer than {} bytes", limit));
        }
        body.append(piece);
        return {};
      },
      .on_wait = request.on_wait};
  auto got = stream(request, receiver);
  if (status >= 400) {
    Failure refused{.status = status, .body_whole = got.has_value() && !over};
    if (refused.body_whole) refused.body = std::move(body);
    if (!got) refused.text = std::move(got.error().text);
    return std::unexpected(std::move(refused));
  }
  if (!got) return std::unexpected(std::move(got).error());
  return Answer{status, std::move(body)};
}

std::string display_form(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<Origin> origin_of(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o{.scheme = lower(url.substr(0, sep))};
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = lower(authority.substr(0, close + 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    o.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (o.host.empty()) return std::nullopt;
  if (port.empty()) {
    if (o.scheme == "http") o.port = 80;
    if (o.scheme == "https") o.port = 443;
    return o;
  }
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
  if (ec != std::errc() || end != port.data() + port.size() || o.port > 65535) return std::nullopt;
  return o;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  const auto x = origin_of(a);
  const auto y = origin_of(b);
  return x && y && *x == *y;
}

Agent& agent() {
  // Never destroyed: detached threads may be inside a request while the process ends.
  static Agent* const shared = new Agent;
  return *shared;
}

}  // namespace framekiln::http
