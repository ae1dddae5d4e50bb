// The computer's network adapter as a TAP interface of this host: frames the
// device sends are written to it, frames read from it go to the device. Its
// link is up while the NCM function is bound, with the MAC address the
// device named for the computer's side.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "usb/host_usb.h"

namespace {

int g_tap = -1;
std::string g_name;

bool set_flags(bool up) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", g_name.c_str());
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok && ((ifr.ifr_flags & IFF_UP) != 0) != up) {
    ifr.ifr_flags = static_cast<short>(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

void set_mac(const uint8_t mac[6]) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", g_name.c_str());
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
  ioctl(s, SIOCSIFHWADDR, &ifr);
  close(s);
}

void to_tap(const uint8_t* frame, size_t size, void*) {
  // A link that is down refuses frames, as a cable-less adapter drops them.
  if (write(g_tap, frame, size) < 0) return;
}

// Reads the TAP and follows the computer's state (the link and MAC).
void run() {
  uint8_t frame[2048];
  bool up = false;
  const int changes = host_usb_state_fd();
  for (;;) {
    const bool bound = host_usb_state() == HostUsbStateBound;
    if (bound != up) {
      uint8_t mac[6];
      if (bound && host_usb_mac_address(mac)) {
        set_flags(false);
        set_mac(mac);
      }
      set_flags(bound);
      up = bound;
    }
    // Asleep until a frame or a change of the state (without the pipe, a
    // look every 20 ms).
    pollfd p[2] = {{g_tap, POLLIN, 0}, {changes, POLLIN, 0}};
    if (poll(p, changes >= 0 ? 2 : 1, changes >= 0 ? -1 : 20) <= 0) continue;
    if (p[1].revents != 0) {
      char drain[64];
      while (read(changes, drain, sizeof drain) > 0) {
      }
    }
    if (p[0].revents == 0) continue;
    const ssize_t n = read(g_tap, frame, sizeof(frame));
    if (n > 0) host_usb_send_frame(frame, static_cast<size_t>(n));
  }
}

}  // namespace

bool host_usb_tap_start(const char* name, std::string* error) {
  if (std::strlen(name) == 0 || std::strlen(name) >= IFNAMSIZ) {
    *error = "interface name must be 1 to 15 characters";
    return false;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno) + " (needs root and the tun module)";
    return false;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *error = std::string("cannot make TAP interface: ") + std::strerror(errno) + " (needs root)";
    close(fd);
    return false;
  }
  g_tap = fd;
  g_name = ifr.ifr_name;
  host_usb_attach(to_tap, nullptr);
  std::thread(run).detach();
  return true;
}
