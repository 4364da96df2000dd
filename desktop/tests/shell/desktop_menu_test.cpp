// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shell tests of the menu bar with the real program: keys and D-Bus activations reach the
// focused window's page, and the menu's state (read back over D-Bus, as the desktop reads it)
// follows the focused window's project flag and labels.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "app_lib/shell/menu_context.hpp"
#include "shell/shell_page.hpp"

namespace {

using namespace shell_test;

// Enabled flag of every menu item by id, from org.gtk.Actions.DescribeAll.
std::map<std::string, bool> enabled_items(PageShell& shell) {
  std::map<std::string, bool> out;
  auto text = shell.gdbus("/com/plovik/editor", "org.gtk.Actions.DescribeAll");
  EXPECT_TRUE(text.has_value()) << text.error();
  static const std::regex kEntry(R"('menu\.([a-z0-9-]+)': \((true|false))");
  for (std::sregex_iterator it(text->begin(), text->end(), kEntry), end; it != end; ++it) {
    out[(*it)[1]] = (*it)[2] == "true";
  }
  return out;
}

std::set<std::string> disabled_items(PageShell& shell) {
  std::set<std::string> out;
  for (const auto& [id, on] : enabled_items(shell)) {
    if (!on) out.insert(id);
  }
  return out;
}

// Label of every menu item by id, from org.gtk.Menus.Start on the exported menu bar.
std::map<std::string, std::string> item_labels(PageShell& shell) {
  std::vector<std::string> groups;
  std::string list = "[";
  for (int i = 0; i < 64; ++i) list += (i ? "," : "") + std::to_string(i);
  list += "]";
  auto text = shell.gdbus("/com/plovik/editor/menus/menubar", "org.gtk.Menus.Start", {list});
  EXPECT_TRUE(text.has_value()) << text.error();
  std::map<std::string, std::string> out;
  // Items are dictionaries without nested braces: {'action': <'app.menu.undo'>, 'label': <...>}
  static const std::regex kItem(R"(\{[^{}]*\})");
  static const std::regex kAction(R"('action': <'app\.menu\.([a-z0-9-]+)'>)");
  static const std::regex kLabel(R"('label': <'((?:[^'\\]|\\.)*)'>)");
  for (std::sregex_iterator it(text->begin(), text->end(), kItem), end; it != end; ++it) {
    std::string item = it->str();
    std::smatch action, label;
    if (std::regex_search(item, action, kAction) && std::regex_search(item, label, kLabel)) {
      out[action[1]] = label[1];
    }
  }
  return out;
}

TEST(MenuBar, KeysAndActivationsReachTheFocusedWindow) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  const std::string main = shell->main_window();
  const std::string editor = shell->open_editor(1);
  ASSERT_FALSE(editor.empty());

  const struct {
    const char* what;
    std::string window;
    std::string keys;      // typed after the focus moved, or
    std::string activate;  // chosen over D-Bus
    Json want;
  } cases[] = {
      {"Ctrl+E in the main window", main, "ctrl+e", "", {{"w", "main"}, {"id", "export"}}},
      {"Ctrl+E in an editor window", editor, "ctrl+e", "", {{"w", "editor-1"}, {"id", "export"}}},
      {"Ctrl+B", editor, "ctrl+b", "", {{"w", "editor-1"}, {"id", "split"}}},
      {"Shift+Ctrl+H", main, "shift+ctrl+h", "", {{"w", "main"}, {"id", "go-home"}}},
      {"Alt+Ctrl+V", main, "alt+ctrl+v", "", {{"w", "main"}, {"id", "paste-attributes"}}},
      {"Ctrl+comma", editor, "ctrl+comma", "", {{"w", "editor-1"}, {"id", "preferences"}}},
      {"Ctrl+1", editor, "ctrl+1", "", {{"w", "editor-1"}, {"id", "layout-edit"}}},
      {"an activation over D-Bus",
       main,
       "",
       "version-history",
       {{"w", "main"}, {"id", "version-history"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell->focus(c.window);
    if (!c.keys.empty()) shell->key(c.keys);
    if (!c.activate.empty()) shell->activate(c.activate);
    EXPECT_EQ(shell->next("/menu"), c.want) << shell->program->all_lines();
  }

  // With no window focused, every window gets the event.
  shell->x_helper({"focus-none"});
  shell->activate("export");
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    Json event = shell->next("/menu");
    EXPECT_EQ(event["id"], "export");
    if (event.is_object()) got.insert(event["w"].get<std::string>());
  }
  EXPECT_EQ(got, (std::set<std::string>{"main", "editor-1"}));
  // One event per window: each page's next event is the item chosen after it.
  shell->activate("version-history");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(shell->next("/menu")["id"], "version-history") << "one event per window";
  }
}

TEST(MenuBar, EditingKeysWorkInThePagesTextFields) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  // The page's text field has the focus: typing, then select all, copy and paste (keys that
  // the menu bar holds) go to it. Each key waits for the page to show its effect: the menu
  // bar's keys reach the page as editing commands, the others as key events, and on a loaded
  // machine a command sent after a key event has overtaken it.
  shell->focus(shell->main_window());
  Json field;  // as the page last reported it
  auto shows = [&](const Json& want) {
    return wait_until(
        [&] {
          Json got = shell->next("/field", 100ms);
          if (got.is_object() && (!field.is_object() || got["n"] > field["n"])) field = got;
          if (!field.is_object()) return false;
          for (const auto& [k, v] : want.items()) {
            if (field[k] != v) return false;
          }
          return true;
        },
        20s);
  };
  for (const std::string prefix : {"t", "ta", "tak", "take"}) {
    shell->key(std::string(1, prefix.back()));
    ASSERT_TRUE(shows({{"v", prefix}})) << field;
  }
  shell->key("ctrl+a");
  ASSERT_TRUE(shows({{"from", 0}, {"to", 4}})) << field;
  shell->key("ctrl+c");
  ASSERT_FALSE(shell->next("/copy").is_null()) << "nothing was copied";
  shell->key("End");
  ASSERT_TRUE(shows({{"from", 4}, {"to", 4}})) << field;
  shell->key("ctrl+v");
  EXPECT_TRUE(shows({{"v", "taketake"}})) << field;
  // Editing keys are not menu events: the first menu event is the item chosen after them.
  shell->activate("version-history");
  EXPECT_EQ(shell->next("/menu"), Json({{"w", "main"}, {"id", "version-history"}}))
      << "editing keys are not menu events";
}

TEST(MenuBar, StateFollowsTheFocusedWindow) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  const std::string main = shell->main_window();
  const std::string editor = shell->open_editor(1);
  const auto project_only = app_lib::menu_context::project_only_ids();
  const std::set<std::string> all_project(project_only.begin(), project_only.end());
  ASSERT_EQ(all_project.size(), 60u);
  std::set<std::string> rows, actions;
  for (const auto& table : app_lib::menu_context::menu_tables()) {
    for (const auto& entry : table.entries) {
      if (const auto* r = std::get_if<app_lib::menu_context::Row>(&entry)) {
        rows.insert(std::string(r->id));
      }
    }
  }
  for (const auto& [id, on] : enabled_items(*shell)) actions.insert(id);
  EXPECT_EQ(actions, rows) << "one action per item";
  EXPECT_TRUE(disabled_items(*shell).empty());

  // The main window reports no project: the 60 items go off and Ctrl+N makes a project.
  shell->focus(main);
  shell->act("main", "set_menu_context", {{"project", false}});
  EXPECT_EQ(shell->done()["r"], Json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return disabled_items(*shell) == all_project; }, 5s));
  shell->key("ctrl+n");
  EXPECT_EQ(shell->next("/menu"), Json({{"w", "main"}, {"id", "new-project"}}));

  // An editor window that never reported counts as showing a project.
  shell->focus(editor);
  EXPECT_TRUE(wait_until([&] { return disabled_items(*shell).empty(); }, 5s));
  shell->key("ctrl+n");
  EXPECT_EQ(shell->next("/menu"), Json({{"w", "editor-1"}, {"id", "chat-new"}}));
  shell->key("alt+ctrl+n");
  EXPECT_EQ(shell->next("/menu"), Json({{"w", "editor-1"}, {"id", "new-project"}}));

  // Back to the main window: its flag again.
  shell->focus(main);
  EXPECT_TRUE(wait_until([&] { return disabled_items(*shell) == all_project; }, 5s));
  shell->key("ctrl+n");
  EXPECT_EQ(shell->next("/menu"), Json({{"w", "main"}, {"id", "new-project"}}));
  shell->key("ctrl+e");  // a disabled item's key does nothing
  shell->key("ctrl+n");  // the next key's event is the next one
  EXPECT_EQ(shell->next("/menu"), Json({{"w", "main"}, {"id", "new-project"}}));
  shell->focus(editor);
  EXPECT_TRUE(wait_until([&] { return disabled_items(*shell).empty(); }, 5s));
  shell->key("ctrl+n");
  EXPECT_EQ(shell->next("/menu"), Json({{"w", "editor-1"}, {"id", "chat-new"}}));
}

TEST(MenuBar, ThePageRelabelsItsItems) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  shell->focus(shell->main_window());
  auto defaults = item_labels(*shell);
  ASSERT_EQ(defaults["undo"], "Undo");
  ASSERT_EQ(defaults["trim-before"], "Trim Start to Playhead \u2014 Q");
  ASSERT_EQ(defaults["quit"], "Quit Plovik");

  const std::string forty_eight(48, 'w');
  shell->act("main", "set_menu_labels",
             {{"labels",
               {{"undo", "  Undo \t Typing   Here "},
                {"redo", std::string(60, 'r')},
                {"trim-before", forty_eight},
                {"save", "Save Nothing"}}}});
  EXPECT_EQ(shell->done()["r"], Json({{"ok", nullptr}}));
  std::map<std::string, std::string> labels;
  EXPECT_TRUE(wait_until(
      [&] {
        labels = item_labels(*shell);
        return labels["undo"] == "Undo Typing Here";
      },
      5s))
      << labels["undo"];
  EXPECT_EQ(labels["redo"], std::string(47, 'r') + "\u2026");
  EXPECT_EQ(labels["trim-before"], forty_eight);
  EXPECT_EQ(labels["save"], "Save Project");

  // A new set replaces the old: the ids it leaves out go back to their defaults.
  shell->act("main", "set_menu_labels", {{"labels", {{"redo", "Redo Cut"}}}});
  EXPECT_EQ(shell->done()["r"], Json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until(
      [&] {
        labels = item_labels(*shell);
        return labels["redo"] == "Redo Cut";
      },
      5s))
      << labels["redo"];
  EXPECT_EQ(labels["undo"], "Undo");
  EXPECT_EQ(labels["trim-before"], "Trim Start to Playhead \u2014 Q");
  // The relabelled items still work.
  shell->activate("redo");
  EXPECT_EQ(shell->next("/menu"), Json({{"w", "main"}, {"id", "redo"}}));
}

}  // namespace
