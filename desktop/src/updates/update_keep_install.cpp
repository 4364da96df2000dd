// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The install: a verified tar.gz of the install folder is unpacked into a staging folder beside
// it, which then trades places with the install folder in one atomic rename.
//
// Only a folder of the application's own is ever replaced: it holds the marker file, which every
// install writes (and archives carry); a program found in ~/.local/bin or a build tree never
// has its folder swapped. Staging folders and old copies that a crash left behind are swept at
// the next start.
//
// libarchive writes paths relative to the working folder, and its secure flags refuse absolute
// paths, so the unpacking runs on a thread of its own that has its own working folder
// (unshare(CLONE_FS)): the staging folder. The rest of the process never sees the change.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app_lib/updates/update_keep.hpp"
#include "common/cfree.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"

namespace app_lib::update_keep {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::update_keep");
  return log;
}

// One install or sweep at a time: a sweep must never take a staging folder that an install is
// filling.
std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

// Whether `folder` is the application's own: its marker is a file (not a link).
bool own_folder(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / kInstallMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The leftovers of installs into `folder` are named like its staging folders:
// ".{name}.update-" and six letters or digits (mkdtemp's).
bool leftover_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

std::string staging_prefix(const fs::path& folder) {
  return "." + folder.filename().string() + ".update-";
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

// Where the archive's bytes come from: memory or a file read in pieces at its own offset.
struct Input {
  std::string_view bytes;
  const Archive* file = nullptr;
  std::uint64_t offset = 0;
  std::string block;
};

la_ssize_t read_piece(archive* a, void* data, const void** buffer) {
  auto* in = static_cast<Input*>(data);
  auto got = in->file->read_at(in->offset, in->block);
  if (!got) {
    archive_set_error(a, EIO, "%s", got.error().c_str());
    return -1;
  }
  in->offset += *got;
  *buffer = in->block.data();
  return static_cast<la_ssize_t>(*got);
}

int open_input(archive* a, Input& input) {
  if (input.file == nullptr) {
    return archive_read_open_memory(a, input.bytes.data(), input.bytes.size());
  }
  input.block.assign(256 * 1024, '\0');
  return archive_read_open(a, &input, nullptr, read_piece, nullptr);
}

// Unpacks the archive into the calling thread's working folder. It must hold the program at its
// top: anything else is not the application.
common::Status unpack_here(Input& input) {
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
  if (open_input(in.get(), input) != ARCHIVE_OK) {
    return common::fail("install: not a tar.gz archive: " + archive_error(in.get()));
  }
  bool has_program = false;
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
    has_program =
        has_program || (type == AE_IFREG && parts->size() == 1 && parts->front() == kProgramName);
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
  if (!has_program) {
    return common::fail(fmt::format(
        "install: the archive has no {} at its top, so it is not Plovik — nothing was installed",
        kProgramName));
  }
  // The marker makes the new folder one of our own for the next install too.
  const common::UniqueFd marker(::open(std::string(kInstallMarker).c_str(),
                                       O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!marker) {
    return common::fail(
        fmt::format("install: cannot write {}: {}", kInstallMarker, common::os_error_text(errno)));
  }
  return {};
}

// Runs unpack_here on a new thread whose working folder is `folder`.
common::Status unpack_into(Input& input, int folder_fd) {
  common::Status result = common::fail("install: the unpacking thread did not run");
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0 || ::fchdir(folder_fd) != 0) {
      result = common::fail("install: " + common::os_error_text(errno));
      return;
    }
    try {
      result = unpack_here(input);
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
  // Resolved when the program started: after an install this is the new program's folder.
  auto program = platform::webview::program_path();
  if (!program) {
    return common::fail("install: cannot find the running program: " + program.error());
  }
  return program->parent_path();
}

namespace {

common::Status install_from(Input& input, const fs::path& folder) {
  std::lock_guard lock(install_mutex());
  std::error_code ec;
  const fs::path target = fs::canonical(folder, ec);
  struct stat st {};
  if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return common::fail("install: the install folder " + folder.string() + " is not there");
  }
  // SECURITY: the swap replaces the whole folder and deletes what was in it.
  if (!own_folder(target)) {
    return common::fail(fmt::format(
        "install: {} is not a folder of Plovik's own (it has no {}), so nothing was installed "
        "there",
        target.string(), kInstallMarker));
  }
  // Beside the install folder, so the swap stays on one file system.
  std::string pattern = (target.parent_path() / (staging_prefix(target) + "XXXXXX")).string();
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
  if (auto unpacked = unpack_into(input, dir_fd.get()); !unpacked) {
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

}  // namespace

common::Status install_archive(std::string_view archive, const fs::path& folder) {
  Input input{.bytes = archive};
  return install_from(input, folder);
}

common::Status install_archive(const Archive& archive, const fs::path& folder) {
  Input input{.file = &archive};
  return install_from(input, folder);
}

std::size_t sweep_install_leftovers(const fs::path& folder) {
  std::lock_guard lock(install_mutex());
  std::error_code ec;
  const fs::path target = fs::canonical(folder, ec);
  if (ec || !own_folder(target)) return 0;
  const fs::path parent = target.parent_path();
  const std::string prefix = staging_prefix(target);
  common::CUnique<DIR, ::closedir> listing(::opendir(parent.c_str()));
  if (!listing) return 0;
  std::vector<std::string> found;
  for (const dirent* e = ::readdir(listing.get()); e != nullptr; e = ::readdir(listing.get())) {
    struct stat st {};
    // Folders of this user only, never through a link.
    if (leftover_name(e->d_name, prefix) &&
        ::fstatat(::dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      found.emplace_back(e->d_name);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : found) {
    fs::remove_all(parent / name, ec);  // never follows links
    if (ec) {
      logger()->warn("couldn't remove {} left by an interrupted install: {}",
                     (parent / name).string(), ec.message());
      continue;
    }
    logger()->info("removed {}, left by an interrupted install", (parent / name).string());
    ++removed;
  }
  return removed;
}

void start_sweeping_install_leftovers(const KeptUpdate& state) {
  auto folder = install_folder(state);
  if (!folder) return;
  // An old copy may be large: the start does not wait, and an install waits for the sweep.
  auto started = common::try_spawn_named(
      "update-sweep", [folder = std::move(*folder)] { (void)sweep_install_leftovers(folder); });
  if (started) started->detach();
}

}  // namespace app_lib::update_keep
