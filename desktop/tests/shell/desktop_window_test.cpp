// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shell tests that need no port: the launch window's pages on screen, the start failure, and
// the crash hook in a program of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "app_lib/shell/crash.hpp"
#include "app_lib/shell/splash.hpp"
#include "shell/shell_support.hpp"

namespace {

using platform::webview::testing::Image;
using platform::webview::testing::near;
using platform::webview::testing::Rgb;
using shell_test::Program;

constexpr Rgb kBackground{0x0a, 0x0a, 0x0b};
constexpr Rgb kBar{0x2a, 0x2a, 0x2c};

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Shows `url` in the splash viewer and returns a screenshot once `ready` holds for one.
std::optional<Image> show(const platform::webview::testing::ShellSession& session,
                          const std::string& url, const std::function<bool(const Image&)>& ready,
                          std::optional<Program>& viewer) {
  auto started = Program::start(session, SPLASH_VIEWER, {{"SPLASH_URL", url}});
  EXPECT_TRUE(started.has_value());
  if (!started) return std::nullopt;
  viewer.emplace(std::move(*started));
  std::optional<Image> shot;
  platform::webview::testing::wait_until(
      [&] {
        auto s = session.screenshot();
        if (!s || !ready(*s)) return false;
        shot = std::move(*s);
        return true;
      },
      // As long as the shell tests wait for a page: WebKit starts slowly on a loaded machine.
      std::chrono::seconds(60));
  EXPECT_TRUE(shot.has_value()) << "the page never showed\n" << viewer->all_lines();
  return shot;
}

// Saves `snapshot` (its page background #102030) and shows the launch page once it is up.
std::optional<Image> show_snapshot(const platform::webview::testing::ShellSession& session,
                                   const std::string& snapshot, std::optional<Program>& viewer) {
  auto dir = session.cache_home() / "com.plovik.editor";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "launch-snapshot.html") << snapshot;
  return show(
      session, "splash://localhost/launch",
      [](const Image& i) {
        return near(i.at(400, 400), Rgb{0x10, 0x20, 0x30});
      },
      viewer);
}

TEST(LaunchWindow, ShowsTheBuiltInLaunchPage) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  std::optional<Program> viewer;
  auto shot = show(
      *session, "splash://localhost/launch", [](const Image& i) { return near(i.at(5, 5), kBar); },
      viewer);
  ASSERT_TRUE(shot);
  // A 38-pixel bar with a darker bottom line (half-transparent black over the bar), then the
  // page background.
  for (int y : {0, 20, 37}) EXPECT_TRUE(near(shot->at(5, y), kBar)) << y << " " << shot->at(5, y);
  EXPECT_TRUE(near(shot->at(5, 38), Rgb{0x15, 0x15, 0x16})) << shot->at(5, 38);
  for (int y : {39, 300, 599}) {
    EXPECT_TRUE(near(shot->at(400, y), kBackground)) << y << " " << shot->at(400, y);
  }
  // The product name sits in the middle of the bar, in light grey.
  int light = 0;
  for (int x = 300; x < 500; ++x) {
    for (int y = 10; y < 30; ++y) light += shot->at(x, y).r > 0x80 ? 1 : 0;
  }
  EXPECT_GT(light, 10);
}

TEST(LaunchWindow, ShowsASavedSnapshotWithTheGreetingOfTheLocalTime) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  // An offset that puts the user's clock at 15:00 now: "Good afternoon".
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  long long second_of_day = now % 86400;
  long long offset = (15 * 3600 - second_of_day) / 60;
  if (offset > 720) offset -= 1440;
  if (offset < -720) offset += 1440;
  std::string snapshot =
      "<!doctype html><html><head><meta name=\"plovik-launch-snapshot\" content=\"1\">"
      "<meta name=\"plovik-utc-offset\" content=\"" +
      std::to_string(offset) +
      "\">"
      "<style>html,body{margin:0;height:100%;background:#102030}"
      "#g{position:fixed;left:0;top:0;width:200px;height:200px;background:#ff0000}"
      "#g[title=\"Good afternoon\"]{background:#00ff00}</style></head>"
      "<body><div id=\"g\" title=\"<!--plovik:greeting-->\"></div></body></html>";
  std::optional<Program> viewer;
  auto shot = show_snapshot(*session, snapshot, viewer);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(near(shot->at(100, 100), Rgb{0x00, 0xff, 0x00})) << shot->at(100, 100);
}

TEST(LaunchWindow, InlineHandlersOfASnapshotDoNotRun) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  // An acceptable snapshot (no script element) with handlers in attributes: under the launch
  // page's security policy they must not run, so the box stays green.
  const std::string paint_red = "document.getElementById('h').style.background='#ff0000'";
  const std::string snapshot =
      "<!doctype html><html><head><meta name=\"plovik-launch-snapshot\" content=\"1\">"
      "<style>html,body{margin:0;height:100%;background:#102030}"
      "#h{position:fixed;left:0;top:0;width:200px;height:200px;background:#00ff00}</style>"
      "</head><body onload=\"" +
      paint_red + "\"><div id=\"h\"></div><img src=\"data:,\" onerror=\"" + paint_red +
      "\"><svg onload=\"" + paint_red + "\"></svg></body></html>";
  ASSERT_TRUE(app_lib::splash::acceptable_snapshot(snapshot));
  std::optional<Program> viewer;
  auto shot = show_snapshot(*session, snapshot, viewer);
  ASSERT_TRUE(shot);
  // The handlers would have run as the page loaded; look again a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shot = session->screenshot().value();
  EXPECT_TRUE(near(shot->at(100, 100), Rgb{0x00, 0xff, 0x00})) << shot->at(100, 100);
}

TEST(LaunchWindow, ShowsTheErrorPageWithTheLogPathAsText) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  // Markup in the log path must stay text: as markup it would paint the window red.
  std::string log = "<div style=\"position:fixed;inset:0;background:#ff0000\"></div>";
  std::string encoded;
  for (unsigned char c : log) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  auto count = [](const Image& i, const std::function<bool(Rgb)>& pick) {
    int n = 0;
    for (int y = 0; y < 600; y += 2) {
      for (int x = 0; x < 800; x += 2) n += pick(i.at(x, y)) ? 1 : 0;
    }
    return n;
  };
  auto box = [](Rgb c) { return near(c, Rgb{0x0d, 0x0d, 0x0f}, 1); };
  auto red = [](Rgb c) { return c.r > 0xc0 && c.g < 0x40; };
  // The page is up once its log box shows.
  std::optional<Program> viewer;
  auto shot = show(
      *session, "splash://localhost/error?log=" + encoded,
      [&](const Image& i) { return count(i, box) > 100; }, viewer);
  ASSERT_TRUE(shot);
  // The script that fills the box runs at once; look again a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shot = session->screenshot().value();
  EXPECT_EQ(count(*shot, red), 0);
  EXPECT_GT(count(*shot, box), 100);
  EXPECT_TRUE(near(shot->at(5, 5), kBackground));
}

TEST(StartFailure, WithoutADisplayTheShellSaysWhyAndEndsWithStatusOne) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  auto shell = Program::start(*session, PLOVIK_DESKTOP, {}, {"DISPLAY"});
  ASSERT_TRUE(shell.has_value());
  auto status = shell->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1}));
  EXPECT_TRUE(shell->said("Plovik couldn't start: cannot open display (none)"))
      << shell->all_lines();
  EXPECT_TRUE(shell->said("Try opening it again.")) << shell->all_lines();
}

TEST(CrashHook, RecordsAPanicOnAnyThreadAndEndsTheProcess) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  const struct {
    const char* mode;
    const char* message;  // nullptr: the program prints it
    bool location_known;
  } cases[] = {
      {"panic", "probe panicked: 42", true},
      {"terminate", "escaped a plain thread", true},
      {"error", "a runtime error", false},
      {"other", "panic", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The folder does not exist yet: the hook makes it.
    auto file = session->root() / c.mode / "cache" / "crash.json";
    common::Command cmd(CRASH_PROBE);
    cmd.args({file.string(), c.mode})
        .set_stdout(common::Stdio::pipe())
        .set_stderr(common::Stdio::null());
    auto child = cmd.spawn();
    ASSERT_TRUE(child.has_value());
    common::UniqueFd out = child->take_stdout();
    auto end = child->wait_polling(std::chrono::milliseconds(5), std::chrono::seconds(20));
    ASSERT_EQ(end.end, common::WaitOutcome::End::Exited);
    EXPECT_EQ(end.status->number, 101) << end.status->describe();
    std::string where;
    char buf[512];
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;)
      where.append(buf, static_cast<std::size_t>(n));
    if (!where.empty() && where.back() == '\n') where.pop_back();
    auto report = app_lib::parse_crash_report(read(file));
    ASSERT_TRUE(report.has_value()) << read(file);
    EXPECT_EQ(report->message, c.message);
    if (c.location_known) {
      EXPECT_EQ(report->location, where);
      EXPECT_TRUE(report->location.ends_with(std::string("crash_probe.cpp:") +
                                             where.substr(where.rfind(':') + 1)));
    } else {
      EXPECT_EQ(report->location, "unknown:0");
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_LE(static_cast<long long>(report->at), now);
    EXPECT_GE(static_cast<long long>(report->at), now - 60);
  }
}

}  // namespace
