// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What the manifest request and the archive download share: the options of an update request,
// and the rule that a request that starts on https stays on https.
#pragma once

#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace app_lib::update_keep::detail {

inline constexpr std::string_view kUserAgent = "plovik-desktop/0.1.0";

// The URL's scheme (lower case), or "" for a relative reference ("/a", "//host/a", "a").
inline std::string url_scheme(std::string_view url) {
  std::string scheme;
  for (char c : url) {
    if (c == ':') return scheme;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (scheme.empty() || !later)) return "";
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return "";
}

// SECURITY: a redirect must not take a request that started on https to plain http, where
// anyone on the way could answer in the update server's place.
inline bool redirect_allowed(std::string_view start, std::string_view location) {
  const std::string to = url_scheme(location);
  return url_scheme(start) != "https" || to.empty() || to == "https";
}

// The options every update request sets: the URL, redirects (at most 10, https only after an
// https start), no signals, our user agent, the trusted roots, and proxies: behind a proxy, an
// https request goes through a CONNECT tunnel, whose "Connection established" answer (status 0
// to libcurl) must never reach a header callback as if it were the server's.
inline void set_request_options(CURL* c, const std::string& url) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   url_scheme(url) == "https" ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The system's roots, unless OpenSSL's standard variables name others (as they do for the
  // curl program): the way a user behind an inspecting proxy adds its root.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* folder = std::getenv("SSL_CERT_DIR"); folder != nullptr && *folder != '\0') {
    curl_easy_setopt(c, CURLOPT_CAPATH, folder);
  }
}

// Whether a finished request failed because it was redirected from https to plain http (the
// address libcurl refused to go on to is then its effective one).
inline bool refused_redirect(CURL* c, const std::string& url, CURLcode rc) {
  if (rc != CURLE_UNSUPPORTED_PROTOCOL) return false;
  const char* last = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &last);
  return last != nullptr && url_scheme(last) == "http" && !redirect_allowed(url, last);
}

}  // namespace app_lib::update_keep::detail
