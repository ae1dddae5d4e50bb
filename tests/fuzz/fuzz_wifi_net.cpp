// lwIP's frame input through the Wi-Fi interface: Ethernet frames of link
// channel 2 (ARP, IPv4, ICMP, IGMP, UDP, TCP, DHCP and DNS answers) go
// through "WL"'s receive callback into the stack's worker, with a static
// address, a UDP socket bound and a TCP listener that takes what comes.
// No frame may crash the stack; what the device sends back is dropped by a
// stalled link (its bounded output, counted).
//
// Input: frames, each two bytes of length (little-endian, up to 1100) and
// up to that many bytes (the rest zero).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "intercom_double/intercom_double.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_random.h"
#include "lwip/dhcp.h"
#include "lwip/dns.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "network/network.h"
#include "support/fuzz_frames.h"
#include "support/fuzz_runtime.h"
#include "usb_network/usb_network.h"
#include "wifi/wifi_i.h"
#include "wifi/wifi_net.h"

namespace {

Wifi* g_wifi;

void services() {
  intercom_double_create();
  KovaThread* hook = kova_thread_alloc_ex(
      "Hook thread", 2048,
      [](void*) -> int32_t {
        kova_hal_random_init();  // the stack draws from the chip's generator
        network_on_system_start();
        return 0;
      },
      nullptr);
  kova_thread_start(hook);
}

err_t take(void*, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  if (p == nullptr) {
    tcp_close(pcb);
    return ERR_OK;
  }
  tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  return ERR_OK;
}

err_t accept(void*, struct tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  tcp_recv(pcb, take);
  return ERR_OK;
}

void drop(void*, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) { pbuf_free(p); }

void found(const char*, const ip_addr_t*, void*) {}

void bring_up() {
  // "WL" waits for the USB network's record; no USB here, only the record.
  static int usb_network_stand_in;
  kova_record_create(RECORD_USB_NETWORK, &usb_network_stand_in);
  g_wifi = new Wifi{};
  g_wifi->intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  const WifiHardwareAddress mac{{0x02, 0x91, 0x70, 0x00, 0x00, 0x01}};
  wifi_net_init(g_wifi, &mac);
  intercom_double_set_stalled(IntercomChannelIdWifiData, true);
  WifiIpConfig& ip = g_wifi->settings.ip_config;
  ip.mgmt = WifiIpManagementStatic;
  ip.ip4.address = {{10, 0, 2, 15}};
  ip.ip4.mask = {{255, 255, 255, 0}};
  ip.ip4.gateway = {{10, 0, 2, 2}};
  wifi_net_up(g_wifi);
  LOCK_TCPIP_CORE();
  struct tcp_pcb* listener = tcp_new();
  tcp_bind(listener, IP_ADDR_ANY, 80);
  listener = tcp_listen(listener);
  tcp_accept(listener, accept);
  struct udp_pcb* udp = udp_new();
  udp_bind(udp, IP_ADDR_ANY, 7);
  udp_recv(udp, drop, nullptr);
  // A DHCP client and a name query waiting for answers.
  dhcp_start(&g_wifi->netif);
  ip_addr_t server;
  IP_ADDR4(&server, 10, 0, 2, 3);
  dns_setserver(0, &server);
  ip_addr_t out;
  dns_gethostbyname("update.example", &out, found, nullptr);
  UNLOCK_TCPIP_CORE();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{false, false, nullptr, services, nullptr});
  fuzz_runtime_wait([](void*) { return kova_record_exists("network"); }, nullptr, 10'000, "the network record");
  fuzz_runtime_run(bring_up, 10'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_runtime_run(
      [&] {
        fuzz_for_each_frame(data, size, 16, 1100, [](const uint8_t* frame, size_t length) {
          intercom_double_deliver(IntercomChannelIdWifiData, frame, length);
        });
        // The worker takes the frames, and the stack's timers run a little.
        kova_delay_ms(300);
      },
      5'000);
  return 0;
}
