// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "common/process.hpp"

namespace common {
namespace {

std::string errno_text(const char* what, const std::filesystem::path& p, int err) {
  return fmt::format("{} {}: {}", what, p.string(), os_error_text(err));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// "<name>.<pid>-<count>-<random>.tmp": unique among the writers of this process and unlikely to
// be guessed by anyone else (O_EXCL settles the rest).
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t noise = 0;
  if (::getrandom(&noise, sizeof noise, GRND_NONBLOCK) != sizeof noise) {
    noise = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return folder_of(path) / fmt::format("{}.{}-{}-{:016x}.tmp", path.filename().string(), ::getpid(),
                                       counter.fetch_add(1, std::memory_order_relaxed), noise);
}

// Syncs and closes `fd`; the descriptor is closed whatever happens.
Status sync_and_close(UniqueFd fd, const std::filesystem::path& name) {
  if (::fsync(fd.get()) != 0) return fail(errno_text("cannot sync", name, errno));
  // A close error can report a failed delayed write (NFS, quotas).
  if (::close(fd.release()) != 0) return fail(errno_text("cannot sync", name, errno));
  return {};
}

}  // namespace

Status sync_folder_of(const std::filesystem::path& path) {
  const auto dir = folder_of(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_text("cannot sync folder", dir, errno));
  // Some file systems cannot sync a folder at all; the rename is then as durable as it gets.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(errno_text("cannot sync folder", dir, errno));
  }
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = temporary_beside(path);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return fail(errno_text("cannot create", tmp, errno));
  }
  if (!fd) return fail(errno_text("cannot create", tmp, EEXIST));

  auto written = write_all(fd.get(), bytes);
  if (!written) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", tmp.string(), written.error()));
  }
  if (auto synced = sync_and_close(std::move(fd), tmp); !synced) {
    ::unlink(tmp.c_str());
    return synced;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text("cannot rename to", path, err));
  }
  return sync_folder_of(path);
}

Status replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd fd(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno_text("cannot open", from, errno));
  PLOVIK_RETURN_IF_ERROR(sync_and_close(std::move(fd), from));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(errno_text("cannot rename to", to, errno));
  return sync_folder_of(to);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // One descriptor for the size and the bytes: a file renamed over `path` meanwhile is read
  // whole, old or new, never the new size with the old bytes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("cannot open " + path.string());
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + path.string() + ": " + os_error_text(errno));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail("file too large: " + path.string());
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace common
