// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Preloaded into a worker by the tests (LD_PRELOAD) to stop it at the very moment a file takes
// its name: link() is the C library's, and once it has given a file the name LINK_STOP_AT, the
// worker either sends itself SIGTERM at once (LINK_STOP_DO=sigterm), or waits right there
// (LINK_STOP_DO=hold, LINK_STOP_FIFOS=<folder>): it writes a byte to the fifo "<folder>/at" and
// goes on when a byte comes on the fifo "<folder>/go". Any other link is left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using LinkFn = int (*)(const char*, const char*);

void hold(const char* folder) {
  char at[4096];
  char go[4096];
  std::snprintf(at, sizeof at, "%s/at", folder);
  std::snprintf(go, sizeof go, "%s/go", folder);
  // The reading end of "go" first: the test may open its writing end as soon as it hears "at".
  const int go_fd = ::open(go, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int at_fd = ::open(at, O_WRONLY | O_CLOEXEC);  // waits for the test's reading end
  if (go_fd < 0 || at_fd < 0) std::abort();
  if (::write(at_fd, "1", 1) != 1) std::abort();
  ::close(at_fd);
  // A fifo that never had a writer does not read as ended: this waits for the test's byte.
  pollfd p{.fd = go_fd, .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(go_fd);
}

}  // namespace

extern "C" int link(const char* from, const char* to) {
  static const auto real = reinterpret_cast<LinkFn>(::dlsym(RTLD_NEXT, "link"));
  const int made = real(from, to);
  const int err = errno;
  const char* at = std::getenv("LINK_STOP_AT");
  const char* what = std::getenv("LINK_STOP_DO");
  if (made == 0 && at != nullptr && what != nullptr && std::strcmp(at, to) == 0) {
    if (std::strcmp(what, "sigterm") == 0) {
      // As a signal from outside comes: to the process, where the signal thread takes it.
      ::kill(::getpid(), SIGTERM);
    } else if (const char* fifos = std::getenv("LINK_STOP_FIFOS");
               std::strcmp(what, "hold") == 0 && fifos != nullptr) {
      hold(fifos);
    }
  }
  errno = err;
  return made;
}
