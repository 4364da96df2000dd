// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shell tests of the save panel (a person types the file name) and of the full-screen title
// strip with real windows.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "shell/shell_page.hpp"

namespace {

using namespace shell_test;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder nobody may write to. Root writes through permissions, so as root it is a read-only
// mount in a mount namespace of this thread (the shell started from it inherits it).
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_);
    if (::geteuid() != 0) {
      fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
      ready_ = true;
      return;
    }
    ready_ = ::unshare(CLONE_NEWNS) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount("tmpfs", path_.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
    mounted_ = ready_;
    if (!ready_) why_ = std::strerror(errno);
  }
  ~ReadOnlyFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

 private:
  fs::path path_;
  bool ready_ = false, mounted_ = false;
  std::string why_;
};

class SavePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    read_only_.emplace(root() / "locked");  // before the shell starts: it inherits the mount
    shell_ = PageShell::start();
    ASSERT_TRUE(shell_);
    main_ = shell_->main_window();
    out_ = shell_->session.root() / "out";
    fs::create_directories(out_);
  }
  static fs::path root() {
    static const fs::path r = [] {
      char tmpl[] = "/tmp/plovik-save-XXXXXX";
      return fs::path(::mkdtemp(tmpl));
    }();
    return r;
  }
  void TearDown() override {
    shell_.reset();
    read_only_.reset();
    std::error_code ec;
    fs::remove_all(root(), ec);
  }

  // Waits for the save panel and gives it the keyboard focus (there is no window manager to
  // do that here).
  bool focus_panel() {
    auto panel = shell_->session.find_window("^Save$");
    EXPECT_TRUE(panel.has_value()) << "no save panel";
    if (!panel) return false;
    shell_->focus(*panel);
    return true;
  }
  // The X windows on screen.
  std::set<std::string> visible_windows() {
    auto out = shell_->session.xdotool({"search", "--onlyvisible", "--name", ""});
    std::set<std::string> ids;
    std::istringstream lines(out.value_or(""));
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) ids.insert(id);
    }
    return ids;
  }
  // Types a whole path into the panel's name field and confirms it.
  void choose(const fs::path& path) {
    ASSERT_TRUE(focus_panel());
    shell_->key("ctrl+a");
    ASSERT_TRUE(shell_->session.xdotool({"type", "--delay", "40", path.string()}).has_value());
    shell_->key("Return");
  }

  std::optional<ReadOnlyFolder> read_only_;
  std::unique_ptr<PageShell> shell_;
  std::string main_;
  fs::path out_;
};

TEST_F(SavePanel, SavesExactlyWhatThePageGave) {
  Json bytes = Json::array();
  std::string want;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(i);
    want += static_cast<char>(i);
  }
  shell_->act("main", "save_binary_file", {{"name", "exports/2024/clip.bin"}, {"contents", bytes}});
  const fs::path binary = out_ / "all-bytes.bin";
  choose(binary);
  EXPECT_EQ(shell_->done()["r"], Json({{"ok", binary.string()}}));
  EXPECT_EQ(read(binary), want);

  const std::string text = "Caf\u00e9 \u2014 \u2713 line\nnext";
  shell_->act("main", "save_text_file", {{"name", "notes.txt"}, {"contents", text}});
  const fs::path notes = out_ / "notes.txt";
  choose(notes);
  EXPECT_EQ(shell_->done()["r"], Json({{"ok", notes.string()}}));
  EXPECT_EQ(read(notes), text);

  // Over an existing file: the panel asks first (a window of its own), then the new contents
  // replace the old.
  shell_->act("main", "save_text_file", {{"name", "notes.txt"}, {"contents", "short"}});
  ASSERT_TRUE(focus_panel());
  const auto before = visible_windows();
  choose(notes);
  std::string question;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& w : visible_windows()) {
          if (!before.contains(w)) question = w;
        }
        return !question.empty();
      },
      30s))
      << "no question before replacing";
  EXPECT_TRUE(shell_->next("/done", 0ms).is_null()) << "saved without asking";
  EXPECT_EQ(read(notes), text);
  shell_->focus(question);  // waits until the question has the keyboard
  shell_->key("Return");    // "Replace"
  EXPECT_EQ(shell_->done()["r"], Json({{"ok", notes.string()}}));
  EXPECT_EQ(read(notes), "short");
}

TEST_F(SavePanel, CancelGivesNullAndAFailedWriteSaysWhy) {
  shell_->act("main", "save_text_file", {{"name", "notes.txt"}, {"contents", "x"}});
  ASSERT_TRUE(focus_panel());
  shell_->key("Escape");
  EXPECT_EQ(shell_->done()["r"], Json({{"ok", nullptr}}));

  ASSERT_TRUE(read_only_->ready()) << "no read-only folder: " << read_only_->why();
  const fs::path locked = root() / "locked" / "notes.txt";
  shell_->act("main", "save_text_file", {{"name", "notes.txt"}, {"contents", "x"}});
  choose(locked);
  Json answer = shell_->done()["r"];
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  const std::string error = answer["err"].get<std::string>();
  EXPECT_TRUE(error.starts_with(locked.string() + ": ")) << error;
  EXPECT_NE(error.find("(os error "), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(locked));
}

TEST(TitleStrip, AnswersTheNeutralStripWithoutWaitingForABusyMainThread) {
  auto session = begin_session();
  ASSERT_TRUE(session);
  auto out = session->run(STRIP_PROBE, {}, 60s);
  ASSERT_TRUE(out.has_value()) << out.error();
  const std::string neutral = R"({"down":false,"centre":0.0,"menu_bar":0.0})";
  EXPECT_EQ(*out,
            "free " + neutral + "\nfullscreen " + neutral + "\nbusy " + neutral + " held=yes\n");
}

TEST(TitleStrip, ThePageGetsTheNeutralStrip) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  shell->act("main", "fullscreen_titlebar");
  // Read as the page sent it: the keys in their order.
  auto body = shell->server.wait_for_post("/done", 30s);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(nlohmann::ordered_json::parse(*body)["r"].dump(),
            R"({"ok":{"down":false,"centre":0,"menu_bar":0}})");
}

}  // namespace
