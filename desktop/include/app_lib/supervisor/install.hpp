// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The install id: 32 lowercase hexadecimal digits made once per installation and kept in the
// file `install-id` of the application data folder (no line end). The launch hands it to the
// application server as PLOVIK_INSTALL_ID.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::install {

inline constexpr const char* kFileName = "install-id";

// `bytes` random bytes from the system's cryptographic source, each written as two lowercase
// hexadecimal digits; nothing when the source cannot be read.
std::optional<std::string> random_hex(std::size_t bytes);

// Exactly 32 characters of 0-9 and a-f.
bool valid_id(std::string_view text);

// The id stored in `data_dir`, or a new one made and stored there. A malformed file is
// replaced; nothing when no id could be made or stored (then none is handed out this run).
std::optional<std::string> settle(const std::filesystem::path& data_dir);

}  // namespace app_lib::install
