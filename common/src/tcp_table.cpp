// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/tcp_table.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/process.hpp"

namespace common::tcp {
namespace {

std::string read_all(const char* path) {
  std::string out;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

template <typename T>
bool hex(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

template <typename T>
bool dec(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

Address mapped(const std::uint8_t* v4) {
  Address a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::memcpy(a.data() + 12, v4, 4);
  return a;
}

// "0100007F:0F22" (or 32 hexadecimal digits before the colon in tcp6): the kernel prints each
// 32-bit word of the address as it lies in memory, read as a number of this machine.
bool endpoint(std::string_view text, bool v6, Address& address, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  const std::size_t digits = v6 ? 32 : 8;
  if (colon != digits || !hex(text.substr(colon + 1), port)) return false;
  std::uint8_t raw[16];
  for (std::size_t word = 0; word < digits / 8; ++word) {
    std::uint32_t value = 0;
    if (!hex(text.substr(word * 8, 8), value)) return false;
    std::memcpy(raw + word * 4, &value, 4);
  }
  if (v6) {
    std::memcpy(address.data(), raw, 16);
  } else {
    address = mapped(raw);
  }
  return true;
}

std::string_view next_field(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find_first_of(" \t");
  const std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return field;
}

}  // namespace

std::vector<Socket> parse_table(std::string_view text, bool v6) {
  std::vector<Socket> out;
  bool heading = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (std::exchange(heading, false)) continue;
    // sl local remote st tx:rx tr:when retransmits uid timeout inode ...
    std::string_view fields[10];
    for (auto& f : fields) f = next_field(line);
    Socket s;
    if (!endpoint(fields[1], v6, s.local, s.local_port) ||
        !endpoint(fields[2], v6, s.remote, s.remote_port) || !hex(fields[3], s.state) ||
        !dec(fields[7], s.uid) || !dec(fields[9], s.inode)) {
      continue;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<Socket> sockets() {
  std::vector<Socket> out = parse_table(read_all("/proc/net/tcp"), false);
  for (const Socket& s : parse_table(read_all("/proc/net/tcp6"), true)) out.push_back(s);
  return out;
}

std::optional<Address> parse_address(std::string_view text) {
  const std::string s(text);
  std::uint8_t raw[16];
  if (::inet_pton(AF_INET, s.c_str(), raw) == 1) return mapped(raw);
  Address a{};
  if (::inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool is_v4(const Address& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[static_cast<std::size_t>(i)] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

std::string address_text(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4(a)) {
    ::inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  }
  return buf;
}

bool is_loopback(const Address& a) {
  if (is_v4(a)) return a[12] == 127;
  static constexpr Address kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == kLoopback6;
}

bool is_any(const Address& a) {
  static constexpr Address kAny6{};
  return a == kAny6 || (is_v4(a) && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
}

std::optional<uid_t> server_side_uid(const Address& local, std::uint16_t local_port,
                                     const Address& remote, std::uint16_t remote_port) {
  for (const Socket& s : sockets()) {
    if (s.state != kListen && s.local == remote && s.local_port == remote_port &&
        s.remote == local && s.remote_port == local_port) {
      return s.uid;
    }
  }
  return std::nullopt;
}

}  // namespace common::tcp
