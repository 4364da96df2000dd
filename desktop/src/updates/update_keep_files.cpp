// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The files kept per update version in the updates folder, and the small state they share with
// the commands.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_lib/updates/update_keep.hpp"
#include "common/atomic_file.hpp"
#include "common/cfree.hpp"
#include "common/process.hpp"

namespace app_lib::update_keep {
namespace {

// Each kept file is named prefix + version + one of these suffixes; kPartial is the longest
// suffix, which the version length limit below relies on.
constexpr std::string_view kPrefix = "Plovik-";
constexpr std::string_view kArchive = ".app.tar.gz";
constexpr std::string_view kSig = ".sig";
constexpr std::string_view kPartial = ".app.tar.gz.download";
constexpr std::string_view kMeta = ".download.json";
// The longest file name a folder takes, less the prefix and the longest suffix.
constexpr std::size_t kLongestVersion = 255 - kPrefix.size() - kPartial.size();
// Signature and metadata files are a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kSmallFile = 64 * 1024;

// Best effort: a failed open or fsync is ignored. Callers pass O_NOFOLLOW for a file or
// O_DIRECTORY for a folder, so that renames inside it reach the disk.
void sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The signature file holds exactly `signature` (no line end, no trimming).
bool sig_matches(const KeptFiles& files, std::string_view signature) {
  // The read is capped at kSmallFile; a failed read counts as no match, so a version without its
  // signature file is treated as not kept.
  auto text = common::read_file(files.sig, kSmallFile);
  return text && *text == signature;
}

}  // namespace

// ---- KeptUpdate --------------------------------------------------------------------------

std::optional<Update> KeptUpdate::pending() const {
  // Returns a copy taken under the lock, so callers never hold a reference into the shared state.
  std::lock_guard lock(pending_mu_);
  return pending_;
}

void KeptUpdate::set_pending(std::optional<Update> update) {
  std::lock_guard lock(pending_mu_);
  pending_ = std::move(update);
}

// Drops the fetched archive held in memory when it belongs to another version or signature;
// returns whether a matching one is still held.
bool KeptUpdate::keep_fetched_only(std::string_view version, std::string_view signature) {
  std::optional<Fetched> dropped;  // freed after the lock
  // Declared after `dropped`, so the lock is released first and the possibly large archive is
  // freed outside it.
  std::lock_guard lock(fetched_mu_);
  if (fetched_ && (fetched_->version != version || fetched_->signature != signature)) {
    dropped = std::exchange(fetched_, std::nullopt);
  }
  return fetched_.has_value();
}

// Reports the in-memory archive's size only when both version and signature match; any mismatch
// reads as nothing fetched.
std::optional<std::uint64_t> KeptUpdate::fetched_len(std::string_view version,
                                                     std::string_view signature) const {
  std::lock_guard lock(fetched_mu_);
  if (!fetched_ || fetched_->version != version || fetched_->signature != signature) {
    return std::nullopt;
  }
  return fetched_->archive.size();
}

std::optional<Fetched> KeptUpdate::take_fetched() {
  std::lock_guard lock(fetched_mu_);
  return std::exchange(fetched_, std::nullopt);
}

void KeptUpdate::put_fetched(std::optional<Fetched> fetched) {
  std::lock_guard lock(fetched_mu_);
  // The previous value ends up in the parameter and is destroyed after the lock is gone.
  std::swap(fetched_, fetched);
}

// ---- Archive -----------------------------------------------------------------------------

common::Result<Archive> Archive::open(const fs::path& path) {
  // O_NOFOLLOW refuses a link as the final path component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::fail(common::os_error_text(errno));
  Archive a;
  // Copies of an Archive share one descriptor, which is closed when the last copy goes.
  a.fd_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  // fstat on the open descriptor, so the type check and size describe the very file that will be
  // read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::fail(common::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return common::fail(path.string() + " is not a file");
  a.size_ = static_cast<std::uint64_t>(st.st_size);
  return a;
}

// Loops until the span is full; EINTR is retried and end of file stops early. Example: a 10-byte
// file, offset 8 and a 4-byte span give 2.
common::Result<std::size_t> Archive::read_at(std::uint64_t offset, std::span<char> into) const {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n =
        ::pread(*fd_, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(common::os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

common::Result<std::string> Archive::read_all() const {
  std::string out(size_, '\0');
  PLOVIK_ASSIGN_OR_RETURN(std::size_t got, read_at(0, out));
  // The size was taken at open; if the file has shrunk since, the read fails rather than returning
  // padded zeros.
  if (got != size_) return common::fail("the file became shorter");
  return out;
}

// ---- Files -------------------------------------------------------------------------------

std::optional<KeptFiles> kept_files(const fs::path& folder, std::string_view version) {
  // SECURITY: the version comes from the update server; only a strict version (no "/", no
  // "..", no spaces) becomes part of a file name.
  std::string_view bare = version;
  while (bare.starts_with('v')) bare.remove_prefix(1);
  // With a 7-character prefix and a 20-character partial suffix, at most 228 characters are
  // allowed, so the longest name fits in 255. The length check counts any leading 'v', while
  // parsing skips it.
  if (version.size() > kLongestVersion || !parse_version(bare)) return std::nullopt;
  // The stem keeps the version as given, so "v1.2.3" and "1.2.3" name different files.
  const std::string stem = std::string(kPrefix) + std::string(version);
  return KeptFiles{folder / (stem + std::string(kArchive)), folder / (stem + std::string(kSig)),
                   folder / (stem + std::string(kPartial)), folder / (stem + std::string(kMeta))};
}

std::string PartialMeta::to_json_text() const {
  nlohmann::ordered_json j;
  j["signature"] = signature;
  // An absent etag or total is written as null, which parse reads back as absent.
  j["etag"] = etag ? nlohmann::ordered_json(*etag) : nlohmann::ordered_json();
  j["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json();
  // error_handler_t::replace makes invalid UTF-8 come out as replacement characters instead of
  // throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PartialMeta> PartialMeta::parse(std::string_view text) {
  // The non-throwing parse; bad JSON shows up as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  PartialMeta m;
  auto sig = j.find("signature");
  if (sig == j.end() || !sig->is_string()) return std::nullopt;
  m.signature = sig->get<std::string>();
  // An etag or total that is missing or null means none; one of the wrong type rejects the whole
  // metadata.
  if (auto etag = j.find("etag"); etag != j.end() && !etag->is_null()) {
    if (!etag->is_string()) return std::nullopt;
    m.etag = etag->get<std::string>();
  }
  if (auto total = j.find("total"); total != j.end() && !total->is_null()) {
    // Only a non-negative integer is accepted, so a negative or fractional total rejects the
    // metadata.
    if (!total->is_number_unsigned()) return std::nullopt;
    m.total = total->get<std::uint64_t>();
  }
  return m;
}

common::Result<fs::path> dir(const platform::webview::App& app, const KeptUpdate& state) {
  // The override, when set, wins over the app cache folder.
  if (state.folder_override) return *state.folder_override;
  PLOVIK_ASSIGN_OR_RETURN(fs::path cache, app.path().app_cache_dir());
  return cache / "updates";
}

common::Status write_whole(const fs::path& path, std::string_view bytes) {
  return common::write_file_atomic(path, bytes);
}

common::Status keep_partial(const fs::path& folder, std::string_view version,
                            std::string_view signature) {
  auto files = kept_files(folder, version);
  if (!files) return common::fail("not a version: " + std::string(version));
  std::error_code ec;
  // No signature file may stand beside a half-promoted archive.
  fs::remove(files->sig, ec);
  // The partial file's bytes reach the disk before it takes the archive's name.
  sync_path(files->partial, O_NOFOLLOW);
  if (::rename(files->partial.c_str(), files->archive.c_str()) != 0) {
    return common::fail(common::os_error_text(errno));
  }
  // The signature is written only after the rename. A crash in between leaves an archive without a
  // signature, which kept_len and read_kept treat as not kept.
  PLOVIK_RETURN_IF_ERROR(write_whole(files->sig, signature));
  fs::remove(files->meta, ec);
  // Makes the removal, the rename and the new signature file durable together.
  sync_path(folder, O_DIRECTORY);
  return {};
}

std::optional<std::uint64_t> kept_len(const fs::path& folder, std::string_view version,
                                      std::string_view signature) {
  auto files = kept_files(folder, version);
  // A bad version or a signature file that differs from `signature` both give nothing, as does a
  // missing archive.
  if (!files || !sig_matches(*files, signature)) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(files->archive, ec);
  if (ec) return std::nullopt;
  return size;
}

common::Result<std::optional<Archive>> read_kept(const fs::path& folder, std::string_view version,
                                                 std::string_view signature,
                                                 std::string_view public_key) {
  auto files = kept_files(folder, version);
  // A missing or mismatched file is "not kept" (empty optional), not an error; only a failed
  // verification returns an error.
  if (!files || !sig_matches(*files, signature)) return std::nullopt;
  auto archive = Archive::open(files->archive);
  if (!archive) return std::nullopt;
  PLOVIK_RETURN_IF_ERROR(verify_signature(*archive, signature, public_key));
  return std::optional<Archive>(std::move(*archive));
}

common::Status forget(const fs::path& folder, std::string_view version) {
  auto files = kept_files(folder, version);
  if (!files) return common::fail("not a version: " + std::string(version));
  std::error_code ec;
  // Missing files are not errors here, so forgetting a version that was never kept succeeds.
  fs::remove(files->partial, ec);
  fs::remove(files->meta, ec);
  fs::remove(files->sig, ec);
  fs::remove(files->archive, ec);
  if (ec) return common::fail(ec.message());
  return {};
}

common::Status sweep(const fs::path& folder, std::optional<std::string_view> keep) {
  std::optional<KeptFiles> kept;
  // An invalid `keep` version leaves `kept` empty, so nothing is spared.
  if (keep) kept = kept_files(folder, *keep);
  common::CUnique<DIR, ::closedir> d(::opendir(folder.c_str()));
  if (!d) return common::fail(common::os_error_text(errno));
  const int fd = ::dirfd(d.get());
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first to tell them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) return common::fail(common::os_error_text(errno));
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Only the four files of the kept version stay; every other name is unlinked, whatever version
    // it belongs to.
    if (kept &&
        (name == kept->archive.filename().native() || name == kept->sig.filename().native() ||
         name == kept->partial.filename().native() || name == kept->meta.filename().native())) {
      continue;
    }
    // A folder refuses this; links are removed, never followed.
    (void)::unlinkat(fd, entry->d_name, 0);
  }
}

}  // namespace app_lib::update_keep
