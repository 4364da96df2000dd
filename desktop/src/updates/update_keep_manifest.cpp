// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The manifest client: asks the update endpoint what the newest release is.
#include <curl/curl.h>
#include <fmt/format.h>

#include "app_lib/updates/update_keep.hpp"
#include "common/cfree.hpp"
#include "update_keep_http.hpp"

namespace app_lib::update_keep {
namespace {

// A manifest is a few kilobytes; a larger answer is not one.
constexpr std::size_t kLargestManifest = 1 << 20;
// Nesting limit for shallow(): the 33rd open bracket or brace that is still unclosed makes the
// manifest refused before it is parsed.
constexpr std::size_t kDeepestManifest = 32;
constexpr long kConnectTimeoutMs = 20000;
// Together with CURLOPT_LOW_SPEED_LIMIT of 1 byte per second below, the transfer is aborted after
// 30 seconds in which less than one byte a second arrives.
constexpr long kSilenceSecs = 30;

// The collected response body; too_large tells a refusal for size apart from other write failures,
// because both make curl_easy_perform fail the same way.
struct Body {
  std::string text;
  bool too_large = false;
};

// libcurl write callback: returning anything other than size * n aborts the transfer. Example:
// with 1048000 bytes held and 1000 arriving, 1049000 > 1048576, so too_large is set and 0
// returned. Exceptions must not cross into the C library, so a failed append also returns 0.
size_t body_cb(char* data, size_t size, size_t n, void* user) noexcept {
  auto* b = static_cast<Body*>(user);
  if (b->text.size() + size * n > kLargestManifest) {
    b->too_large = true;
    return 0;
  }
  try {
    b->text.append(data, size * n);
  } catch (...) {
    return 0;
  }
  return size * n;
}

// SECURITY: nesting is bounded before the parser (which recurses) sees the text.
bool shallow(std::string_view text) {
  // Counts open brackets outside strings; quotes inside strings are skipped when escaped, so
  // "a\"[" adds no depth.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kDeepestManifest) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers with nothing open are ignored rather than underflowing; the parser rejects such
      // text afterwards.
      --depth;
    }
  }
  return true;
}

// Fails unless key names a string member; where is appended to the message, e.g. " for
// linux-x86_64".
common::Result<std::string> text_member(const nlohmann::json& object, const char* key,
                                        std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return common::fail(fmt::format("update check: the manifest has no text \"{}\"{}", key, where));
  }
  return it->get<std::string>();
}

// Requires version and platforms[platform] with url and signature; notes is optional, and size is
// optional but, if present, must be an unsigned integer, so -5 or 1.5 fails.
common::Result<Update> read_manifest(const std::string& text, const UpdaterSettings& settings) {
  if (!shallow(text)) return common::fail("update check: the manifest is nested too deeply");
  // With no callback and exceptions off, malformed text yields a discarded value instead of
  // throwing.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return common::fail("update check: the manifest is not a JSON object");
  }
  Update u;
  PLOVIK_ASSIGN_OR_RETURN(u.version, text_member(j, "version", ""));
  u.current_version = settings.current_version;
  if (auto notes = j.find("notes"); notes != j.end() && notes->is_string()) {
    u.notes = notes->get<std::string>();
  }
  auto platforms = j.find("platforms");
  const std::string platform(manifest_platform());
  if (platforms == j.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object()) {
    return common::fail("update check: the manifest has no entry for " + platform);
  }
  const auto& entry = (*platforms)[platform];
  const std::string where = " for " + platform;
  PLOVIK_ASSIGN_OR_RETURN(u.download_url, text_member(entry, "url", where));
  if (auto size = entry.find("size"); size != entry.end()) {
    if (!size->is_number_unsigned()) {
      return common::fail("update check: the manifest's \"size\"" + where +
                          " is not a whole number");
    }
    u.size = size->get<std::uint64_t>();
  }
  PLOVIK_ASSIGN_OR_RETURN(u.signature, text_member(entry, "signature", where));
  // Moved last: entry is a reference into j and is read up to the line before.
  u.raw_json = std::move(j);
  return u;
}

// One GET to one endpoint: 204 means no update (empty optional), 200 means a manifest to read,
// anything else or a transfer error is a failure.
common::Result<std::optional<Update>> ask(const std::string& endpoint,
                                          const UpdaterSettings& settings) {
  common::CUnique<CURL, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) return common::fail("update check: could not start an HTTP request");
  common::CUnique<curl_slist, curl_slist_free_all> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  Body body;
  // Zeroed so the check below can tell whether curl wrote a message.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  detail::set_request_options(c, endpoint);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kSilenceSecs);
  // The count is passed as milliseconds for the whole transfer; without it only the connect and
  // silence limits apply.
  if (settings.timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout->count()));
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &body_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc: an abort from body_cb also makes rc a write error, and this reports the
  // real cause.
  if (body.too_large) return common::fail("update check: the manifest is larger than 1 MiB");
  if (detail::refused_redirect(c, endpoint, rc)) {
    return common::fail(
        "update check: the server redirected from https to plain http, which is not followed");
  }
  // Prefers curl's detailed message, falling back to the generic text for rc.
  if (rc != CURLE_OK) {
    return common::fail(fmt::format(
        "update check: {}", error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 204) return std::nullopt;
  if (status != 200)
    return common::fail(fmt::format("update check: the server answered {}", status));
  PLOVIK_ASSIGN_OR_RETURN(Update update, read_manifest(body.text, settings));
  return std::optional<Update>(std::move(update));
}

}  // namespace

// The platforms key is chosen at compile time from the target architecture.
std::string_view manifest_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Reads plugins.updater.endpoints; one non-string entry fails the whole settings, and a missing
// updater or endpoints list ends in the empty-list failure.
common::Result<UpdaterSettings> UpdaterSettings::of(const platform::webview::Config& config) {
  UpdaterSettings s;
  s.current_version = config.version;
  auto updater = config.plugins.find("updater");
  if (updater != config.plugins.end() && updater->is_object()) {
    if (auto endpoints = updater->find("endpoints");
        endpoints != updater->end() && endpoints->is_array()) {
      for (const auto& e : *endpoints) {
        if (!e.is_string()) return common::fail("the updater's endpoints must be texts");
        s.endpoints.push_back(e.get<std::string>());
      }
    }
  }
  if (s.endpoints.empty()) return common::fail("no update endpoint in this build");
  return s;
}

// Tries endpoints in order and returns the first success, which includes "no update". Example:
// first endpoint times out, second answers 204, so the result is an empty optional. Otherwise the
// last endpoint's error is returned; the initial text only survives with no endpoints.
common::Result<std::optional<Update>> check_for_update(const UpdaterSettings& settings) {
  std::string last_error = "no update endpoint in this build";
  for (const auto& endpoint : settings.endpoints) {
    auto answer = ask(endpoint, settings);
    if (answer) return answer;
    last_error = std::move(answer.error());
  }
  return common::fail(last_error);
}

}  // namespace app_lib::update_keep
