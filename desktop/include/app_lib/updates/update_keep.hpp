// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The update keeper: whether a newer version exists, its download (resumed across attempts and
// runs), the files kept per version, the signature check, and the install.
//
// The page drives it with three commands, in this order:
//   update_check     -> an Offer ({"version", "currentVersion", "notes", "date", "kept"}) or null
//   update_download  -> null; DownloadEvents on the page's channel while it runs
//   update_install   -> null; the page decides when the new version starts
//
// What they share is the managed `KeptUpdate`. The update endpoint and the public key are
// settings of the compiled-in configuration (`plugins` -> `updater` -> `endpoints`, `pubkey`).
//
// Threads: every function here may block on the network or the disk; call them from worker
// threads, never from the main thread. `KeptUpdate` may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/shell/clock.hpp"
#include "app_lib/shell/commands.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/config.hpp"
#include "platform/webview/invoke.hpp"

namespace app_lib::update_keep {

namespace fs = std::filesystem;

// ---- Versions ----------------------------------------------------------------------------

// A semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD], parsed strictly (no spaces, no leading
// zeros in numbers, no empty identifiers, only [0-9A-Za-z-] in identifiers).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
};
std::optional<Version> parse_version(std::string_view text);
// Major, minor, patch; then a release above its pre-releases, pre-release identifiers in turn
// (numbers numerically and below words, words by bytes, a shorter list first); then build
// metadata (none first, then identifier by identifier the same way, numbers with leading zeros
// after their plain form).
std::strong_ordering compare(const Version& a, const Version& b);

// Whether `version`, after removing every leading "v", is a version strictly greater than
// `running`. A text that does not parse is never newer.
bool newer(std::string_view version, std::string_view running);

// ---- Clock -------------------------------------------------------------------------------

// The shell's clock (app_lib/shell/clock.hpp), for the download's deadlines and retry waits.
using app_lib::Clock;
using app_lib::real_clock;

// ---- State -------------------------------------------------------------------------------

// How the download retries (the shell uses the defaults).
struct RetryPolicy {
  std::chrono::milliseconds base_wait{1000};      // after the first failure
  std::chrono::milliseconds longest_wait{30000};  // cap of the doubling wait
  std::chrono::milliseconds read_timeout{30000};  // longest silence of the server
  std::chrono::milliseconds connect_timeout{20000};
  std::uint32_t attempts = 8;  // retries in a row without received data
};

// An update the update endpoint offers, as the manifest client found it.
struct Update {
  std::string version;          // as the manifest writes it
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  nlohmann::json raw_json;  // the whole manifest
  std::string download_url;
  std::string signature;                                     // base64 of a minisign signature file
  std::vector<std::pair<std::string, std::string>> headers;  // sent with the download
  std::optional<std::string> proxy;
  bool no_proxy = false;
};

// A finished, verified download held in memory.
struct Fetched {
  std::string version;
  std::string signature;
  std::string bytes;
};

// The state the three update commands share; one instance, managed by the application.
class KeptUpdate {
 public:
  // Set before the state is shared (tests; the shell sets none).
  std::optional<fs::path> folder_override;           // replaces <cache>/updates
  std::optional<RetryPolicy> retry_policy_override;  // replaces RetryPolicy{}
  std::optional<fs::path> install_folder_override;   // replaces the program's own folder
  std::shared_ptr<Clock> clock;                      // null: the real clock

  std::optional<Update> pending() const;
  void set_pending(std::optional<Update> update);

  // Drops fetched bytes of another version or signature; true when bytes of this one remain.
  bool keep_fetched_only(std::string_view version, std::string_view signature);
  // The size of the fetched bytes of this version and signature, if any.
  std::optional<std::uint64_t> fetched_len(std::string_view version,
                                           std::string_view signature) const;
  // Takes the fetched bytes out, leaving the slot empty.
  std::optional<Fetched> take_fetched();
  void put_fetched(std::optional<Fetched> fetched);

  // True while a download runs.
  std::atomic<bool> downloading{false};

  Clock& time() const { return clock ? *clock : real_clock(); }

 private:
  mutable std::mutex pending_mu_;
  std::optional<Update> pending_;
  mutable std::mutex fetched_mu_;
  std::optional<Fetched> fetched_;
};

// ---- Configuration -----------------------------------------------------------------------

// The updater's public key text (plugins -> updater -> pubkey), or
// "no updater public key in this build".
common::Result<std::string> pubkey(const platform::webview::Config& config);
common::Result<std::string> pubkey(const platform::webview::App& app);

// ---- Update check (manifest client) ------------------------------------------------------

// Where and how the manifest is asked for.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string current_version;
  std::optional<std::chrono::milliseconds> timeout;  // the whole request
  static common::Result<UpdaterSettings> of(const platform::webview::Config& config);
};

// The platform entry this build takes from a manifest ("linux-x86_64").
std::string_view manifest_platform();

// Asks the endpoints in turn for the manifest; the first that answers decides. Nothing when
// the endpoint says there is no update (204). The manifest:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
common::Result<std::optional<Update>> check_for_update(const UpdaterSettings& settings);

// The answer to the page's check.
struct Offer {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // "pub_date" when it is a string
  bool kept = false;
  static Offer of(const Update& update, bool kept);
  nlohmann::ordered_json to_json() const;
};

// ---- Kept files --------------------------------------------------------------------------

// The four files of one version in the updates folder.
struct KeptFiles {
  fs::path archive;  // Plovik-{v}.app.tar.gz: complete and verified
  fs::path sig;      // Plovik-{v}.sig: its signature text
  fs::path partial;  // Plovik-{v}.app.tar.gz.download: the first bytes of a download
  fs::path meta;     // Plovik-{v}.download.json: PartialMeta of the partial file
};
// Nothing unless `version` is a strict version (after leading "v"s) short enough for a file
// name: no other text ever becomes part of a path.
std::optional<KeptFiles> kept_files(const fs::path& folder, std::string_view version);

// What is known of a partial download.
struct PartialMeta {
  std::string signature;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> total;
  std::string to_json_text() const;
  // Nothing for a malformed record (then it counts as absent).
  static std::optional<PartialMeta> parse(std::string_view text);
  bool operator==(const PartialMeta&) const = default;
};

// The updates folder: the override, else "updates" in the application cache folder.
common::Result<fs::path> dir(const platform::webview::App& app, const KeptUpdate& state);
// Replaces the file atomically (temporary file, sync, rename).
common::Status write_whole(const fs::path& path, std::string_view bytes);
// Promotes the partial download of `version` to the kept archive with its ".sig" file.
common::Status keep_partial(const fs::path& folder, std::string_view version,
                            std::string_view signature);
// The kept archive's size when its ".sig" file holds exactly `signature`.
std::optional<std::uint64_t> kept_len(const fs::path& folder, std::string_view version,
                                      std::string_view signature);
// The kept archive's bytes (verified), nothing when it is absent, or the verification error.
common::Result<std::optional<std::string>> read_kept(const fs::path& folder,
                                                     std::string_view version,
                                                     std::string_view signature,
                                                     std::string_view public_key);
// Removes the four files of `version`; the result of removing the archive.
common::Status forget(const fs::path& folder, std::string_view version);
// Removes every file of the folder but the four of `keep`.
common::Status sweep(const fs::path& folder, std::optional<std::string_view> keep);

// ---- Signature ---------------------------------------------------------------------------

// Checks `archive` against a minisign signature (prehashed or legacy) with the public key;
// both texts are the base64 of the whole minisign file. Errors begin with "signature: ".
common::Status verify_signature(std::string_view archive, std::string_view signature,
                                std::string_view public_key);

// ---- Download ----------------------------------------------------------------------------

// What the page learns while a download runs; sent as one JSON object each.
struct DownloadEvent {
  enum class Kind { Started, Progress, Retrying, Finished };
  Kind kind = Kind::Finished;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t resumed_from = 0;               // Started
  std::uint64_t chunk_length = 0;               // Progress
  std::uint32_t attempt = 0;                    // Retrying
  std::uint64_t in_ms = 0;                      // Retrying
  std::uint64_t have = 0;                       // Retrying
  std::string error;                            // Retrying

  static DownloadEvent started(std::optional<std::uint64_t> content_length,
                               std::uint64_t resumed_from);
  static DownloadEvent progress(std::uint64_t chunk_length);
  static DownloadEvent retrying(std::uint32_t attempt, std::uint64_t in_ms, std::uint64_t have,
                                std::string error);
  static DownloadEvent finished();
  nlohmann::ordered_json to_json() const;
};
// Receives events on the downloading thread, in order.
using EventSink = std::function<void(const DownloadEvent&)>;

// A snapshot of the pending update for one download.
struct Source {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  std::string version;
  std::string signature;
  static Source of(const Update& update);
};

struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;  // nothing for "*"
  bool operator==(const ContentRange&) const = default;
};
// "bytes 100-199/1000" -> {100, 1000}; "bytes 100-199/*" -> {100, nothing}.
std::optional<ContentRange> parse_content_range(std::string_view header);

// A text followed by ": cause" for each of its causes.
std::string error_chain(std::string_view text, std::span<const std::string> causes);

// Downloads (or resumes) the archive into `folder`, verifies it and returns its bytes. The
// partial file stays for keep_partial. `version` must be strict (see kept_files).
common::Result<std::string> fetch_resumable(const fs::path& folder, const Source& source,
                                            const RetryPolicy& policy,
                                            std::optional<Clock::time_point> deadline,
                                            std::string_view public_key, const EventSink& events,
                                            Clock& clock);

// ---- Install -----------------------------------------------------------------------------

// The folder an update replaces: the override, else the folder of the running program.
common::Result<fs::path> install_folder(const KeptUpdate& state);

// Unpacks a verified tar.gz of the install folder into a staging folder beside it and swaps
// the two; the old copy is removed. Only files, folders and symbolic links that stay inside
// the folder are accepted; on any failure the install folder is left as it was.
common::Status install_archive(std::string_view archive, const fs::path& folder);

// ---- Page commands -----------------------------------------------------------------------

common::Result<nlohmann::ordered_json> update_check(platform::webview::App& app, KeptUpdate& kept,
                                                    std::optional<std::uint64_t> timeout_ms);
common::Result<nlohmann::ordered_json> update_download(platform::webview::App& app,
                                                       KeptUpdate& kept, const EventSink& events,
                                                       std::optional<std::uint64_t> timeout_ms);
common::Result<nlohmann::ordered_json> update_download(platform::webview::App& app,
                                                       KeptUpdate& kept,
                                                       const platform::webview::Channel& on_event,
                                                       std::optional<std::uint64_t> timeout_ms);
common::Result<nlohmann::ordered_json> update_install(platform::webview::App& app,
                                                      KeptUpdate& kept);

// The rows of the three commands for the shell's dispatcher, with their typed arguments
// ("timeoutMs", "onEvent"). They read the managed `KeptUpdate`.
std::span<const PageCommand> page_commands();

}  // namespace app_lib::update_keep
