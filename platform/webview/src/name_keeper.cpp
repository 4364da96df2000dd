// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The application's bus name across a restart in place. The old image ends its loop and the new
// one registers anew a moment later; in between nobody would own the name, so that a launch
// would become a program of its own and a quit sent over the bus would be lost. A keeper process
// (this program, started in the keeper's role) queues for the name while the old image still
// owns it, gets it the instant the old image lets go, holds every call made to the name, and
// hands them, in order, to the new image once that has taken the name over (which the keeper
// allows; it leaves the name's line then); their answers go back to the callers. The keeper
// ends with its parent.
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "core.hpp"

namespace platform::webview {
namespace {

using namespace std::chrono_literals;

// Set on the keeper's command alone: the name to keep, and the process it keeps it for.
constexpr const char* kKeepName = "PLOVIK_KEEP_NAME";
constexpr const char* kKeepFor = "PLOVIK_KEEP_NAME_FOR";
// What the keeper writes once it waits in line for the name.
constexpr std::string_view kQueued = "queued\n";

// RequestName's flag and answers (the numbers D-Bus gives them).
constexpr guint32 kAllowReplacement = 1;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kInQueue = 2;

// How long the old image waits for its keeper before it goes without one.
constexpr auto kKeeperStart = 10s;
// How long the keeper holds calls for a new image that does not come.
constexpr auto kLongestKeep = 60s;
// How long a handed-over call may take in the new image.
constexpr int kHandOverCallMs = 120'000;

// ---- The keeper -------------------------------------------------------------------------

struct Keeper {
  std::string name;
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  // What the bus delivered, in its order: calls to the name and the name's comings and goings.
  // Filled by GDBus's own thread, emptied on the keeper's loop.
  std::mutex mu;
  std::deque<GDBusMessage*> arrived;  // owned references; guarded by mu
  // Loop only.
  std::deque<GDBusMessage*> held;  // calls waiting for the new image (owned references)
  bool handed_over = false;        // the new image has the name: calls go on to it
  int in_flight = 0;               // handed-over calls not answered yet
};

bool is_name_signal(GDBusMessage* message, const std::string& name, const char* member) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return false;
  if (g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0) return false;
  if (g_strcmp0(g_dbus_message_get_member(message), member) != 0) return false;
  GVariant* body = g_dbus_message_get_body(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) return false;
  const gchar* which = nullptr;
  g_variant_get(body, "(&s)", &which);
  return which != nullptr && name == which;
}

std::string call_text(GDBusMessage* call) {
  const char* interface = g_dbus_message_get_interface(call);
  const char* member = g_dbus_message_get_member(call);
  return std::string(interface != nullptr ? interface : "?") + "." +
         (member != nullptr ? member : "?");
}

void answer_with_error(Keeper& k, GDBusMessage* call, const char* error_name,
                       const std::string& text) {
  if ((g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0) return;
  GDBusMessage* back = g_dbus_message_new_method_error_literal(call, error_name, text.c_str());
  (void)g_dbus_connection_send_message(k.bus, back, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
  g_object_unref(back);
}

// The answer to `call` that `answer` (the new image's, to the keeper) gives, addressed back to
// the caller.
void relay_answer(Keeper& k, GDBusMessage* call, GDBusMessage* answer) {
  GErrorOut error;
  GDBusMessage* back = g_dbus_message_copy(answer, error.out());
  if (back == nullptr) {
    answer_with_error(k, call, "org.freedesktop.DBus.Error.Failed", error.message());
    return;
  }
  g_dbus_message_set_reply_serial(back, g_dbus_message_get_serial(call));
  g_dbus_message_set_destination(back, g_dbus_message_get_sender(call));
  g_dbus_message_set_sender(back, nullptr);
  (void)g_dbus_connection_send_message(k.bus, back, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
  g_object_unref(back);
}

// Once the new image has the name the keeper leaves the line for it: still waiting in it, the
// keeper would get the name back whenever the new image lets go of it, and hand each call to the
// name on to the name, that is to itself. Sent before anything goes on, so that whatever the
// keeper hands on afterwards reaches whoever owns the name then, never the keeper.
void leave_the_line(Keeper& k) {
  g_dbus_connection_call(k.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", k.name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

void end_when_done(Keeper& k) {
  if (k.handed_over && k.held.empty() && k.in_flight == 0) g_main_loop_quit(k.loop);
}

struct InFlight {
  Keeper* keeper;
  GDBusMessage* call;  // owned
};

void on_handed_over_answer(GObject* source, GAsyncResult* result, gpointer data) {
  detail::guarded([&] {
    auto* flight = static_cast<InFlight*>(data);
    Keeper& k = *flight->keeper;
    GErrorOut error;
    GDBusMessage* answer = g_dbus_connection_send_message_with_reply_finish(
        G_DBUS_CONNECTION(source), result, error.out());
    if (answer != nullptr) {
      relay_answer(k, flight->call, answer);
      g_object_unref(answer);
    } else {
      GUnique<gchar> remote(g_dbus_error_get_remote_error(*error.out()));
      answer_with_error(k, flight->call,
                        remote ? remote.get() : "org.freedesktop.DBus.Error.Failed",
                        error.message());
    }
    g_object_unref(flight->call);
    delete flight;
    --k.in_flight;
    end_when_done(k);
  });
}

// Sends a held call on to whoever owns the name now (the new image).
void hand_over(Keeper& k, GDBusMessage* call) {
  GErrorOut error;
  GDBusMessage* onward = g_dbus_message_copy(call, error.out());
  if (onward == nullptr) {
    answer_with_error(k, call, "org.freedesktop.DBus.Error.Failed", error.message());
    g_object_unref(call);
    return;
  }
  g_dbus_message_set_sender(onward, nullptr);
  if ((g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0) {
    (void)g_dbus_connection_send_message(k.bus, onward, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                         nullptr);
    g_object_unref(onward);
    g_object_unref(call);
    return;
  }
  ++k.in_flight;
  g_dbus_connection_send_message_with_reply(k.bus, onward, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                            kHandOverCallMs, nullptr, nullptr,
                                            on_handed_over_answer, new InFlight{&k, call});
  g_object_unref(onward);
}

// The new image took the name over; everything the bus sent here before this came first, so
// nothing held is left behind.
void go_on(Keeper& k) {
  detail::log()->info("restart: the program has started again — {} held call(s) go on",
                      k.held.size());
  k.handed_over = true;
  leave_the_line(k);
  while (!k.held.empty()) {
    GDBusMessage* call = k.held.front();
    k.held.pop_front();
    hand_over(k, call);
  }
}

gboolean take_arrivals(gpointer data) {
  detail::guarded([&] {
    Keeper& k = *static_cast<Keeper*>(data);
    std::deque<GDBusMessage*> now;
    {
      std::lock_guard lock(k.mu);
      now.swap(k.arrived);
    }
    for (GDBusMessage* message : now) {
      // After the hand-over the name comes back (and goes again) only if the new image let go of
      // it before the keeper had left the line, which the keeper has asked for by then.
      if (is_name_signal(message, k.name, "NameAcquired")) {
        if (!k.handed_over) {
          detail::log()->info("restart: the bus name is kept until the program has started again");
        }
      } else if (is_name_signal(message, k.name, "NameLost")) {
        if (!k.handed_over) go_on(k);
      } else if (k.handed_over) {
        // Sent to the name while it had come back here: it goes on to whoever has it now.
        hand_over(k, message);
        continue;
      } else {
        detail::log()->info("restart: holding {} until the program has started again",
                            call_text(message));
        k.held.push_back(message);
        continue;
      }
      g_object_unref(message);
    }
    end_when_done(k);
  });
  return G_SOURCE_REMOVE;
}

// On GDBus's thread: the calls to the name are the keeper's alone (nothing else may answer
// them); they and the name's signals go to the loop in the bus's order.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  Keeper& k = *static_cast<Keeper*>(data);
  if (!incoming) return message;
  const bool call = g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                    k.name == (g_dbus_message_get_destination(message) != nullptr
                                   ? g_dbus_message_get_destination(message)
                                   : "");
  const bool about_name = is_name_signal(message, k.name, "NameAcquired") ||
                          is_name_signal(message, k.name, "NameLost");
  if (!call && !about_name) return message;
  {
    std::lock_guard lock(k.mu);
    k.arrived.push_back(about_name ? static_cast<GDBusMessage*>(g_object_ref(message)) : message);
  }
  g_main_context_invoke(nullptr, take_arrivals, &k);
  return about_name ? message : nullptr;
}

gboolean give_up(gpointer data) {
  detail::guarded([&] {
    Keeper& k = *static_cast<Keeper*>(data);
    if (k.handed_over) return;
    detail::log()->warn(
        "restart: the program did not start again within {}s — {} held call(s) are refused",
        std::chrono::duration_cast<std::chrono::seconds>(kLongestKeep).count(), k.held.size());
    for (GDBusMessage* call : k.held) {
      answer_with_error(k, call, "org.freedesktop.DBus.Error.NoServer",
                        "the program did not start again");
      g_object_unref(call);
    }
    k.held.clear();
    g_main_loop_quit(k.loop);
  });
  return G_SOURCE_REMOVE;
}

[[noreturn]] void keep(const std::string& name, pid_t parent) {
  // The end signals are the program's, which takes them as a quit: the keeper, in the program's
  // process group, gets a Ctrl+C or a closing terminal's hang-up too (and every process one at
  // logout), and ending of one would lose the calls it holds. It ends with the program instead.
  // They came blocked, so none could end it before this.
  for (int sig : detail::kEndSignals) ::signal(sig, SIG_IGN);
  // Started as /proc/self/exe: a name that says what it is.
  ::prctl(PR_SET_NAME, "name-keeper");
  // Ends with the image it keeps the name for (an exec keeps the process, so not then).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  static Keeper k;
  k.name = name;
  GErrorOut error;
  k.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (k.bus == nullptr) {
    detail::log()->warn("restart: no session bus to keep the name on: {}", error.message());
    ::_exit(1);
  }
  k.loop = g_main_loop_new(nullptr, FALSE);
  g_dbus_connection_add_filter(k.bus, filter, &k, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      k.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kAllowReplacement), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
  guint32 answer = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  if (answer != kInQueue && answer != kPrimaryOwner) {
    detail::log()->warn("restart: could not wait for the bus name {}: {}", name,
                        reply == nullptr ? error.message() : "refused");
    ::_exit(1);
  }
  if (!common::write_all(STDOUT_FILENO, kQueued)) ::_exit(1);
  ::close(STDOUT_FILENO);
  g_timeout_add_seconds(
      static_cast<guint>(std::chrono::duration_cast<std::chrono::seconds>(kLongestKeep).count()),
      give_up, &k);
  g_main_loop_run(k.loop);
  // The last answers may still wait in the connection's queue.
  (void)g_dbus_connection_flush_sync(k.bus, nullptr, nullptr);
  common::log::flush_all();
  ::_exit(0);
}

}  // namespace

void keep_name_if_asked() {
  const char* name = std::getenv(kKeepName);
  const char* parent = std::getenv(kKeepFor);
  if (name == nullptr || parent == nullptr) return;
  const std::string kept = name;
  const auto pid = static_cast<pid_t>(std::atoi(parent));
  ::unsetenv(kKeepName);
  ::unsetenv(kKeepFor);
  detail::guarded([&] { keep(kept, pid); });
  ::_exit(1);
}

// ---- The old image's side ----------------------------------------------------------------

namespace detail {
namespace {

struct HandOver {
  std::shared_ptr<Core> core;
  std::function<void()> then;
  common::UniqueFd output;  // the keeper's standard output
  guint watch = 0;
  guint timer = 0;
  std::string said;
};

// Ends the hand-over (its sources are gone or going) and goes on with the exit.
void finish(HandOver* h) {
  if (h->watch != 0) g_source_remove(h->watch);
  if (h->timer != 0) g_source_remove(h->timer);
  auto then = std::move(h->then);
  delete h;
  then();
}

// Without a keeper the restart goes on as before: the name is free until the new image has it.
void go_without(HandOver* h, std::string_view why) {
  log()->warn(
      "restart: no keeper for the bus name ({}) — a launch meanwhile may not find the program",
      why);
  h->core->keeper.reset();
  finish(h);
}

void on_released(GObject* source, GAsyncResult* result, gpointer data) {
  guarded([&] {
    auto* h = static_cast<HandOver*>(data);
    GErrorOut error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply == nullptr) {
      go_without(h, error.message());
      return;
    }
    g_variant_unref(reply);
    // The keeper has the name now. Every call the bus sent here before it came ahead of this
    // answer and waits on this loop, at a higher priority than the loop's end.
    h->core->name_kept = true;
    finish(h);
  });
}

gboolean on_keeper_output(gint fd, GIOCondition, gpointer data) {
  return guarded([&]() -> gboolean {
    auto* h = static_cast<HandOver*>(data);
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
    if (n > 0) h->said.append(buf, static_cast<std::size_t>(n));
    if (n > 0 && h->said.size() < kQueued.size()) return G_SOURCE_CONTINUE;
    h->watch = 0;
    if (h->said != kQueued) {
      go_without(h, "it ended without the name");
      return G_SOURCE_REMOVE;
    }
    if (h->timer != 0) g_source_remove(h->timer);
    h->timer = 0;
    // The keeper waits in line: let go of the name while this loop still answers calls.
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(h->core->gtk_app));
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", h->core->config.identifier.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_released, h);
    return G_SOURCE_REMOVE;
  });
}

gboolean on_keeper_late(gpointer data) {
  guarded([&] {
    auto* h = static_cast<HandOver*>(data);
    h->timer = 0;
    go_without(h, "it did not answer in time");
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

void hand_over_name(Core& core, std::function<void()> then) {
  GApplication* app = G_APPLICATION(core.gtk_app);
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  // A program that is not the single instance of its bus has no name to keep.
  if (bus == nullptr || (g_application_get_flags(app) & G_APPLICATION_NON_UNIQUE) != 0) {
    then();
    return;
  }
  auto* h = new HandOver{core.shared_from_this(), std::move(then)};
  // The image that runs now, whatever became of its file: the keeper's part is in every image.
  common::Command cmd("/proc/self/exe");
  cmd.env(kKeepName, core.config.identifier)
      .env(kKeepFor, std::to_string(::getpid()))
      .block_signals(kEndSignals)
      .set_stdin(common::Stdio::null())
      .set_stdout(common::Stdio::pipe());
  auto keeper = cmd.spawn();
  if (!keeper) {
    go_without(h, keeper.error());
    return;
  }
  h->output = keeper->take_stdout();
  core.keeper.emplace(std::move(*keeper));
  h->watch =
      g_unix_fd_add(h->output.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    on_keeper_output, h);
  h->timer = g_timeout_add(
      static_cast<guint>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kKeeperStart).count()),
      on_keeper_late, h);
}

}  // namespace detail
}  // namespace platform::webview
