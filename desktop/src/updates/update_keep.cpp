// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The three update commands of the page, on top of the manifest client, the kept files, the
// resumable download and the install.
#include "app_lib/updates/update_keep.hpp"

#include <array>
#include <thread>

#include "common/log.hpp"

namespace app_lib::update_keep {
namespace {

using Json = nlohmann::ordered_json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::update_keep");
  return log;
}

// Runs `fn` when the scope ends, whichever way.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  // Runs the callable in the destructor, so cleanup also happens on the early returns of the
  // PLOVIK_ASSIGN_OR_RETURN macros. Copying is deleted so the callable runs once.
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace

// Reads plugins.updater.pubkey from the build's configuration. An absent updater entry, a
// non-object one or a non-string key all give the same failure.
common::Result<std::string> pubkey(const platform::webview::Config& config) {
  auto updater = config.plugins.find("updater");
  if (updater != config.plugins.end() && updater->is_object()) {
    auto key = updater->find("pubkey");
    if (key != updater->end() && key->is_string()) return key->get<std::string>();
  }
  return common::fail("no updater public key in this build");
}

common::Result<std::string> pubkey(const platform::webview::App& app) {
  return pubkey(app.config());
}

// The date comes from the manifest's raw pub_date only when raw_json is an object and that field
// is a string; otherwise it stays empty.
Offer Offer::of(const Update& update, bool kept) {
  Offer o{update.version, update.current_version, update.notes, std::nullopt, kept};
  if (update.raw_json.is_object()) {
    auto date = update.raw_json.find("pub_date");
    if (date != update.raw_json.end() && date->is_string()) o.date = date->get<std::string>();
  }
  return o;
}

Json Offer::to_json() const {
  Json j;
  j["version"] = version;
  j["currentVersion"] = current_version;
  // Absent notes and date become JSON null rather than missing keys, so the page always gets all
  // five fields, in insertion order.
  j["notes"] = notes ? Json(*notes) : Json();
  j["date"] = date ? Json(*date) : Json();
  j["kept"] = kept;
  return j;
}

common::Result<Json> update_check(platform::webview::App& app, KeptUpdate& kept,
                                  std::optional<std::uint64_t> timeout_ms) {
  PLOVIK_ASSIGN_OR_RETURN(UpdaterSettings settings, UpdaterSettings::of(app.config()));
  // A time-out given by the caller, in milliseconds, overrides the configured one for this check
  // only.
  if (timeout_ms) settings.timeout = std::chrono::milliseconds(*timeout_ms);
  PLOVIK_ASSIGN_OR_RETURN(std::optional<Update> update, check_for_update(settings));
  PLOVIK_ASSIGN_OR_RETURN(fs::path folder, dir(app, kept));

  // When there is no offer, or one no newer than the running version, both the pending update and
  // any bytes held in memory are cleared, and the page gets null.
  if (!update || !newer(update->version, update->current_version)) {
    kept.set_pending(std::nullopt);
    kept.put_fetched(std::nullopt);
    (void)sweep(folder, std::nullopt);
    return Json();
  }

  (void)sweep(folder, update->version);
  // In-memory bytes with the same version and signature count as kept without touching disk.
  // Otherwise the copy on disk is read and checked against the public key.
  const bool in_memory = kept.keep_fetched_only(update->version, update->signature);
  PLOVIK_ASSIGN_OR_RETURN(std::string key, pubkey(app));
  bool is_kept = in_memory;
  if (!is_kept) {
    auto on_disk = read_kept(folder, update->version, update->signature, key);
    // A kept file that fails its check is removed, and the offer then reports the update as not
    // kept.
    if (!on_disk) {
      logger()->warn("kept update {} failed its check, dropping it: {}", update->version,
                     on_disk.error());
      (void)forget(folder, update->version);
    } else {
      is_kept = on_disk->has_value();
    }
  }
  Offer offer = Offer::of(*update, is_kept);
  kept.set_pending(std::move(update));
  return offer.to_json();
}

common::Result<Json> update_download(platform::webview::App& app, KeptUpdate& kept,
                                     const EventSink& events,
                                     std::optional<std::uint64_t> timeout_ms) {
  auto send = [&](const DownloadEvent& e) {
    if (events) events(e);
  };
  std::optional<Update> update = kept.pending();
  if (!update) return common::fail("no update to download — check first");
  PLOVIK_ASSIGN_OR_RETURN(fs::path folder, dir(app, kept));

  // A copy already held, in memory first and then on disk, ends the call without any request. The
  // page gets Started with the held length as both size and resume point, then Finished, e.g.
  // Started(5000, 5000).
  std::optional<std::uint64_t> present = kept.fetched_len(update->version, update->signature);
  if (!present) present = kept_len(folder, update->version, update->signature);
  if (present) {
    send(DownloadEvent::started(*present, *present));
    send(DownloadEvent::finished());
    return Json();
  }

  // Only one download runs at a time: the flag is set atomically, a second caller fails, and
  // ScopeExit clears it on every return below, failures included.
  if (kept.downloading.exchange(true)) return common::fail("the update is already downloading");
  ScopeExit clear([&] { kept.downloading.store(false); });

  PLOVIK_ASSIGN_OR_RETURN(std::string key, pubkey(app));
  Clock& clock = kept.time();
  std::optional<Clock::time_point> deadline;
  // The deadline is measured on the clock held in kept; without a time-out the transfer has no
  // deadline.
  if (timeout_ms) deadline = clock.now() + std::chrono::milliseconds(*timeout_ms);
  const Source source = Source::of(*update);
  const RetryPolicy policy = kept.retry_policy_override.value_or(RetryPolicy{});
  PLOVIK_ASSIGN_OR_RETURN(std::string bytes,
                          fetch_resumable(folder, source, policy, deadline, key, events, clock));
  // A failure to keep the file on disk is only logged. The bytes are still held in memory below,
  // so an install can use them in this session.
  if (auto promoted = keep_partial(folder, source.version, source.signature); !promoted) {
    logger()->warn("couldn't keep update {} on disk: {}", source.version, promoted.error());
  }
  kept.put_fetched(Fetched{source.version, source.signature, std::move(bytes)});
  return Json();
}

// Adapts the channel to an event sink by sending each event as its JSON form.
common::Result<Json> update_download(platform::webview::App& app, KeptUpdate& kept,
                                     const platform::webview::Channel& on_event,
                                     std::optional<std::uint64_t> timeout_ms) {
  return update_download(
      app, kept, [&on_event](const DownloadEvent& e) { on_event.send(e.to_json()); }, timeout_ms);
}

common::Result<Json> update_install(platform::webview::App& app, KeptUpdate& kept) {
  std::optional<Update> update = kept.pending();
  if (!update) return common::fail("no update to install — check first");
  if (!newer(update->version, update->current_version)) {
    return common::fail(update->version + " is not newer than the running version");
  }
  PLOVIK_ASSIGN_OR_RETURN(fs::path folder, dir(app, kept));
  PLOVIK_ASSIGN_OR_RETURN(std::string key, pubkey(app));
  PLOVIK_ASSIGN_OR_RETURN(fs::path target, install_folder(kept));

  // The held bytes are taken out of kept and used only if they match the pending version and
  // signature. Otherwise the copy on disk is read and verified.
  std::optional<Fetched> fetched = kept.take_fetched();
  if (fetched && (fetched->version != update->version || fetched->signature != update->signature)) {
    fetched.reset();
  }
  if (!fetched) {
    auto on_disk = read_kept(folder, update->version, update->signature, key);
    // A copy on disk that fails its check is deleted and its error returned. An empty result means
    // nothing was downloaded.
    if (!on_disk) {
      (void)forget(folder, update->version);
      return common::fail(on_disk.error());
    }
    if (!*on_disk) return common::fail("the update isn't downloaded");
    fetched = Fetched{update->version, update->signature, std::move(**on_disk)};
  }
  if (auto installed = install_archive(fetched->bytes, target); !installed) {
    // A failed install gives the bytes back to kept, so the next install attempt needn't read and
    // verify the disk copy again.
    kept.put_fetched(std::move(fetched));
    return common::fail(installed.error());
  }
  (void)forget(folder, update->version);
  return Json();
}

namespace {

Answer update_check_cmd(platform::webview::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(auto timeout, call.arg<std::optional<std::uint64_t>>("timeoutMs"));
  PLOVIK_ASSIGN_OR_RETURN(auto kept, state<KeptUpdate>(call));
  return update_check(call.app(), *kept, timeout);
}

Answer update_install_cmd(platform::webview::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(auto kept, state<KeptUpdate>(call));
  return update_install(call.app(), *kept);
}

// onEvent is read as a channel and timeoutMs as an optional number. Either one failing ends the
// call before the shared state is looked up.
Answer update_download_cmd(platform::webview::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(platform::webview::Channel channel,
                          call.arg<platform::webview::Channel>("onEvent"));
  PLOVIK_ASSIGN_OR_RETURN(auto timeout, call.arg<std::optional<std::uint64_t>>("timeoutMs"));
  PLOVIK_ASSIGN_OR_RETURN(auto kept, state<KeptUpdate>(call));
  return update_download(call.app(), *kept, channel, timeout);
}

// The download and the install hold their thread for as long as the transfer or the unpacking
// takes, so they get a thread of their own instead of one of the pool's few.
constexpr std::array<PageCommand, 3> kCommands = {{
    {"update_check", Runs::Background, update_check_cmd},
    {"update_install", Runs::Blocking, update_install_cmd},
    {"update_download", Runs::Blocking, update_download_cmd},
}};

}  // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the whole run of the
// program.
std::span<const PageCommand> page_commands() { return kCommands; }

}  // namespace app_lib::update_keep
