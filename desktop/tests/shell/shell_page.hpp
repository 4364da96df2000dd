// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A test page the test drives from outside, for shell tests of menus, quits, closes and save
// panels. Every window of the shell shows it (the main window at "/", others at
// "/page?label=..."), and the page:
//  - posts {"w": label} to /ready once loaded;
//  - has a text field with the focus, and posts {"w", "n", "v", "from", "to"} to /field whenever
//    its text or selection changes (n counts the posts: they may arrive out of order), and
//    {"w"} to /copy when something is copied from it;
//  - posts {"w", "id"} to /menu for every "plovik://menu" event;
//  - posts {"w", "closing", "quitting"} to /flush for every "plovik://flush" event, then reads
//    how to answer from /answer-{label}-{quit|close|flush}, else /answer-{label} (404: stays
//    silent): {"hold": secs, "flush_all": true, "cancel": true or after ms, "after": ms,
//    "stay": bool}, each optional, done in this order ("after": answers "flushed" then);
//  - runs the commands listed at /do-{label} ([[command, args], ...], read every 50 ms, each
//    once, side by side) and posts {"w", "n", "r": {"ok": value} or {"err": text}} to /done.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/webview/testing/shell_session.hpp"
#include "shell/shell_support.hpp"
#include "support/installed_shell.hpp"

namespace shell_test {

using Json = nlohmann::json;
using platform::webview::testing::PageServer;
using platform::webview::testing::wait_until;
using namespace std::chrono_literals;

inline constexpr const char* kPage = R"HTML(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:#13579b}</style></head><body><input id="field">
<script>
const P = window.__PLOVIK__;
const LABEL = new URLSearchParams(location.search).get("label") || "main";
const post = (path, v) => fetch(path, {method: "POST", body: JSON.stringify(v)});
const sleep = ms => new Promise(r => setTimeout(r, ms));
async function attempt(c, a) { try { return {ok: await P.invoke(c, a)}; } catch (e) { return {err: e}; } }
const field = document.getElementById("field");
let changes = 0;
const report = () => post("/field", {w: LABEL, n: ++changes, v: field.value,
                                     from: field.selectionStart, to: field.selectionEnd});
field.addEventListener("input", report);
document.addEventListener("selectionchange", report);
field.addEventListener("copy", () => post("/copy", {w: LABEL}));
field.focus();
// One post after the other, so that the server sees the menu events in the order they came.
let menuPosts = Promise.resolve();
P.listen("plovik://menu", e => {
  menuPosts = menuPosts.then(() => post("/menu", {w: LABEL, id: e.payload}));
});
P.listen("plovik://flush", async e => {
  const {closing, quitting} = e.payload;
  await post("/flush", {w: LABEL, closing: closing, quitting: quitting});
  const kind = quitting ? "quit" : closing ? "close" : "flush";
  let r = await fetch("/answer-" + LABEL + "-" + kind);
  if (!r.ok) r = await fetch("/answer-" + LABEL);
  if (!r.ok) return;
  const how = await r.json();
  if (typeof how.hold === "number") await attempt("hold_quit", {secs: how.hold});
  if (how.flush_all) attempt("flush_all_windows", {});
  if (how.cancel !== undefined) {
    await sleep(typeof how.cancel === "number" ? how.cancel : 0);
    await attempt("cancel_quit", {});
  }
  if (typeof how.after === "number") {
    await sleep(how.after);
    await attempt("flushed", {stay: !!how.stay});
  }
});
(async () => {
  await post("/ready", {w: LABEL});
  let done = 0;
  for (;;) {
    const r = await fetch("/do-" + LABEL);
    if (r.ok) {
      const list = await r.json();
      while (done < list.length) {
        const n = ++done;
        const [c, a] = list[n - 1];
        attempt(c, a).then(res => post("/done", {w: LABEL, n: n, r: res}));
      }
    }
    await sleep(50);
  }
})();
</script></body></html>)HTML";

// The shell with the test page in a session of its own: installed with resources whose server
// relays the page requests to `server`.
class PageShell {
 public:
  // Starts the shell and waits for the main window's page.
  static std::unique_ptr<PageShell> start() {
    auto session = begin_session();
    if (!session) return nullptr;
    auto shell = std::unique_ptr<PageShell>(new PageShell(std::move(*session)));
    EXPECT_TRUE(shell->server.listening()) << shell->server.error();
    if (!shell->server.listening()) return nullptr;
    for (const char* path : {"/", "/page"}) {
      shell->server.route(path, "text/html", kPage);
    }
    auto app = install_shell(shell->session.root() / "app", {.env = relay_env()});
    EXPECT_TRUE(app.has_value()) << app.error();
    if (!app) return nullptr;
    auto program = Program::start(shell->session, app->program.string());
    EXPECT_TRUE(program.has_value()) << program.error();
    if (!program) return nullptr;
    shell->program.emplace(std::move(*program));
    auto ready = shell->server.wait_for_post("/ready", 60s);
    EXPECT_TRUE(ready.has_value()) << shell->said();
    if (!ready) return nullptr;
    EXPECT_TRUE(wait_for_launch(shell->session)) << shell->said();
    return shell;
  }

  // What the shell said, what the page server was asked for and what the fake server relayed
  // (without the page's polls for commands).
  std::string said() const {
    std::string out = program->all_lines() + "page server GETs:";
    for (const auto& get : server.gets()) {
      if (!get.starts_with("/do-")) out += " " + get;
    }
    out += "\nsidecar.log:\n";
    std::ifstream log(session.cache_home() / "com.plovik.editor" / "sidecar.log");
    for (std::string line; std::getline(log, line);) {
      if (line.find(" /do-") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  // Asks the page of `label` to run a command; its answer comes to /done.
  void act(const std::string& label, const std::string& command, Json args = Json::object()) {
    Json& list = actions_[label];
    if (list.is_null()) list = Json::array();
    list.push_back(Json::array({command, std::move(args)}));
    server.route("/do-" + label, "application/json", list.dump());
  }
  // The next answer of a command run by act().
  Json done(std::chrono::milliseconds limit = 30s) {
    auto body = server.wait_for_post("/done", limit);
    EXPECT_TRUE(body.has_value()) << "no command answered\n" << program->all_lines();
    return body ? Json::parse(*body) : Json();
  }
  // How the page of `label` answers flush requests from now on; `kind` ("quit", "close",
  // "flush") for one kind only.
  void answer(const std::string& label, const Json& how, const std::string& kind = "") {
    server.route("/answer-" + label + (kind.empty() ? "" : "-" + kind), "application/json",
                 how.dump());
  }
  // The next post to `path`, or null when none comes within `limit`.
  Json next(const std::string& path, std::chrono::milliseconds limit = 20s) {
    auto body = server.wait_for_post(path, limit);
    return body ? Json::parse(*body) : Json();
  }

  // Opens a page window "editor-{n}" titled "Editor {n}" and waits for its page; its X window.
  std::string open_editor(int n) {
    const std::string label = "editor-" + std::to_string(n);
    act("main", "plugin:window|create",
        {{"label", label},
         {"url", "/page?label=" + label},
         {"title", "Editor " + std::to_string(n)},
         {"width", 640},
         {"height", 400}});
    EXPECT_EQ(done()["r"], Json({{"ok", {{"label", label}}}}));
    EXPECT_EQ(next("/ready", 60s), Json({{"w", label}}));
    auto window = session.find_window("^Editor " + std::to_string(n) + "$");
    EXPECT_TRUE(window.has_value());
    return window.value_or("");
  }
  std::string main_window() { return session.find_window("^Plovik$").value_or(""); }

  // Gives `window` the keyboard focus and waits until it has it.
  void focus(const std::string& window) {
    EXPECT_TRUE(session.xdotool({"windowfocus", "--sync", window}).has_value());
  }
  void key(const std::string& keys) { EXPECT_TRUE(session.xdotool({"key", keys}).has_value()); }
  // Runs the small Xlib helper ("delete <window>", "focus-none").
  void x_helper(const std::vector<std::string>& args) {
    auto out = session.run(X_HELPER, args);
    EXPECT_TRUE(out.has_value()) << out.error();
  }
  common::Result<std::string> gdbus(const std::string& path, const std::string& method,
                                    std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"call",          "--session", "--dest",   "com.plovik.editor",
                                    "--object-path", path,        "--method", method};
    all.insert(all.end(), args.begin(), args.end());
    return session.run("gdbus", all);
  }
  // Chooses a menu item as another program would, over D-Bus.
  void activate(const std::string& id) {
    auto out = gdbus("/com/plovik/editor", "org.gtk.Actions.Activate", {"menu." + id, "[]", "{}"});
    EXPECT_TRUE(out.has_value()) << out.error();
  }

  bool running() {
    auto status = program->child().try_wait();
    return status && !status->has_value();
  }

  ShellSession session;
  PageServer server{kPagePort};
  std::optional<Program> program;

 private:
  explicit PageShell(ShellSession s) : session(std::move(s)) {}
  std::map<std::string, Json> actions_;
};

}  // namespace shell_test
