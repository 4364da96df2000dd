// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/crash.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace app_lib {
namespace {

// The stored form is compact JSON with keys in the order message, location, at, and the quotes
// inside the message are escaped as \". Parsing that text gives back a report equal to the
// original, so writing and reading agree.
TEST(CrashReport, StoredCompactWithItsKeysInOrder) {
  CrashReport r{"index \"7\" out of range", "desktop/src/x.cpp:12", 1700000000};
  EXPECT_EQ(
      crash_report_json(r),
      R"({"message":"index \"7\" out of range","location":"desktop/src/x.cpp:12","at":1700000000})");
  EXPECT_EQ(parse_crash_report(crash_report_json(r)), r);
}

// A report is readable only as a JSON object holding exactly one string message, one string
// location and a whole number at from 0. Key order and extra keys are ignored. A missing,
// negative, fractional or quoted at fails, and so do a number message, a repeated key, an array,
// non-JSON text and empty text.
TEST(CrashReport, ReadsOnlyWellFormedReports) {
  const struct {
    const char* text;
    bool readable;
  } cases[] = {
      {R"({"message":"m","location":"f:1","at":5})", true},
      {R"({"at":5,"location":"f:1","message":"m","extra":[1,2]})", true},
      {R"({"message":"m","location":"f:1"})", false},
      {R"({"message":"m","location":"f:1","at":-5})", false},
      {R"({"message":"m","location":"f:1","at":5.5})", false},
      {R"({"message":"m","location":"f:1","at":"5"})", false},
      {R"({"message":7,"location":"f:1","at":5})", false},
      {R"({"message":"m","message":"again","location":"f:1","at":5})", false},
      {R"(["message","location","at"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_crash_report(c.text).has_value(), c.readable);
  }
}

// Taking the report deletes the file whether or not it parsed. A second take then finds no file
// and gives nullopt, so the report is answered only once.
TEST(CrashReport, TakingItAnswersOnceAndRemovesTheFile) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/plovik-crash-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto file = dir / "crash.json";
  std::ofstream(file) << R"({"message":"boom","location":"a.cpp:3","at":9})";
  EXPECT_EQ(take_crash_report_at(file), (CrashReport{"boom", "a.cpp:3", 9}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(take_crash_report_at(file), std::nullopt);

  // A file that holds no report is removed all the same.
  std::ofstream(file) << "garbage";
  EXPECT_EQ(take_crash_report_at(file), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app_lib
