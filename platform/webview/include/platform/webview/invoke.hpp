// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Page commands. A page calls `window.__PLOVIK__.invoke("name", {args})`, which returns a
// promise; the application's InvokeHandler gets an `Invoke`, reads the arguments with their
// types, and answers once with a JSON value or an error text (the page's promise then rejects
// with that text as a string).
//
//   bool dispatch(Invoke& call) {
//     if (call.command() == "hold_quit") {
//       auto secs = call.arg<std::uint64_t>("secs");
//       if (!secs) return call.reject(secs.error()), true;
//       call.resolve(nullptr);
//       return true;
//     }
//     return false;
//   }
//
// An Invoke can be moved to another thread and answered there. One that is dropped without an
// answer rejects the call. Answers reach the page through the main thread.
//
// Page side (injected into the top frame of the front end's pages only):
//   __PLOVIK__.invoke(name, args) -> Promise
//   __PLOVIK__.listen(event, handler) -> function that stops listening
//   new __PLOVIK__.Channel(onmessage): passed as an argument, it lets the command send messages
//   back while it runs (Channel::send).
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace platform::webview {

namespace detail {
// Delivers the one answer of a call; thread-safe. `ok` carries JSON text, otherwise an error.
struct Reply {
  virtual ~Reply() = default;
  virtual void send(bool ok, std::string text) = 0;
};
}  // namespace detail

// A page's channel: messages sent here reach the page's Channel object in the window that
// made the call. Copyable; send() works from any thread and does nothing once the window is gone
// or while it shows a page other than the front end's.
class Channel {
 public:
  Channel(std::weak_ptr<detail::Core> core, std::string label, std::uint32_t id)
      : core_(std::move(core)), label_(std::move(label)), id_(id) {}
  void send(const nlohmann::json& message) const;
  // The same, with the object keys in the order given (a template, so that other values keep
  // converting to nlohmann::json unambiguously).
  template <typename J>
  requires std::same_as<J, nlohmann::ordered_json>
  void send(const J& message) const {
    send_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  std::uint32_t id() const { return id_; }

 private:
  void send_text(const std::string& json) const;

  std::weak_ptr<detail::Core> core_;
  std::string label_;
  std::uint32_t id_;
};

class Invoke {
 public:
  Invoke(App app, std::string command, nlohmann::json args, std::string window_label,
         std::shared_ptr<detail::Reply> reply);
  Invoke(Invoke&&) noexcept = default;
  Invoke& operator=(Invoke&&) noexcept = default;
  ~Invoke();

  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  App& app() { return app_; }
  // The window whose page made the call.
  Window window() const { return Window(app_.core(), window_label_); }
  const std::string& window_label() const { return window_label_; }

  // Reads argument `key` as T: bool, std::string, std::uint64_t (a whole number from 0),
  // double, std::vector<std::uint8_t> (an array of 0 to 255), std::map<std::string,
  // std::string>, Channel, or std::optional of one of them (absent or null gives nothing). The
  // error is the text the page gets: "invalid args `secs` for command `hold_quit`: ...".
  template <typename T>
  common::Result<T> arg(std::string_view key) const;

  // The value reaches the page with its object keys in the order given.
  void resolve(const nlohmann::ordered_json& value);
  void reject(std::string message);
  // Resolves with the value or rejects with the error.
  void answer(const common::Result<nlohmann::ordered_json>& result);
  bool answered() const { return reply_ == nullptr; }

 private:
  template <typename T>
  struct OptionalOf {
    using type = void;
  };
  template <typename T>
  struct OptionalOf<std::optional<T>> {
    using type = T;
  };
  // Reads a present value; the error is the reason only ("expected a boolean, got 3").
  template <typename T>
  common::Result<T> read(const nlohmann::json& value) const;
  const nlohmann::json* find(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view why) const;

  App app_;
  std::string command_;
  nlohmann::json args_;
  std::string window_label_;
  std::shared_ptr<detail::Reply> reply_;
};

template <>
common::Result<bool> Invoke::read<bool>(const nlohmann::json&) const;
template <>
common::Result<std::string> Invoke::read<std::string>(const nlohmann::json&) const;
template <>
common::Result<std::uint64_t> Invoke::read<std::uint64_t>(const nlohmann::json&) const;
template <>
common::Result<double> Invoke::read<double>(const nlohmann::json&) const;
template <>
common::Result<std::vector<std::uint8_t>> Invoke::read<std::vector<std::uint8_t>>(
    const nlohmann::json&) const;
template <>
common::Result<std::map<std::string, std::string>> Invoke::read<std::map<std::string, std::string>>(
    const nlohmann::json&) const;
template <>
common::Result<Channel> Invoke::read<Channel>(const nlohmann::json&) const;

template <typename T>
common::Result<T> Invoke::arg(std::string_view key) const {
  const nlohmann::json* value = find(key);
  using Inner = typename OptionalOf<T>::type;
  if constexpr (!std::is_void_v<Inner>) {
    if (value == nullptr || value->is_null()) return T{};
    auto r = read<Inner>(*value);
    if (!r) return common::fail(invalid(key, r.error()));
    return T{std::move(*r)};
  } else {
    if (value == nullptr) {
      return common::fail(
          invalid(key, "command " + command_ + " missing required key " + std::string(key)));
    }
    auto r = read<T>(*value);
    if (!r) return common::fail(invalid(key, r.error()));
    return r;
  }
}

}  // namespace platform::webview
