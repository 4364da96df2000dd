// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The webview layer with real windows: commands and their refusals, events, channels, windows
// made by pages, window state across runs, and menu items.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "platform/webview/testing/shell_session.hpp"

namespace {

using namespace std::chrono_literals;
using platform::webview::testing::PageServer;
using platform::webview::testing::ShellSession;
using platform::webview::testing::wait_until;

// The probe with its standard error collected.
struct Probe {
  // Shared through the shared_ptr between the test and the reader's callback; mu guards text,
  // which gathers every stderr line with a newline appended.
  struct Lines {
    std::mutex mu;
    std::string text;
  };
  common::LineReader reader;
  std::optional<common::Child> child;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();

  // Starts the probe in the session's environment with only stderr piped. A failed spawn is
  // recorded as a test failure and leaves child empty and no reader started, so text() then
  // returns an empty string.
  explicit Probe(const ShellSession& session) {
    common::Command cmd(WEBVIEW_PROBE);
    cmd.set_stdin(common::Stdio::null()).set_stdout(common::Stdio::null());
    cmd.set_stderr(common::Stdio::pipe());
    session.apply_env(cmd);
    auto started = cmd.spawn();
    EXPECT_TRUE(started.has_value());
    if (!started) return;
    child.emplace(std::move(*started));
    // The callback can append while the test calls text() or said(), which is why both sides take
    // the lock.
    reader = common::LineReader::start(child->take_stderr(), [l = lines](std::string_view s) {
      std::lock_guard lock(l->mu);
      l->text.append(s).append("\n");
    });
  }
  std::string text() const {
    std::lock_guard lock(lines->mu);
    return lines->text;
  }
  // Searches everything gathered so far; since lines arrive while the probe runs, tests poll this
  // through wait_until.
  bool said(const std::string& s) const { return text().find(s) != std::string::npos; }
};

// The private network is entered only on the first call in the process; if that fails the tests go
// on over the shared loopback and only print why. Each call starts a fresh ShellSession and
// reports a failed start as a test failure.
std::optional<ShellSession> begin() {
  static bool entered = false;
  if (!entered) {
    entered = true;
    if (auto net = platform::webview::testing::enter_private_network(); !net) {
      std::fprintf(stderr, "using the shared loopback: %s\n", net.error().c_str());
    }
  }
  auto s = ShellSession::start();
  EXPECT_TRUE(s.has_value()) << s.error();
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Script put in front of each test page: P is the bridge object pages are given, attempt turns a
// command's result or rejection into {ok} or {err} so one page can collect many outcomes, and post
// sends a value to the page server as a POST body.
constexpr const char* kHelpers = R"JS(
const P = window.__PLOVIK__;
const sleep = ms => new Promise(r => setTimeout(r, ms));
async function attempt(c, a) { try { return {ok: await P.invoke(c, a)}; } catch (e) { return {err: e}; } }
const post = (path, value) => fetch(path, {method: "POST", body: JSON.stringify(value)});
)JS";

// Port 3874 serves the pages the probe loads and 3875 stands for a second origin. The main page
// runs its checks in sequence and posts one object to /result; the editor, other and foreign pages
// post their own results, which the test waits for afterwards.
TEST(WebviewLayer, CommandsEventsChannelsAndPageWindows) {
  auto session = begin();
  ASSERT_TRUE(session);
  PageServer server(3874), foreign(3875);
  ASSERT_TRUE(server.listening()) << server.error();
  ASSERT_TRUE(foreign.listening()) << foreign.error();
  server.route("/main", "text/html", std::string("<!doctype html><script>") + kHelpers + R"JS(
const frameAnswer = new Promise(r => window.addEventListener("message", e => r(e.data)));
async function main() {
  const out = {};
  const got = [];
  const stop = await P.listen("probe://ping", e => got.push(e.payload));
  await P.invoke("emit", {event: "probe://ping", payload: {n: 1}});
  while (got.length < 1) await sleep(20);
  stop();
  // A listener still in place hears the second event in the same delivery as a stopped one would.
  const later = [];
  const stopLater = await P.listen("probe://ping", e => later.push(e.payload));
  await P.invoke("emit", {event: "probe://ping", payload: {n: 2}});
  while (later.length < 1) await sleep(20);
  stopLater();
  out.events = got;
  const messages = [];
  out.channel_answer = await P.invoke("channel", {onEvent: new P.Channel(m => messages.push(m)), count: 3});
  while (messages.length < 3) await sleep(20);
  // And no more: a later channel's message is delivered after anything more on the first.
  const after = [];
  await P.invoke("channel", {onEvent: new P.Channel(m => after.push(m)), count: 1});
  while (after.length < 1) await sleep(20);
  out.channel = messages;
  out.echo = await attempt("plugin:probe|echo", {x: 1});
  out.unknown_plugin_command = await attempt("plugin:probe|nope", {});
  out.create = await attempt("plugin:window|create", {label: "editor-7", url: "/editor"});
  out.create_refused = await attempt("plugin:window|create", {label: "other-2", url: "/editor"});
  out.create_twice = await attempt("plugin:window|create", {label: "editor-7", url: "/editor"});
  out.create_foreign = await attempt("plugin:window|create", {label: "editor-foreign", url: "http://127.0.0.1:3875/"});
  out.open_http = await attempt("plugin:opener|open_url", {url: "http://example.com/"});
  out.open_path = await attempt("plugin:opener|open_path", {path: "/etc/passwd"});
  out.open_climb = await attempt("plugin:opener|open_path", {path: "/tmp/../etc/x.mp4"});
  out.frame = await frameAnswer;
  await post("/result", out);
}
main();
</script><iframe src="/frame"></iframe>)JS");
  // A frame of the same page gets no bridge; its own attempt without the secret is refused.
  server.route("/frame", "text/html", R"HTML(<!doctype html><script>
window.webkit.messageHandlers.plovik.postMessage(JSON.stringify({secret: "guess", cmd: "plugin:probe|echo", args: {}}))
  .then(r => parent.postMessage({bridge: typeof window.__PLOVIK__, reply: r}, "*"),
        e => parent.postMessage({bridge: typeof window.__PLOVIK__, error: String(e)}, "*"));
</script>)HTML");
  server.route(
      "/editor", "text/html",
      std::string("<!doctype html><script>") + kHelpers +
          R"JS(attempt("plugin:probe|echo", {from: "editor"}).then(r => post("/editor-result", r));</script>)JS");
  server.route(
      "/other", "text/html",
      std::string("<!doctype html><script>") + kHelpers +
          R"JS(attempt("plugin:probe|echo", {}).then(r => post("/other-result", r));</script>)JS");
  // Another origin, in a window whose label could call commands: no bridge, and a message
  // without the secret is refused.
  foreign.route("/", "text/html", R"HTML(<!doctype html><script>
window.webkit.messageHandlers.plovik.postMessage(JSON.stringify({secret: "", cmd: "plugin:probe|echo", args: {}}))
  .then(r => r, e => String(e))
  .then(r => fetch("/foreign-result", {method: "POST", body: JSON.stringify({bridge: typeof window.__PLOVIK__, reply: r})}));
</script>)HTML");

  Probe probe(*session);
  auto result = server.wait_for_post("/result", 60s);
  ASSERT_TRUE(result.has_value()) << probe.text();
  auto out = nlohmann::json::parse(*result);
  // Only n:1: the first listener was stopped before the second emit, so the n:2 event must not
  // reach it.
  EXPECT_EQ(out["events"], nlohmann::json::parse(R"([{"n":1}])"));
  // The channel command resolves "sent" only after its worker has sent 0, 1 and 2, and the
  // messages must arrive in that order.
  EXPECT_EQ(out["channel_answer"], "sent");
  EXPECT_EQ(out["channel"], nlohmann::json::parse("[0,1,2]"));
  EXPECT_EQ(out["echo"], nlohmann::json::parse(R"({"ok":{"window":"main","args":{"x":1}}})"));
  EXPECT_EQ(out["unknown_plugin_command"]["err"], "command plugin:probe|nope not found");
  // "editor-7" matches "editor-*" in the probe's page.windows, "other-2" matches no entry, and a
  // second "editor-7" is refused because that label already exists.
  EXPECT_EQ(out["create"], nlohmann::json::parse(R"({"ok":{"label":"editor-7"}})"));
  EXPECT_EQ(out["create_refused"]["err"], "pages may not create a window labelled other-2");
  EXPECT_EQ(out["create_twice"]["err"], "a window labelled editor-7 exists");
  EXPECT_EQ(out["open_http"]["err"], "not allowed to open http://example.com/");
  EXPECT_EQ(out["open_path"]["err"], "not allowed to open /etc/passwd");
  EXPECT_EQ(out["open_climb"]["err"], "not allowed to open /tmp/../etc/x.mp4");
  // The frame's message resolves rather than rejects, with a JSON text carrying the refusal, so
  // reply holds a string.
  EXPECT_EQ(out["frame"]["bridge"], "undefined");
  EXPECT_EQ(out["frame"]["reply"], R"({"err":"command plugin:probe|echo is not allowed here"})");

  auto editor = server.wait_for_post("/editor-result", 30s);
  ASSERT_TRUE(editor.has_value());
  EXPECT_EQ(nlohmann::json::parse(*editor),
            nlohmann::json::parse(R"({"ok":{"window":"editor-7","args":{"from":"editor"}}})"));
  // The window labelled "other" matches neither "main" nor "editor-*", so its page is refused the
  // command.
  auto other = server.wait_for_post("/other-result", 30s);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(nlohmann::json::parse(*other)["err"], "command plugin:probe|echo is not allowed here");
  // The page at 3875 was loaded by creating "editor-foreign"; its label matches "editor-*" but its
  // origin differs, and it still gets no bridge and a refusal.
  auto from_foreign = foreign.wait_for_post("/foreign-result", 30s);
  ASSERT_TRUE(from_foreign.has_value());
  EXPECT_EQ(
      nlohmann::json::parse(*from_foreign),
      nlohmann::json::parse(
          R"({"bridge":"undefined","reply":"{\"err\":\"command plugin:probe|echo is not allowed here\"}"})"));
}

// The main page creates "editor-away" on /away, which holds a channel, captures its secret and
// moves to the other origin with the secret in its query. That page calls echo with the secret and
// posts /ready. Once /go exists the main page asks for poke, which emits to every window, sends on
// the held channel and then runs report() in "editor-away".
TEST(WebviewLayer, AForeignPageGetsNoEventsNoChannelMessagesAndNoCommandsEvenWithTheSecret) {
  auto session = begin();
  ASSERT_TRUE(session);
  PageServer server(3874), foreign(3875);
  ASSERT_TRUE(server.listening()) << server.error();
  ASSERT_TRUE(foreign.listening()) << foreign.error();
  server.route("/main", "text/html", std::string("<!doctype html><script>") + kHelpers + R"JS(
(async () => {
  const got = [];
  await P.listen("probe://ping", e => got.push(e.payload));
  await attempt("plugin:window|create", {label: "editor-away", url: "/away"});
  while (!(await fetch("/go")).ok) await sleep(100);
  await P.invoke("poke", {label: "editor-away"});
  while (got.length < 1) await sleep(20);
  await post("/poked", got);
})();
</script>)JS");
  // A page of the front end holds a channel, learns its secret (a test-only trick: the bridge
  // hands it to JSON.stringify) and then goes to another origin, taking the secret along.
  server.route("/away", "text/html", std::string("<!doctype html><script>") + kHelpers + R"JS(
let secret = "";
const stringify = JSON.stringify;
JSON.stringify = function (value, ...rest) {
  if (value && typeof value.secret === "string") secret = value.secret;
  return stringify.call(JSON, value, ...rest);
};
P.invoke("hold_channel", {onEvent: new P.Channel(() => {})}).then(() => {
  location.href = "http://127.0.0.1:3875/?secret=" + encodeURIComponent(secret);
});
</script>)JS");
  server.route("/other", "text/html", "<!doctype html>");
  // The foreign page sets up the receiving functions a bridge would have, and calls a command
  // with the right secret.
  foreign.route("/", "text/html", R"HTML(<!doctype html><script>
const got = [];
window.__PLOVIK_IPC__ = {
  event: (name, payload) => got.push(["event", name, payload]),
  channel: (id, message) => got.push(["channel", id, message]),
};
window.report = () => fetch("/got", {method: "POST", body: JSON.stringify(got)});
const secret = new URLSearchParams(location.search).get("secret") || "";
window.webkit.messageHandlers.plovik.postMessage(JSON.stringify({secret, cmd: "plugin:probe|echo", args: {}}))
  .then(r => r, e => String(e))
  .then(r => fetch("/ready", {method: "POST", body: JSON.stringify({secret: secret.length, reply: r})}));
</script>)HTML");

  Probe probe(*session);
  auto ready = foreign.wait_for_post("/ready", 60s);
  ASSERT_TRUE(ready.has_value()) << probe.text();
  // The secret did reach the foreign page, 64 characters long, and the command is refused there
  // all the same.
  EXPECT_EQ(
      nlohmann::json::parse(*ready),
      nlohmann::json::parse(
          R"({"secret":64,"reply":"{\"err\":\"command plugin:probe|echo is not allowed here\"}"})"));
  // Until this route exists the main page's fetch of /go is not ok and it keeps waiting; adding it
  // lets the page go on to ask for poke.
  server.route("/go", "text/plain", "go");
  auto got = foreign.wait_for_post("/got", 30s);
  ASSERT_TRUE(got.has_value()) << probe.text();
  // report() runs after poke has emitted and sent on the held channel, so an empty list means
  // neither reached the foreign page.
  EXPECT_EQ(*got, "[]");
  // The front end's own page still hears the event.
  auto poked = server.wait_for_post("/poked", 30s);
  ASSERT_TRUE(poked.has_value()) << probe.text();
  // The n:3 payload is the event poke emits, heard by the main page's own listener.
  EXPECT_EQ(nlohmann::json::parse(*poked), nlohmann::json::parse(R"([{"n":3}])"));
}

// In the first run /second-run is not routed, so the page asks for move, waits for /exit and exits
// with code 3. In the second run /second-run answers, the page only posts /ready, and the test
// reads the main window's geometry from the window system, which must equal the one set in the
// first run.
TEST(WebviewLayer, WindowGeometryOutlivesTheProcessAndExitCarriesItsStatus) {
  auto session = begin();
  ASSERT_TRUE(session);
  PageServer server(3874);
  ASSERT_TRUE(server.listening()) << server.error();
  server.route("/main", "text/html", std::string("<!doctype html><script>") + kHelpers + R"JS(
(async () => {
  if (!(await fetch("/second-run")).ok) {
    await P.invoke("move", {});
    while (!(await fetch("/exit")).ok) await sleep(100);
    await P.invoke("plugin:process|exit", {code: 3});
  } else {
    await post("/ready", "");
  }
})();
</script>)JS");
  server.route("/other", "text/html", "<!doctype html>");
  {
    Probe first(*session);
    // The exit saves what the layer has seen of the window: wait until the move has reached it.
    ASSERT_TRUE(wait_until([&] { return first.said("probe: geometry main 100,120 500x400"); }, 60s))
        << first.text();
    server.route("/exit", "text/plain", "go");
    // Polls every 10 ms for up to 60 s; the exit must be an ordinary one with status 3.
    auto end = first.child->wait_polling(10ms, 60s);
    ASSERT_EQ(end.end, common::WaitOutcome::End::Exited) << first.text();
    EXPECT_EQ(*end.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 3}));
    // Joining the reader first makes sure every stderr line of the ended process has been gathered
    // before the text is searched.
    first.reader.join();
    EXPECT_TRUE(first.said("probe: exit requested 3")) << first.text();
  }
  server.route("/second-run", "text/plain", "yes");
  Probe second(*session);
  ASSERT_TRUE(server.wait_for_post("/ready", 60s).has_value()) << second.text();
  // The probe titles each window "Probe " plus its label, so this regex picks out the main window.
  auto window = session->find_window("^Probe main$");
  ASSERT_TRUE(window.has_value());
  auto g = session->geometry(*window);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->x, 100);
  EXPECT_EQ(g->y, 120);
  EXPECT_EQ(g->width, 500);
  EXPECT_EQ(g->height, 400);
}

// The item is activated over D-Bus through the org.gtk.Actions interface, at the bus name equal to
// the probe's identifier, with the action named "menu." plus the item's id. The first activation
// must log a menu line; then the page disables the item, it is activated again, and std.quit is
// asked for last.
TEST(WebviewLayer, MenuItemsRaiseMenuEventsWhileEnabled) {
  auto session = begin();
  ASSERT_TRUE(session);
  PageServer server(3874);
  ASSERT_TRUE(server.listening()) << server.error();
  server.route("/main", "text/html", std::string("<!doctype html><script>") + kHelpers + R"JS(
(async () => {
  await post("/ready", "");
  while (!(await fetch("/disable")).ok) await sleep(100);
  await post("/disabled", await attempt("menu_disable", {}));
})();
</script>)JS");
  server.route("/other", "text/html", "<!doctype html>");
  Probe probe(*session);
  ASSERT_TRUE(server.wait_for_post("/ready", 60s).has_value()) << probe.text();
  auto activate = [&] {
    return session->run("gdbus", {"call", "--session", "--dest", "com.plovik.probe",
                                  "--object-path", "/com/plovik/probe", "--method",
                                  "org.gtk.Actions.Activate", "menu.probe-item", "[]", "{}"});
  };
  ASSERT_TRUE(activate().has_value());
  EXPECT_TRUE(wait_until([&] { return probe.said("probe: menu probe-item"); }, 10s))
      << probe.text();
  server.route("/disable", "text/plain", "go");
  // The page posts attempt's result, so {"ok":null} means menu_disable resolved with null.
  ASSERT_EQ(server.wait_for_post("/disabled", 30s), R"({"ok":null})");
  (void)activate();
  // Actions run in the order they are asked for: once the quit asked after it has run, the
  // disabled item had its chance to raise a menu event.
  (void)session->run("gdbus", {"call", "--session", "--dest", "com.plovik.probe", "--object-path",
                               "/com/plovik/probe", "--method", "org.gtk.Actions.Activate",
                               "std.quit", "[]", "{}"});
  EXPECT_TRUE(wait_until([&] { return probe.said("probe: exit requested without status"); }, 30s))
      << probe.text();
  std::string text = probe.text();
  std::size_t first = text.find("probe: menu probe-item");
  // A second occurrence after the first would mean the disabled item still raised a menu event.
  EXPECT_EQ(text.find("probe: menu probe-item", first + 1), std::string::npos) << text;
}

// The first dialog is answered by typing a full path, which comes back as {"ok": path}; the second
// is dismissed with Escape, which comes back as {"ok": null}.
TEST(WebviewLayer, SaveDialogAnswersTheChosenPathOrNothing) {
  auto session = begin();
  ASSERT_TRUE(session);
  PageServer server(3874);
  ASSERT_TRUE(server.listening()) << server.error();
  server.route("/main", "text/html", std::string("<!doctype html><script>") + kHelpers + R"JS(
(async () => {
  const options = {defaultPath: "clip.mp4", filters: [{name: "MP4", extensions: ["mp4"]}]};
  await post("/first", await attempt("plugin:dialog|save", options));
  await post("/second", await attempt("plugin:dialog|save", options));
})();
</script>)JS");
  server.route("/other", "text/html", "<!doctype html>");
  Probe probe(*session);
  const auto chosen = session->root() / "chosen.mp4";
  // The dialog carries the application's name. Without a window manager the keyboard follows
  // the pointer, so the pointer goes over the dialog first.
  auto answer = [&](const std::vector<std::string>& keys) {
    // Waits up to 60 s; the second call finds the second dialog, since the page asks for it only
    // after the first answer was posted.
    auto dialog = session->find_window("^Probe$", 60s);
    ASSERT_TRUE(dialog.has_value()) << probe.text();
    auto g = session->geometry(*dialog);
    ASSERT_TRUE(g.has_value());
    // Puts the pointer at the centre of the dialog: for a dialog at 200,100 sized 400x300 it goes
    // to 400,250.
    ASSERT_TRUE(session->xdotool(
        {"mousemove", std::to_string(g->x + g->width / 2), std::to_string(g->y + g->height / 2)}));
    ASSERT_TRUE(session->xdotool({"windowfocus", "--sync", *dialog}));  // until it has the keyboard
    for (const auto& k : keys) {
      if (k.starts_with("type:")) {
        // A "type:" key holds text to type, the five-character prefix removed, with 20 ms between
        // keystrokes.
        ASSERT_TRUE(session->xdotool({"type", "--delay", "20", k.substr(5)}));
      } else {
        ASSERT_TRUE(session->xdotool({"key", k}));
      }
    }
  };
  // ctrl+a selects the suggested name "clip.mp4", so the typed full path replaces it.
  answer({"ctrl+a", "type:" + chosen.string(), "Return"});
  auto first = server.wait_for_post("/first", 30s);
  ASSERT_TRUE(first.has_value()) << probe.text();
  EXPECT_EQ(nlohmann::json::parse(*first), nlohmann::json({{"ok", chosen.string()}}));
  answer({"Escape"});  // the second dialog
  auto second = server.wait_for_post("/second", 30s);
  ASSERT_TRUE(second.has_value()) << probe.text();
  EXPECT_EQ(*second, R"({"ok":null})");
}

}  // namespace
