// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's command line, environment file and exit codes, through the real program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/loopback_http.hpp"
#include "support/program_run.hpp"

namespace framekiln {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_program;
using Env = std::map<std::string, std::optional<std::string>>;

// Path of the worker program under test, taken from a build definition; every case below runs this
// real binary rather than calling its code.
const std::string kProgram = FRAMEKILN_BIN;

// A folder of its own for each test, removed afterwards.
class WorkerCliTest : public ::testing::Test {
 protected:
  // The folder name carries the process id and the test's name, so parallel runs or other tests
  // never share a folder. A stale folder left by a crashed run is removed before it is recreated.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("framekiln-cli-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes in binary mode so that bytes such as "\r\n" or a lone 0xE9 reach the file unchanged.
  // The file is truncated each time, which lets one name be reused across cases, and its full path
  // is returned for use as an argument.
  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::filesystem::path dir_;
};

// No environment file unless a case asks for one, and no GPU: nothing here may bring one up.
Env quiet(Env extra = {}) {
  Env env = {{"PLOVIK_NO_ENV_FILE", "1"},
             {"PLOVIK_ENV_FILE", std::nullopt},
             {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
             {"VK_ICD_FILENAMES", "/nonexistent.json"}};
  // Entries from `extra` replace the defaults key by key. For example, {"PLOVIK_NO_ENV_FILE",
  // nullopt} unsets the switch and lets the environment file load again.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Each bad command line must exit with 1, print exactly one prefixed error line and write nothing
// to standard output. The cases show that arguments are checked left to right and the first
// failure is the one reported: "--bogus --width" names the unknown flag, not the missing value.
TEST_F(WorkerCliTest, BadCommandLinesFailWithTheirExactWords) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"nothing", {}, "need --timeline <path> or --project <uuid> (or --watch/--export-id)"},
      {"missing value", {"--width"}, "--width needs a value"},
      {"missing value last", {"--watch", "--timeline"}, "--timeline needs a value"},
      {"value before a mode",
       {"--width", "x", "--watch"},
       "--width: invalid digit found in string"},
      {"unknown", {"--bogus"}, "unknown arg --bogus"},
      {"unknown before a bad value", {"--bogus", "--width"}, "unknown arg --bogus"},
      {"bare word", {"render"}, "unknown arg render"},
      {"single dash", {"-watch"}, "unknown arg -watch"},
      {"empty integer", {"--height", ""}, "--height: cannot parse integer from empty string"},
      {"negative", {"--frame", "-1"}, "--frame: invalid digit found in string"},
      {"lone plus", {"--in-frame", "+"}, "--in-frame: invalid digit found in string"},
      {"u32 overflow",
       {"--width", "4294967296"},
       "--width: number too large to fit in target type"},
      {"u64 overflow",
       {"--out-frame", "18446744073709551616"},
       "--out-frame: number too large to fit in target type"},
      {"idle exit", {"--idle-exit", "1.5"}, "--idle-exit: invalid digit found in string"},
      {"poster", {"--poster-frame", "0x10"}, "--poster-frame: invalid digit found in string"},
      {"empty float", {"--fps", ""}, "--fps: cannot parse float from empty string"},
      {"bad float", {"--fps", "thirty"}, "--fps: invalid float literal"},
      {"float with space", {"--normalize-lufs", " -14"}, "--normalize-lufs: invalid float literal"},
      {"cut exponent", {"--normalize-lufs", "-14e"}, "--normalize-lufs: invalid float literal"},
      // Values are taken as they stand, even when they look like flags.
      {"flag as a value",
       {"--out", "--watch"},
       "need --timeline <path> or --project <uuid> (or --watch/--export-id)"},
      {"numbers that parse",
       {"--width", "+1280", "--fps", "29.97", "--normalize-lufs", "-1e1"},
       "need --timeline <path> or --project <uuid> (or --watch/--export-id)"},
      {"export options alone",
       {"--codec", "h264", "--container", "mov", "--bitrate", "fast"},
       "need --timeline <path> or --project <uuid> (or --watch/--export-id)"},
  };
  // SCOPED_TRACE tags every failed expectation with the case name, because all cases share one
  // test body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_program(kProgram, c.args, quiet());
    // Comparing the whole ExitStatus, kind included, also fails the case if the program died from
    // a signal whose number happened to be 1.
    EXPECT_EQ(run.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1}));
    EXPECT_EQ(run.error_line(), "framekiln: " + c.want);
    EXPECT_EQ(run.out, "");
  }
}

// Each mode's first real outcome shows which mode ran: without a Vulkan driver watch mode refuses
// to start, with nothing listening one-export mode fails its claim, and without the hosted
// database's settings --project cannot read its project.
TEST_F(WorkerCliTest, ModesGoInOrderOfPrecedence) {
  // The timeline path is never created, so the render mode fails on opening it with the operating
  // system's "No such file" text, quoted as built here.
  const std::string missing = (dir_ / "missing.json").string();
  const std::string no_file = "\"" + missing + "\": No such file or directory (os error 2)";
  // APP_BASE_URL points at a port that refuses connections, so one-export mode fails its claim at
  // once instead of waiting on a network timeout.
  const Env nowhere = {{"APP_BASE_URL", "http://127.0.0.1:" +
                                            std::to_string(common::testing::refused_port())},
                       {"NEXT_PUBLIC_SUPABASE_URL", std::nullopt},
                       {"SUPABASE_SERVICE_ROLE_KEY", std::nullopt}};
  // The database settings are filled in only for the UUID case. With them present, --project gets
  // past its settings check, and the "p1" id is rejected next without any request being made.
  Env database = nowhere;
  database["NEXT_PUBLIC_SUPABASE_URL"] = "https://db.invalid";
  database["SUPABASE_SERVICE_ROLE_KEY"] = "k";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
    Env env;
  } cases[] = {
      // The probe wins over everything; without a Vulkan driver it fails.
      {"probe first", {"--watch", "--timeline", missing, "--probe-gpu"}, "no GPU adapter", nowhere},
      {"watch over a render",
       {"--watch", "--timeline", missing},
       "refusing to start: no GPU adapter",
       nowhere},
      {"watch over one export",
       {"--export-id", "e1", "--watch"},
       "refusing to start: no GPU adapter",
       nowhere},
      {"one export over a render", {"--timeline", missing, "--export-id", "e1"}, "claim: ", nowhere},
      {"timeline over project", {"--project", "p1", "--timeline", missing}, no_file, nowhere},
      {"project", {"--project", "p1", "--out", "x.mp4"}, "NEXT_PUBLIC_SUPABASE_URL missing", nowhere},
      {"project id checked before any request",
       {"--project", "p1", "--out", "x.mp4"},
       "project \"p1\" is not a project id (a UUID)",
       database},
      {"last value wins", {"--timeline", "other.json", "--timeline", missing}, no_file, nowhere},
  };
  // HasSubstr is used rather than an exact match, because failures such as the claim's connection
  // error add detail after the expected words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_program(kProgram, c.args, quiet(c.env));
    EXPECT_EQ(run.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1}));
    EXPECT_THAT(run.error_line(), HasSubstr("framekiln: " + c.want));
  }
}

// Each bad timeline is rejected by its file path and reason before any output option or GPU is
// looked at. The "ok" document parses, so its three cases isolate the rule that --png needs
// --frame and that otherwise --out is required.
TEST_F(WorkerCliTest, LocalRenderChecksItsDocumentAndOutputsFirst) {
  const auto bad_json = write("bad.json", "{\"project\": ");
  // The byte 0xE9 with no continuation byte after it is not valid UTF-8, so reading the file as
  // text fails before JSON parsing.
  const auto not_utf8 = write("latin1.json", "{\"name\": \"caf\xE9\"}");
  const auto ok = write("ok.json", R"({"project": {"fps": 30, "tracks": []}})");
  // The test's own folder exists, which makes reading it fail with "Is a directory" rather than
  // "No such file".
  const auto folder = dir_.string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"not json", {"--timeline", bad_json}, "framekiln: \"" + bad_json + "\": "},
      {"not utf-8",
       {"--timeline", not_utf8},
       "framekiln: \"" + not_utf8 + "\": stream did not contain valid UTF-8"},
      {"a folder",
       {"--timeline", folder},
       "framekiln: \"" + folder + "\": Is a directory (os error 21)"},
      {"no output", {"--timeline", ok}, "framekiln: need --png+--frame or --out"},
      {"png without frame",
       {"--timeline", ok, "--png", "f.png"},
       "framekiln: need --png+--frame or --out"},
      {"frame without png",
       {"--timeline", ok, "--frame", "3"},
       "framekiln: need --png+--frame or --out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_program(kProgram, c.args, quiet());
    EXPECT_EQ(run.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1}));
    // The JSON error's position and wording come after the path, so only the prefix is pinned.
    EXPECT_THAT(run.error_line(), ::testing::StartsWith(c.want));
  }
}

// The named file is never written, so a warning naming the path shows which file was chosen. Only
// the exact value "1" turns the search off, and an empty name counts as a path to try.
TEST_F(WorkerCliTest, EnvironmentFileIsChosenByItsVariables) {
  const auto named = (dir_ / "worker.env").string();
  const std::string workspace_default = std::string(PLOVIK_SOURCE_DIR) + "/.env.local";
  const struct {
    const char* name;
    Env env;
    std::optional<std::string> tried;  // the file the warning names; none: no file looked for
  } cases[] = {
      {"named file", {{"PLOVIK_NO_ENV_FILE", std::nullopt}, {"PLOVIK_ENV_FILE", named}}, named},
      {"switched off", {{"PLOVIK_NO_ENV_FILE", "1"}, {"PLOVIK_ENV_FILE", named}}, std::nullopt},
      {"only exactly 1 switches off",
       {{"PLOVIK_NO_ENV_FILE", "true"}, {"PLOVIK_ENV_FILE", named}},
       named},
      {"empty name is a path too",
       {{"PLOVIK_NO_ENV_FILE", std::nullopt}, {"PLOVIK_ENV_FILE", ""}},
       ""},
      {"workspace default", {{"PLOVIK_NO_ENV_FILE", std::nullopt}}, workspace_default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When the workspace's .env.local really exists, it loads without the warning, so the default
    // case can only be checked where it is absent.
    if (c.tried == workspace_default && std::filesystem::exists(workspace_default)) {
      continue;  // a developer's own .env.local is there and loads quietly
    }
    // With no arguments the program always fails with exit 1 after loading its environment, which
    // is enough to observe the warning.
    const auto run = run_program(kProgram, {}, quiet(c.env));
    if (c.tried) {
      EXPECT_THAT(run.err, HasSubstr("no env file at \"" + *c.tried + "\""));
    } else {
      EXPECT_THAT(run.err, Not(HasSubstr("no env file at")));
    }
    // Only the number is checked here; the cases are about the warning on standard error.
    EXPECT_EQ(run.status.number, 1);
  }
}

// The file's variables reach the program, by the file's rules. The variable here is the one that
// names the Vulkan drivers, so the probe shows which value won, at once and without a device:
// none at all ("no GPU adapter") or only the software one (refused without the setting that
// allows it).
TEST_F(WorkerCliTest, EnvironmentFileVariablesReachTheProgramByItsRules) {
  // The software driver is found by the "lvp_icd" file-name prefix in the standard ICD folder, and
  // the last match wins if there are several. directory_iterator throws if that folder is missing.
  std::string software;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/vulkan/icd.d")) {
    if (entry.path().filename().string().starts_with("lvp_icd")) software = entry.path().string();
  }
  ASSERT_FALSE(software.empty()) << "Mesa's software Vulkan driver is not installed";
  const std::string none = "/nonexistent.json";
  const std::string no_adapter = "framekiln: no GPU adapter";
  const std::string refused = "framekiln: refusing to render on a software adapter";
  const struct {
    const char* name;
    std::string file;
    std::optional<std::string> process;  // the variable in the process; none: unset
    std::string want;
  } cases[] = {
      {"the file sets it", "VK_ICD_FILENAMES=" + none + "\n", std::nullopt, no_adapter},
      {"first line of a key wins",
       "VK_ICD_FILENAMES=" + none + "\nVK_ICD_FILENAMES=" + software + "\n", std::nullopt,
       no_adapter},
      {"first line of a key wins, the other way",
       "VK_ICD_FILENAMES=" + software + "\nVK_ICD_FILENAMES=" + none + "\n", std::nullopt, refused},
      {"the process wins", "VK_ICD_FILENAMES=" + none + "\n", software, refused},
      {"an empty value in the process is set too", "VK_ICD_FILENAMES=" + software + "\n", "",
       no_adapter},
      {"comments, CRLF and white space around the line",
       "# VK_ICD_FILENAMES=" + software + "\r\n\r\n   VK_ICD_FILENAMES=" + none + "  \r\n",
       std::nullopt, no_adapter},
      {"no shell syntax: export names another variable",
       "export VK_ICD_FILENAMES=" + none + "\nVK_ICD_FILENAMES=" + software + "\n", std::nullopt,
       refused},
      {"no quote removal", "VK_ICD_FILENAMES=\"" + software + "\"\n", std::nullopt, no_adapter},
      {"a line without = is skipped",
       "VK_ICD_FILENAMES " + none + "\nVK_ICD_FILENAMES=" + software + "\n", std::nullopt, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env_file = write("worker.env", c.file);
    // VK_ICD_FILENAMES is set from c.process, replacing quiet()'s default. A nullopt leaves it
    // unset, so only the file can provide it. The two software-GPU switches are unset so that the
    // software driver is refused.
    const auto run = run_program(kProgram, {"--probe-gpu"},
                                 quiet({{"PLOVIK_NO_ENV_FILE", std::nullopt},
                                        {"PLOVIK_ENV_FILE", env_file},
                                        {"PLOVIK_ALLOW_SOFTWARE_GPU", std::nullopt},
                                        {"PLOVIK_SOFTWARE_GPU_FALLBACK", std::nullopt},
                                        {"VK_ICD_FILENAMES", c.process}}));
    EXPECT_EQ(run.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1}));
    EXPECT_THAT(run.error_line(), ::testing::StartsWith(c.want));
    // The file always exists here, so any "no env file" warning would mean the named path was not
    // the one read.
    EXPECT_THAT(run.err, Not(HasSubstr("no env file")));
    EXPECT_EQ(run.out, "");
  }
}

// With the watcher on, the end of standard input ends the worker with 0 at once, even while it
// is blocked (here opening a named pipe as its project document).
TEST_F(WorkerCliTest, ClosedStandardInputEndsTheWorkerWithZero) {
  const auto fifo = dir_ / "project.json";
  // A named pipe blocks a reader's open until a writer opens it, which holds the worker at the
  // point where it reads its document.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool watcher : {true, false}) {
    SCOPED_TRACE(watcher ? "watcher on" : "watcher off");
    int pipe_fds[2];
    // O_CLOEXEC keeps the write end out of the child. If the child inherited it, closing the
    // test's copies would never give the worker end-of-input.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Env env = quiet({{"PLOVIK_EXIT_ON_STDIN_CLOSE", watcher ? "1" : "0"}});
    // The lambda captures by reference. env and pipe_fds stay alive until get() below, so that is
    // sound.
    auto running = std::async(std::launch::async, [&] {
      return run_program(kProgram, {"--timeline", fifo.string(), "--out", "x.mp4"}, env,
                         pipe_fds[0]);
    });
    // A fixed pause gives the worker time to start and block in its open of the pipe before its
    // input is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);  // the parent is gone
    if (!watcher) {
      // Nothing happens until the document arrives; an empty one then fails.
      ASSERT_EQ(running.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
      const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(w, 0);
      ::close(w);
    }
    // The 30 s bound only guards the test against a hang; both modes are expected to end well
    // before it.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto run = running.get();
    if (watcher) {
      EXPECT_EQ(run.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 0}));
      EXPECT_THAT(run.err, HasSubstr("parent pipe closed — shell exited; stopping worker"));
    } else {
      // Only the number is pinned for the empty document; its error text is not part of this case.
      EXPECT_EQ(run.status.number, 1);
    }
  }
}

}  // namespace
}  // namespace framekiln
