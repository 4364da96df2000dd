// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The media resolver of one render job: turns the source URLs a timeline names (site paths,
// "/api/media/<key>" media keys, http(s) URLs) into local files the decoders can open.
//
// It looks in the application's local folders first, then downloads into a temporary folder of
// its own (in direct-storage mode through a URL the application server signs). Every answer is
// remembered for the life of the job; the temporary folder goes with the resolver.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto resolver, Resolver::create(root, base_url));
//   PLOVIK_ASSIGN_OR_RETURN(auto file, resolver.resolve_with(url, [](auto, auto) { return true; }));
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/owned_dir.hpp"
#include "common/result.hpp"
#include "framekiln/frames/audio_files.hpp"

namespace framekiln::resolve {

// Download progress: (bytes received so far, total when announced) → whether to go on.
using ProgressFn = std::function<bool(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Asks the application server to sign a storage key for an HTTP method: a URL, no URL (the
// server signs nothing), or an error text. Filled from the export's lease.
using SignFn = std::function<common::Result<std::optional<std::string>>(const std::string& key,
                                                                        const std::string& method)>;

// PLOVIK_DIRECT_STORAGE "1" → true, "0" → false, otherwise whether the base URL is remote.
bool direct_storage(std::string_view base_url);

// False for URLs whose host is empty, "localhost", "127.0.0.1" or "::1" (exact spelling).
bool is_remote(std::string_view url);

// The media key of a "/api/media/<key>" URL, percent-decoded (invalid UTF-8 replaced by U+FFFD).
std::optional<std::string> media_key(std::string_view url);

// Owned by one job and used from the job's thread only (no locks).
// The start of the name of a resolver's temporary folder in $TMPDIR.
inline constexpr std::string_view kTempDirPrefix = "dwelmor-export-";

class Resolver final : public encode::AudioFiles {
 public:
  // Folder names of every resolver in the process carry this counter.
  static inline std::atomic<std::uint64_t> SEQ{0};

  // Builds the resolver for the workspace `root` and the application server's `base_url`, and
  // creates its temporary folder (exclusively, mode 0700). Error: "tmp dir: {}".
  static common::Result<Resolver> create(const std::filesystem::path& root,
                                         std::string_view base_url);

  Resolver(Resolver&& other) noexcept;
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  // Removes the temporary folder and every download in it.
  ~Resolver() override;

  // True when resolving `url` will have to download.
  bool needs_fetch(const std::string& url) const;

  // The local file for `url` inside the configured folders, if any. Paths that leave their
  // folder (through "..", an absolute path or a symbolic link) are never local files.
  std::optional<std::filesystem::path> local_file(const std::string& url) const;

  // The local file for `url`: remembered, local, signed download (direct storage), or download
  // from the application server. Errors are not remembered; the next call tries again.
  common::Result<std::filesystem::path> resolve_with(const std::string& url,
                                                     const ProgressFn& progress);

  // Downloads `url` (http or https only) into the temporary folder. Errors: "GET {}: {}",
  // "write {}: {}", "read {}: {}", "export canceled by user".
  common::Result<std::filesystem::path> download(const std::string& url,
                                                 const ProgressFn& progress);

  // As resolve_with, preferring the recorded original recording of a sound.
  common::Result<std::filesystem::path> resolve_audio_with(const std::string& url,
                                                           const ProgressFn& progress);

  // Records the "audioOriginalUrl" of every entry of the project's "media" array.
  void use_audio_originals(const nlohmann::json& project);
  // The recorded original recording of a sound URL, if any.
  std::optional<std::string> audio_original(const std::string& url) const;

  // Gives the resolver the export's lease (its signing operation).
  void set_lease(SignFn sign) { sign_ = std::move(sign); }

  // Sound-file source of the export driver: the original recording, or the playable copy.
  common::Result<std::filesystem::path> original(const std::string& url) override;
  common::Result<std::filesystem::path> copy(const std::string& url) override;

  // The temporary folder through its descriptor ("/proc/self/fd/N"), as downloads reach it.
  const std::filesystem::path& temp_dir() const { return temp_dir_; }
  const std::vector<std::filesystem::path>& media_roots() const { return media_roots_; }
  const std::filesystem::path& public_dir() const { return public_dir_; }
  const std::string& base() const { return base_; }
  bool direct() const { return direct_; }

 private:
  Resolver() = default;
  void remove_temp_dir() noexcept;
  common::Result<std::filesystem::path> download_and_remember(const std::string& asked,
                                                              const std::string& url,
                                                              const ProgressFn& progress);

  std::filesystem::path public_dir_;
  std::vector<std::filesystem::path> media_roots_;
  std::string base_;
  std::filesystem::path temp_dir_;
  common::OwnedDir temp_;  // the folder temp_dir_ reaches, with its owner mark held
  std::optional<std::string> token_;
  SignFn sign_;
  std::map<std::string, std::filesystem::path> cache_;
  std::map<std::string, std::string> audio_originals_;
  bool direct_ = false;
};

}  // namespace framekiln::resolve
