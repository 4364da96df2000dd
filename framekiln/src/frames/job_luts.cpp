// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// LUT loading: every .cube file the timeline document names goes into the compositor under its
// URL before the first frame is drawn. A LUT that cannot be had is skipped, never fatal.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "dwelmor_engine/compositor/lut.hpp"
#include "framekiln/frames/job.hpp"

namespace framekiln {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json* array_member(const json& object, const char* key) {
  const json* m = member(object, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

}  // namespace

std::vector<std::string> timeline_lut_urls(const json& document) {
  std::vector<std::string> urls;
  auto offer = [&](const json& holder) {
    const json* url = member(holder, "lut_url");
    if (url == nullptr || !url->is_string()) return;
    const auto& text = url->get_ref<const std::string&>();
    if (text.empty() || std::find(urls.begin(), urls.end(), text) != urls.end()) return;
    urls.push_back(text);
  };
  const json* tracks = array_member(document, "tracks");
  if (tracks == nullptr) return urls;
  for (const json& track : *tracks) {
    const json* clips = array_member(track, "clips");
    if (clips == nullptr) continue;
    for (const json& clip : *clips) {
      const json* effects = array_member(clip, "effects");
      if (effects == nullptr) continue;
      for (const json& effect : *effects) {
        const json* type = member(effect, "type");
        if (type == nullptr || !type->is_string()) continue;
        if (*type == "lut") {
          offer(effect);
        } else if (*type == "grade") {
          if (const json* nodes = array_member(effect, "nodes")) {
            for (const json& node : *nodes) {
              if (const json* lut = member(node, "lut")) offer(*lut);
            }
          }
        }
      }
    }
  }
  return urls;
}

namespace {

// The largest .cube the reader takes has 129^3 rows of three values: written as LUT tools write
// them ("0.123456 0.123456 0.123456", 27 bytes with the line end) about 58 MB. The cap leaves
// room for longer numbers and comments; a larger file is no LUT (a video named by mistake) and
// is not read at all.
constexpr std::uint64_t kMaxCubeBytes =
    std::uint64_t{129} * 129 * 129 * 40 + (std::uint64_t{1} << 20);

std::string too_large() {
  return fmt::format("larger than the {} bytes a .cube file can have", kMaxCubeBytes);
}

// The whole file as UTF-8 text, or the system's words for why not.
common::Result<std::string> read_text(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::fail(common::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxCubeBytes)
    return common::fail(too_large());
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::os_error_text(errno));
    }
    // A file that grows, or one that reports no size, is held to the same cap.
    if (text.size() + static_cast<std::size_t>(n) > kMaxCubeBytes) return common::fail(too_large());
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!common::valid_utf8(text)) return common::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

void Job::load_luts(std::string_view timeline_document) {
  const json document = json::parse(timeline_document, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return;
  const auto log = common::log::get("framekiln");
  for (const std::string& url : timeline_lut_urls(document)) {
    auto file = resolver.resolve_with(
        url, [](std::uint64_t, std::optional<std::uint64_t>) { return true; });
    if (!file) {
      log->warn("lut {}: unreadable ({}) — rendering without it", url, file.error());
      continue;
    }
    auto text = read_text(*file);
    if (!text) {
      log->warn("lut {}: unreadable ({}) — rendering without it", url, text.error());
      continue;
    }
    auto cube = dwelmor_engine::lut::CubeLut::parse(*text);
    if (!cube) {
      log->warn("lut {}: {} — rendering without it", url, cube.error());
      continue;
    }
    engine.compositor().insert_lut(url, std::move(*cube));
  }
}

}  // namespace framekiln
