// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The menu tables, the menu bar built from them, the menu context and the routing of menu
// activations to the page.
#include "app_lib/shell/menu_context.hpp"

#include <algorithm>
#include <array>

#include "app_lib/shell/quit.hpp"

namespace app_lib::menu_context {
namespace {

namespace wv = platform::webview;
using S = wv::Standard;

// relabellable treats any default label containing this separator as one with a trailing key hint
// that the page may rewrite.
constexpr std::string_view kHint = " \u2014 ";  // space, em dash, space

// Unicode white space (the White_Space property).
bool is_white(char32_t c) {
  // Tested on decoded code points, so non-ASCII spaces are caught as well as ASCII ones.
  // menu_label collapses every run of them into one space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Covers the C0 controls, DEL and the C1 controls. menu_label turns each into a plain space before
// collapsing, so a tab or newline inside a label becomes a single gap.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// UTF-8 to code points; a byte that does not start a valid sequence reads as U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length: 1 for ASCII, 2 to 4 for the multi-byte lead patterns, and 0
    // for a stray continuation byte or an invalid lead. Example: "é" as 0xC3 0xA9 gives len 2, c
    // starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cont = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (cont & 0xC0) == 0x80;
      c = (c << 6) | (cont & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, where the value is below the smallest that needs this length (0xC0
    // 0x80 gives 0, under 0x80). It also rejects values above U+10FFFF and surrogates.
    // Short-circuiting keeps kMin from being read when ok is already false.
    ok = ok && c >= kMin[len] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is consumed on failure, so the following bytes are read again as starts of
      // their own. 0xC0 0x80 yields two U+FFFD, and a sequence cut off at the end yields one per
      // remaining byte.
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Writes 1 to 4 bytes per code point, chosen by range, and does no checks of its own. Its input
// comes from decode or from literal characters added in menu_label, all within U+10FFFF and
// outside the surrogates.
std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// These items are disabled while the focused window shows no project. build_menu keeps a handle to
// each of them so apply can switch them. The size in the type matches these 60 entries: a longer
// list does not compile, and a shorter one pads with empty ids.
constexpr std::array<std::string_view, 60> kProjectOnly = {
    "save",
    "import-media",
    "export",
    "save-frame",
    "save-bundle",
    "version-history",
    "close-project",
    "chat-new",
    "paste-attributes",
    "dup",
    "deselect-all",
    "split",
    "blade",
    "trim-before",
    "trim-after",
    "roll-to-playhead",
    "del",
    "ripple-del",
    "clip-enabled",
    "link-toggle",
    "unlink-selection",
    "nest",
    "flatten-nest",
    "multicam",
    "extract-audio",
    "freeze",
    "default-transition",
    "sound-crossfade",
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
    "magnet",
    "mode-media",
    "mode-audio",
    "mode-edit",
    "mode-canvas",
    "mode-generate",
    "layout-edit",
    "layout-audio",
    "layout-save",
    "zoom-in",
    "zoom-out",
    "zoom-fit",
    "zoom-sel",
    "snap",
    "toggle-terminal",
    "shortcuts",
    "take-tour",
};

// Row holds views, so id, label and accelerator must outlive the tables; every call here passes
// string literals.
Row row(std::string_view id, std::string_view label,
        std::optional<std::string_view> accel = std::nullopt) {
  return Row{id, label, accel};
}

// Each table becomes one submenu, in this order. An Entry is either a standard item or a Row, and
// sep is the separator entry reused between groups.
std::vector<MenuTable> make_tables() {
  const Entry sep = S::Separator;
  std::vector<MenuTable> t;
  // The empty title is replaced by the product name in build_menu, which also appends the product
  // name to the "Quit " label.
  t.push_back({"",
               {S::About, row("check-updates", "Check for Updates\u2026"), sep,
                row("preferences", "Settings\u2026", "CmdOrCtrl+,"), sep, S::Services, sep, S::Hide,
                S::HideOthers, sep, row("quit", "Quit ", "CmdOrCtrl+Q")}});
  t.push_back(
      {"File",
       {row("new-project", "New Project\u2026", "Alt+CmdOrCtrl+N"),
        row("chat-new", "New Chat", "CmdOrCtrl+N"), sep,
        row("go-home", "All Projects", "Shift+CmdOrCtrl+H"), row("close-project", "Close Project"),
        sep, row("save", "Save Project", "CmdOrCtrl+S"),
        row("import-media", "Import Media\u2026", "CmdOrCtrl+I"),
        row("export", "Export\u2026", "CmdOrCtrl+E"),
        row("save-frame", "Save Frame as Picture\u2026"),
        row("save-bundle", "Save .plovik Bundle\u2026"),
        row("version-history", "Version History\u2026"), sep,
        row("close", "Close", "CmdOrCtrl+W")}});
  t.push_back(
      {"Edit",
       {row("undo", "Undo", "CmdOrCtrl+Z"), row("redo", "Redo", "Shift+CmdOrCtrl+Z"), sep, S::Cut,
        S::Copy, S::Paste, S::SelectAll, row("deselect-all", "Select None", "Shift+CmdOrCtrl+A"),
        sep, row("paste-push", "Paste and Push Later Clips Along", "Shift+CmdOrCtrl+V"),
        row("paste-attributes", "Paste Attributes", "Alt+CmdOrCtrl+V"),
        row("dup", "Duplicate", "CmdOrCtrl+D")}});
  // Rows whose label ends in the separator and a key carry no accelerator. The key is shown in the
  // text only, and relabellable lets the page rewrite that text.
  t.push_back({"Clip",
               {row("split", "Split at Playhead", "CmdOrCtrl+B"),
                row("blade", "Split Every Track", "Shift+CmdOrCtrl+B"),
                row("trim-before", "Trim Start to Playhead \u2014 Q"),
                row("trim-after", "Trim End to Playhead \u2014 W"),
                row("roll-to-playhead", "Move the Nearest Cut Here \u2014 \u21e7E"),
                sep,
                row("del", "Delete \u2014 \u232b"),
                row("ripple-del", "Delete and Close Gap \u2014 \u21e7\u232b"),
                row("clip-enabled", "Switch Off or On", "Shift+CmdOrCtrl+E"),
                sep,
                row("link-toggle", "Link or Unlink", "CmdOrCtrl+L"),
                row("unlink-selection", "Unlink", "Shift+CmdOrCtrl+G"),
                row("nest", "Make Compound Clip \u2014 \u2325G"),
                row("flatten-nest", "Unpack Compound Clip \u2014 \u21e7\u2325G"),
                row("multicam", "Make Multicam from Selection"),
                sep,
                row("extract-audio", "Extract Audio"),
                row("freeze", "Freeze Frame"),
                row("default-transition", "Add Default Transition", "CmdOrCtrl+T"),
                row("sound-crossfade", "Crossfade the Sound", "Shift+CmdOrCtrl+D")}});
  t.push_back({"Timeline",
               {row("mark-in", "Mark In \u2014 I"),
                row("mark-out", "Mark Out \u2014 O"),
                row("mark-clip", "Mark Clip \u2014 X"),
                row("clear-marks", "Clear In and Out \u2014 \u2325X"),
                row("go-to-in", "Go to In \u2014 \u21e7I"),
                row("go-to-out", "Go to Out \u2014 \u21e7O"),
                sep,
                row("insert-source", "Insert from Source \u2014 ,"),
                row("overwrite-source", "Lay Source over the Timeline \u2014 ."),
                row("lift", "Take Out In to Out \u2014 ;"),
                row("extract", "Take Out and Close Gap \u2014 '"),
                row("match-frame", "Show This Frame in the Source \u2014 F"),
                sep,
                row("marker", "Add Marker \u2014 M"),
                row("marker-next", "Next Marker \u2014 \u21e7M"),
                row("marker-prev", "Previous Marker \u2014 \u2325M"),
                row("markers-list", "Marker List \u2014 \u21e7\u2325M"),
                sep,
                row("snap", "Snapping \u2014 N"),
                row("magnet", "Magnetic Timeline \u2014 P")}});
  t.push_back({"View",
               {row("mode-media", "Media"), row("mode-audio", "Audio"), row("mode-edit", "Edit"),
                row("mode-canvas", "Canvas"), row("mode-generate", "Generate"), sep,
                row("layout-edit", "Edit Workspace", "CmdOrCtrl+1"),
                row("layout-audio", "Audio Workspace", "CmdOrCtrl+3"),
                row("layout-save", "Save Layout\u2026"), sep, row("zoom-in", "Zoom In"),
                row("zoom-out", "Zoom Out"), row("zoom-fit", "Zoom to Fit"),
                row("zoom-sel", "Zoom to Selection"),
                row("monitor-fullscreen", "Full Screen Monitor", "Shift+CmdOrCtrl+F"),
                row("toggle-terminal", "Chat", "CmdOrCtrl+J"), sep, S::Fullscreen}});
  t.push_back({"Settings",
               {row("settings-timeline", "Timeline"), row("settings-generations", "Generations"),
                row("settings-agent", "Agent"), row("settings-skills", "Skills"),
                row("settings-shortcuts", "Shortcuts"), sep, row("settings-account", "Account"),
                row("settings-storage", "Storage"), row("settings-privacy", "Privacy"),
                row("settings-about", "About")}});
  t.push_back({"Window",
               {row("new-window", "New Window", "Shift+CmdOrCtrl+N"), sep, S::Minimize, S::Maximize,
                sep, S::BringAllToFront}});
  t.push_back(
      {"Help",
       {row("shortcuts", "Keyboard Shortcuts"), row("take-tour", "Take the Tour"),
        row("send-feedback", "Send Feedback\u2026"),
        row("contact-support", "Contact Support\u2026"), row("open-website", "Plovik Website")}});
  return t;
}

}  // namespace

// Built once on the first call, which C++ guarantees even when callers race. The rows' views point
// at literals, so the returned reference stays valid for the whole run.
const std::vector<MenuTable>& menu_tables() {
  static const std::vector<MenuTable> tables = make_tables();
  return tables;
}

std::span<const std::string_view> project_only_ids() { return kProjectOnly; }

// A linear search over the 60 ids; build_menu calls it once per row, and apply walks the same
// array directly.
bool is_project_only(std::string_view id) {
  return std::find(kProjectOnly.begin(), kProjectOnly.end(), id) != kProjectOnly.end();
}

// undo and redo qualify whatever their label says; other rows qualify only when the default label
// contains the hint separator. "Mark In — I" qualifies, while "Save Project" does not.
bool relabellable(std::string_view id, std::string_view default_label) {
  return id == "undo" || id == "redo" || default_label.find(kHint) != std::string_view::npos;
}

// Cleans a label sent by the page. It decodes, turns controls into spaces, collapses white space
// and caps the length. Example: "  Cut\t\nClip  " becomes "Cut Clip".
std::string menu_label(std::string_view label) {
  std::u32string text = decode(label);
  for (char32_t& c : text) {
    if (is_control(c)) c = U' ';
  }
  std::u32string joined;
  bool gap = false;
  // gap is set only once something has been kept, and is emitted only before the next kept
  // character. So leading and trailing white space vanish, and any inner run becomes one space.
  for (char32_t c : text) {
    if (is_white(c)) {
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(U' ');
    gap = false;
    joined.push_back(c);
  }
  constexpr std::size_t kMax = 48;
  // The limit counts code points, not bytes. A 60-point label keeps its first 47, drops any white
  // space at that end and gets an ellipsis, so the result has at most 48 points.
  if (joined.size() > kMax) {
    joined.resize(kMax - 1);
    while (!joined.empty() && is_white(joined.back())) joined.pop_back();
    joined.push_back(U'\u2026');
  }
  return encode(joined);
}

// Stores, per window label, whether that window shows a project. The menu changes now only when
// apply_now is true; otherwise focus applies the stored value later. apply runs after the lock is
// released.
void MenuContext::note(const std::string& label, bool project, bool apply_now) {
  {
    std::lock_guard lock(projects_mu_);
    projects_[label] = project;
  }
  if (apply_now) apply(project);
}

// Replaces the window's whole set of labels, so an id left out of labels falls back to its default
// on the next apply_labels. Ids without a relabellable item are dropped, and each kept text passes
// through menu_label first.
void MenuContext::note_labels(const std::string& label,
                              const std::map<std::string, std::string>& labels, bool apply_now) {
  std::map<std::string, std::string> kept;
  for (const auto& [id, text] : labels) {
    if (relabel_defaults_.contains(id)) kept.emplace(id, menu_label(text));
  }
  {
    std::lock_guard lock(labels_mu_);
    labels_[label] = std::move(kept);
  }
  if (apply_now) apply_labels(label);
}

// items_ holds only the project-only rows plus chat-new and new-project, so an id it lacks is
// skipped. With project false, every project-only item present is disabled.
void MenuContext::apply(bool project) {
  for (std::string_view id : kProjectOnly) {
    if (auto it = items_.find(std::string(id)); it != items_.end()) {
      (void)it->second.set_enabled(project);
    }
  }
  // If either New item is missing, the accelerators stay as they are. Otherwise, in a project
  // Ctrl+N goes to New Chat and Alt+Ctrl+N to New Project; outside one, New Chat has no shortcut
  // and New Project takes Ctrl+N.
  auto chat = items_.find("chat-new");
  auto new_project = items_.find("new-project");
  if (chat == items_.end() || new_project == items_.end()) return;
  // Both are cleared first so that Ctrl+N never belongs to two items at once.
  (void)chat->second.set_accelerator(std::nullopt);
  (void)new_project->second.set_accelerator(std::nullopt);
  (void)chat->second.set_accelerator(project ? std::optional<std::string>("CmdOrCtrl+N")
                                             : std::nullopt);
  (void)new_project->second.set_accelerator(project ? "Alt+CmdOrCtrl+N" : "CmdOrCtrl+N");
}

// Copies the window's map under the lock and sets the texts after releasing it. Each relabellable
// item gets the window's own text or the default kept by build_menu, so text left by another
// window is reset.
void MenuContext::apply_labels(const std::string& label) {
  std::map<std::string, std::string> mine;
  {
    std::lock_guard lock(labels_mu_);
    if (auto it = labels_.find(label); it != labels_.end()) mine = it->second;
  }
  for (const auto& [id, item_and_default] : relabel_defaults_) {
    const auto& [item, fallback] = item_and_default;
    auto own = mine.find(id);
    (void)item.set_text(own != mine.end() ? own->second : fallback);
  }
}

void MenuContext::focus(const std::string& label) {
  // A window that never reported its state counts as showing a project, so its project items start
  // enabled.
  bool project = true;
  {
    std::lock_guard lock(projects_mu_);
    if (auto it = projects_.find(label); it != projects_.end()) project = it->second;
  }
  apply(project);
  apply_labels(label);
}

// Called when a window is destroyed. The two locks are taken here one after the other, not nested.
void MenuContext::forget(const std::string& label) {
  {
    std::lock_guard lock(projects_mu_);
    projects_.erase(label);
  }
  std::lock_guard lock(labels_mu_);
  labels_.erase(label);
}

}  // namespace app_lib::menu_context

namespace app_lib {

namespace wv = platform::webview;
using menu_context::MenuContext;

// Walks menu_tables in order and creates an item for each Row. It keeps handles to the items the
// MenuContext later changes: project-only items and the two New items for enabling and shortcuts,
// and relabellable ones with their starting text. A failed item creation returns that error and no
// menu.
common::Result<BuiltMenu> build_menu(wv::App& app) {
  const std::string& product = app.config().product_name;
  MenuContext::Items items;
  MenuContext::Defaults defaults;
  wv::Menu bar;
  for (const menu_context::MenuTable& table : menu_context::menu_tables()) {
    wv::Submenu submenu{table.title.empty() ? product : std::string(table.title), {}};
    for (const menu_context::Entry& entry : table.entries) {
      if (const auto* standard = std::get_if<wv::Standard>(&entry)) {
        // g++ 12 warns that moving this entry may read the title of a submenu it does not hold.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        submenu.entries.push_back(wv::MenuEntry{*standard});
#pragma GCC diagnostic pop
        continue;
      }
      const auto& r = std::get<menu_context::Row>(entry);
      std::string label(r.label);
      // The quit label becomes "Quit " followed by the product name from the configuration.
      if (r.id == "quit") label += product;
      PLOVIK_ASSIGN_OR_RETURN(
          wv::MenuItem item,
          wv::MenuItem::create(
              std::string(r.id), label, true,
              r.accelerator ? std::optional<std::string>(*r.accelerator) : std::nullopt));
      if (menu_context::is_project_only(r.id) || r.id == "chat-new" || r.id == "new-project") {
        items.emplace(std::string(r.id), item);
      }
      // The test uses the table's text, while the stored default is label, which is the text the
      // menu shows.
      if (menu_context::relabellable(r.id, r.label)) {
        defaults.emplace(std::string(r.id), std::make_pair(item, label));
      }
      submenu.entries.push_back(wv::MenuEntry{std::move(item)});
    }
    bar.append(std::move(submenu));
  }
  return BuiltMenu{std::move(bar),
                   std::make_shared<MenuContext>(std::move(items), std::move(defaults))};
}

// Quit is handled by the shell itself. Every other id goes to the page as the event payload, a
// JSON string.
void on_menu_event(wv::App& app, const std::string& id) {
  if (id == "quit") {
    (void)quit::quit_app(app);
    return;
  }
  const nlohmann::json payload = id;
  // Only the first window that reports focus gets the event. A failed focus query counts as not
  // focused.
  for (const wv::Window& w : app.windows()) {
    auto focused = w.is_focused();
    if (focused && *focused) {
      (void)w.emit("plovik://menu", payload);
      return;
    }
  }
  // With no focused window, the event goes out through the app-wide emit instead of to a single
  // window.
  app.emit("plovik://menu", payload);
}

// The focus query decides whether the labels change now; otherwise they wait for the window's next
// Focused event. The returned status is always success.
common::Status set_menu_labels(const wv::Window& window, MenuContext& context,
                               const std::map<std::string, std::string>& labels) {
  auto focused = window.is_focused();
  context.note_labels(window.label(), labels, focused && *focused);
  return {};
}

// Same pattern for the project flag: stored per window, applied now only if the window is focused,
// always success.
common::Status set_menu_context(const wv::Window& window, MenuContext& context, bool project) {
  auto focused = window.is_focused();
  context.note(window.label(), project, focused && *focused);
  return {};
}

}  // namespace app_lib
