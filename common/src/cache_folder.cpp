// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/cache_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/process.hpp"

namespace common {

// Prefers XDG_CACHE_HOME, then HOME/.cache; a variable that is unset or does not start with '/' is
// skipped, and with neither usable there is no cache folder.
std::optional<std::filesystem::path> cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "com.plovik.editor";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".cache" / "com.plovik.editor";
  return std::nullopt;
}

// Reads at most max_bytes from a regular file that this user owns, refusing symbolic links; each
// failure carries a short reason.
Result<std::string> read_cache_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking: opening a named pipe for reading would otherwise wait for a writer.
  const UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return fail("");
    // ELOOP is what O_NOFOLLOW gives when the last step of the path is a symbolic link.
    return fail(errno == ELOOP ? "a symbolic link" : os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  const std::string too_large = fmt::format("larger than {} bytes", max_bytes);
  // Checked before any read: with max_bytes 1024, a 2000-byte file fails here at once.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(too_large);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    // At end of file, what was read is the answer, even if shorter than fstat reported.
    if (n == 0) return bytes;
    // The size fstat saw is no promise: the file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) return fail(too_large);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace common
