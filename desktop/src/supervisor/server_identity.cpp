// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/supervisor/server_identity.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace app_lib::server_identity {
namespace {

// Creates the named logger on the first call only; every later call reuses that function-local
// static.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::server_identity");
  return log;
}

}  // namespace

// Accepts either a whole HTTP answer or its bare body, since text after the first CRLF CRLF is
// taken as the body. Gives nothing unless the body is a JSON object whose "app" is the expected
// string. A missing or wrongly typed version or pid is just left empty.
std::optional<Health> parse_health(std::string_view raw) {
  std::string_view body = raw;
  if (auto split = raw.find("\r\n\r\n"); split != std::string_view::npos) {
    body = raw.substr(split + 4);
  }
  body = common::trim_white_space(body);
  // Parsing without exceptions turns malformed text into a discarded value, which the object check
  // below rejects.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  auto app = json.find("app");
  if (app == json.end() || !app->is_string() || app->get_ref<const std::string&>() != "plovik") {
    return std::nullopt;
  }
  Health health;
  if (auto version = json.find("version"); version != json.end() && version->is_string()) {
    health.version = version->get<std::string>();
  }
  // Only integers count: -1, 1.5 and 2^32 name no process.
  if (auto pid = json.find("pid"); pid != json.end() && pid->is_number_unsigned()) {
    const auto value = pid->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint32_t>::max()) {
      health.pid = static_cast<std::uint32_t>(value);
    }
  }
  return health;
}

Verdict judge(const std::optional<Health>& health, std::optional<std::uint32_t> child,
              std::string_view expected_version) {
  if (!health) return {};
  // An absent child never matches, so without one every answering server is an orphan. A version
  // mismatch on our own server is only logged.
  if (child && health->pid == child) {
    if (health->version != expected_version) {
      logger()->warn("our server reports version {}, the shell is {}",
                     health->version ? common::debug_quoted(*health->version) : "none",
                     expected_version);
    }
    return {Verdict::Kind::Ours, std::nullopt};
  }
  // For example, child 42 and a reported pid 7 give Orphan with 7, while an unreported pid gives
  // Orphan with none.
  return {Verdict::Kind::Orphan, health->pid};
}

}  // namespace app_lib::server_identity
