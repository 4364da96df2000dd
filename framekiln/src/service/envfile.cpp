// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/envfile.hpp"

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

// Binary mode keeps any '\r' for the loop to strip; an unopenable file, a failed read or text that
// is not valid UTF-8 all give nullopt, which the caller logs as no env file.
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
  // The error_code overload does not throw; on error it gives false and the read decides.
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
    // A last line with no newline takes the rest of the text and ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=' and the halves are not trimmed: "A = b=c" gives key "A " and
    // value " b=c".
    const std::string key(line.substr(0, eq));
    const std::string value(line.substr(eq + 1));
    // The environment cannot hold these; setting them would fail or set something else.
    if (key.empty() || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      logger()->warn("env file {}: line {} cannot be set as a variable — skipped",
                     common::debug_quoted(path.string()), number);
      continue;
    }
    // A variable already set wins, so of duplicate keys the first line in the file is kept.
    if (std::getenv(key.c_str()) != nullptr) continue;
    ::setenv(key.c_str(), value.c_str(), 0);
  }
}

}  // namespace framekiln::envfile
