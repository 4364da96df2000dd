// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "encode/encode_test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framekiln/encode/encode.hpp"
#include "support/command_output.hpp"

namespace encode_test {
namespace {

// Sets up, once per test process, a fake ffmpeg in a per-process temporary folder: a shell wrapper
// that appends its arguments to calls.log, sources behaviour.sh if present, then execs the real
// ffmpeg. A global gtest environment resolves the real program first, then writes the wrapper and
// points FFMPEG_BIN at it and XDG_CACHE_HOME into the folder; teardown deletes the whole folder.
// Tests steer the wrapper with behave, reset_fake and remove_fake_program, read its log with
// calls, and inspect results with ffprobe and read_bytes.
std::filesystem::path fake_program() { return work_dir() / "bin" / "ffmpeg"; }

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string real_ffmpeg() {
  // FFMPEG_BIN is cleared before the lookup so it cannot find the wrapper itself; the static keeps
  // the first answer for the whole process.
  static const std::string real = [] {
    ::unsetenv("FFMPEG_BIN");
    return framekiln::encode::detail::find_ffmpeg();
  }();
  return real;
}

void write_wrapper() {
  std::filesystem::create_directories(fake_program().parent_path());
  const std::string dir = work_dir().string();
  // "$*" joins the arguments with single spaces, one line per call, which is the form calls()
  // returns and the tests compare against. A snippet that exits stops the script before the exec.
  write_text(fake_program(), "#!/bin/sh\n"
                             "FAKE_DIR='" + dir + "'\n"
                             "printf '%s\\n' \"$*\" >> \"$FAKE_DIR/calls.log\"\n"
                             "[ -f \"$FAKE_DIR/behaviour.sh\" ] && . \"$FAKE_DIR/behaviour.sh\"\n"
                             "exec '" + real_ffmpeg() + "' \"$@\"\n");
  std::filesystem::permissions(fake_program(), std::filesystem::perms::owner_all);
}

// Set up once per test process, before any test asks for the ffmpeg program, so that the
// process-wide choice is the wrapper in every test of the process.
class FakeFfmpegEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    common::testing::become_subreaper();
    // The real path must be resolved before FFMPEG_BIN is set below, or the wrapper would exec
    // itself.
    real_ffmpeg();
    write_wrapper();
    ::setenv("FFMPEG_BIN", fake_program().c_str(), 1);
    // The probes' answers a process keeps stay with it: the user's cache folder is left alone.
    ::setenv("XDG_CACHE_HOME", (work_dir() / "cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(work_dir(), ignored);
  }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new FakeFfmpegEnvironment);

}  // namespace

const std::filesystem::path& work_dir() {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folders.
  static const auto dir = std::filesystem::temp_directory_path() /
                          ("plovik-encode-test-" + std::to_string(::getpid()));
  return dir;
}

// Replaces any earlier snippet; it applies to every later wrapper call until reset_fake.
void behave(const std::string& snippet) { write_text(work_dir() / "behaviour.sh", snippet + "\n"); }

void reset_fake() {
  std::error_code ignored;
  std::filesystem::remove(work_dir() / "behaviour.sh", ignored);
  std::filesystem::remove(work_dir() / "calls.log", ignored);
  // The wrapper is written again, since remove_fake_program may have deleted it.
  write_wrapper();
}

void remove_fake_program() { std::filesystem::remove(fake_program()); }

// One entry per wrapper invocation, oldest first; empty when the log is absent.
std::vector<std::string> calls() {
  std::vector<std::string> out;
  std::ifstream in(work_dir() / "calls.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::pair<std::string, common::ExitStatus> output_of(common::Command cmd) {
  return framekiln::testing::command_output(std::move(cmd));
}

nlohmann::json ffprobe(const std::filesystem::path& file) {
  auto [text, status] = output_of(std::move(common::Command("ffprobe").args(
      {"-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()})));
  // A failed probe yields an empty object, so a test's checks on "streams" or "format" fail
  // instead of parse() throwing on the error output.
  if (!status.success()) return nlohmann::json::object();
  return nlohmann::json::parse(text);
}

std::string read_bytes(const std::filesystem::path& file) {
  // A missing file yields an empty string.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace encode_test
