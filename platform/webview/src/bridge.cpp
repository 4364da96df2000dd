// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The command bridge between a page and the application.
//
// SECURITY: WebKitGTK's script message handlers do not say which frame or origin sent a
// message. So the bridge script goes only into the top frame of the front end's pages, and it
// carries a secret made for this run; a message without the secret, from a window that may not
// call commands, or from a view that does not show the front end is refused.
#include "core.hpp"

namespace platform::webview {
namespace detail {
namespace {

// Name of the script message handler, substituted into the script as `handlers.@HANDLER@`; the
// signal detail in install_bridge is written out as "plovik", so both must change together.
constexpr const char* kHandler = "plovik";

// Runs at document start, before any script of the page.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  var origins = @ORIGINS@;
  if (origins.indexOf(window.location.origin) < 0) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.@HANDLER@) return;
  var secret = "@SECRET@";
  var post = handlers.@HANDLER@.postMessage.bind(handlers.@HANDLER@);
  var listeners = new Map();
  var channels = new Map();
  var nextChannel = 1;
  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = typeof onmessage === "function" ? onmessage : null;
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return "__CHANNEL__:" + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };
  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ secret: secret, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then(function (reply) {
      var r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r.ok;
    }, function (e) {
      throw (e && e.message) ? e.message : String(e);
    });
  }
  function listen(event, handler) {
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    var entry = function (e) { handler(e); };
    listeners.get(name).add(entry);
    return Promise.resolve(function () {
      var set = listeners.get(name);
      if (set) set.delete(entry);
    });
  }
  var ipc = Object.freeze({
    event: function (name, payload) {
      var set = listeners.get(name);
      if (!set) return;
      Array.from(set).forEach(function (h) {
        try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
      });
    },
    channel: function (id, message) {
      var c = channels.get(id);
      if (c && c.onmessage) {
        try { c.onmessage(message); } catch (e) { console.error(e); }
      }
    }
  });
  var api = Object.freeze({ invoke: invoke, listen: listen, Channel: Channel });
  Object.defineProperty(window, "__PLOVIK__", { value: api });
  Object.defineProperty(window, "__PLOVIK_IPC__", { value: ipc });
})();
)JS";

// Replaces every occurrence of `from`, resuming the search after the inserted text so a
// replacement that itself contains `from` is not scanned again; for example "@H@.@H@" with
// "plovik" gives "plovik.plovik".
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The one answer of a page call. WebKit objects are touched and released on the main thread
// only, whichever thread answers or drops the call.
class WebKitReply final : public Reply {
 public:
  // Takes its own reference to the reply and the JS context so both stay valid after the signal
  // handler returns and until the main thread delivers the answer.
  WebKitReply(std::weak_ptr<Core> core, WebKitScriptMessageReply* reply, JSCContext* context)
      : core_(std::move(core)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // An Invoke that dropped its last reference without answering ends here, and the page's promise
  // rejects with this text.
  ~WebKitReply() override {
    if (reply_ != nullptr) send(false, "the command was dropped without an answer");
  }

  // Only the first call answers: the pointers are swapped to null, so later calls return at once.
  // With `ok`, `text` is pasted in raw and must already be JSON ("3" gives {"ok":3}); an error
  // text is escaped by nlohmann, with invalid UTF-8 replaced.
  void send(bool ok, std::string text) override {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    if (reply == nullptr) return;
    std::string envelope = ok ? "{\"ok\":" + text + "}"
                              : nlohmann::json{{"err", std::move(text)}}.dump(
                                    -1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Runs on the main thread: hands the envelope to the page as a string (the bridge script
    // JSON.parses it) and drops the references taken in the constructor.
    auto deliver = [reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (auto core = core_.lock(); core && !core->loop_ended) {
      core->post(std::move(deliver));
    }
    // Without a running loop the page is gone too; the references die with the process.
  }

 private:
  std::weak_ptr<Core> core_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// One per window connection, freed by the destroy-notify when the signal is disconnected. It holds
// the label rather than a WindowImpl pointer, so a closed window is looked up afresh and comes
// back null.
struct MessageTarget {
  std::weak_ptr<Core> core;
  std::string label;
};

// The reply object is made before any check so that every path, including refusals, answers the
// page; returning TRUE tells WebKit the reply is being handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  return guarded([&]() -> gboolean {
    auto* t = static_cast<MessageTarget*>(data);
    auto core = t->core.lock();
    auto answer = std::make_shared<WebKitReply>(t->core, reply, jsc_value_get_context(value));
    WindowImpl* w = core ? core->find(t->label) : nullptr;
    // A Core that is gone, an unknown window label or a non-string message are all refused the
    // same way.
    if (w == nullptr || !jsc_value_is_string(value)) {
      answer->send(false, "malformed command message");
      return TRUE;
    }
    GUnique<char> text(jsc_value_to_string(value));
    // A null conversion becomes an empty string, which then fails to parse and is answered as
    // malformed.
    dispatch_message(*core, *w, text ? std::string(text.get()) : std::string(), answer);
    return TRUE;
  });
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(const std::string& a, const std::string& b) {
  // The length check returns early; only the contents are compared in constant time, by OR-ing the
  // XOR of every byte pair.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Substitutes the allowed origins as a JSON array, the run's secret and the handler name, then
// injects the script into the top frame at document start and registers the reply-capable handler
// in the default script world.
void install_bridge(Core& core, WindowImpl& w) {
  nlohmann::json origins = core.page_origins;
  std::string source = replace_all(kBridgeScript, "@ORIGINS@", origins.dump());
  source = replace_all(std::move(source), "@SECRET@", core.secret);
  source = replace_all(std::move(source), "@HANDLER@", kHandler);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(), kHandler,
                                                                         nullptr);
  g_signal_connect_data(
      w.content.get(), "script-message-with-reply-received::plovik", G_CALLBACK(on_message),
      new MessageTarget{core.weak_from_this(), w.label},
      [](gpointer d, GClosure*) { delete static_cast<MessageTarget*>(d); },
      static_cast<GConnectFlags>(0));
}

void dispatch_message(Core& core, WindowImpl& w, const std::string& text,
                      std::shared_ptr<Reply> reply) {
  // Parsing without exceptions: bad JSON yields a discarded value, which is not an object and is
  // refused below.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message["secret"].is_string() || !message["cmd"].is_string()) {
    reply->send(false, "malformed command message");
    return;
  }
  std::string command = message["cmd"].get<std::string>();
  const char* uri = w.view != nullptr ? webkit_web_view_get_uri(w.view) : nullptr;
  // Any one of a wrong secret, a window outside the permitted patterns, or a view not showing the
  // front end refuses the call; the URI is logged for diagnosis only.
  if (!same_secret(message["secret"].get<std::string>(), core.secret) || !w.permitted ||
      !core.shows_front_end(w)) {
    log()->warn("refused command {} from window {} ({})", command, w.label,
                uri != nullptr ? uri : "no page");
    reply->send(false, "command " + command + " is not allowed here");
    return;
  }
  // A missing or null `args` becomes an empty object, so Invoke::arg reports missing keys rather
  // than type errors.
  nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json();
  if (args.is_null()) args = nlohmann::json::object();
  // From here the Invoke owns the reply; answering or dropping it is what reaches the page.
  Invoke call(core.app(), command, std::move(args), w.label, std::move(reply));
  if (command.starts_with("plugin:")) {
    // Seven is the length of "plugin:"; "plugin:window|close" yields plugin "window" and command
    // "close". Without a "|" no plugin is found.
    std::string rest = command.substr(7);
    std::size_t bar = rest.find('|');
    const Plugin* plugin = bar == std::string::npos ? nullptr : core.plugin(rest.substr(0, bar));
    // Plugin commands never fall through to the application's invoke handler, even when the plugin
    // does not know the command.
    if (plugin != nullptr && handle_plugin_command(core, *plugin, rest.substr(bar + 1), call)) {
      return;
    }
  } else if (core.invoke && core.invoke(call)) {
    return;
  }
  // A handler that returned false, or returned true without answering, leaves the call open; only
  // the still-open case is rejected here.
  if (!call.answered()) call.reject("command " + command + " not found");
}

}  // namespace detail
}  // namespace platform::webview
