// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/splash.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace app_lib::splash {
namespace {

// Builds a page that starts with the lowercase doctype and the plovik-launch-snapshot meta marker,
// followed by `body`. The acceptance cases below refuse a page whose doctype is in capitals or
// that lacks the marker, so every page meant to be accepted is made here.
std::string snapshot(std::string_view body) {
  return "<!doctype html><meta name=\"plovik-launch-snapshot\" content=\"1\">" + std::string(body);
}

// Pads a snapshot with spaces to exactly `size` bytes.
std::string snapshot_of_size(std::size_t size) {
  // The prefix already takes some bytes, so `size` must be at least its length. The append adds
  // `size` minus that length in spaces; for 6291456 the result is exactly 6 MiB.
  std::string s = snapshot("");
  s.append(size - s.size(), ' ');
  return s;
}

// A new folder made by mkdtemp, which fills in the XXXXXX of the writable template. The folder is
// removed, with everything in it, when the object goes out of scope.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/plovik-splash-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The parent folders are created first, so that a nested path such as a font under
// server/public/fonts can be written into an empty temporary folder. Binary mode keeps the bytes
// exactly as given.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The limit is inclusive: 6291456 bytes pass and one byte more fails. The doctype and marker must
// match exactly, including letter case. Script, iframe, object and embed tags, and javascript:
// links, are refused in any mix of capitals.
TEST(SplashSnapshot, AcceptsOnlySelfContainedSnapshots) {
  const struct {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"exactly 6 MiB", snapshot_of_size(6291456), true},
      {"6 MiB and one byte", snapshot_of_size(6291457), false},
      {"plain", snapshot("<p>home</p>"), true},
      {"doctype in capitals", "<!DOCTYPE html><meta name=\"plovik-launch-snapshot\">", false},
      {"no marker", "<!doctype html><p>home</p>", false},
      {"marker in other case", "<!doctype html><META NAME=\"plovik-launch-snapshot\">", false},
      {"script", snapshot("<ScRiPt>alert(1)</script>"), false},
      {"iframe", snapshot("<IFRAME src=x>"), false},
      {"object", snapshot("<object data=x>"), false},
      {"embed", snapshot("<embed src=x>"), false},
      {"javascript link", snapshot("<a href=\"JavaScript:alert(1)\">x</a>"), false},
      {"too short", "<!doctype html>", false},
  };
  // One loop checks every case, so the trace names the case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acceptable_snapshot(c.text), c.want);
  }
}

TEST(SplashSnapshot, GreetsByTheUsersLocalTime) {
  // kDay is a whole number of days after the epoch, so at(h, m, s) is h:m:s UTC on that day and
  // only the offset moves the local hour.
  constexpr std::uint64_t kDay = 20000ull * 86400;  // a UTC midnight
  auto at = [](int h, int m, int s) { return kDay + h * 3600 + m * 60 + s; };
  // The offset is in minutes, in a meta tag placed ahead of a greeting marker wrapped in h1. That
  // lets each case look for "<h1>greeting</h1>".
  auto with_offset = [](std::string_view minutes) {
    return snapshot("<meta name=\"plovik-utc-offset\" content=\"" + std::string(minutes) +
                    "\"><h1><!--plovik:greeting--></h1>");
  };
  // At 03:30 UTC, +120 gives 05:30 local (Good morning) and -300 gives 22:30 of the day before
  // (Good evening). 1080 minutes is still read, so midnight becomes 18:00 (Good evening). 1081,
  // letters, a lone sign, an overflowing number, a missing meta or an unclosed quote each leave
  // 03:30, which is Working late. The boundaries are 05:00, 12:00 and 18:00, and a time before the
  // first day wraps back to 23:00.
  const struct {
    const char* name;
    std::string page;
    std::uint64_t now;
    const char* want;
  } cases[] = {
      {"+120 at UTC 03:30", with_offset("+120"), at(3, 30, 0), "Good morning"},
      {"-300 at UTC 03:30", with_offset("-300"), at(3, 30, 0), "Good evening"},
      {"120 without a sign", with_offset("120"), at(3, 30, 0), "Good morning"},
      {"1080 is still an offset", with_offset("1080"), at(0, 0, 0), "Good evening"},
      {"1081 is not", with_offset("1081"), at(3, 30, 0), "Working late"},
      {"a letter", with_offset("12a"), at(3, 30, 0), "Working late"},
      {"a lone sign", with_offset("-"), at(3, 30, 0), "Working late"},
      {"overflow", with_offset("99999999999999999999999"), at(3, 30, 0), "Working late"},
      {"no marker", snapshot("<h1><!--plovik:greeting--></h1>"), at(3, 30, 0), "Working late"},
      {"no closing quote",
       snapshot("<meta name=\"plovik-utc-offset\" content=\"120 <h1><!--plovik:greeting--></h1>"),
       at(3, 30, 0), "Working late"},
      {"04:59:59", with_offset("0"), at(4, 59, 59), "Working late"},
      {"05:00:00", with_offset("0"), at(5, 0, 0), "Good morning"},
      {"11:59:59", with_offset("0"), at(11, 59, 59), "Good morning"},
      {"12:00:00", with_offset("0"), at(12, 0, 0), "Good afternoon"},
      {"17:59:59", with_offset("0"), at(17, 59, 59), "Good afternoon"},
      {"18:00:00", with_offset("0"), at(18, 0, 0), "Good evening"},
      {"before the epoch's first day", with_offset("-60"), 0, "Good evening"},
  };
  // The whole page is printed on failure, to show what went where the marker was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = launch_page(c.page, c.now);
    EXPECT_NE(page.find(std::string("<h1>") + c.want + "</h1>"), std::string::npos) << page;
  }
  // Only the first marker is replaced; a snapshot without one is served as it is.
  std::string twice = snapshot("<!--plovik:greeting--><!--plovik:greeting-->");
  // The snapshot has no offset meta, yet 09:00 UTC still gives Good morning. Only the first marker
  // is replaced; the second stays as written.
  EXPECT_EQ(launch_page(twice, at(9, 0, 0)), snapshot("Good morning<!--plovik:greeting-->"));
  EXPECT_EQ(launch_page(snapshot("<p>x</p>"), at(9, 0, 0)), snapshot("<p>x</p>"));
  // With no snapshot at all, or with one that fails acceptance, the built-in launch page is served
  // instead.
  EXPECT_EQ(launch_page(std::nullopt, 0), builtin_launch_page());
  EXPECT_EQ(launch_page(std::string("<html>no</html>"), 0), builtin_launch_page());
}

// Paths that begin with "/error" choose the error page, including "/errorlog" and "/error/more",
// but "/erro" does not. A font name must be one path segment with no leading dot and no encoded
// slash, ending in woff2, woff, ttf or otf. Every other path falls back to the launch page.
TEST(SplashScheme, ChoosesThePageByPath) {
  const struct {
    const char* path;
    Page want;
  } cases[] = {
      {"/", LaunchPage{}},
      {"/launch", LaunchPage{}},
      {"/error", ErrorPage{}},
      {"/errorlog", ErrorPage{}},
      {"/error/more", ErrorPage{}},
      {"/erro", LaunchPage{}},
      {"/fonts/Inter-Var_2.woff2", Font{"Inter-Var_2.woff2"}},
      {"/fonts/a.woff", Font{"a.woff"}},
      {"/fonts/Manrope.ttf", Font{"Manrope.ttf"}},
      {"/fonts/Bebas.otf", Font{"Bebas.otf"}},
      {"/fonts/.hidden.ttf", LaunchPage{}},
      {"/fonts/a%2Fb.ttf", LaunchPage{}},
      {"/fonts/a/b.ttf", LaunchPage{}},
      {"/fonts/logo.svg", LaunchPage{}},
      {"/fonts/a.tt", LaunchPage{}},
      {"/fonts/", LaunchPage{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(page_for(c.path), c.want);
  }
  // The font's file is the resources root joined with server/public/fonts and the name.
  EXPECT_EQ(font_file("/r", "a.ttf"), std::filesystem::path("/r/server/public/fonts/a.ttf"));
}

TEST(SplashScheme, AnswersWithHeadersFilesAndNotFound) {
  TempDir cache, resources;
  write(font_file(resources.path, "Inter.woff2"), "wOF2 font bytes");
  write(cache.path / "launch-snapshot.html",
        snapshot("<meta name=\"plovik-utc-offset\" content=\"0\"><!--plovik:greeting-->"));

  // The last argument is the time in seconds. 10 * 3600 with offset 0 is 10:00 local, hence Good
  // morning.
  auto launch = respond("/launch", cache.path, resources.path, 10 * 3600);
  EXPECT_EQ(launch.status, 200);
  // The launch page carries kLaunchCsp as its Content-Security-Policy. The error page below
  // carries only a Content-Type.
  EXPECT_EQ(launch.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "text/html; charset=utf-8"},
                                {"Content-Security-Policy", kLaunchCsp}}));
  EXPECT_NE(launch.body.find("Good morning"), std::string::npos);

  // Without a cache folder, or with an unacceptable snapshot: the built-in page.
  EXPECT_EQ(respond("/launch", std::nullopt, std::nullopt, 0).body, builtin_launch_page());
  // Overwriting the cached snapshot with one that contains a script makes respond fall back to the
  // built-in page, at "/" as at "/launch".
  write(cache.path / "launch-snapshot.html", snapshot("<script>x</script>"));
  EXPECT_EQ(respond("/", cache.path, resources.path, 0).body, builtin_launch_page());

  auto error = respond("/error", cache.path, resources.path, 0);
  EXPECT_EQ(error.status, 200);
  EXPECT_EQ(error.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "text/html; charset=utf-8"}}));
  EXPECT_EQ(error.body, error_page());

  auto font = respond("/fonts/Inter.woff2", cache.path, resources.path, 0);
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "font/woff2"}}));
  EXPECT_EQ(font.body, "wOF2 font bytes");

  for (auto* missing : {"/fonts/Missing.ttf"}) {
    // A missing font gets 404 with no headers and an empty body.
    auto r = respond(missing, cache.path, resources.path, 0);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
  }
  // Without a resources folder a font cannot be looked up at all, so even an existing name gets
  // 404.
  EXPECT_EQ(respond("/fonts/Inter.woff2", cache.path, std::nullopt, 0).status, 404);
  // A bad font name is a launch page request.
  EXPECT_EQ(respond("/fonts/x.svg", cache.path, resources.path, 0).body, builtin_launch_page());
}

// Neither built-in page contains "http" or "src=", so neither loads anything from elsewhere. The
// error page writes the log path with textContent and never uses innerHTML.
TEST(SplashPages, BuiltInPagesAreSelfContained) {
  for (const std::string& page : {builtin_launch_page(), error_page()}) {
    EXPECT_TRUE(page.starts_with("<!doctype html>"));
    EXPECT_EQ(page.find("http"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
  }
  EXPECT_EQ(builtin_launch_page().find("<script"), std::string::npos);
  EXPECT_NE(error_page().find("<title>Plovik couldn't start</title>"), std::string::npos);
  EXPECT_NE(error_page().find("id=\"log\""), std::string::npos);
  // The log path is shown as text.
  EXPECT_NE(error_page().find(".textContent = log"), std::string::npos);
  EXPECT_EQ(error_page().find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace app_lib::splash
