// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The application core: thread hops, the worker pool, managed state, build, run and exit.
#include "core.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "common/thread.hpp"
#include "platform/webview/headless.hpp"

namespace platform::webview {
namespace detail {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = common::log::get("platform::webview");
  return logger;
}

// Test seam (PLOVIK_TEST_RESTART_PAUSE, a fifo): the moments around a restart in place where a
// signal could slip between two owners are held until a byte arrives on the fifo, so that a
// test can send its signal at exactly that moment.
void pause_for_test(std::string_view moment) {
  const char* fifo = std::getenv("PLOVIK_TEST_RESTART_PAUSE");
  if (fifo == nullptr || *fifo == '\0') return;
  // Read and write: the open never waits for a writer.
  const int fd = ::open(fifo, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  log()->info("restart pause: {}", moment);
  common::log::flush_all();
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  std::lock_guard lock(threads_mu_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last handle went with a task of this very thread
    } else {
      t.join();
    }
  }
}

void WorkerPool::submit(Task task) {
  {
    std::lock_guard lock(threads_mu_);
    try {
      for (std::size_t i = threads_.size(); i < size_; ++i) {
        threads_.push_back(common::spawn_named("cmd-pool", [state = state_] {
          for (;;) {
            Task next;
            {
              std::unique_lock queue(state->mu);
              state->cv.wait(queue, [&] { return state->stopping || !state->tasks.empty(); });
              if (state->tasks.empty()) return;
              next = std::move(state->tasks.front());
              state->tasks.pop_front();
            }
            try {
              next();
            } catch (...) {
              common::run_panic_hook(
                  common::panic_info(std::current_exception(), common::current_thread_name()));
            }
          }
        }));
      }
    } catch (const std::system_error&) {
      throw common::Panic("failed to spawn thread");
    }
  }
  {
    std::lock_guard lock(state_->mu);
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

namespace {

gboolean run_posted(gpointer data) {
  guarded([&] { (*static_cast<Task*>(data))(); });
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Task*>(data); }

std::string random_secret() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) throw common::Panic("no randomness for the page secret");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

constexpr const char* kRestartChildren = "PLOVIK_RESTART_CHILDREN";
// Set for the new image when a keeper holds the bus name: the new image takes it over.
constexpr const char* kRestartNameKept = "PLOVIK_RESTART_NAME_KEPT";

// "pid start-time" of this process's children, from /proc: the start time (in clock ticks after
// boot) tells a child from a later process that got its number.
std::vector<std::pair<pid_t, std::string>> own_children() {
  std::vector<std::pair<pid_t, std::string>> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    // After the name: state, ppid, then 17 fields up to the start time.
    std::string state, field;
    pid_t ppid = 0;
    rest >> state >> ppid;
    for (int i = 0; i < 18 && rest >> field; ++i) {
    }
    if (ppid == self && rest) out.emplace_back(std::stoi(name), field);
  }
  return out;
}

std::string start_time_of(pid_t pid) {
  for (const auto& [child, start] : own_children()) {
    if (child == pid) return start;
  }
  return {};
}

std::vector<std::string> restart_environment(bool name_kept) {
  std::vector<std::string> env;
  const std::string prefix = std::string(kRestartChildren) + "=";
  const std::string kept = std::string(kRestartNameKept) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with(prefix) && !entry.starts_with(kept)) env.emplace_back(*e);
  }
  if (name_kept) env.push_back(kept + "1");
  // The web processes end once their sockets to this image close on exec: the new image, their
  // parent then, collects them.
  std::string children;
  for (const auto& [pid, start] : own_children()) {
    children += std::to_string(pid) + ":" + start + " ";
  }
  if (!children.empty()) env.push_back(prefix + children);
  return env;
}

void collect_old_children() {
  const char* listed = std::getenv(kRestartChildren);
  if (listed == nullptr) return;
  std::istringstream in(listed);
  ::unsetenv(kRestartChildren);
  std::vector<pid_t> ours;
  for (std::string item; in >> item;) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(item.substr(0, colon).c_str()));
    // Still the same child (none of ours is collected but here): waiting for it can never take
    // a child of this image.
    if (pid > 0 && start_time_of(pid) == item.substr(colon + 1)) ours.push_back(pid);
  }
  if (ours.empty()) return;
  try {
    common::spawn_named("reap", [ours] {
      for (pid_t pid : ours) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    throw common::Panic("failed to spawn thread");
  }
}

sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndSignals) sigaddset(&set, sig);
  return set;
}

// The end signals that came in ignored (under nohup, or SIGINT for a job a shell started in the
// background): they stay ignored, here and across a restart in place, which keeps an ignored
// disposition. Read before any library's initialiser runs.
sigset_t came_ignored;

void note_ignored_at_start(int, char**, char**) {
  sigemptyset(&came_ignored);
  for (int sig : kEndSignals) {
    struct sigaction now{};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
      sigaddset(&came_ignored, sig);
    }
  }
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const note_ignored_early)(
    int, char**, char**) = note_ignored_at_start;

// The end signals the program takes: those that did not come in ignored.
sigset_t taken_signals() {
  sigset_t set = end_signals();
  for (int sig : kEndSignals) {
    if (sigismember(&came_ignored, sig) == 1) sigdelset(&set, sig);
  }
  return set;
}

// The end signals are blocked in every thread, the main one first, so that the web engine's
// processes (which keep the mask of the thread that starts them, though not its handlers) never
// die of a signal meant for the program: a terminal's Ctrl+C reaches the whole process group,
// and a desktop ends an application's scope with a SIGTERM to each of its processes. They end
// with the program all the same, once their connection to it closes. The main loop takes the
// signals from a signalfd; a thread that has them unblocked anyway (one a library started before
// the Builder, in a program that does not hold them from its start with
// hold_end_signals_from_start) runs the handler, which writes a byte that the loop reads too.
// (A program the opener launches starts with a clear mask: the toolkit's spawn clears it.)
int signal_pipe[2] = {-1, -1};
int signal_fd = -1;
pid_t main_tid = 0;
// Set once the exec is near: a signal another thread took goes on to the main thread, where it
// waits, pending, across the exec.
std::atomic<bool> signals_to_main{false};

void on_end_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(signal_pipe[1], &byte, 1);
  if (signals_to_main.load()) ::syscall(SYS_tgkill, ::getpid(), main_tid, sig);
  errno = saved;
}

// Takes every signal that came and was not taken yet: a byte in the pipe, or one waiting for the
// main thread. Whether there was one. Main thread only.
bool drain_signals() {
  bool any = false;
  unsigned char bytes[64];
  while (::read(signal_pipe[0], bytes, sizeof bytes) > 0) any = true;
  signalfd_siginfo info{};
  while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

gboolean on_signal_ready(gint fd, GIOCondition, gpointer data);

// Once per process, on the main thread, before the toolkit or the web engine starts a thread or
// a process. False when no pipe or signalfd could be made.
bool take_end_signals() {
  if (signal_pipe[0] >= 0) return true;
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const sigset_t taken = taken_signals();
  signal_fd = ::signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) return false;
  struct sigaction action{};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kEndSignals) {
    if (sigismember(&taken, sig) == 1) ::sigaction(sig, &action, nullptr);
  }
  // The ignored ones too: the web engine's launcher gives its processes default dispositions,
  // but leaves the mask.
  const sigset_t all = end_signals();
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  return true;
}

void install_signal_handlers(Core& core) {
  if (!take_end_signals()) throw common::Panic("no pipe for the signals");
  // The descriptors outlive a run: the watches of an earlier run in this process go first.
  static guint watches[2] = {0, 0};
  for (guint& watch : watches) {
    if (watch == 0) continue;
    if (GSource* old = g_main_context_find_source_by_id(nullptr, watch)) g_source_destroy(old);
  }
  watches[0] = g_unix_fd_add(signal_pipe[0], G_IO_IN, on_signal_ready, &core);
  watches[1] = g_unix_fd_add(signal_fd, G_IO_IN, on_signal_ready, &core);
}

// The new image is handed the standard streams and nothing else: a descriptor this image opened
// without close-on-exec (the web engine opens some) would stay open in it for good.
void close_all_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one.
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void fire_run_event(Core& core, RunEvent& event) {
  if (!core.run_event) return;
  App app = core.app();
  core.run_event(app, event);
}

gboolean on_signal_ready(gint, GIOCondition, gpointer data) {
  guarded([&] {
    Core& core = *static_cast<Core*>(data);
    if (!drain_signals()) return;
    if (core.exiting) {
      core.end_instead_of_restart("a signal came");
      return;
    }
    core.request_exit(std::nullopt);
  });
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication*, gpointer data) {
  guarded([&] {
    Core& core = *static_cast<Core*>(data);
    // The application lives until we end it, not until its last window closes.
    g_application_hold(G_APPLICATION(core.gtk_app));
    register_schemes(core);
    for (const WindowConfig& wc : core.config.windows) {
      auto made = core.create_window(wc);
      if (!made) throw common::Panic("configured window " + wc.label + ": " + made.error());
    }
    core.started = true;
    if (core.setup) {
      App app = core.app();
      auto ok = core.setup(app);
      if (!ok) throw common::Panic(ok.error());
    }
    RunEvent ready(RunEvent::Kind::Ready);
    fire_run_event(core, ready);
  });
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  return guarded([&] {
    Core& core = *static_cast<Core*>(data);
    if (!g_application_command_line_get_is_remote(line)) return 0;
    int argc = 0;
    GUnique<char*> argv(g_application_command_line_get_arguments(line, &argc));
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv.get()[i]);
    const char* cwd = g_application_command_line_get_cwd(line);
    for (const Plugin& p : core.plugins) {
      if (p.second_launch) {
        App app = core.app();
        (*p.second_launch)(app, args, cwd != nullptr ? cwd : "");
      }
    }
    return 0;
  });
}

}  // namespace

void Core::post(Task fn) {
  if (on_main()) {
    guarded([&] { fn(); });
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new Task(std::move(fn)),
                             free_posted);
}

common::Status Core::call(std::function<void()> fn) {
  if (on_main()) {
    fn();
    return {};
  }
  if (loop_ended.load()) return common::fail("the application has ended");
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  future.wait();
  return {};
}

const Plugin* Core::plugin(std::string_view name) const {
  for (const Plugin& p : plugins) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const WindowStateOptions* Core::window_state() const {
  for (const Plugin& p : plugins) {
    if (p.window_state) return &*p.window_state;
  }
  return nullptr;
}

bool Core::label_permitted(std::string_view label) const {
  for (const std::string& pattern : config.page.windows) {
    if (scope_matches(pattern, label)) return true;
  }
  return false;
}

WindowImpl* Core::find(std::string_view label) {
  for (auto& w : windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

void Core::emit_window_event(WindowImpl& w, WindowEvent& event) {
  if (!window_event) return;
  Window handle(shared_from_this(), w.label);
  window_event(handle, event);
}

void Core::request_exit(std::optional<int> code, bool restart_after) {
  if (exiting) {
    if (!code && !restart_after) end_instead_of_restart("a quit came");
    return;
  }
  RunEvent event(RunEvent::Kind::ExitRequested, code);
  event.restart = restart_after;
  fire_run_event(*this, event);
  if (event.exit_prevented()) return;
  if (restart_after) {
    restart = true;
    pause_for_test("decided");
  }
  exit_now(code.value_or(0));
}

void Core::exit_now(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  save_window_state();
  RunEvent event(RunEvent::Kind::Exit, code);
  fire_run_event(*this, event);
  if (!restart) {
    g_application_quit(G_APPLICATION(gtk_app));
    return;
  }
  // The loop turns on until the bus name has a keeper, and then once more: a quit that came
  // meanwhile (the menu's action, the page's command) is already queued, and is still heard.
  hand_over_name(*this, [app = shared_from_this()] {
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer gtk_app) -> gboolean {
          g_application_quit(G_APPLICATION(gtk_app));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(app->gtk_app), g_object_unref);
  });
}

// After the restart in place was decided the user's last word is a quit: the program ends.
void Core::end_instead_of_restart(std::string_view what) {
  if (!restart) return;
  restart = false;
  log()->info("exit: {} — ending instead of starting again", what);
  // Without waiting for the bus name's keeper, which ends with this process.
  if (!loop_ended.load()) g_application_quit(G_APPLICATION(gtk_app));
}

}  // namespace detail

using detail::Core;

void hold_end_signals_from_start(int argc, char** argv, char** envp) {
  // Noted before the block, as the framework's own entry would (which may run after this one).
  detail::note_ignored_at_start(argc, argv, envp);
  const sigset_t all = detail::end_signals();
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
}

common::Result<std::filesystem::path> program_path() {
  static const common::Result<std::filesystem::path> path =
      []() -> common::Result<std::filesystem::path> {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return common::fail("cannot find the program: " + ec.message());
    return program;
  }();
  return path;
}

const Config& App::config() const { return core_->config; }

bool App::manage_any(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(core_->mu);
  return core_->states.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->mu);
  for (const std::string& l : core_->labels) {
    if (l == label) return Window(core_, l);
  }
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->mu);
  std::vector<Window> out;
  for (const std::string& l : core_->labels) out.emplace_back(core_, l);
  return out;
}

common::Result<Window> App::create_window(WindowConfig config) const {
  std::optional<common::Result<detail::WindowImpl*>> made;
  auto done = core_->call([&] {
    if (!core_->started) {
      made = common::fail("windows can be created once the application runs");
      return;
    }
    made = core_->create_window(std::move(config));
  });
  if (!done) return common::fail(done.error());
  if (!*made) return common::fail(made->error());
  return Window(core_, (**made)->label);
}

void App::emit(std::string_view event, const nlohmann::json& payload) const {
  for (const Window& w : windows()) (void)w.emit(event, payload);
}

void App::exit(int code) const {
  core_->post([core = core_, code] { core->request_exit(code); });
}

void App::request_quit() const {
  core_->post([core = core_] { core->request_exit(std::nullopt); });
}

void App::keep_hidden() const { core_->kept_hidden.store(true); }

void App::restart() const {
  core_->post([core = core_] { core->request_exit(0, true); });
}

bool App::is_main_thread() const { return core_->on_main(); }

void App::run_on_main(Task fn) const { core_->post(std::move(fn)); }

common::Status App::run_on_main_and_wait(std::function<void()> fn) const {
  return core_->call(std::move(fn));
}

void App::spawn(Task task) const { core_->pool.submit(std::move(task)); }

void App::spawn_blocking(Task task) const {
  auto shared = std::make_shared<Task>(std::move(task));
  try {
    common::spawn_named("blocking", [shared] { (*shared)(); }).detach();
  } catch (const std::system_error&) {
    throw common::Panic("failed to spawn thread");
  }
}

void App::run(RunEventHandler handler) && {
  Core& core = *core_;
  core.run_event = std::move(handler);
  detail::pause_for_test("handlers");
  detail::install_signal_handlers(core);
  std::vector<std::string> args = detail::own_command_line();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status =
      g_application_run(G_APPLICATION(core.gtk_app), static_cast<int>(args.size()), argv.data());
  core.loop_ended = true;
  // A second instance hands its command line to the first and ends with the first's answer.
  if (!core.exiting) {
    common::log::flush_all();
    ::_exit(status);
  }
  common::log::flush_all();
  if (core.restart && !args.empty()) {
    // The keeper holds the bus name (and every call to it) until the new image takes it over.
    std::vector<std::string> env = detail::restart_environment(core.name_kept);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The restart was decided: from here a signal ends the program instead. It is blocked on
    // this thread; another thread that takes one passes it here; one that came is found now,
    // and one that comes later waits, pending, across the exec for the new image's loop.
    detail::signals_to_main.store(true);
    detail::pause_for_test("exec");
    if (detail::drain_signals()) {
      detail::log()->info("exit: a signal came — ending instead of starting again");
      common::log::flush_all();
      ::_exit(core.exit_code);
    }
    detail::close_all_on_exec();
    if (auto program = program_path()) {
      ::execve(program->c_str(), argv.data(), envp.data());
      detail::log()->error("restart of {} failed: {}", program->string(), std::strerror(errno));
    }
    // The copy that runs now, even if its folder has gone.
    ::execve("/proc/self/exe", argv.data(), envp.data());
    detail::log()->error("restart failed: {} — the program has ended; start it again",
                         std::strerror(errno));
    common::log::flush_all();
    // Not the clean end it was asked for: whoever started the program can tell.
    ::_exit(1);
  }
  ::_exit(core.exit_code);
}

Builder::Builder() : core_(std::make_shared<Core>()) {
  // Before this image starts any thread or process of the toolkit's or the web engine's.
  if (!detail::take_end_signals()) throw common::Panic("no pipe for the signals");
  // Before this image starts children of its own.
  detail::collect_old_children();
  // Window and webview operations of pages are part of the framework itself.
  core_->plugins.push_back(Plugin{.name = "window"});
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  core_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

void Builder::manage_any(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(core_->mu);
  core_->states.emplace(type, std::move(state));
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event = std::move(handler);
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
  core_->menu_event = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  core_->setup = std::move(fn);
  return *this;
}

common::Result<App> Builder::build(Context context) && {
  (void)program_path();  // read now, before anything can move the program
  std::shared_ptr<Core> core = std::move(core_);
  core->config = std::move(context.config);
  core->main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return common::fail(std::string("cannot open display ") +
                        (display != nullptr && *display != '\0' ? display : "(none)"));
  }
  if (core->config.identifier.empty() ||
      !g_application_id_is_valid(core->config.identifier.c_str())) {
    return common::fail("invalid application identifier \"" + core->config.identifier + "\"");
  }
  core->secret = detail::random_secret();
  std::string origin = detail::url_origin(core->config.front_end);
  if (!origin.empty()) core->page_origins.push_back(origin);
  // "localhost" and the loopback address are the same server for the page.
  if (origin.starts_with("http://localhost:")) {
    core->page_origins.push_back("http://127.0.0.1:" + origin.substr(17));
  }
  for (const WindowConfig& wc : core->config.windows) {
    if (wc.label.empty()) return common::fail("a configured window has no label");
  }
  bool single = false;
  for (const Plugin& p : core->plugins) single = single || p.second_launch.has_value();
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (single ? 0 : G_APPLICATION_NON_UNIQUE));
  // A restart in place whose bus name a keeper holds takes the name over from it (the keeper
  // allows that; a program that runs as usual does not).
  if (const char* kept = std::getenv(detail::kRestartNameKept); kept != nullptr) {
    ::unsetenv(detail::kRestartNameKept);
    if (single) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_REPLACE);
  }
  core->gtk_app = gtk_application_new(core->config.identifier.c_str(), flags);
  g_set_application_name(core->config.product_name.c_str());
  g_signal_connect(core->gtk_app, "startup", G_CALLBACK(detail::on_startup), core.get());
  g_signal_connect(core->gtk_app, "command-line", G_CALLBACK(detail::on_command_line), core.get());

  auto paths = Paths(core->config.identifier);
  auto data = paths.app_data_dir();
  auto cache = paths.app_cache_dir();
  // Web data beside the application's own folders; see Paths for the layout.
  std::string webkit_data =
      data ? (*data).parent_path().string() + "/WebKit/" + core->config.identifier : std::string();
  std::string webkit_cache = cache ? ((*cache) / "WebKit").string() : std::string();
  GRef<WebKitWebsiteDataManager> manager =
      GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
          "base-data-directory", webkit_data.empty() ? nullptr : webkit_data.c_str(),
          "base-cache-directory", webkit_cache.empty() ? nullptr : webkit_cache.c_str(), nullptr));
  if (data) {
    std::string cookies = (*data).parent_path().string() + "/HTTPStorages/" +
                          core->config.identifier + ".binarycookies";
    g_mkdir_with_parents((*data).parent_path().string().append("/HTTPStorages").c_str(), 0700);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  core->web_context = GRef<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  {
    std::string saved;
    if (auto dir = paths.app_config_dir()) {
      std::ifstream in(*dir / "window-state.json");
      saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto parsed = nlohmann::json::parse(saved, nullptr, false);
    if (parsed.is_object()) core->saved_geometry = std::move(parsed);
  }
  return App(std::move(core));
}

}  // namespace platform::webview

namespace platform::webview {

App headless_app(Config config) {
  (void)program_path();
  auto core = std::make_shared<detail::Core>();
  core->config = std::move(config);
  core->main_thread = std::this_thread::get_id();
  // No event loop will run: waits for the main thread fail at once instead of hanging.
  core->loop_ended = true;
  return App(std::move(core));
}

}  // namespace platform::webview
