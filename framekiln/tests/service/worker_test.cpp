// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// In-process rules of the worker's entry and of the export driver's options: the environment
// file, numbers of the command line, the claim port, the export range and bitrates.
#include "framekiln/service/worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framekiln/encode/args.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/frames/app.hpp"
#include "framekiln/service/claim_port.hpp"
#include "framekiln/service/envfile.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace framekiln {
namespace {

using testing::ScopedEnv;

// Returns none for an unset variable, so the checks below can tell an empty value ("") apart from
// a key the file never set.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The process id in the name keeps test runs that share the temporary folder apart; an existing
// file of that name is overwritten, and the caller removes it.
std::filesystem::path write_temp(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("framekiln-worker-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Every key the file could set has its own ScopedEnv, including the odd ones with a trailing space
// or an "export " prefix, because the file's rules keep keys exactly as written. FK_T_W is never
// in the file, so it checks that loading sets nothing beyond the file's lines.
TEST(EnvFile, FillsInWhatTheProcessLeavesUnset) {
  ScopedEnv set_before("FK_T_SET", "process");
  ScopedEnv empty_before("FK_T_EMPTY", "");
  ScopedEnv a("FK_T_A", std::nullopt), b("FK_T_B", std::nullopt), c("FK_T_C", std::nullopt),
      d("FK_T_D", std::nullopt), e("FK_T_E", std::nullopt), s("FK_T_SPACE ", std::nullopt),
      x("export FK_T_X", std::nullopt), u("FK_T_U", std::nullopt), w("FK_T_W", std::nullopt);
  // The line that starts with a no-break space expects that space and the one after "nbsp" to be
  // trimmed, so key FK_T_U gets the value "nbsp". "=no key" and "no equals sign" are expected to
  // set nothing.
  const auto path = write_temp("fill.env",
                               "# comment\n"
                               "FK_T_A=1\n"
                               "FK_T_A=2\n"             // the first line of a key wins
                               "FK_T_SET=file\n"        // the process wins
                               "FK_T_EMPTY=file\n"      // an empty value is set too
                               "   FK_T_B=x=y  \r\n"    // trimmed line, value keeps its "="
                               "FK_T_C=\"quoted\"\n"    // quotes stay
                               "FK_T_SPACE = spaced\n"  // key and value as they stand
                               "export FK_T_X=1\n"      // no shell syntax
                               "no equals sign\n"
                               "  # indented comment=1\n"
                               "FK_T_D=\n"
                               "=no key\n"
                               "\xC2\xA0"
                               "FK_T_U=nbsp\xC2\xA0\n"  // Unicode white space trimmed
                               "FK_T_E=last line without a newline");
  // The file can be removed straight away, since the checks read the process environment, not the
  // file.
  envfile::load_file(path);
  std::filesystem::remove(path);
  EXPECT_EQ(env("FK_T_A"), "1");
  EXPECT_EQ(env("FK_T_SET"), "process");
  EXPECT_EQ(env("FK_T_EMPTY"), "");
  EXPECT_EQ(env("FK_T_B"), "x=y");
  EXPECT_EQ(env("FK_T_C"), "\"quoted\"");
  EXPECT_EQ(env("FK_T_SPACE "), " spaced");
  EXPECT_EQ(env("export FK_T_X"), "1");
  EXPECT_EQ(env("FK_T_D"), "");
  EXPECT_EQ(env("FK_T_U"), "nbsp");
  EXPECT_EQ(env("FK_T_E"), "last line without a newline");
  EXPECT_EQ(env("FK_T_W"), std::nullopt);
}

// A file that is not valid UTF-8 is reported with the same warning as a missing one, and nothing
// from it is loaded, even though its single line looks like an ordinary key and value.
TEST(EnvFile, UnreadableFileIsOnlyAWarning) {
  testing::LogCapture log("framekiln::envfile");
  ScopedEnv a("FK_T_LATIN", std::nullopt);
  const auto latin = write_temp("latin.env", "FK_T_LATIN=caf\xE9\n");
  envfile::load_file(latin);
  envfile::load_file("/nonexistent/worker.env");
  std::filesystem::remove(latin);
  EXPECT_EQ(env("FK_T_LATIN"), std::nullopt);  // not UTF-8: nothing is loaded
  EXPECT_TRUE(log.contains("warning no env file at \"" + latin.string() + "\""));
  EXPECT_TRUE(log.contains("warning no env file at \"/nonexistent/worker.env\""));
}

// parse_float accepts a bare leading or trailing point, exponents in either case and the words inf
// and Infinity. 1e400 overflows to infinity and 1e-400 underflows to 0. Hex, digit separators,
// surrounding spaces and a decimal comma are all rejected with one message.
TEST(CommandLineNumbers, FloatsReadLikeDecimalLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    std::optional<double> want;  // none: "invalid float literal"
  } cases[] = {
      {"30", 30.0},   {"29.97", 29.97}, {"+1.5", 1.5},  {"-14", -14.0}, {".5", 0.5},
      {"5.", 5.0},    {"1e3", 1000.0},  {"1E-2", 0.01}, {"inf", inf},   {"-Infinity", -inf},
      {"1e400", inf}, {"1e-400", 0.0},  {"0x10", {}},   {"1_000", {}},  {" 1", {}},
      {"1 ", {}},     {".", {}},        {"e5", {}},     {"1e", {}},     {"--1", {}},
      {"1,5", {}},    {"infinite", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_float(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "invalid float literal");
    }
  }
  // NaN is checked on its own because NaN never compares equal, so the EXPECT_EQ in the table
  // could not match it.
  EXPECT_TRUE(std::isnan(parse_float("NaN").value()));
  EXPECT_EQ(parse_float("").error(), "cannot parse float from empty string");
}

// The second argument is the largest value allowed: "+65535" against 65535 passes, and "65536"
// overflows. Leading zeros are accepted. The full uint64 maximum is read exactly, and a trailing
// space counts as a bad digit.
TEST(CommandLineNumbers, UnsignedHaveTheirLimits) {
  EXPECT_EQ(parse_unsigned("+65535", 65535).value(), 65535u);
  EXPECT_EQ(parse_unsigned("65536", 65535).error(), "number too large to fit in target type");
  EXPECT_EQ(
      parse_unsigned("18446744073709551615", std::numeric_limits<std::uint64_t>::max()).value(),
      std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_unsigned("007", 10).value(), 7u);
  EXPECT_EQ(parse_unsigned("1 ", 10).error(), "invalid digit found in string");
}

TEST(AppPort, ComesFromTheSettingOrTheBaseUrl) {
  testing::LogCapture log("framekiln");
  const struct {
    const char* name;
    std::optional<std::string> claim_port;
    std::string base_url;
    std::optional<std::uint16_t> want;
    bool warns;
  } cases[] = {
      {"hosted", "hosted", "http://localhost:3874", std::nullopt, false},
      {"a port", "+4000", "http://localhost:3874", 4000, false},
      {"not a port", "70000", "http://localhost:3874", 3874, true},
      {"a word", "auto", "http://localhost:3874/", 3874, true},
      {"empty", "", "http://localhost:3874", 3874, false},
      {"unset", std::nullopt, "http://127.0.0.1:3210/api", 3210, false},
      {"no port in the url", std::nullopt, "https://app.example.com/x:1", std::nullopt, false},
      {"no scheme", std::nullopt, "localhost:3874", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv port("PLOVIK_CLAIM_PORT", c.claim_port);
    ScopedEnv base("APP_BASE_URL", c.base_url);
    // Only what was logged after this offset is searched, so each case sees its own warning and
    // not one from an earlier case.
    const auto before = log.text().size();
    EXPECT_EQ(app_port(), c.want);
    const auto said = log.text().substr(before);
    EXPECT_EQ(said.find("is not a port or \"hosted\" — ignored") != std::string::npos, c.warns)
        << said;
  }
}

// The test seams of the queue modes' waits shorten them, but no value turns a rule off: one that
// is not a number of at least a second leaves the program's own.
TEST(QueueTiming, TestSeamsCannotTurnTheRulesOff) {
  // A default Timing holds the program's own values, which every rejected seam value must leave
  // unchanged.
  const Timing program;
  const struct {
    std::optional<std::string> value;
    std::chrono::milliseconds tick_fresh, lease;
  } cases[] = {
      {std::nullopt, program.tick_fresh, program.lease},
      {"5000", std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)},
      {"1000", std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)},
      {"999", program.tick_fresh, program.lease},
      {"0", program.tick_fresh, program.lease},
      {"-5000", program.tick_fresh, program.lease},
      {"5s", program.tick_fresh, program.lease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    // Both seams get the same value: "1000" is the smallest one accepted, while "999", "0",
    // negatives and "5s" all keep the program's values.
    ScopedEnv fresh("PLOVIK_TEST_TICK_FRESH_MS", c.value);
    ScopedEnv lease("PLOVIK_TEST_LEASE_MS", c.value);
    const Timing timing = queue_timing();
    EXPECT_EQ(timing.tick_fresh, c.tick_fresh);
    EXPECT_EQ(timing.lease, c.lease);
  }
}

// With a timeline of 100, an in point of 150 clamps to 100 and an out point of 500 clamps to 100.
// An in point after the out point (50, 20) is kept as given.
TEST(ExportOptions, RangeIsClampedToTheTimeline) {
  const struct {
    std::optional<std::uint64_t> in, out;
    encode::ExportRange want;
  } cases[] = {
      {{}, {}, {0, 100}},    {10, {}, {10, 100}}, {{}, 40, {0, 40}},  {10, 40, {10, 40}},
      {150, {}, {100, 100}}, {{}, 500, {0, 100}}, {50, 20, {50, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode::export_range(100, c.in, c.out), c.want);
}

// The suffixes k, M and g multiply by 1e3, 1e6 and 1e9, so "12.5M" gives 12,500,000. Spaces around
// the whole text are trimmed ("5000k" gives 5e6), but a space before the suffix, a longer suffix
// such as "MB", or a suffix with no number is rejected.
TEST(ExportOptions, BitratesReadWithTheirSuffix) {
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"8M", 8e6},
      {"12.5M", 12'500'000.0},
      {" 5000k ", 5e6},
      {"1g", 1e9},
      {"640000", 640000.0},
      {"fast", {}},
      {"", {}},
      {"M", {}},
      {"8 M", {}},
      {"8MB", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode::parse_bitrate(c.text), c.want) << c.text;
}

// What the user sees of an export's figures: a second attempt that starts low again (the same
// path with another encoder, or the plain path after the smart one) shows the stage and figure
// reached until it passes them; every call still reaches the callback and gets its answer.
TEST(ExportOptions, ProgressNeverGoesDown) {
  using Tick = std::pair<std::uint8_t, double>;
  // A tick that would go back is replaced by the highest one reached so far. Which tick counts as
  // lower is decided by forward_only and not by the stage number: in the first case, stage 2 at
  // 8.0 after stage 3 at 0.0 passes through unchanged.
  const struct {
    const char* name;
    std::vector<Tick> in, want;
  } cases[] = {
      {"one attempt",
       {{3, 0.0}, {2, 8.0}, {2, 34.7}, {2, 88.0}, {3, 88.0}},
       {{3, 0.0}, {2, 8.0}, {2, 34.7}, {2, 88.0}, {3, 88.0}}},
      {"another encoder renders again",
       {{2, 8.0}, {2, 34.7}, {2, 8.0}, {2, 34.7}, {2, 61.3}},
       {{2, 8.0}, {2, 34.7}, {2, 34.7}, {2, 34.7}, {2, 61.3}}},
      {"the plain path after the smart one",
       {{2, 40.3}, {1, 4.0}, {1, 8.0}, {2, 8.0}, {2, 40.3}, {2, 61.3}, {3, 88.0}},
       {{2, 40.3}, {2, 40.3}, {2, 40.3}, {2, 40.3}, {2, 40.3}, {2, 61.3}, {3, 88.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Tick> seen;
    // The callback answers false only on its second call, so the check below (i != 1) shows that
    // forward_only hands back the callback's own answer for every tick, clamped or not.
    const encode::ProgressFn progress = encode::forward_only([&](std::uint8_t stage, double percent) {
      seen.emplace_back(stage, percent);
      return seen.size() != 2;
    });
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      EXPECT_EQ(progress(c.in[i].first, c.in[i].second), i != 1);
    }
    EXPECT_EQ(seen, c.want);
  }
}

// Each stage constant maps to its lowercase name.
TEST(ExportOptions, StagesHaveTheirNames) {
  EXPECT_EQ(encode::stage_name(encode::kStageFetch), "fetch");
  EXPECT_EQ(encode::stage_name(encode::kStageAudio), "audio");
  EXPECT_EQ(encode::stage_name(encode::kStageRender), "render");
  EXPECT_EQ(encode::stage_name(encode::kStageFinalize), "finalize");
  EXPECT_EQ(encode::stage_name(encode::kStageUpload), "upload");
  EXPECT_EQ(encode::stage_name(encode::kStageSave), "save");
}

}  // namespace
}  // namespace framekiln
