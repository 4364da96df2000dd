// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/navigation.hpp"

#include <glib.h>

#include "common/log.hpp"

namespace app_lib {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

struct Parsed {
  std::string scheme, host;
  int port = -1;  // -1 when the URL names none
};

// The scheme by the URL grammar (a letter, then letters, digits, "+", "-" or ".", then ":"),
// so that inline content such as "data:text/html,<p>" needs no further parsing.
std::string scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !g_ascii_isalpha(url[0])) return "";
  for (char c : url.substr(0, colon)) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return lower(url.substr(0, colon));
}

std::optional<Parsed> parse(std::string_view url) {
  Parsed p;
  p.scheme = scheme_of(url);
  if (p.scheme != "http" && p.scheme != "https") return p;
  GUri* uri =
      g_uri_parse(std::string(url).c_str(),
                  static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), nullptr);
  if (uri == nullptr) return std::nullopt;
  p.host = lower(g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "");
  p.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return p;
}

}  // namespace

std::string_view challenge_host() { return PLOVIK_CHALLENGE_HOST; }

bool allowed_navigation(std::string_view url) {
  auto p = parse(url);
  if (!p || p->scheme.empty()) return false;
  if (p->scheme == "blob" || p->scheme == "data" || p->scheme == "about" || p->scheme == "splash") {
    return true;
  }
  if (p->scheme == "http") {
    return (p->host == "localhost" || p->host == "127.0.0.1") && p->port == 3874;
  }
  if (p->scheme == "https") return p->host == challenge_host();
  return false;
}

bool guard_navigation(const platform::webview::Window& window,
                      const platform::webview::Navigation& navigation) {
  if (allowed_navigation(navigation.url)) return true;
  auto p = parse(navigation.url);
  bool web = p && (p->scheme == "http" || p->scheme == "https");
  // WebKitGTK does not tell which frame navigates; only a person's click can be a top-level
  // link worth opening. A frame its page loads (an embedded foreign site) is only refused.
  if (web && navigation.user_gesture) (void)window.app().open_url(navigation.url);
  static auto log = common::log::get("app_lib");
  log->warn("blocked navigation to {}", navigation.url);
  return false;
}

}  // namespace app_lib
