// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The TCP sockets of this network namespace as the kernel knows them: addresses, ports, state,
// the uid of the socket's owner and its inode. Both programs use it to tell who is on the other
// end of a loopback port: a socket's uid is its creator's, copied to every connection a listener
// accepts, and no other user can forge it.
//
//   auto listener = common::tcp::listener_for(*common::tcp::parse_address("127.0.0.1"), 3874);
//   if (listener && listener->uid != ::geteuid()) ...  // another user would take our connection
//   auto uid = common::tcp::server_side_uid(local, local_port, remote, remote_port);
//
// The two lookups ask the kernel's socket diagnostics (netlink) for one socket by its address,
// which costs the same however many sockets the machine has; reading the whole tables
// (/proc/net/tcp, tcp6) walks the kernel's connection hash, a millisecond or more on a large
// machine, and is only the fallback. IPv4 addresses appear in their IPv6-mapped form
// (::ffff:a.b.c.d), so that one comparison serves both families: an IPv6 listener that accepts
// IPv4 connections shows them that way too.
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
inline constexpr int kSynRecv = 0x03;
inline constexpr int kNewSynRecv = 0x0C;  // a connection not yet accepted (diagnostics only)

struct Socket {
  Address local{}, remote{};
  std::uint16_t local_port = 0, remote_port = 0;
  int state = 0;  // the kernel's TCP state; kListen for a listener
  uid_t uid = 0;
  std::uint64_t inode = 0;
  bool operator==(const Socket&) const = default;
};

// Every socket of both tables; an unreadable table adds nothing.
std::vector<Socket> sockets();

// The listener that a TCP connection to `address`:`port` would reach (one bound to exactly that
// address, else to every address of its family), or nothing.
std::optional<Socket> listener_for(const Address& address, std::uint16_t port);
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
// (remote, remote_port): the one the server accepted it on (while the kernel has not finished
// setting it up, the listener's, whose uid it takes). Nothing when no such socket is known (the
// connection is gone, or it leaves this namespace).
std::optional<uid_t> server_side_uid(const Address& local, std::uint16_t local_port,
                                     const Address& remote, std::uint16_t remote_port);

}  // namespace common::tcp
