// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/envfile.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace framekiln::envfile {
namespace {

const auto& logger() {
  static const auto log = common::log::get("framekiln::envfile");
  return log;
}

// Whether a code point is Unicode white space (what a trim removes).
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point that starts at `i` of valid UTF-8 text, and its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    if (!is_white_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !common::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

void load_file(const std::filesystem::path& path) {
  // A folder opens as a stream on Linux but reads nothing: it is no file either.
  std::error_code ec;
  auto text = std::filesystem::is_directory(path, ec) ? std::nullopt : read_text(path);
  if (!text) {
    logger()->warn("no env file at {}", common::debug_quoted(path.string()));
    return;
  }
  std::string_view rest = *text;
  std::size_t number = 0;
  while (!rest.empty()) {
    ++number;
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(line.substr(0, eq));
    const std::string value(line.substr(eq + 1));
    // The environment cannot hold these; setting them would fail or set something else.
    if (key.empty() || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      logger()->warn("env file {}: line {} cannot be set as a variable — skipped",
                     common::debug_quoted(path.string()), number);
      continue;
    }
    if (std::getenv(key.c_str()) != nullptr) continue;
    ::setenv(key.c_str(), value.c_str(), 0);
  }
}

}  // namespace framekiln::envfile
