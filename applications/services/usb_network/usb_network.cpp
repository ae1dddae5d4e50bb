/*
 * Joins the USB device stack to lwIP. usb_srv sets the network up, starts the stack and then runs
 * it for good; the interface itself is added later on lwIP's own thread by usb_network_init_netif,
 * together with the DHCP server, mDNS and iperf. Frames from the computer enter at
 * tud_network_recv_cb and go to netif->input; frames to it leave lwIP at linkoutput_fn and are
 * copied out in tud_network_xmit_cb. The two threads share the UsbNetwork block through g_network,
 * whose netif stays null until the interface exists.
 */
#include "usb_network/usb_network.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_usb.h"
#include "lwip/apps/lwiperf.h"
#include "lwip/apps/mdns.h"
#include "lwip/etharp.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "network/network.h"
#include "tusb.h"

#define TAG "UsbNet"
// The stack's own messages come through usb_srv_log and carry this tag, apart from the service's.
#define TAG_TUSB "tUSB"

namespace {

constexpr uint32_t kLeaseSeconds = 86400;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kMtu = 1500;  // the IP packet; the frame adds its 14-byte header

// Set once in usb_network_init before the stack starts, then read by the receive callback.
std::atomic<UsbNetwork*> g_network{nullptr};

ip4_addr_t to_ip4(UsbNetworkIp ip) {
  ip4_addr_t a;
  IP4_ADDR(&a, ip.a, ip.b, ip.c, ip.d);
  return a;
}

// Port 0 here must be the port given to tusb_init.
void usb_core_irq(void*) { tud_int_handler(0); }

// lwIP keeps ownership of the buffer, so it must go back as it came: the padding in front of the
// Ethernet header is hidden for sending and restored on either outcome. When the computer is away,
// asleep or the stack has no room, the frame is refused with ERR_USE and not queued here.
err_t linkoutput_fn(struct netif*, struct pbuf* p) {
  pbuf_remove_header(p, ETH_PAD_SIZE);
  err_t result = ERR_USE;
  if (tud_mounted() && !tud_suspended() && tud_network_can_xmit(p->tot_len)) {
    // The buffer travels as the reference that tud_network_xmit_cb gets back as ref.
    tud_network_xmit(p, 0);
    result = ERR_OK;
  }
  pbuf_add_header(p, ETH_PAD_SIZE);
  return result;
}

err_t netif_init_cb(struct netif* netif) {
  kova_check(netif != nullptr);
  netif->mtu = kMtu;
  netif->flags = NETIF_FLAG_UP | NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
  netif->name[0] = 'E';
  netif->name[1] = 'X';
  netif->output = etharp_output;
  netif->linkoutput = linkoutput_fn;
  return ERR_OK;
}

void srv_txt(struct mdns_service* service, void*) {
  // The 6 is the length of "path=/" without its terminator.
  if (mdns_resp_add_service_txtitem(service, "path=/", 6) != ERR_OK) {
    KOVA_LOG_E(TAG, "mdns add service txt failed");
  }
}

// Runs on lwIP's thread, where the interface and server calls belong. The settings must have been
// loaded by then.
void usb_network_init_netif(void* arg) {
  auto* network = static_cast<UsbNetwork*>(arg);
  struct netif* netif = &network->netif_data;
  netif->state = netif;
  netif->hwaddr_len = 6;
  std::memcpy(netif->hwaddr, usb_network_settings_get_mac_address(), 6);
  // Both ends of the link need different addresses. Flipping the lowest bit of the last byte turns
  // an ending of 10 into 11 and leaves the flag bits in the first byte alone.
  netif->hwaddr[5] ^= 0x01;  // the computer's side has the unchanged address
  const UsbNetworkAddress address = usb_network_settings_get_address();
  const ip4_addr_t ip = to_ip4(address.ip), mask = to_ip4(address.netmask), gateway = to_ip4(address.gateway);
  // With tcpip_input as the input function, frames handed over on the USB thread are queued to
  // lwIP's thread and not processed in place.
  network->netif = netif_add(netif, &ip, &mask, &gateway, nullptr, netif_init_cb, tcpip_input);
  kova_check(network->netif != nullptr);

  // Filled before the server starts, as the configuration points at these same entries;
  // usb_network_is_dhcp_addr looks them up too.
  usb_network_fill_pool(address, network->dhcp_entries, kUsbNetworkPoolSize);
  dhcp_config_t& config = network->dhcp_config;
  config.netif = netif;
  ip4_addr_set_zero(&config.router);
  config.port = kDhcpServerPort;
  ip4_addr_set_zero(&config.dns);
  config.domain = "usb";
  config.num_entry = kUsbNetworkPoolSize;
  config.entries = network->dhcp_entries;
  while (dhserv_init(&config) != ERR_OK) {
  }

  mdns_resp_init();
  mdns_resp_add_netif(netif, usb_network_settings_get_hostname(), 3600);
  mdns_resp_add_service(netif, "httpd", "_http", DNSSD_PROTO_TCP, 80, 3600, srv_txt, nullptr);
  mdns_resp_announce(netif);

  lwiperf_start_tcp_server_default(nullptr, nullptr);
}

}  // namespace

void usb_network_fill_pool(UsbNetworkAddress address, dhcp_entry_t* entries, int count) {
  const uint32_t ip = uint32_t(address.ip.a) << 24 | uint32_t(address.ip.b) << 16 | uint32_t(address.ip.c) << 8;
  // The host bits of the last octet: 255 for a netmask ending in 0, 7 for one ending in 248.
  const uint8_t host = static_cast<uint8_t>(~address.netmask.d);
  // Never the device's own number, nor the subnet's network or broadcast
  // address (for a /24 the numbers 0 and 255; a /31 or /32 has neither).
  auto usable = [&](uint8_t d) {
    if (d == address.ip.d) return false;
    return host < 3 || ((d & host) != 0 && (d & host) != host);
  };
  uint8_t d = address.ip.d;
  for (int i = 0; i < count; ++i) {
    for (int tries = 0; tries < 256; ++tries) {
      // The 8-bit number wraps from 255 to 0. A device at .20 in a /24 gives 21, 22, 23; one at
      // .254 skips 255 and 0 and gives 1, 2, 3. The 256 tries visit each number once, so the
      // search ends even when none is usable.
      if (usable(++d)) break;
    }
    std::memset(entries[i].mac, 0, 6);
    IP4_ADDR(&entries[i].addr, ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, d);
    entries[i].lease = kLeaseSeconds;
  }
}

void usb_network_init(void) {
  usb_network_settings_init();
  kova_record_open(RECORD_NETWORK);
  // Zero-filled, as every block of the heap.
  auto* network = static_cast<UsbNetwork*>(memmgr_malloc(sizeof(UsbNetwork)));
  ;
  // The zeroed block is published while its netif is still null; tud_network_recv_cb drops frames
  // until lwIP's thread has filled it in.
  g_network.store(network);
  tcpip_callback(usb_network_init_netif, network);
  kova_record_create(RECORD_USB_NETWORK, network);
}

bool usb_network_is_dhcp_addr(UsbNetwork* network, const ip4_addr_t* addr) {
  kova_check(network != nullptr && addr != nullptr);
  for (const dhcp_entry_t& entry : network->dhcp_entries) {
    if (ip4_addr_cmp(&entry.addr, addr)) return true;
  }
  return false;
}

// The device stack's callbacks: the descriptors (usb_descriptors.cpp) and
// the network's frames, under the stack's names.
const TusbDeviceCallbacks kUsbCallbacks = {
    .descriptor_device = tud_descriptor_device_cb,
    .descriptor_device_qualifier = tud_descriptor_device_qualifier_cb,
    .descriptor_configuration = tud_descriptor_configuration_cb,
    .descriptor_other_speed_configuration = tud_descriptor_other_speed_configuration_cb,
    .descriptor_string = tud_descriptor_string_cb,
    .descriptor_bos = tud_descriptor_bos_cb,
    .vendor_control_xfer = tud_vendor_control_xfer_cb,
    .mount = nullptr,
    .umount = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .log = usb_srv_log,
    .network_recv = tud_network_recv_cb,
    .network_xmit = tud_network_xmit_cb,
    .network_init = nullptr,
};

// The order matters: the network block, the interrupt handler and the callbacks are all in place
// before tusb_init lets the host see the device.
int32_t usb_srv(void*) {
  usb_network_init();
  kova_hal_usb_set_irq(usb_core_irq, nullptr);
  tusb_device_callbacks_set(&kUsbCallbacks);
  const tusb_rhport_init_t init{TUSB_ROLE_DEVICE, TUSB_SPEED_AUTO};
  tusb_init(0, &init);
  kova_thread_set_current_priority(KovaThreadPriorityHigh);
  for (;;) tud_task();
}

bool tud_network_recv_cb(const uint8_t* src, uint16_t size) {
  if (size == 0) return true;
  UsbNetwork* network = g_network.load();
  struct pbuf* p = pbuf_alloc(PBUF_RAW, size + ETH_PAD_SIZE, PBUF_POOL);
  if (p == nullptr) {
    KOVA_LOG_T(TAG, "cannot receive frame, pbuf_alloc failed");
  } else {
    // The data has to land behind the padding lwIP expects in front of a frame, so the padding is
    // hidden while copying and uncovered again before the buffer is passed on.
    pbuf_remove_header(p, ETH_PAD_SIZE);
    pbuf_take(p, src, size);
    pbuf_add_header(p, ETH_PAD_SIZE);
    if (network == nullptr || network->netif == nullptr) {
      KOVA_LOG_E(TAG, "usb_network->netif is NULL in recv_cb");
      pbuf_free(p);
    } else if (err_t err = network->netif->input(p, network->netif); err != ERR_OK) {
      KOVA_LOG_W(TAG, "netif->input failed with error: %d", err);
      // On success input takes the buffer over; only after an error is it still ours to free.
      pbuf_free(p);
    }
  }
  // Gives the stack its receive buffer back, also after a dropped frame; without it no further
  // frame would arrive. src was copied above, so nothing refers to it any more.
  tud_network_recv_renew();
  return true;
}

uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t) {
  auto* p = static_cast<struct pbuf*>(ref);
  // A frame may be spread over a chain of buffers; this joins them in dst and returns the byte
  // count.
  return pbuf_copy_partial(p, dst, p->tot_len, 0);
}

extern "C" int usb_srv_log(const char* format, ...) {
  char line[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  size_t start = std::strspn(line, "\r\n");
  size_t end = std::strlen(line);
  while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  // The stack's messages bring their own line breaks, which are cut at both ends. A message of
  // nothing but breaks leaves end equal to start and is not logged; one over 159 characters is
  // truncated.
  line[end] = 0;
  if (end > start) KOVA_LOG_D(TAG_TUSB, "%s", line + start);
  return static_cast<int>(end - start);
}
