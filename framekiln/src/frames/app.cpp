// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/app.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"

namespace framekiln {
namespace {

// Whether something accepts a TCP connection on 127.0.0.1:port within `timeout_ms`.
bool accepts(std::uint16_t port, int timeout_ms) {
  // The socket is non-blocking, so connect returns at once and poll alone bounds the wait to
  // timeout_ms.
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // EINPROGRESS means the connect is still pending. Any other error, such as a refused connection,
  // means nothing is listening.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int n;
  do {
    // An interrupted poll is retried with the full timeout again.
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Once the socket is writable, SO_ERROR tells whether the connect actually succeeded.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

std::string app_base_url() {
  // A set, valid-UTF-8 APP_BASE_URL wins. Otherwise ports 3210 and then 3000 are probed for up to
  // 300 ms each, and port 3000 is returned even when nothing answers.
  if (const char* v = std::getenv("APP_BASE_URL"); v != nullptr && common::valid_utf8(v)) return v;
  for (const std::uint16_t port : {std::uint16_t{3210}, std::uint16_t{3000}}) {
    if (accepts(port, 300)) {
      common::log::get("framekiln")
          ->info("APP_BASE_URL unset — using detected app server on :{}", port);
      return fmt::format("http://localhost:{}", port);
    }
  }
  return "http://localhost:3000";
}

}  // namespace framekiln
