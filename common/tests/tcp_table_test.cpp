// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The kernel's TCP tables as read: both layouts with their addresses in one form, and the uid of
// the socket at the other end of a real connection, ours or another user's.
#include "common/tcp_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/process.hpp"
#include "common/testing/foreign_listener.hpp"
#include "common/testing/loopback_listener.hpp"

namespace {

namespace tcp = common::tcp;
using namespace std::chrono_literals;

TEST(TcpTable, ReadsBothLayoutsIntoOneAddressForm) {
  // As this machine's kernel writes them (little-endian words).
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0F22 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        "
      "0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:0F22 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        "
      "0 4343 1 0000000000000000 20 4 30 10 -1\n"
      "garbage line\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0F22 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 77 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:0F22 0000000000000000FFFF00000100007F:C000 01 "
      "00000000:00000000 00:00000000 00000000  1000        0 78 1 0000000000000000 100 0 0 10 0\n";
  const auto four = tcp::parse_table(v4, false);
  ASSERT_EQ(four.size(), 2u);
  EXPECT_EQ(tcp::address_text(four[0].local), "127.0.0.1");
  EXPECT_EQ(four[0].local_port, 3874);
  // State 0A is the listening state.
  EXPECT_EQ(four[0].state, tcp::kListen);
  EXPECT_EQ(four[0].uid, 65534u);
  EXPECT_EQ(four[0].inode, 4242u);
  // An all-zero remote address, as a listener has, reads as the any address.
  EXPECT_TRUE(tcp::is_any(four[0].remote));
  EXPECT_EQ(four[1].remote_port, 0xA1B2);
  const auto six = tcp::parse_table(v6, true);
  ASSERT_EQ(six.size(), 2u);
  // The IPv6 address is four little-endian words, so the last word 01000000 becomes 0x00000001,
  // which gives ::1.
  EXPECT_EQ(tcp::address_text(six[0].local), "::1");
  EXPECT_TRUE(tcp::is_loopback(six[0].local));
  EXPECT_EQ(six[0].uid, 1000u);
  // A dual-stack listener's IPv4 connection is the same address as the IPv4 table's.
  EXPECT_EQ(six[1].local, four[0].local);
  EXPECT_EQ(tcp::address_text(six[1].remote), "127.0.0.1");
  // 0xC000 is port 49152.
  EXPECT_EQ(six[1].remote_port, 0xC000);

  // Every 127.x.x.x address counts as loopback, not only 127.0.0.1.
  for (const char* text : {"127.0.0.1", "127.9.9.9", "::1"}) {
    EXPECT_TRUE(tcp::is_loopback(*tcp::parse_address(text))) << text;
  }
  for (const char* text : {"10.0.0.1", "::2", "0.0.0.0"}) {
    EXPECT_FALSE(tcp::is_loopback(*tcp::parse_address(text))) << text;
  }
  EXPECT_TRUE(tcp::is_any(*tcp::parse_address("::")));
  // Only numeric addresses parse, and host names are not resolved.
  EXPECT_FALSE(tcp::parse_address("localhost").has_value());
}

// Connects to 127.0.0.1:port; the local end's port.
std::pair<common::UniqueFd, std::uint16_t> connect_to(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On failure the pair is empty: a default fd and port 0, which callers catch by testing the fd.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return {std::move(fd), ntohs(addr.sin_port)};
}

TEST(TcpTable, NamesTheUserOnTheOtherEndOfAConnection) {
  const auto loopback = *tcp::parse_address("127.0.0.1");
  common::testing::LoopbackListener own([](int conn) {
    char c;
    (void)!::read(conn, &c, 1);
  });
  const auto own_port = static_cast<std::uint16_t>(own.port());
  // The kernel's answer for one address is the listener its table lists.
  const auto listener = tcp::listener_for(loopback, own_port);
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(listener->state, tcp::kListen);
  // The listener belongs to this process, so its uid is the effective uid.
  EXPECT_EQ(listener->uid, ::geteuid());
  bool listed = false;
  for (const auto& s : tcp::sockets()) {
    // Matching the inode as well as the port ties this entry to the very socket listener_for
    // returned.
    listed = listed || (s.state == tcp::kListen && s.local_port == own_port && s.inode == listener->inode);
  }
  EXPECT_TRUE(listed);
  // The listener is bound to IPv4 loopback only, so ::1 on the same port finds none.
  EXPECT_EQ(tcp::listener_for(*tcp::parse_address("::1"), own_port), std::nullopt);
  auto [mine, mine_local] = connect_to(own_port);
  ASSERT_TRUE(mine);
  // Given the client's side of the connection, the lookup names the uid of the accepting end.
  EXPECT_EQ(tcp::server_side_uid(loopback, mine_local, loopback, own_port), ::geteuid());
  // No connection matches the wrong server port, so there is no uid.
  EXPECT_EQ(tcp::server_side_uid(loopback, mine_local, loopback, own_port + 1), std::nullopt);

  // A listener under another uid needs root, so without it the rest of the test is skipped.
  if (!common::testing::ForeignListener::possible()) GTEST_SKIP() << "needs root";
  common::testing::ForeignListener foreign({});
  ASSERT_TRUE(foreign.wait_listening(10s)) << foreign.error();
  auto [theirs, theirs_local] = connect_to(foreign.port());
  ASSERT_TRUE(theirs);
  // The accepting end belongs to the other user, so its uid comes back, not ours.
  EXPECT_EQ(tcp::server_side_uid(loopback, theirs_local, loopback, foreign.port()),
            common::testing::ForeignListener::kUid);
  EXPECT_EQ(tcp::listener_for(loopback, foreign.port())->uid, common::testing::ForeignListener::kUid);
}

}  // namespace
