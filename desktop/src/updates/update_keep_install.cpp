// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The install: a verified tar.gz of the install folder is unpacked into a staging folder beside
// it, which then trades places with the install folder in one atomic rename.
//
// libarchive writes paths relative to the working folder, and its secure flags refuse absolute
// paths, so the unpacking runs on a thread of its own that has its own working folder
// (unshare(CLONE_FS)): the staging folder. The rest of the process never sees the change.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app_lib/updates/update_keep.hpp"
#include "common/cfree.hpp"
#include "common/log.hpp"
#include "common/process.hpp"

namespace app_lib::update_keep {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::update_keep");
  return log;
}

// Path components of `rel`; nothing when one is "..", or the path is absolute.
std::optional<std::vector<std::string_view>> components(std::string_view rel) {
  if (rel.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

// Whether a link at `rel` whose target is `target` points inside the folder it is unpacked in,
// judged on the text alone (earlier links cannot be passed through: the secure flags refuse it).
// ".." may only lead the target: after a name it would climb out of wherever that name leads,
// and a name may be another link ("a/b" -> ".." makes "a/b/.." the folder's parent).
bool link_stays_inside(std::string_view rel, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  auto parts = components(rel);
  if (!parts || parts->empty()) return false;
  std::size_t depth = parts->size() - 1;  // the folder the link is in
  bool descended = false;
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (depth == 0 || descended) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

std::string describe(const char* path) {
  return path == nullptr
             ? std::string("(no name)")
             : nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Unpacks `bytes` into the calling thread's working folder.
common::Status unpack_here(std::string_view bytes) {
  common::CUnique<archive, archive_read_free> in(archive_read_new());
  common::CUnique<archive, archive_write_free> out(archive_write_disk_new());
  if (!in || !out) return common::fail("install: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // SECURITY: no "..", no absolute paths, nothing written through a link; owners, ACLs and
  // set-id bits are never restored.
  archive_write_disk_set_options(out.get(),
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return common::fail("install: not a tar.gz archive: " + archive_error(in.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return common::fail("install: the archive is damaged: " + archive_error(in.get()));
    const char* path = archive_entry_pathname(entry);
    auto parts = path != nullptr ? components(path) : std::nullopt;
    if (!parts) return common::fail("install: the archive has an unsafe path " + describe(path));
    if (parts->empty()) continue;  // the folder itself
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return common::fail("install: the archive has an entry that is not a file, folder or link " +
                          describe(path));
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(path, target)) {
        return common::fail("install: the archive has a link that leads outside " + describe(path));
      }
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return common::fail("install: " + archive_error(out.get()));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK)
          return common::fail("install: the archive is damaged: " + archive_error(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return common::fail("install: " + archive_error(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return common::fail("install: " + archive_error(out.get()));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return common::fail("install: " + archive_error(out.get()));
  return {};
}

// Runs unpack_here on a new thread whose working folder is `folder`.
common::Status unpack_into(std::string_view bytes, int folder_fd) {
  common::Status result = common::fail("install: the unpacking thread did not run");
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0 || ::fchdir(folder_fd) != 0) {
      result = common::fail("install: " + common::os_error_text(errno));
      return;
    }
    try {
      result = unpack_here(bytes);
    } catch (const std::exception& e) {
      result = common::fail(std::string("install: ") + e.what());
    }
  });
  worker.join();
  return result;
}

}  // namespace

common::Result<fs::path> install_folder(const KeptUpdate& state) {
  if (state.install_folder_override) return *state.install_folder_override;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail("install: cannot find the running program: " + ec.message());
  return program.parent_path();
}

common::Status install_archive(std::string_view archive, const fs::path& folder) {
  std::error_code ec;
  const fs::path target = fs::canonical(folder, ec);
  struct stat st {};
  if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return common::fail("install: the install folder " + folder.string() + " is not there");
  }
  // Beside the install folder, so the swap stays on one file system.
  std::string pattern =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return common::fail("install: cannot make a staging folder: " + common::os_error_text(errno));
  }
  const fs::path staging = pattern;
  auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);  // never follows links
  };
  common::UniqueFd dir_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir_fd) {
    discard();
    return common::fail("install: " + common::os_error_text(errno));
  }
  if (auto unpacked = unpack_into(archive, dir_fd.get()); !unpacked) {
    discard();
    return unpacked;
  }
  // The new folder gets the old one's permissions (mkdtemp makes it private), and its files
  // reach the disk before it takes the old one's place.
  (void)::fchmod(dir_fd.get(), st.st_mode & 07777);
  (void)::syncfs(dir_fd.get());
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    discard();
    return common::fail("install: cannot swap in the new version: " + common::os_error_text(err));
  }
  const common::UniqueFd parent(
      ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) (void)::fsync(parent.get());
  // The staging name now holds the old copy.
  fs::remove_all(staging, ec);
  if (ec) logger()->warn("couldn't remove the old copy at {}: {}", staging.string(), ec.message());
  return {};
}

}  // namespace app_lib::update_keep
