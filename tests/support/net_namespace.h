// A network of the test process's own: a new network namespace (needs
// root) with its loopback up, so the TUN/TAP interfaces a test makes and
// the host peers it starts (curl, iperf, udhcpc) never meet the machine's
// network, and several tests run at once.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// The interface `name` exists and is up.
inline bool net_interface_up(const char* name) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
  if (s >= 0) ::close(s);
  return up;
}

// Brings the interface `name` up; false when it cannot.
inline bool net_interface_set_up(const char* name) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Moves this process into its own network namespace. "" when done,
// otherwise why not (the test skips with it).
inline std::string net_namespace_enter() {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun here: no TUN or TAP interface for the test";
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
  }
  if (!net_interface_set_up("lo"))
    return std::string("no loopback in the new network namespace: ") + std::strerror(errno);
  return "";
}
