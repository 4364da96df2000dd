// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "platform/webview/invoke.hpp"

#include <charconv>

#include "core.hpp"

namespace platform::webview {
namespace {

// Prefix of the string the page sends in place of a channel; read<Channel> takes the decimal id
// that follows it.
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A short description of a value for an error text: `"x"`, `-1`, `an array`.
std::string shown(const nlohmann::json& v) {
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  // Invalid UTF-8 in a string is replaced instead of throwing, so an error text can always be
  // built. Arrays and objects have already returned, so a large value is never dumped whole.
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Caps the text at 40 characters: a 50-character dump keeps its first 37 and gains "...", 40 in
  // all.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

}  // namespace

// Dumps with invalid UTF-8 replaced, so a malformed string inside the message cannot throw here.
void Channel::send(const nlohmann::json& message) const {
  send_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Channel::send_text(const std::string& json) const {
  // The core is held weakly, and once it is gone the message is dropped. Otherwise id 7 and text
  // {"a":1} become the script ipc.channel(7,{"a":1}), delivered to the window labelled label_.
  auto core = core_.lock();
  if (!core) return;
  (void)core->deliver_to_page(label_, "ipc.channel(" + std::to_string(id_) + "," + json + ")");
}

Invoke::Invoke(App app, std::string command, nlohmann::json args, std::string window_label,
               std::shared_ptr<detail::Reply> reply)
    : app_(std::move(app)),
      command_(std::move(command)),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      reply_(std::move(reply)) {}

Invoke::~Invoke() {
  // An invocation dropped without resolve or reject still answers the page, with a rejection that
  // names the command, so the caller does not wait forever.
  if (reply_) reject("command " + command_ + " ended without an answer");
}

void Invoke::resolve(const nlohmann::ordered_json& value) {
  // std::exchange clears reply_ before sending, so only the first of resolve, reject or the
  // destructor answers. Later calls find it null and do nothing.
  if (auto r = std::exchange(reply_, nullptr)) {
    r->send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

void Invoke::reject(std::string message) {
  if (auto r = std::exchange(reply_, nullptr)) r->send(false, std::move(message));
}

void Invoke::answer(const common::Result<nlohmann::ordered_json>& result) {
  if (result) {
    resolve(*result);
  } else {
    reject(result.error());
  }
}

// Null when the args are not an object (an array, say) or lack the key. The pointer points into
// args_ and is valid as long as this Invoke is.
const nlohmann::json* Invoke::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Invoke::invalid(std::string_view key, std::string_view why) const {
  // Key "path", command "open" and why "expected a string, got 3" give "invalid args `path` for
  // command `open`: expected a string, got 3".
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(why);
}

template <>
common::Result<bool> Invoke::read<bool>(const nlohmann::json& v) const {
  if (!v.is_boolean()) return common::fail("expected a boolean, got " + shown(v));
  return v.get<bool>();
}

template <>
common::Result<std::string> Invoke::read<std::string>(const nlohmann::json& v) const {
  if (!v.is_string()) return common::fail("expected a string, got " + shown(v));
  return v.get<std::string>();
}

template <>
common::Result<std::uint64_t> Invoke::read<std::uint64_t>(const nlohmann::json& v) const {
  // Only non-negative integers pass: -1 is a signed integer and 1.5 a float, so both are refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return common::fail("expected a whole number from 0, got " + shown(v));
}

template <>
common::Result<double> Invoke::read<double>(const nlohmann::json& v) const {
  // Any JSON number passes, integers included, and is converted to double.
  if (!v.is_number()) return common::fail("expected a number, got " + shown(v));
  return v.get<double>();
}

template <>
common::Result<std::vector<std::uint8_t>> Invoke::read<std::vector<std::uint8_t>>(
    const nlohmann::json& v) const {
  if (!v.is_array()) return common::fail("expected an array of byte values, got " + shown(v));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // Each element must be a non-negative integer of at most 255. [1, 256] fails at 256, and no
    // partial vector is returned.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
      return common::fail("expected a byte value from 0 to 255, got " + shown(item));
    }
    out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return out;
}

template <>
common::Result<std::map<std::string, std::string>> Invoke::read<std::map<std::string, std::string>>(
    const nlohmann::json& v) const {
  if (!v.is_object()) return common::fail("expected an object of strings, got " + shown(v));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Every value must be a string; the first that is not fails the whole read, with its key in
    // the message.
    if (!it.value().is_string()) {
      return common::fail("expected a string for \"" + it.key() + "\", got " + shown(it.value()));
    }
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

template <>
common::Result<Channel> Invoke::read<Channel>(const nlohmann::json& v) const {
  if (v.is_string()) {
    std::string_view text = v.get_ref<const std::string&>();
    if (text.starts_with(kChannelPrefix)) {
      std::string_view digits = text.substr(kChannelPrefix.size());
      std::uint32_t id = 0;
      // "__CHANNEL__:7" gives id 7. from_chars fails on digits beyond the uint32 range, and the
      // end check refuses trailing text such as "7x". An empty remainder is refused too.
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        // The channel gets the core and this invocation's window label, so its messages go back to
        // the window that invoked.
        return Channel(app_.core(), window_label_, id);
      }
    }
  }
  // Anything else fails here: a non-string, a string without the prefix, or a malformed id.
  return common::fail("expected a channel, got " + shown(v));
}

}  // namespace platform::webview
