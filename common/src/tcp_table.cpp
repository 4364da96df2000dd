// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/tcp_table.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/process.hpp"

namespace common::tcp {
namespace {

// Returns the whole file as a string. It is empty when the file cannot be opened, and a read error
// other than an interrupted call ends the loop with whatever was read so far.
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

// Parses all of `text` as a base-16 number into `out`. A value too big for T, any leftover
// character or an empty view fails, so "1FF" into a std::uint8_t fails while "1F" gives 31;
// from_chars takes no "0x" prefix.
template <typename T>
bool hex(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The base-10 counterpart of hex, with the same rule that every character must be used.
template <typename T>
bool dec(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Builds the IPv4-mapped IPv6 form ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four
// IPv4 bytes. One 16-byte Address type then carries both families, and is_v4 can tell them apart.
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
  // The colon must sit right after the address digits (8 for tcp, 32 for tcp6). The port after it
  // is plain hexadecimal, so "0F22" gives 3874.
  if (colon != digits || !hex(text.substr(colon + 1), port)) return false;
  std::uint8_t raw[16];
  // Each eight-digit group is parsed as a number and stored in this machine's byte order, which
  // restores the bytes as the kernel held them; on a little-endian machine the word 0100007F lands
  // as 7F 00 00 01.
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

// Cuts the next run of non-blank characters off the front of `rest`, so "  a b" gives "a" and
// leaves " b". With no field left it returns an empty view and empties `rest`, so reading past the
// last column yields empty fields instead of failing.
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

// One socket by its address from the kernel's socket diagnostics: the socket whose local end is
// (`local`, `local_port`) and that would take a packet from (`remote`, `remote_port`), a
// connection or else a listener. An empty answer when there is none; nothing when the
// diagnostics cannot be asked.
std::optional<std::vector<Socket>> ask_kernel(const Address& local, std::uint16_t local_port,
                                              const Address& remote, std::uint16_t remote_port) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  // The IPv4 family is asked only when both ends are mapped IPv4 addresses; otherwise both go to
  // the IPv6 family as stored, mapped form included.
  const bool v4 = is_v4(local) && is_v4(remote);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.head.nlmsg_seq = 1;
  request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so a socket in any TCP state can match, listeners included.
  request.body.idiag_states = ~0u;
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(local_port);
  id.idiag_dport = htons(remote_port);
  // IPv4 takes only the last four bytes of the mapped form; the source is the local end and the
  // destination the remote one.
  std::memcpy(id.idiag_src, v4 ? local.data() + 12 : local.data(), v4 ? 4 : 16);
  std::memcpy(id.idiag_dst, v4 ? remote.data() + 12 : remote.data(), v4 ? 4 : 16);
  // With no cookie given, the kernel finds the socket by its address and port tuple alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // A zeroed netlink address (port id 0) sends the request to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  // Aligned for the NLMSG macros, which read each header in place inside this buffer.
  alignas(nlmsghdr) char answer[8192];
  ssize_t n;
  do {
    n = ::recv(fd.get(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::vector<Socket> out;
  // NLMSG_OK and NLMSG_NEXT count the remaining bytes down in `left` as they step from one message
  // to the next.
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT means the kernel found no matching socket. That is an empty answer, distinct from a
      // failed query, which gives nothing.
      if (error->error == -ENOENT) return out;
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    Socket s;
    if (m->idiag_family == AF_INET) {
      // An IPv4 answer is turned back into the mapped form, so callers compare addresses of both
      // families the same way.
      s.local = mapped(reinterpret_cast<const std::uint8_t*>(m->id.idiag_src));
      s.remote = mapped(reinterpret_cast<const std::uint8_t*>(m->id.idiag_dst));
    } else {
      std::memcpy(s.local.data(), m->id.idiag_src, 16);
      std::memcpy(s.remote.data(), m->id.idiag_dst, 16);
    }
    // Ports arrive in network byte order.
    s.local_port = ntohs(m->id.idiag_sport);
    s.remote_port = ntohs(m->id.idiag_dport);
    s.state = m->idiag_state;
    s.uid = m->idiag_uid;
    s.inode = m->idiag_inode;
    out.push_back(s);
  }
  return out;
}

}  // namespace

// Turns the text of /proc/net/tcp or tcp6 into sockets. The first line, the column heading, is
// skipped, and a line whose address, state, uid or inode column does not parse is dropped rather
// than failing the whole table. Text ending in a newline leaves no empty last line.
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
    // Only the first ten columns are read, and a short line leaves the rest empty, which fails the
    // checks below. Column 1 is local, 2 remote, 3 the state in hexadecimal, and 7 uid and 9 inode
    // in decimal.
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

// IPv4 sockets come first, then IPv6; a table that cannot be read adds nothing.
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

// True only for the mapped form that mapped builds: bytes 0 to 9 zero, and bytes 10 and 11 0xff.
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

// For IPv4 any 127.x.x.x address counts, but for IPv6 only ::1.
bool is_loopback(const Address& a) {
  if (is_v4(a)) return a[12] == 127;
  static constexpr Address kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == kLoopback6;
}

bool is_any(const Address& a) {
  static constexpr Address kAny6{};
  return a == kAny6 || (is_v4(a) && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
}

std::optional<Socket> listener_for(const Address& address, std::uint16_t port) {
  // A connection from port 0 exists nowhere, so the kernel's answer is the listener.
  if (auto answer = ask_kernel(address, port, address, 0)) {
    // When the kernel diagnostics answer, only their answer counts: with no listener in it the
    // result is nothing, and the tables are not scanned.
    for (const Socket& s : *answer) {
      if (s.state == kListen) return s;
    }
    return std::nullopt;
  }
  // Without the diagnostics the /proc tables are scanned. An exact address match wins at once;
  // otherwise the last matching wildcard seen is returned.
  std::optional<Socket> any;
  for (const Socket& s : sockets()) {
    if (s.state != kListen || s.local_port != port) continue;
    if (s.local == address) return s;
    // A wildcard of the address's own family (or an IPv6 one taking IPv4 too).
    if (is_any(s.local) && (is_v4(s.local) == is_v4(address) || !is_v4(s.local))) any = s;
  }
  return any;
}

// Finds the far end of a connection seen from (local, local_port) to (remote, remote_port) and
// returns its owner's uid. That end is the socket whose own local end is (remote, remote_port) and
// whose peer is (local, local_port), which is why the ends are swapped in the query.
std::optional<uid_t> server_side_uid(const Address& local, std::uint16_t local_port,
                                     const Address& remote, std::uint16_t remote_port) {
  if (auto answer = ask_kernel(remote, remote_port, local, local_port)) {
    // The kernel answered but knows no such socket.
    if (answer->empty()) return std::nullopt;
    const Socket& s = answer->front();
    // A connection the kernel is still setting up has no owner of its own yet.
    if (s.state == kSynRecv || s.state == kNewSynRecv || s.state == kListen) {
      // The owner is then taken from the listener on the server's own address and port.
      const auto listener = listener_for(remote, remote_port);
      return listener ? std::optional<uid_t>(listener->uid) : std::nullopt;
    }
    return s.uid;
  }
  // Without the diagnostics, the tables are searched for the same swapped tuple with listeners
  // excluded; the result is nothing when none matches.
  for (const Socket& s : sockets()) {
    if (s.state != kListen && s.local == remote && s.local_port == remote_port &&
        s.remote == local && s.remote_port == local_port) {
      return s.uid;
    }
  }
  return std::nullopt;
}

}  // namespace common::tcp
