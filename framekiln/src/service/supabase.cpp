// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/supabase.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "common/utf8.hpp"
#include "framekiln/frames/http.hpp"
#include "framekiln/lower/json_read.hpp"
#include "framekiln/service/api.hpp"

namespace framekiln::supabase {
namespace {

// The cap on an answer body handed to fetch: 256 shifted left by 20, that is 256 MiB (268,435,456
// bytes).
constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

// An unset variable and one whose value is not valid UTF-8 both come back as none, so the caller
// reports either one as missing.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !common::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Whether the URL's host is this machine: "localhost", 127.x.x.x or [::1].
bool loopback_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with("[")) return authority.starts_with("[::1]");
  const std::string_view host = authority.substr(0, authority.find(':'));
  if (host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  // The host needs exactly three dots and only digits otherwise: "127.0.0.1.example" has four
  // dots, and "127.a.b.c" has letters, so both fail.
  int dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

bool is_uuid(std::string_view text) {
  // Example: "123e4567-e89b-12d3-a456-426614174000" passes, with hyphens at 8, 13, 18 and 23 and
  // hex digits in either case elsewhere.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

common::Result<Supabase> Supabase::from_env() {
  auto url = env_text("NEXT_PUBLIC_SUPABASE_URL");
  if (!url) return common::fail("NEXT_PUBLIC_SUPABASE_URL missing");
  auto key = env_text("SUPABASE_SERVICE_ROLE_KEY");
  if (!key) {
    return common::fail(
        "SUPABASE_SERVICE_ROLE_KEY missing \u2014 --project is a developer mode; render a queued "
        "export with --export-id or --watch instead");
  }
  // SECURITY: the service key opens the whole database; it never travels in clear.
  if (!url->starts_with("https://") && !loopback_host(*url)) {
    return common::fail(fmt::format(
        "NEXT_PUBLIC_SUPABASE_URL {} is not an https URL — the service key would travel in clear",
        common::debug_quoted(*url)));
  }
  return Supabase(std::move(*url), std::move(*key));
}

common::Result<nlohmann::json> Supabase::project_doc(std::string_view project_id) const {
  // SECURITY: the id goes into the query's filter as it stands.
  if (!is_uuid(project_id)) {
    return common::fail(fmt::format("project {} is not a project id (a UUID)",
                                    common::debug_quoted(project_id)));
  }
  // Because is_uuid passed, the id holds only hex digits and hyphens, so it cannot add '&' or
  // another filter to the query.
  const std::string query = fmt::format("projects?id=eq.{}&select=timeline_doc", project_id);
  const http::Request request{
      .url = fmt::format("{}/rest/v1/{}", url_, query),
      .headers = {{"apikey", key_}, {"Authorization", "Bearer " + key_}},
      .deadline = api::Deadlines{}.operation};
  auto got = http::agent().fetch(request, kMaxAnswerBytes);
  if (!got) {
    const auto& failure = got.error();
    // A refused request is reported by its status code and any other failure by the client's text.
    // The message carries the query, never the key.
    return common::fail(fmt::format(
        "supabase GET {}: {}", query,
        failure.refused() ? fmt::format("status code {}", failure.status) : failure.text));
  }
  auto rows = parse_bounded_json(got->body);
  if (!rows) {
    return common::fail(
        fmt::format("supabase parse {}: {}", query, api::server_text(rows.error())));
  }
  // An empty array (no matching row) or a row without the field falls through to "not found". A
  // present but null timeline_doc is returned as JSON null.
  if (rows->is_array() && !rows->empty() && rows->front().is_object()) {
    if (const auto doc = rows->front().find("timeline_doc"); doc != rows->front().end()) return *doc;
  }
  return common::fail(fmt::format("project {} not found", project_id));
}

}  // namespace framekiln::supabase
