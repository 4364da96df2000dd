// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shell tests of the quit and close protocol with the real program: the page is asked to save
// before the shell quits or closes a window, and its answers decide. Close requests are the
// real thing (WM_DELETE_WINDOW, as a window manager's close button sends). The long waits and
// the exit-request rule are covered on a test clock in quit_test.cpp; these keep the real 5 s.
#include <gtest/gtest.h>
#include <signal.h>

#include "shell/shell_page.hpp"

namespace {

using namespace shell_test;
using Clock = std::chrono::steady_clock;

const Json kQuitRequest = {{"w", "main"}, {"closing", false}, {"quitting", true}};
constexpr const char* kGaveUp = "quit: no answer from [\"main\"] within 5s \u2014 going anyway";

TEST(Quit, ASilentPageHoldsTheQuitForFiveSeconds) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  const auto start = Clock::now();
  shell->activate("quit");
  EXPECT_EQ(shell->next("/flush"), kQuitRequest);
  auto status = shell->program->wait_exit(30s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(status.has_value()) << shell->program->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_GE(took, 5s);
  EXPECT_TRUE(shell->program->said(kGaveUp)) << shell->program->all_lines();
  EXPECT_TRUE(shell->next("/menu", 0ms).is_null()) << "\"quit\" is not sent to the page";
}

TEST(Quit, AnAnsweringPageEndsTheQuitWhenItAnswers) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  shell->answer("main", {{"after", 1000}});
  const auto start = Clock::now();
  shell->act("main", "quit_app");
  EXPECT_EQ(shell->next("/flush"), kQuitRequest);
  auto status = shell->program->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << shell->program->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_FALSE(shell->program->said("no answer from")) << shell->program->all_lines();
}

TEST(Quit, ACalledOffQuitKeepsTheShellAndTheNextOneWaitsAfresh) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  shell->answer("main", {{"cancel", true}});
  shell->activate("quit");
  EXPECT_EQ(shell->next("/flush"), kQuitRequest);
  EXPECT_TRUE(wait_until([&] { return shell->program->said("quit: called off by the page"); }, 10s))
      << shell->program->all_lines();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(shell->running());
  EXPECT_TRUE(shell->session.find_window("^Plovik$", 1s).has_value()) << "the window stays";

  // A termination signal starts the next quit: a new request, which the page now answers.
  shell->answer("main", {{"hold", 2}, {"after", 500}});
  ASSERT_EQ(::kill(shell->program->child().id(), SIGTERM), 0);
  EXPECT_EQ(shell->next("/flush"), kQuitRequest);
  auto status = shell->program->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << shell->program->all_lines();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_FALSE(shell->program->said("no answer from")) << shell->program->all_lines();
}

// A plain flush that starts while a quit waits must not undo what the page asked of that quit:
// here the page holds the quit, starts a plain flush of its own, and calls the quit off at 8 s,
// past the 5 s base wait.
TEST(Quit, APlainFlushDuringTheWaitLeavesTheHoldAndTheCancelStanding) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  shell->answer("main", {{"hold", 30}, {"flush_all", true}, {"cancel", 8000}}, "quit");
  shell->activate("quit");
  EXPECT_EQ(shell->next("/flush"), kQuitRequest);
  EXPECT_EQ(shell->next("/flush"), Json({{"w", "main"}, {"closing", false}, {"quitting", false}}));
  EXPECT_TRUE(wait_until([&] { return shell->program->said("quit: called off by the page"); }, 20s))
      << shell->program->all_lines();
  EXPECT_TRUE(shell->running());
  EXPECT_FALSE(shell->program->said("no answer from")) << shell->program->all_lines();
}

TEST(Close, ThePageDecidesWhatACloseRequestDoes) {
  auto shell = PageShell::start();
  ASSERT_TRUE(shell);
  const std::string main = shell->main_window();
  const std::string staying = shell->open_editor(1);
  const std::string hidden = shell->open_editor(2);
  for (const char* label : {"main", "editor-1", "editor-2"}) {
    shell->answer(label, {{"after", 0}});
  }
  auto gone = [&](const std::string& title) {
    return wait_until(
        [&] { return !shell->session.find_window(title, 0ms, /*only_visible=*/false); }, 10s);
  };

  // An editor window whose page answers with stay set stays open.
  shell->answer("editor-1", {{"after", 0}, {"stay", true}});
  shell->x_helper({"delete", staying});
  EXPECT_EQ(shell->next("/flush"),
            Json({{"w", "editor-1"}, {"closing", true}, {"quitting", false}}));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(shell->session.find_window("^Editor 1$", 0ms).has_value());

  // Asked again, it answers without stay: the window closes.
  shell->answer("editor-1", {{"after", 0}});
  shell->x_helper({"delete", staying});
  EXPECT_EQ(shell->next("/flush"),
            Json({{"w", "editor-1"}, {"closing", true}, {"quitting", false}}));
  EXPECT_TRUE(gone("^Editor 1$"));

  // A hidden window closes at once, without asking its page.
  shell->act("editor-2", "plugin:window|hide");
  EXPECT_EQ(shell->done()["r"], Json({{"ok", nullptr}}));
  shell->x_helper({"delete", hidden});
  EXPECT_TRUE(gone("^Editor 2$"));
  EXPECT_TRUE(shell->next("/flush", 500ms).is_null());

  // The main window is hidden, never closed: the shell goes on behind it.
  shell->x_helper({"delete", main});
  EXPECT_EQ(shell->next("/flush"), Json({{"w", "main"}, {"closing", true}, {"quitting", false}}));
  EXPECT_TRUE(wait_until([&] { return !shell->session.find_window("^Plovik$", 0ms); }, 10s));
  EXPECT_TRUE(shell->session.find_window("^Plovik$", 0ms, /*only_visible=*/false).has_value());
  EXPECT_TRUE(shell->running());
}

}  // namespace
