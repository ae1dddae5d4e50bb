/*
 * Carries IP packets between a TUN device and lwIP. Inbound, a host thread copies each packet into
 * a ring and raises an interrupt through the kernel's input path; the handler posts a message that
 * makes lwIP's worker empty the ring. Outbound packets skip the ring and are written to the device
 * by the thread that sends them. Both directions share one static link, and packets read before
 * the attach call has finished are dropped.
 */
#include "tun_link.h"

// The host's byte-order calls are in use here, not lwIP's macros.
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "kernel/kernel_controller.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "net_namespace.h"

namespace {

constexpr size_t kSlots = 64;
// Larger than the 1500-byte mtu set in init(), so a full packet fits a ring slot and the stack
// buffers.
constexpr size_t kPacketMax = 1600;
constexpr uint32_t kException = 16 + 90;  // an interrupt line no board part uses

// `lock` guards packets, lengths, head and count; `stop` and `attached` are atomic because they
// are read without it.
struct Link {
  int fd = -1;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::mutex lock;  // the ring, shared by the reader and lwIP's worker
  unsigned char packets[kSlots][kPacketMax];
  size_t lengths[kSlots];
  size_t head = 0, count = 0;
  KernelInputSource source{};
  tcpip_callback_msg* drain_msg = nullptr;
  struct netif netif {};
  std::atomic<bool> attached{false};
};
Link tun;

// The request's address, netmask and flags share one union, so `sin` serves for both address and
// mask, and the flags are fetched only after those calls are done.
bool set_address(const char* name, const char* address) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  bool ok = true;
  if (address != nullptr) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, address, &sin->sin_addr);
    ok = ioctl(s, SIOCSIFADDR, &ifr) == 0;
    inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
    ok = ok && ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  }
  ok = ok && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// In lwIP's worker: the packets of the ring into the stack.
void drain(void*) {
  // One message empties the whole ring, so a later message may find nothing and return at once.
  for (;;) {
    unsigned char copy[kPacketMax];
    size_t len;
    {
      // The packet is copied out so that the lock is free while the stack works on it.
      std::lock_guard<std::mutex> g(tun.lock);
      if (tun.count == 0) return;
      len = tun.lengths[tun.head];
      std::memcpy(copy, tun.packets[tun.head], len);
      tun.head = (tun.head + 1) % kSlots;
      tun.count--;
    }
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
    if (p == nullptr) continue;
    pbuf_take(p, copy, static_cast<u16_t>(len));
    // The stack owns the pbuf only when input accepts it; otherwise it is freed here.
    if (tun.netif.input(p, &tun.netif) != ERR_OK) pbuf_free(p);
  }
}

void interrupt(void*) { tcpip_callbackmsg_trycallback_fromisr(tun.drain_msg); }

void deliver(void*) { kernel_interrupt_pend(kException, 6, interrupt, nullptr); }

void read_loop() {
  unsigned char buf[kPacketMax];
  while (!tun.stop) {
    pollfd pfd{tun.fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice `stop` on a silent link.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::read(tun.fd, buf, sizeof(buf));
    if (n <= 0) continue;
    if (!tun.attached) continue;  // no stack to take it yet
    {
      std::lock_guard<std::mutex> g(tun.lock);
      if (tun.count == kSlots) continue;  // a full ring drops, as a busy tun would
      // First free slot: with head 62 and count 5, 67 % 64 gives slot 3.
      size_t at = (tun.head + tun.count) % kSlots;
      std::memcpy(tun.packets[at], buf, static_cast<size_t>(n));
      tun.lengths[at] = static_cast<size_t>(n);
      tun.count++;
    }
    kernel_input_deliver(&tun.source, kernel_clock_now_ns(), deliver, nullptr);
  }
}

// Flattens the pbuf chain first, since each write to a TUN device is one packet.
err_t output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  unsigned char buf[kPacketMax];
  if (p->tot_len > sizeof(buf)) return ERR_BUF;
  pbuf_copy_partial(p, buf, p->tot_len, 0);
  if (::write(tun.fd, buf, p->tot_len) < 0) return ERR_IF;
  return ERR_OK;
}

err_t init(struct netif* netif) {
  netif->name[0] = 't';
  netif->name[1] = 'n';
  netif->output = output;
  netif->mtu = 1500;
  // Without Ethernet or ARP flags, tcpip_input takes the data as bare IP.
  netif->flags = 0;
  return ERR_OK;
}

}  // namespace

bool tun_link_enter_namespace() {
  const std::string why = net_namespace_enter();
  if (!why.empty()) std::fprintf(stderr, "tun_link: %s\n", why.c_str());
  return why.empty();
}

bool tun_link_start() {
  tun.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun.fd < 0) return false;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "tavo0");
  if (ioctl(tun.fd, TUNSETIFF, &ifr) != 0 || !set_address("tavo0", kTunHostAddress)) {
    ::close(tun.fd);
    tun.fd = -1;
    return false;
  }
  kernel_input_open(&tun.source, "tun");
  tun.stop = false;
  tun.reader = std::thread(read_loop);
  return true;
}

bool tun_link_attach() {
  tun.drain_msg = tcpip_callbackmsg_new(drain, nullptr);
  if (tun.drain_msg == nullptr) return false;
  ip4_addr_t address, mask, gateway;
  ip4addr_aton(kTunDeviceAddress, &address);
  ip4addr_aton("255.255.255.0", &mask);
  ip4addr_aton(kTunHostAddress, &gateway);
  LOCK_TCPIP_CORE();
  netif_add(&tun.netif, &address, &mask, &gateway, nullptr, init, tcpip_input);
  netif_set_default(&tun.netif);
  netif_set_up(&tun.netif);
  netif_set_link_up(&tun.netif);
  UNLOCK_TCPIP_CORE();
  // Set last, as the reader may now cause `drain_msg` and the interface to be used.
  tun.attached = true;
  return true;
}

void tun_link_stop() {
  tun.stop = true;
  // Joined before the input source and descriptor close, because the reader uses both.
  if (tun.reader.joinable()) tun.reader.join();
  kernel_input_close(&tun.source);
  tun.attached = false;
  if (tun.fd >= 0) ::close(tun.fd);
  tun.fd = -1;
}
