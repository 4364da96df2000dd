// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The menu tables, the menu built from them and the menu context, read back from the items
// before any menu bar is installed (the items keep the state they are given).
#include "app_lib/shell/menu_context.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app_lib/shell/lib.hpp"
#include "platform/webview/headless.hpp"

namespace app_lib::menu_context {
namespace {

namespace wv = platform::webview;

// Each case goes through the same cleaning: runs of white space, control characters (NUL, DEL and
// C1 among them) and Unicode spaces become one space, the ends are trimmed, and a label longer
// than 48 characters keeps 47 and gets an ellipsis. For example, 46 a's then " bcdef" is 52
// characters; the first 47 end in the space, which is dropped, so the result is 46 a's plus the
// ellipsis.
TEST(MenuLabel, CleansWhatThePageGives) {
  const std::string l60(60, 'x');
  const std::string l48(48, 'y');
  const struct {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"spaces, a tab and runs between words", "  Undo \t Typing   Here  ", "Undo Typing Here"},
      {"control characters",
       "Undo\x01"
       "Cut\x7f",
       "Undo Cut"},
      {"C1 controls and Unicode spaces", "Undo\xc2\x85\xc2\xa0\xe3\x80\x80Paste", "Undo Paste"},
      {"60 characters", l60, std::string(47, 'x') + "\u2026"},
      {"exactly 48", l48, l48},
      {"49 characters", std::string(49, 'z'), std::string(47, 'z') + "\u2026"},
      {"the cut ends in a space", std::string(46, 'a') + " bcdef", std::string(46, 'a') + "\u2026"},
      {"NUL is a control character", std::string("Cut\0Paste", 9), "Cut Paste"},
      {"only white space", " \t\n ", ""},
  };
  // The trace names the case when an expectation in it fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(menu_label(c.in), c.want);
  }
  // Characters, not bytes: 48 em dashes (144 bytes) stay, 49 are cut.
  std::string dashes;
  // An em dash is 3 bytes in UTF-8, so 48 of them are 144 bytes yet within the 48-character limit;
  // with 49, the kept 47 are the first 141 bytes.
  for (int i = 0; i < 48; ++i) dashes += "\u2014";
  EXPECT_EQ(menu_label(dashes), dashes);
  EXPECT_EQ(menu_label(dashes + "\u2014"), dashes.substr(0, 47 * 3) + "\u2026");
}

// Each Row id is put in a set; a repeated id makes insert report false and fails with that id.
TEST(MenuTables, ProjectOnlyAndRelabellableItems) {
  std::set<std::string> ids, relabel;
  for (const MenuTable& table : menu_tables()) {
    for (const Entry& e : table.entries) {
      if (const auto* r = std::get_if<Row>(&e)) {
        EXPECT_TRUE(ids.insert(std::string(r->id)).second) << r->id;
        if (relabellable(r->id, r->label)) relabel.insert(std::string(r->id));
      }
    }
  }
  // Counting through a set means a repeated project-only id would bring the total below 60, and
  // each one must be a real table row.
  std::set<std::string> project(project_only_ids().begin(), project_only_ids().end());
  EXPECT_EQ(project.size(), 60u);
  for (const auto& id : project) EXPECT_TRUE(ids.contains(id)) << id;
  EXPECT_FALSE(is_project_only("new-project"));
  EXPECT_FALSE(is_project_only("settings-about"));
  EXPECT_EQ(relabel, (std::set<std::string>{"undo",
                                            "redo",
                                            "trim-before",
                                            "trim-after",
                                            "roll-to-playhead",
                                            "del",
                                            "ripple-del",
                                            "nest",
                                            "flatten-nest",
                                            "mark-in",
                                            "mark-out",
                                            "mark-clip",
                                            "clear-marks",
                                            "go-to-in",
                                            "go-to-out",
                                            "insert-source",
                                            "overwrite-source",
                                            "lift",
                                            "extract",
                                            "match-frame",
                                            "marker",
                                            "marker-next",
                                            "marker-prev",
                                            "markers-list",
                                            "snap",
                                            "magnet"}));
  // The label alone can decide it: an id outside the tables counts when its label has spaces
  // around the em dash, and does not without them.
  EXPECT_TRUE(relabellable("anything", "Go \u2014 G"));
  EXPECT_FALSE(relabellable("anything", "Go\u2014G"));
}

// The built menu: its bar, one entry per table row, and its context's items.
struct Built {
  // The result of build_menu is unwrapped at once, so a failed build stops the test here.
  wv::App app = wv::headless_app(generate_context().config);
  BuiltMenu menu = build_menu(app).value();
  MenuContext& context() { return *menu.context; }
  // The context's own items are searched first, then the relabel defaults; an id in neither makes
  // at() throw.
  const wv::MenuItem& item(const std::string& id) {
    if (auto it = context().items().find(id); it != context().items().end()) return it->second;
    return context().relabel_defaults().at(id).first;
  }
  // Only the context's items are scanned, so a relabellable item that is not also project-only
  // never shows up here.
  std::vector<std::string> disabled() {
    std::vector<std::string> out;
    for (const auto& [id, item] : context().items()) {
      if (!item.is_enabled()) out.push_back(id);
    }
    return out;
  }
  std::string text(const std::string& id) { return item(id).text(); }
  std::optional<std::string> accel(const std::string& id) { return item(id).accelerator(); }
};

// The submenu titles must come in exactly this order; the app menu starts with the standard About
// and ends with Quit.
TEST(BuildMenu, FollowsTheTables) {
  Built b;
  std::vector<std::string> titles;
  for (const wv::Submenu& s : b.menu.menu.submenus()) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Plovik", "File", "Edit", "Clip", "Timeline", "View",
                                              "Settings", "Window", "Help"}));
  const auto& app_menu = b.menu.menu.submenus()[0].entries;
  const auto& quit = std::get<wv::MenuItem>(app_menu.back().value);
  EXPECT_EQ(quit.id(), "quit");
  EXPECT_EQ(quit.text(), "Quit Plovik");
  EXPECT_EQ(quit.accelerator(), "CmdOrCtrl+Q");
  EXPECT_EQ(std::get<wv::Standard>(app_menu.front().value), wv::Standard::About);

  // The 60 project-only items and the two that share Ctrl+N; the relabellable ones.
  EXPECT_EQ(b.context().items().size(), 61u);
  // These 26 defaults match the 26 ids that the tables test expects to be relabellable.
  EXPECT_EQ(b.context().relabel_defaults().size(), 26u);
  // Before any window reports or takes focus, every item starts enabled.
  EXPECT_TRUE(b.disabled().empty());
  // While a project counts as shown, chat-new holds CmdOrCtrl+N and new-project moves aside to
  // Alt+CmdOrCtrl+N.
  EXPECT_EQ(b.accel("chat-new"), "CmdOrCtrl+N");
  EXPECT_EQ(b.accel("new-project"), "Alt+CmdOrCtrl+N");
  EXPECT_EQ(b.text("roll-to-playhead"), "Move the Nearest Cut Here \u2014 \u21e7E");
}

// A window's report only takes effect once that window has the focus, or at once if it already has
// it.
TEST(MenuContext, FollowsTheFocusedWindowsProjectFlag) {
  Built b;
  // Reported by a window without the focus: nothing changes yet.
  b.context().note("editor-1", false, false);
  EXPECT_TRUE(b.disabled().empty());

  // Focusing a window that reported a false first flag disables all 60 project-only items;
  // new-project stays enabled and takes CmdOrCtrl+N from chat-new.
  b.context().focus("editor-1");
  EXPECT_EQ(b.disabled().size(), 60u);
  EXPECT_EQ(b.accel("chat-new"), std::nullopt);
  EXPECT_EQ(b.accel("new-project"), "CmdOrCtrl+N");
  EXPECT_TRUE(b.item("new-project").is_enabled());

  b.context().note("main", true, false);
  b.context().focus("main");
  EXPECT_TRUE(b.disabled().empty());
  EXPECT_EQ(b.accel("chat-new"), "CmdOrCtrl+N");
  EXPECT_EQ(b.accel("new-project"), "Alt+CmdOrCtrl+N");

  // The focused window reports: applied at once.
  b.context().note("main", false, true);
  EXPECT_EQ(b.disabled().size(), 60u);

  // A window that never reported counts as showing a project; so does a forgotten one.
  b.context().focus("library-1");
  // A window with no report falls back to the project-shown state, which leaves nothing disabled.
  EXPECT_TRUE(b.disabled().empty());
  // Forgetting drops editor-1's earlier report, so focusing it again gives the same fallback.
  b.context().forget("editor-1");
  b.context().focus("editor-1");
  EXPECT_TRUE(b.disabled().empty());
}

// The labels go through menu_label; an id that cannot be relabelled ("save") or that is unknown
// ("nope") is ignored.
TEST(MenuContext, PutsEachWindowsLabelsOnTheRelabellableItems) {
  Built b;
  b.context().note_labels("main",
                          {{"undo", "  Undo \t Typing  "},
                           {"trim-before", std::string(60, 'q')},
                           {"save", "Save Everything"},
                           {"nope", "x"}},
                          true);
  EXPECT_EQ(b.text("undo"), "Undo Typing");
  // 60 q's are over the limit, so 47 are kept and an ellipsis is added.
  EXPECT_EQ(b.text("trim-before"), std::string(47, 'q') + "\u2026");
  EXPECT_EQ(b.text("redo"), "Redo");
  EXPECT_EQ(b.item("save").text(), "Save Project");  // not relabellable: dropped

  // Another window's labels wait for its focus; then the ones it left out are the defaults.
  b.context().note_labels("editor-1", {{"redo", "Redo Move"}}, false);
  EXPECT_EQ(b.text("undo"), "Undo Typing");
  // Focusing editor-1 puts its whole set in place, so undo and trim-before, which it left out, go
  // back to their defaults.
  b.context().focus("editor-1");
  EXPECT_EQ(b.text("undo"), "Undo");
  EXPECT_EQ(b.text("redo"), "Redo Move");
  EXPECT_EQ(b.text("trim-before"), "Trim Start to Playhead \u2014 Q");

  // A new set replaces the old one entirely.
  b.context().note_labels("main", {{"redo", "Redo Cut"}}, false);
  b.context().focus("main");
  EXPECT_EQ(b.text("undo"), "Undo");
  EXPECT_EQ(b.text("redo"), "Redo Cut");

  // Once main is forgotten its labels go too, and refocusing it shows the defaults.
  b.context().forget("main");
  b.context().focus("main");
  EXPECT_EQ(b.text("redo"), "Redo");
}

}  // namespace
}  // namespace app_lib::menu_context
