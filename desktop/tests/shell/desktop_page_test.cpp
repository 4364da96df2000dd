// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shell tests with the real program and a test page (on port 3874, through the fake server of
// its resources): every page command, the second start, and the navigation guard.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shell/shell_support.hpp"
#include "support/installed_shell.hpp"

namespace {

using platform::webview::testing::near;
using platform::webview::testing::PageServer;
using platform::webview::testing::Rgb;
using platform::webview::testing::wait_until;
using shell_test::Program;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes. A missing file gives an empty string, because the failed
// stream yields an empty iterator range.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, so a file can be placed in a session folder that does not exist
// yet. Any earlier contents are replaced.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The meta tag is what marks a launch snapshot. The page's second save, "<p>no</p>", lacks it and
// is refused with "not a launch snapshot". The file the shell keeps is later compared with this
// text byte for byte.
constexpr const char* kSnapshot =
    "<!doctype html><meta name=\"plovik-launch-snapshot\" content=\"1\"><p>home</p>";

// A page that calls every command (and a few wrong ways), posts what it got, and on a signal
// from the test forgets the snapshot and ends the shell with status 7.
std::string commands_page() {
  // The calls run one after another in the same order as the test's want list, and each result is
  // posted as [command, {ok: …} or {err: …}]. nlohmann::json(kSnapshot).dump() turns the snapshot
  // into a quoted, escaped JavaScript string. After the first post, the page polls /phase2 every
  // 100 ms until the test routes it, then calls forget_launch_snapshot and ends the shell with
  // exit code 7.
  return std::string(R"HTML(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:#13579b}</style></head><body><script>
const SNAP = )HTML") +
         nlohmann::json(kSnapshot).dump() + R"HTML(;
const I = (c, a) => window.__PLOVIK__.invoke(c, a);
async function attempt(c, a) { try { return {ok: await I(c, a)}; } catch (e) { return {err: e}; } }
async function main() {
  const calls = [
    ["painted", {}], ["flushed", {stay: false}], ["quit_app", {}], ["hold_quit", {secs: 3}],
    ["hold_quit", {secs: -1}], ["hold_quit", {secs: 1.5}], ["haptic_tick", {}],
    ["cancel_quit", {}], ["bundle_path", {}], ["update_check", {timeoutMs: 1000}],
    ["save_text_file", {name: "a.txt", contents: "hi"}], ["update_channel", {}],
    ["update_install", {}], ["set_menu_labels", {labels: {undo: "Undo Typing"}}],
    ["update_download", {onEvent: new window.__PLOVIK__.Channel(() => {})}],
    ["save_binary_file", {name: "a.bin", contents: [1, 2, 3]}],
    ["save_binary_file", {name: "a.bin", contents: "abc"}],
    ["set_menu_context", {project: true}], ["flush_all_windows", {}],
    ["take_crash_report", {}], ["take_crash_report", {}], ["fullscreen_titlebar", {}],
    ["save_launch_snapshot", {html: SNAP}], ["save_launch_snapshot", {html: "<p>no</p>"}],
    ["ensure_folder_access", {}], ["forget_launch_snapshot_later", {}], ["no_such_command", {}]];
  const out = [];
  for (const [c, a] of calls) out.push([c, await attempt(c, a)]);
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
  while (!(await fetch("/phase2")).ok) await new Promise(r => setTimeout(r, 100));
  await fetch("/result2", {method: "POST", body: JSON.stringify(await attempt("forget_launch_snapshot", {}))});
  await attempt("plugin:process|exit", {code: 7});
}
main();
</script></body></html>)HTML";
}

// Order matters in this test. The crash file and the former product's data must exist before the
// shell starts, the two save panels must be dismissed before the page can post its results, and
// phase two is released only after the window has been checked on screen.
TEST(RealShell, AnswersEveryPageCommand) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  const auto cache = session->cache_home() / "com.plovik.editor";

  // A crash in an earlier run, recorded by the crash hook of a program linking the shell.
  common::Command probe(CRASH_PROBE);
  // The probe writes crash.json into the shell's own cache folder, so the shell started later
  // takes it as a crash from an earlier run. Its stdout is piped so the test can read the
  // file:line the probe prints.
  probe.args({(cache / "crash.json").string(), "panic"})
      .set_stdout(common::Stdio::pipe())
      .set_stderr(common::Stdio::null());
  auto crashed = probe.spawn();
  ASSERT_TRUE(crashed.has_value());
  common::UniqueFd where_fd = crashed->take_stdout();
  // The hook ends the probe with status 101. wait_polling checks every 5 ms for up to 20 s.
  ASSERT_EQ(crashed->wait_polling(5ms, 20s).status->number, 101);
  // A single read of up to 256 bytes is enough for one short line. A failed read returns -1, which
  // is clamped to 0 and leaves where empty. The trailing newline is stripped, so where is exactly
  // the "file:line" text the report stores.
  std::string where(256, '\0');
  where.resize(static_cast<std::size_t>(
      std::max<ssize_t>(0, ::read(where_fd.get(), where.data(), where.size()))));
  while (!where.empty() && where.back() == '\n') where.pop_back();

  // Data of the former product, to be carried over at start. Its cache folder stays where it
  // is: the crash above made the current one.
  write(session->cache_home() / "com.molvek.editor" / "old.txt", "old cache");
  write(session->data_home() / "WebKit" / "com.molvek.editor" / "old.txt", "old web data");
  write(session->config_home() / "com.molvek.editor.plist", "prefs");

  // The page is served at "/" on the port the installed shell loads its page from.
  PageServer server(shell_test::kPagePort);
  ASSERT_TRUE(server.listening()) << server.error();
  server.route("/", "text/html", commands_page());
  auto app = shell_test::install_shell(session->root() / "app", {.env = shell_test::relay_env()});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(*session, app->program.string());
  ASSERT_TRUE(shell.has_value());

  // The two saves show the save panel; the page goes on once each is cancelled.
  for (int panel = 0; panel < 2; ++panel) {
    // Each panel gets up to 60 s to appear. It is focused with --sync before Escape is sent, so
    // the key lands in this panel and not in the main window.
    auto dialog = session->find_window("^Save$", 60s);
    ASSERT_TRUE(dialog.has_value()) << "no save panel\n" << shell->all_lines();
    ASSERT_TRUE(session->xdotool({"windowfocus", "--sync", *dialog}).has_value());
    ASSERT_TRUE(session->xdotool({"key", "Escape"}).has_value());
    // The page asks for the second panel as soon as the first is cancelled, so what must go is
    // this panel, not every window titled "Save".
    EXPECT_TRUE(wait_until(
        [&] {
          // A 0 ms timeout makes this a single look. The wait ends once no Save window is shown,
          // or once the one shown has a different id, which is the next panel.
          auto shown = session->find_window("^Save$", 0ms);
          return !shown || *shown != *dialog;
        },
        10s));
  }
  auto posted = server.wait_for_post("/result", 60s);
  ASSERT_TRUE(posted.has_value()) << shell->all_lines();
  // ordered_json keeps keys in the order they arrived, so each dump below compares the exact text,
  // key order included.
  auto results = nlohmann::ordered_json::parse(*posted);
  nlohmann::ordered_json report_json;
  // This builds the expected crash report: the message thrown by the probe ("probe panicked: "
  // followed by 42) and the location it printed. at is set to 0 because the crash time is not
  // known here; the received report gets the same treatment below.
  report_json["ok"]["message"] = "probe panicked: 42";
  report_json["ok"]["location"] = where;
  report_json["ok"]["at"] = 0;
  const std::string report = report_json.dump();
  // One entry per page call, in call order. The value "report" is a marker for the first
  // take_crash_report, whose answer is checked apart from the others.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"painted", R"({"ok":null})"},
      {"flushed", R"({"ok":null})"},
      {"quit_app", R"({"ok":null})"},
      {"hold_quit", R"({"ok":null})"},
      {"hold_quit",
       R"({"err":"invalid args `secs` for command `hold_quit`: expected a whole number from 0, got -1"})"},
      {"hold_quit",
       R"({"err":"invalid args `secs` for command `hold_quit`: expected a whole number from 0, got 1.5"})"},
      {"haptic_tick", R"({"ok":null})"},
      {"cancel_quit", R"({"ok":null})"},
      {"bundle_path", R"({"ok":null})"},
      {"update_check", R"({"err":"no update endpoint in this build"})"},
      {"save_text_file", R"({"ok":null})"},
      {"update_channel", R"({"ok":null})"},
      {"update_install", R"({"err":"no update to install — check first"})"},
      {"set_menu_labels", R"({"ok":null})"},
      {"update_download", R"({"err":"no update to download — check first"})"},
      {"save_binary_file", R"({"ok":null})"},
      {"save_binary_file",
       R"({"err":"invalid args `contents` for command `save_binary_file`: expected an array of byte values, got \"abc\""})"},
      {"set_menu_context", R"({"ok":null})"},
      {"flush_all_windows", R"({"ok":null})"},
      {"take_crash_report", "report"},
      {"take_crash_report", R"({"ok":null})"},
      {"fullscreen_titlebar", R"({"ok":{"down":false,"centre":0,"menu_bar":0}})"},
      {"save_launch_snapshot", R"({"ok":null})"},
      {"save_launch_snapshot", R"({"err":"not a launch snapshot"})"},
      {"ensure_folder_access", R"({"ok":false})"},  // no ~/Downloads here
      {"forget_launch_snapshot_later",
       R"({"err":"command forget_launch_snapshot_later not found"})"},
      {"no_such_command", R"({"err":"command no_such_command not found"})"},
  };
  // The count is checked first, so the index loop cannot run past the results.
  ASSERT_EQ(results.size(), want.size()) << results.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + want[i].first);
    EXPECT_EQ(results[i][0], want[i].first);
    if (want[i].second == "report") {
      auto got = results[i][1];
      ASSERT_TRUE(got.contains("ok")) << got.dump();
      // The timestamp is zeroed on the received side as well. After that, dump() compares both the
      // values and the key order message, location, at.
      got["ok"]["at"] = 0;
      // Keys in their order: message, location, at.
      EXPECT_EQ(got.dump(), report);
    } else {
      EXPECT_EQ(results[i][1].dump(), want[i].second);
    }
  }
  // "quit_app" began a quit, and "cancel_quit" called it off: the shell goes on.
  EXPECT_TRUE(wait_until([&] { return shell->said("quit: called off by the page"); }, 10s))
      << shell->all_lines();
  // The first take_crash_report deleted the file, which is why the second take answered null.
  EXPECT_FALSE(std::filesystem::exists(cache / "crash.json"));
  EXPECT_EQ(read(cache / "launch-snapshot.html"), kSnapshot);

  // The page is on screen.
  ASSERT_TRUE(shell_test::wait_for_launch(*session)) << shell->all_lines();
  auto window = session->find_window("^Plovik$");
  ASSERT_TRUE(window.has_value()) << window.error();
  auto g = session->geometry(*window);
  ASSERT_TRUE(g.has_value());
  // The main window opens at 1440 by 900.
  EXPECT_EQ(g->width, 1440);
  EXPECT_EQ(g->height, 900);
  Rgb centre;
  EXPECT_TRUE(wait_until(
      [&] {
        auto shot = session->screenshot();
        centre = shot ? shot->at(g->x + g->width / 2, g->y + g->height / 2) : Rgb{};
        // The centre pixel is sampled until it matches the page's background #13579b within near's
        // tolerance. When no screenshot is available, centre is a default Rgb, and the last value
        // seen is printed if the wait fails.
        return near(centre, Rgb{0x13, 0x57, 0x9b});
      },
      20s))
      << centre;

  // Serving /phase2 ends the page's polling, and the page then sends forget_launch_snapshot.
  server.route("/phase2", "text/plain", "go");
  auto forgot = server.wait_for_post("/result2", 30s);
  ASSERT_TRUE(forgot.has_value());
  EXPECT_EQ(*forgot, R"({"ok":null})");
  // The answer to forget is null, and the snapshot file saved in phase one is gone.
  EXPECT_FALSE(std::filesystem::exists(cache / "launch-snapshot.html"));

  auto status = shell->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  // Code 7 comes from the page's plugin:process|exit call, which shows that the page, not a crash
  // or a timeout, ended the shell.
  EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 7}));

  // The former product's data came along, with one line per move, except where the current
  // install had its own.
  const auto web = session->data_home() / "WebKit";
  // The web data and the preferences file now sit under the current product's names. The former
  // cache stays under its old name, because the probe already created the current cache folder.
  EXPECT_EQ(read(web / "com.plovik.editor" / "old.txt"), "old web data");
  EXPECT_EQ(read(session->config_home() / "com.plovik.editor.plist"), "prefs");
  EXPECT_EQ(read(session->cache_home() / "com.molvek.editor" / "old.txt"), "old cache");
  // Only the shell's "[migrate]" lines are kept. There must be exactly two, web data first and
  // then preferences, and none for the cache, which was not moved.
  std::vector<std::string> moved;
  for (const auto& line : shell->lines()) {
    if (line.starts_with("[migrate]")) moved.push_back(line);
  }
  EXPECT_EQ(
      moved,
      (std::vector<std::string>{
          "[migrate] carried " + (web / "com.molvek.editor").string() + " \u2192 " +
              (web / "com.plovik.editor").string(),
          "[migrate] carried " + (session->config_home() / "com.molvek.editor.plist").string() +
              " \u2192 " + (session->config_home() / "com.plovik.editor.plist").string()}));
}

// Once the first instance has hidden its window, a second start must exit successfully. The first
// instance must show its main window again and take the focus, and it must stay the only instance
// running.
TEST(RealShell, ASecondStartBringsTheFirstToTheFront) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  PageServer server(shell_test::kPagePort);
  ASSERT_TRUE(server.listening()) << server.error();
  // The page hides its window once told to: the launch shows the main window when it ends.
  const std::string page = R"HTML(<!doctype html><html><body style="margin:0;background:#13579b">
<script>
(async () => {
  await fetch("/ready", {method: "POST", body: "ok"});
  while (!(await fetch("/hide")).ok) await new Promise(r => setTimeout(r, 50));
  window.__PLOVIK__.invoke("plugin:window|hide", {}).then(
    () => fetch("/hidden", {method: "POST", body: "ok"}),
    e => fetch("/hidden", {method: "POST", body: String(e)}));
})();
</script></body></html>)HTML";
  // The page posts /ready, polls /hide every 50 ms, hides its own window, and posts "ok" or the
  // error text to /hidden.
  server.route("/", "text/html", page);
  auto app = shell_test::install_shell(session->root() / "app", {.env = shell_test::relay_env()});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto first = Program::start(*session, app->program.string());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(server.wait_for_post("/ready", 60s).has_value()) << first->all_lines();
  ASSERT_TRUE(shell_test::wait_for_launch(*session)) << first->all_lines();
  // Routing /hide lets the page go on to hide its window.
  server.route("/hide", "text/plain", "now");
  auto hidden = server.wait_for_post("/hidden", 60s);
  ASSERT_EQ(hidden, "ok") << first->all_lines();
  // The window counts as hidden once a 0 ms search no longer finds a window titled "Plovik".
  ASSERT_TRUE(wait_until([&] { return !session->find_window("^Plovik$", 0ms).has_value(); }, 10s));

  auto second = Program::start(*session, app->program.string());
  ASSERT_TRUE(second.has_value());
  auto status = second->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  // On failure, the message shows the second instance's exit status and its output.
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << second->all_lines();

  auto window = session->find_window("^Plovik$", 10s);
  ASSERT_TRUE(window.has_value()) << "the main window did not come back";
  // getwindowfocus followed by getwindowname prints the focused window's title. The check passes
  // once that title begins with "Plovik".
  EXPECT_TRUE(wait_until(
      [&] {
        auto focused = session->xdotool({"getwindowfocus", "getwindowname"});
        return focused && focused->starts_with("Plovik");
      },
      10s));
  auto all = session->xdotool({"search", "--onlyvisible", "--name", "^Plovik$"});
  ASSERT_TRUE(all.has_value());
  // search --onlyvisible prints one window id per line, so exactly one newline means exactly one
  // visible window titled "Plovik".
  EXPECT_EQ(std::count(all->begin(), all->end(), '\n'), 1) << "one window, one instance";
  // wait_exit(0ms) returns no status while the process is still running.
  EXPECT_FALSE(first->wait_exit(0ms).has_value()) << "the first instance keeps running";
}

TEST(RealShell, KeepsItsWindowOnTheEditorAndSendsWebLinksToTheBrowser) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  // A stand-in browser: the default handler of http and https links logs what it is given, and
  // the signals it blocks.
  const auto browser_log = session->root() / "browser.log";
  const auto browser_signals = session->root() / "browser.signals";
  const auto script = session->root() / "fake-browser";
  // The script appends its first argument to the log, then appends the SigBlk line from
  // /proc/$$/status, which is its own mask of blocked signals.
  write(script, "#!/bin/sh\necho \"$1\" >> '" + browser_log.string() +
                    "'\ngrep '^SigBlk:' /proc/$$/status >> '" + browser_signals.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The desktop entry and mimeapps.list in the session's data and config folders make the script
  // the default handler for http and https links.
  write(session->data_home() / "applications" / "fake-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write(session->config_home() / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
        "x-scheme-handler/https=fake-browser.desktop\n");

  // One link per 80-pixel row; the last row goes on within the editor.
  const std::vector<std::string> links = {"http://localhost:3210/dev",
                                          "https://example.com/page",
                                          "mailto:someone@example.com",
                                          "file:///etc/hostname",
                                          "https://example.org/new\" target=\"_blank",
                                          "http://127.0.0.1:3874/second"};
  std::string page =
      "<!doctype html><html><head><style>body{margin:0;background:#13579b}"
      "a{display:block;height:80px;background:#fff;border-bottom:1px solid "
      "#000}</style></head><body>";
  for (const auto& l : links) page += "<a href=\"" + l + "\">link</a>";
  // The iframe's foreign address is expected to be refused by the guard. The page posts /ready
  // once everything has loaded.
  page +=
      "<iframe src=\"https://foreign.invalid/frame\" style=\"width:10px;height:10px\"></iframe>"
      "<script>addEventListener('load', () => fetch('/ready', {method: 'POST', body: 'ok'}));"
      "</script></body></html>";
  PageServer server(shell_test::kPagePort);
  ASSERT_TRUE(server.listening()) << server.error();
  server.route("/", "text/html", page);
  // The page the last link leads to opens a window on a file: WebKit itself refuses file links
  // of a web page, but a window's first load reaches the guard.
  server.route("/second", "text/html",
               "<!doctype html><body style=\"background:#00ff00\"><script>"
               "window.__PLOVIK__.invoke('plugin:window|create',"
               "  {label: 'editor-file', url: 'file:///etc/hostname'});</script>");
  // The shell is installed with the same relay environment as in the other tests.
  auto app = shell_test::install_shell(session->root() / "app", {.env = shell_test::relay_env()});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto shell = Program::start(*session, app->program.string());
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(server.wait_for_post("/ready", 60s).has_value()) << shell->all_lines();
  ASSERT_TRUE(shell_test::wait_for_launch(*session)) << shell->all_lines();
  auto window = session->find_window("^Plovik$");
  ASSERT_TRUE(window.has_value());
  auto g = session->geometry(*window);
  ASSERT_TRUE(g.has_value());
  for (std::size_t i = 0; i < links.size(); ++i) {
    // Clicks land 200 px in from the left and 40 + 80 × i px down, so the sixth link is clicked at
    // y + 440. The 300 ms pause lets each click be handled before the next one.
    ASSERT_TRUE(session->click(g->x + 200, g->y + 40 + 80 * static_cast<int>(i)));
    std::this_thread::sleep_for(300ms);
  }
  // A GET of /second shows that the same-server link loaded inside the editor.
  ASSERT_TRUE(wait_until(
      [&] {
        auto gets = server.gets();
        return std::find(gets.begin(), gets.end(), "/second") != gets.end();
      },
      20s))
      << "the link within the editor did not load";
  ASSERT_TRUE(wait_until(
      [&] {
        std::string log = read(browser_log);
        return log.find("example.org") != std::string::npos &&
               log.find("localhost:3210") != std::string::npos &&
               log.find("example.com") != std::string::npos;
      },
      20s))
      << read(browser_log) << shell->all_lines();
  EXPECT_TRUE(
      wait_until([&] { return shell->said("blocked navigation to file:///etc/hostname"); }, 20s));
  std::string log = read(browser_log);
  // The log must hold exactly the three web links, once each and in click order. The mailto link,
  // the file link and the same-server link never reach the browser.
  EXPECT_EQ(log, "http://localhost:3210/dev\nhttps://example.com/page\nhttps://example.org/new\n");
  // The browser is the user's own program: it takes SIGHUP, SIGINT and SIGTERM as one started
  // anywhere else does, whatever the shell keeps from its page's processes.
  std::istringstream blocked(read(browser_signals));
  int launches = 0;
  for (std::string line; std::getline(blocked, line); ++launches) {
    // A line reads "SigBlk:" followed by a tab and a hex mask. substr(7) drops the "SigBlk:", and
    // stoull skips the tab and reads the hex. Signal n is bit n − 1, so SIGHUP 1 is bit 0, SIGINT
    // 2 is bit 1 and SIGTERM 15 is bit 14.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(mask & ((1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1))),
              0u)
        << line;
  }
  // Three SigBlk lines means three launches, one per web link.
  EXPECT_EQ(launches, 3);
  // The guard logs every navigation it keeps out of the editor. That includes the links it handed
  // to the browser, as well as the mailto link and the iframe.
  for (const char* refused : {"http://localhost:3210/dev", "https://example.com/page",
                              "mailto:someone@example.com", "https://foreign.invalid/frame"}) {
    EXPECT_TRUE(shell->said(std::string("blocked navigation to ") + refused)) << refused << "\n"
                                                                              << shell->all_lines();
  }
  // A link to the page's own server is not blocked and loads within the editor.
  EXPECT_FALSE(shell->said("blocked navigation to http://127.0.0.1:3874/second"));
}

}  // namespace
