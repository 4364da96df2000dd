// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/encode/ffmpeg_log.hpp"

#include <algorithm>
#include <array>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace framekiln::ffmpeg_log {
namespace {

constexpr std::string_view kDiskFull =
    "This computer ran out of disk space while exporting. Free up some space, then export again.";
constexpr std::string_view kToolsBroken =
    "Plovik's video tools didn't start on this computer. Download Plovik again from "
    "https://plovik.app/download, install it over this copy, then export again.";
constexpr std::string_view kNoPermission =
    "Plovik wasn't allowed to write the video file. Restart Plovik and export again.";
constexpr std::string_view kH264TooLarge =
    "This computer can't make an H.264 video this large. Choose H.265 or a smaller size, then export "
    "again.";
constexpr std::string_view kEncoderWontStart =
    "This computer's video encoder wouldn't start. Close any app that's recording or sharing your "
    "screen, then export again. If it still fails, restart your computer.";
constexpr std::string_view kStoppedUnexpectedly =
    "The video encoder stopped unexpectedly. Export again, and if it fails the same way, restart "
    "Plovik.";

constexpr std::uint32_t kH264MaxSide = 4096;

constexpr std::array<std::string_view, 3> kDiskFullWords = {"no space left on device", "disk full",
                                                            "enospc"};
constexpr std::array<std::string_view, 5> kToolsWords = {"library not loaded", "dyld",
                                                         "no such file or directory (os error 2)",
                                                         "spawn ffmpeg", "bad cpu type"};
constexpr std::array<std::string_view, 3> kPermissionWords = {
    "permission denied", "operation not permitted", "read-only file system"};
// A file or folder that is not there: the output's folder gone, or a program not found.
constexpr std::array<std::string_view, 1> kMissingWords = {"no such file or directory"};
constexpr std::array<std::string_view, 8> kEncoderWords = {"encoder",
                                                           "compression session",
                                                           "videotoolbox",
                                                           "unrecognized option",
                                                           "error splitting the argument list",
                                                           "error while opening",
                                                           "could not open",
                                                           "invalid argument"};

// ffmpeg's closing boilerplate, which never says why it failed.
constexpr std::array<std::string_view, 5> kBoilerplate = {
    "Conversion failed!", "Exiting normally", "Error opening output file",
    "Nothing was written into output file", "Terminating thread with return code"};

// Whitespace is the six ASCII characters in kSpace. An all-whitespace or empty input gives an
// empty view. Otherwise the result is a view into s, so it lives only as long as the text s points
// at.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Plain substring search. Callers pass already-lowercased text, and every word list is written in
// lowercase.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Only A–Z are changed; every other byte, including UTF-8 bytes of 128 and above, is copied
// unchanged. Casting through unsigned char keeps high bytes from turning into negative values.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

}  // namespace

// The reader thread is detached, not joined, so dropping a tail never blocks. The thread keeps its
// own shared_ptr to the line buffer, so the buffer stays alive until the thread ends.
StderrTail::~StderrTail() { reader_.detach(); }

// If the child has no stderr to take, the tail still gets an empty buffer, so finish() returns no
// lines. Lines tagged "probe" are logged at debug level; every other tag is logged at warn.
StderrTail StderrTail::capture(common::Child& child, std::string tag) {
  StderrTail tail;
  tail.lines_ = std::make_shared<Lines>();
  common::UniqueFd fd = child.take_stderr();
  if (!fd) return tail;
  auto log = common::log::get("framekiln::ffmpeg_log");
  const auto level = tag == "probe" ? spdlog::level::debug : spdlog::level::warn;
  tail.reader_ = common::LineReader::start(
      std::move(fd), [lines = tail.lines_, tag = std::move(tag), log, level](std::string_view raw) {
        // Invalid UTF-8 is made readable before any splitting, so logged and stored lines are
        // valid text.
        std::string text = common::lossy_utf8(raw);
        std::string_view rest = text;
        // Progress-style output separates its parts with carriage returns.
        while (!rest.empty()) {
          auto cut = rest.find_first_of("\r\n");
          std::string_view piece = trim(rest.substr(0, cut));
          // After the last separator, rest becomes empty, which ends the loop. For "a\r\rb" the
          // pieces are "a", "", "b", and the empty one is skipped.
          rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
          if (piece.empty()) continue;
          log->log(level, "ffmpeg ({}): {}", tag, piece);
          std::lock_guard lock(lines->mu);
          // The buffer keeps only the newest kMaxLines lines: when it is full, the oldest line is
          // dropped before the new one is added.
          if (lines->lines.size() == kMaxLines) lines->lines.pop_front();
          lines->lines.emplace_back(piece);
        }
      });
  return tail;
}

// Joins the reader first, so the copy below sees every line it read. The copy is taken under the
// mutex the reader locks.
std::vector<std::string> StderrTail::finish() {
  reader_.join();
  if (!lines_) return {};
  std::lock_guard lock(lines_->mu);
  return {lines_->lines.begin(), lines_->lines.end()};
}

// A missing status means the child never exited on its own. Kind::Other falls out of the switch
// and gives plain "exited".
std::string status_words(const std::optional<common::ExitStatus>& status) {
  if (!status) return "did not exit and was stopped";
  switch (status->kind) {
    case common::ExitStatus::Kind::Exited:
      return "exited with code " + std::to_string(status->number);
    case common::ExitStatus::Kind::Signaled:
      return "was stopped by signal " + std::to_string(status->number);
    case common::ExitStatus::Kind::Other:
      break;
  }
  return "exited";
}

// Walks from the last line backwards and keeps at most three lines that do not start with a
// boilerplate phrase. The match is a case-sensitive prefix check. It then joins them oldest first.
// Example: [A, B, "Conversion failed!", C, D] picks D, C, B and gives "B · C · D".
std::string cause_of(const std::vector<std::string>& lines) {
  std::vector<std::string_view> picked;
  for (auto it = lines.rbegin(); it != lines.rend() && picked.size() < 3; ++it) {
    std::string_view line = *it;
    bool boilerplate = std::any_of(kBoilerplate.begin(), kBoilerplate.end(),
                                   [&](std::string_view b) { return line.starts_with(b); });
    if (!boilerplate) picked.push_back(line);
  }
  std::string out;
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    if (!out.empty()) out += " · ";
    out += *it;
  }
  return out;
}

// The checks run in order and the first match wins. Disk-full words beat tool words, and tool
// words beat permission words. The H.264 size check comes before the generic encoder words:
// 5120×2880 has a longest side above 4096, so it gives kH264TooLarge, while 4096×2160 does not and
// falls through.
std::string plain_words(std::string_view text, std::optional<FrameSize> h264_size) {
  const std::string lower = ascii_lower(text);
  if (contains_any(lower, kDiskFullWords)) return std::string(kDiskFull);
  if (contains_any(lower, kToolsWords)) return std::string(kToolsBroken);
  if (contains_any(lower, kPermissionWords)) return std::string(kNoPermission);
  if (h264_size && std::max(h264_size->width, h264_size->height) > kH264MaxSide) {
    return std::string(kH264TooLarge);
  }
  if (contains_any(lower, kEncoderWords)) return std::string(kEncoderWontStart);
  return std::string(kStoppedUnexpectedly);
}

// Unlike plain_words, this also matches the bare "no such file or directory", for example a
// vanished output folder.
bool outside_the_encoder(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return contains_any(lower, kDiskFullWords) || contains_any(lower, kPermissionWords) ||
         contains_any(lower, kMissingWords);
}

bool says_disk_full(std::string_view text) {
  return contains_any(ascii_lower(text), kDiskFullWords);
}

// The "\nDetails: " part is added only when there are details.
std::string failure(std::string_view plain, std::string_view details) {
  std::string out(plain);
  if (!details.empty()) {
    out += "\nDetails: ";
    out += details;
  }
  return out;
}

// When ffmpeg printed nothing useful, the status words are classified instead. None of those
// phrases matches a word list, so the result is kH264TooLarge when the frame is too large, and
// otherwise kStoppedUnexpectedly.
std::string ffmpeg_failure(std::string_view context,
                           const std::optional<common::ExitStatus>& status,
                           const std::vector<std::string>& lines,
                           std::optional<FrameSize> h264_size) {
  std::string cause = cause_of(lines);
  std::string words = status_words(status);
  std::string plain = plain_words(cause.empty() ? words : cause, h264_size);
  std::string details = cause.empty()
                            ? fmt::format("{}: ffmpeg {} and said nothing", context, words)
                            : fmt::format("{}: ffmpeg {}: {}", context, words, cause);
  return failure(plain, details);
}

}  // namespace framekiln::ffmpeg_log
