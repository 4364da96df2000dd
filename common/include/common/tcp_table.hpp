// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The TCP sockets of this network namespace as the kernel lists them (/proc/net/tcp and
// /proc/net/tcp6): addresses, ports, state, the uid of the socket's owner and its inode. Both
// programs use it to tell who is on the other end of a loopback port: a socket's uid is its
// creator's, copied to every connection a listener accepts, and no other user can forge it.
//
//   for (const auto& s : common::tcp::sockets()) {
//     if (s.state == common::tcp::kListen && s.local_port == 3874 && s.uid != ::geteuid()) ...
//   }
//   auto uid = common::tcp::server_side_uid(local, local_port, remote, remote_port);
//
// IPv4 addresses appear in their IPv6-mapped form (::ffff:a.b.c.d), so that one comparison
// serves both tables: an IPv6 listener that accepts IPv4 connections lists them that way too.
// Reading costs one pass over the two tables, in proportion to the sockets of the namespace.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::tcp {

using Address = std::array<std::uint8_t, 16>;

inline constexpr int kListen = 0x0A;

struct Socket {
  Address local{}, remote{};
  std::uint16_t local_port = 0, remote_port = 0;
  int state = 0;  // the kernel's TCP state; kListen for a listener
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// Every socket of both tables; an unreadable table adds nothing.
std::vector<Socket> sockets();
// The sockets of one table's text, for tests; `v6` says which layout it has.
std::vector<Socket> parse_table(std::string_view text, bool v6);

// "127.0.0.1" or "::1" (any textual IPv4 or IPv6 address) in the mapped form; nothing for
// anything else.
std::optional<Address> parse_address(std::string_view text);
// The address as people write it: "127.0.0.1" for a mapped IPv4 address, "::1" and the like
// otherwise.
std::string address_text(const Address& a);
bool is_loopback(const Address& a);
// 0.0.0.0 (mapped) or ::, which a listener binds to take every address of its family.
bool is_any(const Address& a);
bool is_v4(const Address& a);

// The uid of the socket at the other end of our connection from (local, local_port) to
// (remote, remote_port): the one the server accepted it on. Nothing when no such socket is
// listed (the connection is gone, or it leaves this namespace).
std::optional<uid_t> server_side_uid(const Address& local, std::uint16_t local_port,
                                     const Address& remote, std::uint16_t remote_port);

}  // namespace common::tcp
