// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/supervisor/install.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "app_lib/supervisor/prod_server.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace app_lib::install {
namespace {

// Created once on first use; later calls return the same logger.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::install");
  return log;
}

// Anything larger is no id, whatever it holds.
constexpr std::size_t kMaxIdFile = 4096;

}  // namespace

// getrandom may return fewer bytes than asked for, so it loops until all are filled. It retries on
// EINTR, and any other error or a zero return gives nullopt. The output is 2 × bytes lowercase hex
// digits, high nibble first: byte 0xa7 becomes "a7", and 16 bytes become 32 characters.
std::optional<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// This matches exactly what random_hex(16) produces; uppercase hex or any other length is
// rejected.
bool valid_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Surrounding white space is trimmed, so an id followed by a newline is still kept. A warning is
// logged only for a readable UTF-8 file that holds no valid id, or for a file that is too large. A
// missing file or invalid UTF-8 is replaced silently. Nullopt means no randomness or no write, and
// no id is used.
std::optional<std::string> settle(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kFileName;
  // Only a regular file is read: a named pipe put there would block the launch for good.
  auto text = prod_server::read_regular(path, kMaxIdFile);
  const bool too_large = !text && text.error().starts_with("file too large");
  if (text && common::valid_utf8(*text)) {
    if (std::string_view id = common::trim_white_space(*text); valid_id(id)) return std::string(id);
  }
  if ((text && common::valid_utf8(*text)) || too_large) {
    logger()->warn("install id at {} is malformed — minting a new one",
                   common::debug_quoted(path.string()));
  }
  auto id = random_hex(16);
  if (!id) return std::nullopt;
  std::error_code ignored;  // a folder that cannot be made fails the write below
  std::filesystem::create_directories(data_dir, ignored);
  if (auto written = common::write_file_atomic(path, *id, 0666); !written) {
    logger()->error("could not persist the install id at {}: {}",
                    common::debug_quoted(path.string()), written.error());
    return std::nullopt;
  }
  return id;
}

}  // namespace app_lib::install
