// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Who holds the server's port: another user's listener, the IPv6 loopback the shell keeps for
// itself, the whole check before the page loads, and the lock that lets one copy run per
// install.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app_lib/supervisor/prod_server.hpp"
#include "common/log.hpp"

namespace app_lib::prod_server {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::prod_server");
  return log;
}

std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "?";
}

}  // namespace

std::string describe(const Holder& holder, std::uint16_t port) {
  const bool v6 = holder.address.find(':') != std::string::npos;
  const std::string endpoint = v6 ? "[" + holder.address + "]:" + std::to_string(port)
                                  : holder.address + ":" + std::to_string(port);
  if (!holder.uid) return endpoint + " (user unknown)";
  return endpoint + " (user " + user_name(*holder.uid) + ", uid " + std::to_string(*holder.uid) +
         ")";
}

std::optional<Holder> foreign_listener(std::uint16_t port) {
  for (const auto& l : loopback_listeners(port)) {
    if (l.uid != ::geteuid()) return Holder{common::tcp::address_text(l.local), l.uid};
  }
  return std::nullopt;
}

bool LoopbackHold::take() {
  std::lock_guard lock(mu_);
  if (fd_) return true;
  common::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno == EAFNOSUPPORT;  // no IPv6 at all: nobody can listen on ::1 either
  // Without SO_REUSEADDR: no other socket can bind this address and port while it is ours, with
  // or without that option of its own, and it takes no connection because it never listens.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port_);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno == EADDRNOTAVAIL;  // no IPv6 loopback address on this machine
  }
  fd_ = std::move(fd);
  return true;
}

Holder LoopbackHold::holder() const {
  static const common::tcp::Address loopback = *common::tcp::parse_address("::1");
  if (auto listener = common::tcp::listener_for(loopback, port_)) {
    return Holder{common::tcp::address_text(listener->local), listener->uid};
  }
  // Bound without listening: the kernel does not say whose it is.
  return Holder{"::1", std::nullopt};
}

PortCheck check_port(const ServerSpec& spec, ChildSlot& slot, LoopbackHold& hold) {
  // Another user's listener gets nothing from us, not even the health request.
  if (auto holder = foreign_listener(kPort)) return {PortState::Foreign, holder};
  const bool held = hold.take();
  const bool ours = is_our_server(spec, slot);
  if (!held) return {PortState::Foreign, hold.holder()};
  return {ours ? PortState::Ours : PortState::NotYet, std::nullopt};
}

InstanceLock take_instance_lock(const fs::path& data_dir) {
  static int held = -1;  // kept open, and so locked, until the process ends
  if (held >= 0) return InstanceLock::Taken;
  std::error_code ignored;  // a folder that cannot be made fails the open below
  fs::create_directories(data_dir, ignored);
  const fs::path path = data_dir / kInstanceLock;
  common::UniqueFd fd(::open(path.c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    logger()->warn("cannot make the lock file {} ({}) — going on without it", path.string(),
                   common::os_error_text(fd ? EINVAL : errno));
    return InstanceLock::Unavailable;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return InstanceLock::HeldElsewhere;
    logger()->warn("cannot lock {} ({}) — going on without it", path.string(),
                   common::os_error_text(errno));
    return InstanceLock::Unavailable;
  }
  held = fd.release();
  return InstanceLock::Taken;
}

}  // namespace app_lib::prod_server
