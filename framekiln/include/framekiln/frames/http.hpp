// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's one HTTP agent (libcurl): every request to the application server, to object
// storage and to media hosts goes through it, from any thread, and its idle connections are kept
// for reuse.
//
//   http::Request request{.method = "POST", .url = base + "/api/exports/worker/claim",
//                         .headers = {{"x-plovik-worker", token}, json_content},
//                         .body = body_text};
//   auto answer = http::agent().fetch(request, 256 << 20);   // whole answer, capped
//   if (!answer && answer.error().refused()) ... answer.error().status, .body ...
//
//   http::Receiver to_file{.on_head = ..., .on_body = ...};   // streamed answers
//   auto status = http::agent().stream(request, to_file);
//
// Only http and https are spoken. Connections time out after 15 s, and a transfer after 90 s
// without a byte in either direction; there is no limit on a whole request unless one is given
// (large files take as long as they need while bytes keep flowing). Redirects are followed only
// when a request asks for it, which a request carrying a token, a lease or a key never does:
// curl would hand its headers to the next host. Headers are never logged.
//
// SECURITY: on the loopback another user of the machine may listen (on the server's port while
// the server restarts, or on the IPv6 loopback it never takes). "localhost" is resolved to
// 127.0.0.1 only, and a request to a loopback address goes out only when the socket that
// accepted the connection belongs to this process's own user; otherwise it fails with nothing
// sent ("127.0.0.1:3874 is another user's (uid 65534), not this worker's server; ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace framekiln::http {

struct Header {
  std::string name;
  std::string value;  // an empty value is sent as an empty header
};

struct Request {
  std::string method = "GET";  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<Header> headers;
  std::string body;  // POST: sent as it stands
  // PUT: the body, `length` bytes pulled through `read` (bytes written into the span, 0 at the
  // end). An error stops the upload and becomes the failure's text.
  std::function<common::Result<std::size_t>(std::span<char>)> read;
  std::uint64_t length = 0;
  bool follow_redirects = false;
  // A limit on the whole request; none by default. Past it the request fails with "no complete
  // answer within 60 s" ("... within 250 ms" when not whole seconds).
  std::optional<std::chrono::milliseconds> deadline;
  // fetch: asked as its answer's Receiver::on_wait (stream asks the Receiver's own): an error
  // ends the request with that text, also while its server is silent.
  std::function<common::Status()> on_wait;
};

// The head of the final answer.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> length;  // its Content-Length
};

// A request that did not succeed: refused by the server (status 400 or more, with as much of the
// answer's body as was read), or failed on the way (no status, or a status but a broken body).
struct Failure {
  long status = 0;   // the final answer's status, 0 when none arrived
  std::string text;  // curl's words, or the text a callback stopped the transfer with
  std::string body;  // refused: the answer's body...
  bool body_whole = false;  // ...when it arrived whole within the cap
  bool stopped = false;     // a callback stopped the transfer (`text` is its reason)
  bool refused() const { return status >= 400; }
};

struct Answer {
  long status = 0;
  std::string body;
};

// What a streamed answer goes to. Any callback stops the transfer by returning an error.
struct Receiver {
  std::function<common::Status(const Head&)> on_head;         // once, at the final head
  std::function<common::Status(std::string_view)> on_body;   // every piece of the body
  // Asked at least about once a second for as long as the transfer runs, also while no byte
  // moves (connecting, waiting for the answer, a stalled body): a stop reaches a silent peer.
  std::function<common::Status()> on_wait;
};

// Shared by every thread; each call blocks its thread until the answer has been read.
class Agent {
 public:
  // Sends the request and reads its whole answer. A status of 400 or more is a refused failure
  // whose body is kept up to `refused_cap` bytes (a longer one is dropped: `body_whole` false).
  // A successful answer longer than `cap` fails with "the answer is longer than {cap} bytes".
  std::expected<Answer, Failure> fetch(const Request& request, std::size_t cap,
                                       std::size_t refused_cap = kRefusedCap);

  // Sends the request and hands the answer to `receiver`, whatever its status. The value is the
  // final status.
  std::expected<long, Failure> stream(const Request& request, const Receiver& receiver);

  // How much of a refused answer's body is read.
  static constexpr std::size_t kRefusedCap = std::size_t{10} << 20;

  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

 private:
  struct Pool;
  Pool* pool_;
};

// The process-wide agent, made on first use and never destroyed (threads may still use it while
// the process ends).
Agent& agent();

// The URL as logs and error texts show it: without its query, which may carry a signature.
std::string display_form(std::string_view url);

// Whether two URLs have the same origin: scheme and host (both case-insensitive, the host as
// spelled: "localhost" is not "127.0.0.1") and port (80 and 443 when not given). A URL that is not
// "scheme://authority..." has no origin and matches nothing. Secrets for a server go only to its
// own origin.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace framekiln::http
