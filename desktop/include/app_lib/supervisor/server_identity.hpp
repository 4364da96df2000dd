// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Who answers the health probe on the server's port: the shell's own server, an orphan of an
// earlier run, or nothing of ours. The answer's body is
//   {"app": "plovik", "version": "0.1.71", "pid": 4242}
// and its "pid" is only the answering program's word: the supervisor checks it against the
// process that owns the listening socket before it believes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::server_identity {

// A health answer of our kind of server.
struct Health {
  std::optional<std::string> version;
  std::optional<std::uint32_t> pid;  // absent unless an integer from 0 to 2^32 - 1
  bool operator==(const Health&) const = default;
};

struct Verdict {
  enum class Kind {
    Ours,    // the shell's current child answered
    Orphan,  // our kind of server, not the current child
    None,    // nothing answered, or not our kind
  };
  Kind kind = Kind::None;
  std::optional<std::uint32_t> pid;  // Orphan: the pid the answer named
  bool operator==(const Verdict&) const = default;
};

// Reads a raw answer (headers and body, or a body alone). Nothing unless the body is a JSON
// object whose "app" is "plovik".
std::optional<Health> parse_health(std::string_view raw);

// `child`: the process id of the shell's server child, when it has one. A version other than
// `expected_version` is logged but the answer stays ours.
Verdict judge(const std::optional<Health>& health, std::optional<std::uint32_t> child,
              std::string_view expected_version);

}  // namespace app_lib::server_identity
