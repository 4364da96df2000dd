// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/testing/children.hpp"

namespace {

using common::Child;
using common::Command;
using common::ExitStatus;
using common::Stdio;
using common::WaitOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

std::string read_to_end(common::UniqueFd fd) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Child spawn_ok(const Command& cmd) {
  auto child = cmd.spawn();
  if (!child) throw std::runtime_error("spawn failed: " + child.error());
  return std::move(*child);
}

// Output and exit of a short command.
std::pair<std::string, ExitStatus> run(Command cmd) {
  Child child = spawn_ok(cmd.set_stdout(Stdio::pipe()));
  std::string out = read_to_end(child.take_stdout());
  return {out, child.wait().value()};
}

// Every test ends with no child of this process left, running or zombie, including orphaned
// grandchildren (this process is their subreaper).
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { common::testing::become_subreaper(); }
  void TearDown() override { EXPECT_THAT(common::testing::children(), IsEmpty()); }
};

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  auto [out, status] =
      run(std::move(Command("printf").args({"%s|", "a b", "$(id)", ";echo x", "*"})));
  EXPECT_EQ(out, "a b|$(id)|;echo x|*|");
  EXPECT_TRUE(status.success());
}

// A folder handed to a child is reached by the child through "/proc/self/fd/N" at the number it
// has here, whatever becomes of the folder's name; nothing else of ours crosses.
TEST_F(ProcessTest, AHandedFolderIsReachedThroughItsDescriptorAtTheSameNumber) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("process-handed-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "work");
  std::ofstream(dir / "work" / "inside") << "reached";
  const common::UniqueFd folder(::open((dir / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const common::UniqueFd other(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));  // no close-on-exec
  ASSERT_TRUE(folder && other);
  // Renamed aside and something else put at its name: the descriptor still names the folder.
  std::filesystem::rename(dir / "work", dir / "aside");
  std::filesystem::create_directories(dir / "work");
  std::ofstream(dir / "work" / "inside") << "planted";
  const std::string through = "/proc/self/fd/" + std::to_string(folder.get());
  auto [out, status] = run(std::move(
      Command("sh")
          .args({"-c", "cat \"$0/inside\"; if [ -e /proc/self/fd/$1 ]; then echo ' leaked'; fi", through,
                 std::to_string(other.get())})
          .pass_folder_of(through + "/inside")));
  EXPECT_EQ(out, "reached");
  EXPECT_TRUE(status.success());
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, AProgramThatCannotStartIsAnErrorWithTheSystemWords) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("plovik-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A file with the execute bit that is no program (a wrong machine's, or text without "#!"):
  // it fails as the kernel says, never run by a shell.
  const auto no_program = dir / "ffmpeg";
  std::ofstream(no_program) << "echo ran by a shell >&2\n";
  std::filesystem::permissions(no_program, std::filesystem::perms::owner_all);
  const int closed = ::dup(0);
  ::close(closed);
  const struct {
    const char* name;
    Command command;
    const char* error;
  } cases[] = {
      {"missing", Command("/nonexistent/program"), "No such file or directory (os error 2)"},
      {"not on PATH", Command("no-such-program-on-path-plovik"),
       "No such file or directory (os error 2)"},
      {"no program", Command(no_program.string()), "Exec format error (os error 8)"},
      {"a closed descriptor passed", std::move(Command("true").pass_fd(closed)),
       "Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = c.command.spawn();
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, ExitStatusesAreTold) {
  const struct {
    const char* script;
    ExitStatus want;
    const char* words;
  } cases[] = {
      {"exit 0", {ExitStatus::Kind::Exited, 0}, "exit status 0"},
      {"exit 3", {ExitStatus::Kind::Exited, 3}, "exit status 3"},
      {"kill -TERM $$", {ExitStatus::Kind::Signaled, 15}, "signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto [out, status] = run(std::move(Command("sh").args({"-c", c.script})));
    EXPECT_EQ(status, c.want);
    EXPECT_EQ(status.describe(), c.words);
  }
}

TEST_F(ProcessTest, StandardInputPipeIsWritableAndItsCloseEndsTheInput) {
  Child child =
      spawn_ok(std::move(Command("cat").set_stdin(Stdio::pipe()).set_stdout(Stdio::pipe())));
  std::string bytes(200000, 'x');  // more than a pipe holds: the reader must run meanwhile
  std::string out;
  auto reader =
      std::thread([&, fd = child.take_stdout()]() mutable { out = read_to_end(std::move(fd)); });
  ASSERT_TRUE(common::write_all(child.stdin_fd(), bytes));
  child.close_stdin();
  reader.join();
  EXPECT_EQ(out.size(), bytes.size());
  EXPECT_TRUE(child.wait()->success());
}

TEST_F(ProcessTest, WritingToAChildThatEndedIsAnErrorNotADeath) {
  Child child = spawn_ok(std::move(Command("true").set_stdin(Stdio::pipe())));
  // Keep our end open past the child's exit.
  common::UniqueFd in = child.take_stdin();
  ASSERT_TRUE(child.wait()->success());
  auto written = common::write_all(in.get(), "after the end");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), HasSubstr("(os error 32)"));
}

TEST_F(ProcessTest, ChildStartsWithDefaultSigpipeAlthoughWeIgnoreIt) {
  common::ignore_sigpipe();
  auto [out, status] = run(std::move(Command("sh").args({"-c", "grep SigIgn /proc/self/status"})));
  // SigIgn is a hexadecimal mask; SIGPIPE (13) is bit 12.
  auto mask = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << 12), 0u) << out;
}

TEST_F(ProcessTest, ChildStartsWithTheSignalsItAsksBlockedAndNoneOfTheCallers) {
  sigset_t ours, before;
  sigemptyset(&ours);
  sigaddset(&ours, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &ours, &before), 0);
  const int blocked[] = {SIGHUP, SIGTERM};
  auto [out, status] =
      run(std::move(Command("grep").args({"SigBlk", "/proc/self/status"}).block_signals(blocked)));
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // SigBlk is a hexadecimal mask: SIGHUP (1) is bit 0, SIGTERM (15) bit 14.
  EXPECT_EQ(std::stoull(out.substr(out.find(':') + 1), nullptr, 16), (1ULL << 0) | (1ULL << 14))
      << out;
}

TEST_F(ProcessTest, OurPipesDoNotLeakIntoOtherChildren) {
  Child talker = spawn_ok(std::move(Command("sh")
                                        .args({"-c", "read x; echo done"})
                                        .set_stdin(Stdio::pipe())
                                        .set_stdout(Stdio::pipe())));
  // Started while the talker's pipes are open: it must not hold copies of them.
  Child bystander = spawn_ok(std::move(Command("sleep").arg("30").set_stdin(Stdio::null())));
  talker.close_stdin();
  EXPECT_EQ(read_to_end(talker.take_stdout()), "done\n");  // would hang if the sleeper held it
  EXPECT_TRUE(talker.wait()->success());
  bystander.kill_and_wait();
}

// The descriptor numbers a process holds, from /proc.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The child's descriptors once it has settled: right after exec the dynamic loader briefly holds
// files of its own, so this waits (at most 2 s) for the list to stop holding more than 0-2.
std::vector<std::string> settled_descriptors_of(pid_t pid) {
  std::vector<std::string> now;
  for (int i = 0; i < 400; ++i) {
    now = descriptors_of(pid);
    if (now.size() <= 3) break;
    std::this_thread::sleep_for(5ms);
  }
  return now;
}

TEST_F(ProcessTest, ChildHoldsOnlyItsStandardStreams) {
  // Descriptors a library would leave open across exec: a plain file and a socket.
  common::UniqueFd file(::open("/dev/null", O_RDONLY));
  common::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(file && socket);
  const struct {
    const char* name;
    Stdio in, out, err;
  } cases[] = {
      {"pipes", Stdio::pipe(), Stdio::pipe(), Stdio::pipe()},
      {"inherited", Stdio::inherit(), Stdio::inherit(), Stdio::inherit()},
      {"borrowed", Stdio::null(), Stdio::borrow_fd(file.get()), Stdio::borrow_fd(socket.get())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = spawn_ok(
        std::move(Command("sleep").arg("30").set_stdin(c.in).set_stdout(c.out).set_stderr(c.err)));
    EXPECT_THAT(settled_descriptors_of(child.id()), ElementsAre("0", "1", "2"));
    child.kill_and_wait();
  }
}

TEST_F(ProcessTest, PolledWaitClosesStandardInputLikeWait) {
  // `cat` ends only when its input does: a caller who forgot close_stdin() must not hang.
  Child child =
      spawn_ok(std::move(Command("cat").set_stdin(Stdio::pipe()).set_stdout(Stdio::null())));
  ASSERT_TRUE(common::write_all(child.stdin_fd(), "some input"));
  auto end = child.wait_polling(2ms, 10s);
  ASSERT_EQ(end.end, WaitOutcome::End::Exited);
  EXPECT_TRUE(end.status->success());
  EXPECT_EQ(child.stdin_fd(), -1);
}

TEST_F(ProcessTest, PolledWaitEndsOnExitCancelAndLimit) {
  {
    Child child = spawn_ok(Command("true"));
    auto end = child.wait_polling(5ms, std::nullopt, [] { return true; });
    EXPECT_EQ(end.end, WaitOutcome::End::Exited);
    EXPECT_TRUE(end.status->success());
  }
  {
    Child child = spawn_ok(std::move(Command("sleep").arg("30")));
    int asked = 0;
    auto end = child.wait_polling(2ms, std::nullopt, [&] { return ++asked < 3; });
    EXPECT_EQ(end.end, WaitOutcome::End::Canceled);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(end.status.has_value());
    EXPECT_THAT(common::testing::children(), IsEmpty());  // killed and collected at once
  }
  {
    Child child = spawn_ok(std::move(Command("sleep").arg("30")));
    auto end = child.wait_polling(5ms, 50ms);
    EXPECT_EQ(end.end, WaitOutcome::End::TimedOut);
    EXPECT_THAT(common::testing::children(), IsEmpty());
  }
}

TEST_F(ProcessTest, DroppingARunningChildKillsAndCollectsIt) {
  {
    Child child = spawn_ok(std::move(Command("sleep").arg("30")));
    ASSERT_EQ(common::testing::children().size(), 1u);
    EXPECT_FALSE(child.try_wait()->has_value());
  }
  EXPECT_THAT(common::testing::children(), IsEmpty());
  {
    // A child that already ended is collected too (no zombie is left).
    Child child = spawn_ok(std::move(Command("sh").args({"-c", "exit 1"})));
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(ProcessTest, CollectedStatusIsKept) {
  Child child = spawn_ok(std::move(Command("sh").args({"-c", "exit 7"})));
  auto first = child.wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(child.try_wait().value(), first.value());
  child.kill();  // the process is collected: no signal goes anywhere
  EXPECT_EQ(child.wait().value(), first.value());
}

// The state of this process's child `pid` ('Z' for a zombie), or '-' when it is none of them.
char state_of_child(pid_t pid) {
  for (const auto& p : common::testing::children()) {
    if (p.pid == pid) return p.state;
  }
  return '-';
}

// A group's leader whose exit was seen stays uncollected (a zombie holding the group's number)
// while anything of its group runs, so that signal_group reaches that group and no other; once a
// signal finds nothing of the group running, the leader is collected and the group is never
// signalled again.
TEST_F(ProcessTest, AGroupsLeaderIsHeldUntilItsGroupHasEnded) {
  const struct {
    const char* name;
    const char* script;  // prints the member left running, if any
  } cases[] = {
      {"a member outlives the leader", "sleep 600 >/dev/null & echo $!"},
      {"nothing outlives the leader", "exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child leader = spawn_ok(std::move(
        Command("sh").args({"-c", c.script}).own_process_group().set_stdout(Stdio::pipe())));
    const std::string printed = read_to_end(leader.take_stdout());
    ASSERT_TRUE(leader.wait()->success());
    EXPECT_EQ(state_of_child(leader.id()), 'Z') << "the leader was collected with its exit";
    if (!printed.empty()) {
      // Reparented to this process (the subreaper) when the leader ended.
      const pid_t member = std::stoi(printed);
      EXPECT_TRUE(leader.signal_group(SIGTERM));
      int ws = 0;
      ASSERT_EQ(::waitpid(member, &ws, 0), member);
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
      EXPECT_EQ(state_of_child(leader.id()), 'Z');
    }
    EXPECT_FALSE(leader.signal_group(0));
    EXPECT_EQ(state_of_child(leader.id()), '-') << "the leader of an ended group is collected";
    EXPECT_FALSE(leader.signal_group(SIGKILL));
    EXPECT_EQ(leader.try_wait().value(), (ExitStatus{ExitStatus::Kind::Exited, 0}));
  }
  // Dropped while held, the leader is collected too (the fixture sees no zombie).
  Child dropped = spawn_ok(std::move(Command("true").own_process_group()));
  ASSERT_TRUE(dropped.wait()->success());
  EXPECT_EQ(state_of_child(dropped.id()), 'Z');
}

// A group's leader that is killed or dropped takes its group along: what it started ends with it,
// whether the leader still runs or its exit was seen and it is held.
TEST_F(ProcessTest, KillingOrDroppingAGroupsLeaderEndsItsGroup) {
  const auto drop = [](Child& leader) { Child gone = std::move(leader); };
  const struct {
    const char* name;
    const char* script;  // prints the member it leaves running
    std::function<void(Child&)> end;
  } cases[] = {
      {"killed while it runs", "sleep 600 >/dev/null & echo $!; wait",
       [](Child& leader) { leader.kill(); }},
      {"dropped while it runs", "sleep 600 >/dev/null & echo $!; wait", drop},
      {"dropped after its exit", "sleep 600 >/dev/null & echo $!",
       [&](Child& leader) {
         ASSERT_TRUE(leader.wait()->success());
         drop(leader);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child leader = spawn_ok(std::move(
        Command("sh").args({"-c", c.script}).own_process_group().set_stdout(Stdio::pipe())));
    std::string line;
    {
      const common::UniqueFd out = leader.take_stdout();
      for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
    }
    const pid_t member = std::stoi(line);
    c.end(leader);
    // Reparented to this process (the subreaper) once the leader ended.
    int ws = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(member, &ws, WNOHANG) != member) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the member outlived its leader";
        ::kill(member, SIGKILL);
        ::waitpid(member, &ws, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
  }
}

// A child without a group of its own that is killed or dropped takes what it started along (a
// script that runs its program as a child, not by exec): its children, theirs, also one that
// left for a session of its own.
TEST_F(ProcessTest, KillingOrDroppingAChildEndsWhatItStarted) {
  const auto kill = [](Child& child) { child.kill(); };
  const auto drop = [](Child& child) { Child gone = std::move(child); };
  const struct {
    const char* name;
    const char* script;  // prints the descendant it leaves running
    std::function<void(Child&)> end;
  } cases[] = {
      {"a child, killed", "sleep 600 >/dev/null & echo $!; wait", kill},
      {"a child, dropped", "sleep 600 >/dev/null & echo $!; wait", drop},
      {"a grandchild", "sh -c 'sleep 600 >/dev/null & echo $!; wait'; :", kill},
      {"a child in a session of its own", "setsid sleep 600 >/dev/null & echo $!; wait", kill},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = spawn_ok(std::move(Command("sh").args({"-c", c.script}).set_stdout(Stdio::pipe())));
    std::string line;
    {
      const common::UniqueFd out = child.take_stdout();
      for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
    }
    const pid_t descendant = std::stoi(line);
    c.end(child);
    // Reparented to this process (the subreaper) once its parent ended.
    int ws = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(descendant, &ws, WNOHANG) != descendant) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the descendant outlived the child";
        ::kill(descendant, SIGKILL);
        ::waitpid(descendant, &ws, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
    child.kill_and_wait();
    // What was between them, reparented here as it ended, is collected (the fixture checks).
    while (!common::testing::children().empty() && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(-1, &ws, WNOHANG) <= 0) std::this_thread::sleep_for(5ms);
    }
  }
}

// A child that forks without pause leaves nothing running once killed: a fork under way as its
// parent is stopped still completes, so the new child must be looked for once the parent has
// really stopped.
TEST_F(ProcessTest, AChildThatForksWithoutPauseLeavesNothingRunning) {
  int escaped = 0;
  for (int round = 0; round < 30; ++round) {
    Child child = spawn_ok(std::move(Command("sh")
                                         .args({"-c", "echo go; while :; do sleep 600 & done"})
                                         .set_stdout(Stdio::pipe())));
    {
      const common::UniqueFd out = child.take_stdout();
      for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) {
      }
    }
    // Killed while it is busy forking.
    while (common::testing::children_of(child.id()).size() < 20) std::this_thread::yield();
    child.kill();
    child.kill_and_wait();
    // Everything of the family was reparented here (the subreaper): what was killed ends, what
    // escaped the kill runs on.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!common::testing::children().empty()) {
      int ws = 0;
      if (::waitpid(-1, &ws, WNOHANG) > 0) continue;
      if (std::chrono::steady_clock::now() > deadline) {
        for (const auto& p : common::testing::children()) {
          ++escaped;
          ::kill(p.pid, SIGKILL);
        }
        while (::waitpid(-1, &ws, 0) > 0) {
        }
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(escaped, 0) << "processes the kill left running";
}

// A copy of sleep(1) that runs as another user (set-user-ID "nobody"), in a folder of its own
// that goes with the object.
struct AnotherUsersSleep {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("process-suid-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::path program = dir / "sleep";
  bool made = false;
  AnotherUsersSleep() {
    std::filesystem::remove_all(dir);
    made = std::filesystem::create_directories(dir) &&
           std::filesystem::copy_file("/bin/sleep", program) &&
           ::chown(program.c_str(), 65534, 65534) == 0 && ::chmod(program.c_str(), 04755) == 0;
  }
  ~AnotherUsersSleep() { std::filesystem::remove_all(dir); }
  AnotherUsersSleep(const AnotherUsersSleep&) = delete;
  AnotherUsersSleep& operator=(const AnotherUsersSleep&) = delete;
};

// A set-user-ID program among the descendants runs as another user: ending the child leaves it
// alone (the kernel would let the signal through, its real user being ours).
TEST_F(ProcessTest, AnotherUsersProgramAmongTheDescendantsIsNotSignalled) {
  if (::getuid() != 0) GTEST_SKIP() << "making a program of another user needs root";
  const AnotherUsersSleep other_users;
  ASSERT_TRUE(other_users.made);
  const auto& program = other_users.program;
  Child child = spawn_ok(std::move(
      Command("sh")
          .args({"-c", "\"$0\" 600 >/dev/null & echo $!; wait", program.string()})
          .set_stdout(Stdio::pipe())));
  std::string line;
  {
    const common::UniqueFd out = child.take_stdout();
    for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
  }
  const pid_t other = std::stoi(line);
  // Once it runs the program (a mount without set-user-ID programs leaves nothing to tell).
  bool set_uid = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + line + "/exe", ec) == program) {
      std::ifstream status("/proc/" + line + "/status");
      for (std::string l; std::getline(status, l);) {
        if (l.starts_with("Uid:")) set_uid = l.find("65534") != std::string::npos;
      }
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  child.kill();
  // Its leader ended (left uncollected) before the second kill: the group's rest is then seen
  // only as the orphans that came back to this process.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.id()), &ended, WEXITED | WNOWAIT), 0);
  child.kill_and_wait();
  // Our own end comes after whatever the kill sent, so the way it ended tells who ended it.
  ASSERT_EQ(::kill(other, SIGTERM), 0);
  int ws = 0;
  ASSERT_EQ(::waitpid(other, &ws, 0), other);
  if (!set_uid) GTEST_SKIP() << "set-user-ID programs do not run here";
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << "ended by signal " << WTERMSIG(ws);
}

// A program of ours that a descendant started just before it ran a set-user-ID program is still
// ours: it ends with the family, though its parent is left alone.
TEST_F(ProcessTest, OurProgramUnderAnotherUsersDescendantEndsWithTheFamily) {
  if (::getuid() != 0) GTEST_SKIP() << "making a program of another user needs root";
  const AnotherUsersSleep other_users;
  ASSERT_TRUE(other_users.made);
  const auto& program = other_users.program;
  // sh, then a sh that starts `sleep` (ours) and becomes the set-user-ID program.
  Child child = spawn_ok(std::move(Command("sh").args(
      {"-c", "sh -c 'sleep 600 & exec \"$0\" 600' \"$0\" & wait", program.string()})));
  // The set-user-ID program, once it runs (a mount without set-user-ID programs shows none).
  const auto running = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(e.path() / "exe", link_ec) == program) {
        return static_cast<pid_t>(std::stoi(e.path().filename().string()));
      }
    }
    return pid_t{0};
  };
  pid_t other = 0;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       (other = running()) == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  child.kill_and_wait();
  // The set-user-ID program is left; its children come to this process, a subreaper, once it
  // ends. Our own end comes after whatever the kill sent, so the way each ended tells who ended it.
  std::vector<pid_t> ours_left;
  if (other != 0) {
    std::vector<common::testing::ProcessInfo> started = common::testing::children_of(other);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    for (const auto& left : started) {
      ::kill(left.pid, SIGTERM);
      int ws = 0;
      if (::waitpid(left.pid, &ws, 0) == left.pid && WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) {
        ours_left.push_back(left.pid);
      }
    }
  }
  for (const auto& left : common::testing::children()) {
    if (left.state != 'Z') ::kill(left.pid, SIGKILL);
    ::waitpid(left.pid, nullptr, 0);
  }
  if (other == 0) GTEST_SKIP() << "set-user-ID programs do not run here";
  EXPECT_THAT(ours_left, IsEmpty()) << "a program of ours outlived its family";
}

// In a process that takes its children's orphans back (adopt_orphans): a daemon that a child
// left (in a session of its own, its parent gone at once) is ended once that child's family ends,
// while one in the group of a child that still runs is left to that family. Tells what went
// wrong on standard error: the exit code is 0 when nothing did.
int orphans_end_with_their_family() {
  common::adopt_orphans();
  std::string failed;
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) failed += what + "\n";
  };
  // The pid a child prints, once it has.
  const auto printed = [](Child& child) {
    std::string line;
    const common::UniqueFd out = child.take_stdout();
    for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
    return static_cast<pid_t>(std::stoi(line));
  };
  // Its state as /proc shows it ('-': gone).
  const auto state = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return '-';
    return stat[stat.rfind(')') + 2];
  };
  Child running = spawn_ok(std::move(Command("sh")
                                         .args({"-c", "(sleep 600 & echo $!); exec sleep 600"})
                                         .set_stdout(Stdio::pipe())));
  const pid_t in_family = printed(running);
  Child left = spawn_ok(std::move(
      Command("sh").args({"-c", "setsid sh -c 'sleep 600 & echo $!'"}).set_stdout(Stdio::pipe())));
  const pid_t daemon = printed(left);
  // Both came back here as their parents ended (before this process sees `left` end).
  const auto ours = [](pid_t pid) {
    for (const auto& p : common::testing::children()) {
      if (p.pid == pid) return true;
    }
    return false;
  };
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && !(ours(in_family) && ours(daemon));) {
    std::this_thread::sleep_for(1ms);
  }
  check(ours(in_family) && ours(daemon), "the orphans did not come back");
  check(left.wait().has_value(), "the daemon's parent did not end");
  { Child gone = std::move(left); }
  const auto ended = [&](pid_t pid) {
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      if (const char st = state(pid); st == 'Z' || st == '-') return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  check(ended(daemon), "the daemon outlived its family");
  check(state(in_family) == 'S', "a process of a family that runs was ended with another");
  running.kill_and_wait();
  check(ended(in_family), "the family's orphan outlived it");
  common::end_all_children();
  check(common::testing::children().empty(), "an orphan is left uncollected");
  std::fputs(failed.c_str(), stderr);
  return failed.empty() ? 0 : 1;
}

TEST_F(ProcessTest, OrphansComeBackAndEndWithTheirFamily) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child with no children of earlier tests
  EXPECT_EXIT(std::_Exit(orphans_end_with_their_family()), ::testing::ExitedWithCode(0), "");
}

// Starts children that threads own (one sleeping in a wait, one polling) and a group with a
// member, ends them all, and tells what went wrong on standard error: the exit code is 0 when
// nothing did.
int end_all_children_and_check() {
  common::testing::become_subreaper();
  std::string failed;
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) failed += what + "\n";
  };
  Child sleeper = spawn_ok(std::move(Command("sleep").arg("600")));
  Child poller = spawn_ok(std::move(Command("sleep").arg("600")));
  Child leader = spawn_ok(std::move(Command("sh")
                                        .args({"-c", "sleep 600 >/dev/null & echo $!; wait"})
                                        .own_process_group()
                                        .set_stdout(Stdio::pipe())));
  std::string line;
  {
    const common::UniqueFd out = leader.take_stdout();
    for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
  }
  const pid_t member = std::stoi(line);
  std::optional<ExitStatus> slept;
  WaitOutcome polled;
  std::thread waiting([&] { slept = sleeper.wait().value_or(ExitStatus{}); });
  std::thread polling([&] { polled = poller.wait_polling(2ms, std::nullopt); });

  check(!common::all_children_ended(), "ended before the end");
  common::end_all_children();
  check(common::all_children_ended(), "not told as ended");
  waiting.join();
  polling.join();
  const ExitStatus killed{ExitStatus::Kind::Signaled, SIGKILL};
  check(slept == killed, "the waiting thread's child: " + slept.value_or(ExitStatus{}).describe());
  check(polled.end == WaitOutcome::End::Exited && polled.status == killed,
        "the polling thread's child");
  check(leader.try_wait().value_or(std::nullopt) == killed, "the group's leader");
  int ws = 0;
  check(::waitpid(member, &ws, 0) == member && WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL,
        "the group's member");
  check(common::testing::children().empty(), "a child is left");
  auto late = Command("true").spawn();
  check(!late && late.error().find("the program is ending") != std::string::npos,
        "a child started after the end");
  std::fputs(failed.c_str(), stderr);
  return failed.empty() ? 0 : 1;
}

// What an exit of the program does first: every child that a thread still owns is killed and
// collected (its owner sees signal 9, whether it sleeps in a wait or polls), a group's members
// go with their leader, and no child starts after it. In a process of its own: the end is for
// good.
TEST_F(ProcessTest, EndingAllChildrenKillsAndCollectsThemAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child with no children of earlier tests
  EXPECT_EXIT(std::_Exit(end_all_children_and_check()), ::testing::ExitedWithCode(0), "");
}

// Where a process of the test, `test`, finds the numbers its tied-children probe wrote.
std::filesystem::path tied_pids_file(pid_t test) {
  return std::filesystem::temp_directory_path() / ("tied-" + std::to_string(test));
}

// In a process whose children are tied to it: starts children that hang, each leaving a process
// in its group (one a child of it, one orphaned at once), one of them started by a thread that
// has ended since, one held for its group; writes the numbers of all of them to `file`, then ends
// by SIGKILL, with no chance to end them itself.
[[noreturn]] void tie_families_and_die(const std::filesystem::path& file) {
  common::tie_children_to_this_process();
  const std::string hang =
      "sleep 600 >/dev/null & echo $!; (sleep 600 >/dev/null & echo $!); echo $$; exec sleep 600";
  std::vector<Child> families;
  std::thread([&] {
    families.push_back(spawn_ok(std::move(
        Command("sh").args({"-c", hang}).set_stdout(Stdio::pipe()))));
  }).join();
  families.push_back(spawn_ok(std::move(
      Command("sh").args({"-c", hang}).own_process_group().set_stdout(Stdio::pipe()))));
  std::ofstream out(file);
  for (Child& family : families) {
    const common::UniqueFd fd = family.take_stdout();
    int lines = 0;
    for (char ch; lines < 3 && ::read(fd.get(), &ch, 1) == 1;) {
      out << ch;
      lines += ch == '\n' ? 1 : 0;
    }
  }
  out.close();
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

// A process that ends by SIGKILL (as by the OOM killer, or in a crash) takes its tied children
// along at once, each with what it left in its group, whichever thread started them: nothing it
// started outlives it.
TEST_F(ProcessTest, TiedChildrenEndWithTheProcessHoweverItEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child with no children of earlier tests
  const auto file = tied_pids_file(::getpid());
  std::filesystem::remove(file);
  EXPECT_EXIT(tie_families_and_die(tied_pids_file(::getppid())),
              ::testing::KilledBySignal(SIGKILL), "");
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  std::filesystem::remove(file);
  ASSERT_EQ(pids.size(), 6u);
  // Each came back here, running or ended, as the probe ended.
  const auto watched = common::testing::watch(pids);
  const auto left = common::testing::still_running(watched, 60s);
  EXPECT_THAT(left, IsEmpty()) << "outlived the process that started them";
  for (const auto& w : watched) {
    if (w.handle) ::syscall(SYS_pidfd_send_signal, w.handle.get(), SIGKILL, nullptr, 0U);
  }
  // Collected from the last: a family's shell before its own child, which comes here with its
  // end.
  for (auto w = watched.rbegin(); w != watched.rend(); ++w) ::waitpid(w->pid, nullptr, 0);
}

TEST_F(ProcessTest, LineReaderSplitsLinesAndBoundsLongOnes) {
  Child child = spawn_ok(std::move(
      Command("sh")
          .args({"-c", "printf 'one\\n\\ntwo\\r\\nlast'; head -c 70000 /dev/zero | tr '\\0' a"})
          .set_stdout(Stdio::pipe())));
  std::vector<std::string> lines;
  auto reader = common::LineReader::start(child.take_stdout(),
                                          [&](std::string_view l) { lines.emplace_back(l); });
  reader.join();
  ASSERT_TRUE(child.wait()->success());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 3), ElementsAre("one", "", "two\r"));
  EXPECT_EQ(lines[3].size(), 64u * 1024);
  EXPECT_EQ(lines[3].substr(0, 5), "lasta");
  EXPECT_EQ(lines[3].size() + lines[4].size(), 4u + 70000u);
}

TEST_F(ProcessTest, EnvironmentAndFolderOfTheChild) {
  ::setenv("PLOVIK_PROCESS_TEST_GONE", "here", 1);
  auto [out, status] =
      run(std::move(Command("sh")
                        .args({"-c", "echo \"$PLOVIK_X|${PLOVIK_PROCESS_TEST_GONE:-none}|$(pwd)\""})
                        .env("PLOVIK_X", "first")
                        .env("PLOVIK_X", "second")
                        .env_remove("PLOVIK_PROCESS_TEST_GONE")
                        .current_dir("/")));
  ::unsetenv("PLOVIK_PROCESS_TEST_GONE");
  EXPECT_EQ(out, "second|none|/\n");
}

// A variable this process set for itself alone (a library's setting) stays out of its children,
// whatever else their commands change, unless a command sets it itself; the user's variables
// still cross.
TEST_F(ProcessTest, AVariableSetForThisProcessAloneStaysOutOfChildren) {
  ::setenv("PLOVIK_PROCESS_TEST_USER", "user", 1);
  common::set_env_for_this_process("PLOVIK_PROCESS_TEST_OWN", "ours");
  common::set_env_for_this_process("PLOVIK_PROCESS_TEST_OWN", "swapped");
  EXPECT_STREQ(std::getenv("PLOVIK_PROCESS_TEST_OWN"), "swapped");
  const struct Case {
    const char* name;
    std::function<void(Command&)> change;
    const char* want;
  } cases[] = {
      {"no change", nullptr, "user|none\n"},
      {"another variable set", [](Command& c) { c.env("PLOVIK_X", "x"); }, "user|none\n"},
      {"the command sets it", [](Command& c) { c.env("PLOVIK_PROCESS_TEST_OWN", "child's"); },
       "user|child's\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd("sh");
    cmd.args({"-c", "echo \"$PLOVIK_PROCESS_TEST_USER|${PLOVIK_PROCESS_TEST_OWN-none}\""});
    if (c.change) c.change(cmd);
    auto [out, status] = run(std::move(cmd));
    EXPECT_TRUE(status.success());
    EXPECT_EQ(out, c.want);
  }
  ::unsetenv("PLOVIK_PROCESS_TEST_USER");
  ::unsetenv("PLOVIK_PROCESS_TEST_OWN");
}

TEST_F(ProcessTest, BothOutputStreamsCanGoToOneLogFile) {
  auto path = std::filesystem::temp_directory_path() /
              ("plovik-proc-" + std::to_string(::getpid()) + ".log");
  {
    common::UniqueFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(log);
    Child child = spawn_ok(std::move(Command("sh")
                                         .args({"-c", "echo out; echo err >&2"})
                                         .set_stdout(Stdio::borrow_fd(log.get()))
                                         .set_stderr(Stdio::borrow_fd(log.get()))));
    ASSERT_TRUE(child.wait()->success());
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "out\nerr\n");
  std::filesystem::remove(path);
}

}  // namespace
