/*
 * Carries Ethernet frames between lwIP and channel 2 of the link, and brings the interface up and
 * down for the service. wifi_net_init comes first: it adds the interface, then opens the channel,
 * and from then on frames leave through wifi_link_output_callback and arrive through
 * wifi_net_intercom_rx_callback. Both reach the shared Wifi object, one through netif->state, the
 * other through the channel's context. wifi_net_up applies the settings' addresses or runs DHCP,
 * and wifi_net_down ends either.
 */
#include "wifi/wifi_net.h"

#include <cstring>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "usb_network/usb_network.h"

#define TAG "WifiSrv"

namespace {

// Holds lwIP's core lock for one scope. wifi_link_output_callback must not use it, as lwIP calls
// that with the lock already held.
struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

void to_lwip(ip4_addr_t* out, const WifiIpv4& ip) { IP4_ADDR(out, ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]); }

void from_lwip(WifiIpv4* out, const ip4_addr_t* ip) { memcpy(out->bytes, &ip->addr, 4); }

// Takes the lock for one look only, so the stack can handle DHCP answers between two polls.
bool has_lease(Wifi* wifi) {
  CoreLock lock;
  return dhcp_supplied_address(&wifi->netif) != 0;
}

}  // namespace

err_t wifi_init_netif_callback(struct netif* netif) {
  netif->mtu = WIFI_NET_MTU;
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_ETHERNET;
  netif->name[0] = 'W';
  netif->name[1] = 'L';
  netif->output = etharp_output;
  netif->linkoutput = wifi_link_output_callback;
  return ERR_OK;
}

err_t wifi_link_output_callback(struct netif* netif, struct pbuf* p) {
  auto* wifi = static_cast<Wifi*>(netif->state);
  // lwIP hands over single pbufs (LWIP_NETIF_TX_SINGLE_PBUF).
  kova_check(p->next == nullptr || p->len == p->tot_len);
  // The padding before the Ethernet header is not part of the link message. Both ways out put it
  // back, because the pbuf still belongs to lwIP, which may send it again.
  pbuf_remove_header(p, ETH_PAD_SIZE);
  const size_t size = p->len;
  // One frame is one link message: a longer one would arrive as two.
  if (size > WIFI_NET_FRAME_MAX) {
    pbuf_add_header(p, ETH_PAD_SIZE);
    const uint32_t dropped = ++wifi->tx_dropped;
    KOVA_LOG_W(TAG, "Frame of %zu bytes longer than a link frame dropped (%lu so far)", size,
               static_cast<unsigned long>(dropped));
    return ERR_IF;
  }
  const size_t sent = intercom_tx(wifi->intercom_data, p->payload, size, kova_ms_to_ticks(WIFI_NET_TX_TIMEOUT_MS));
  pbuf_add_header(p, ETH_PAD_SIZE);
  if (sent != size) {
    const uint32_t dropped = ++wifi->tx_dropped;
    KOVA_LOG_W(TAG, "Link busy for %lu ms, frame of %zu bytes dropped (%lu so far)",
               static_cast<unsigned long>(WIFI_NET_TX_TIMEOUT_MS), size, static_cast<unsigned long>(dropped));
    return ERR_IF;
  }
  return ERR_OK;
}

void wifi_net_intercom_rx_callback(const void* data, size_t size, void* context) {
  auto* wifi = static_cast<Wifi*>(context);
  if (size < WIFI_NET_FRAME_MIN || size > WIFI_NET_FRAME_MAX) {
    ++wifi->rx_dropped;
    KOVA_LOG_W(TAG, "Dropped frame of %zu bytes", size);
    return;
  }
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size + ETH_PAD_SIZE), PBUF_POOL);
  if (p == nullptr) {
    ++wifi->rx_dropped;
    KOVA_LOG_E(TAG, "cannot receive frame, pbuf_alloc failed");
    return;
  }
  pbuf_remove_header(p, ETH_PAD_SIZE);
  // A pool pbuf may be a chain, so pbuf_take spreads the frame over it where a memcpy to the
  // payload could overrun the first part.
  pbuf_take(p, data, static_cast<u16_t>(size));
  pbuf_add_header(p, ETH_PAD_SIZE);
  // On ERR_OK the stack owns the pbuf; on an error it is still ours to free.
  const err_t err = wifi->netif.input(p, &wifi->netif);
  if (err != ERR_OK) {
    KOVA_LOG_W(TAG, "netif->input failed with error: %d", err);
    pbuf_free(p);
  }
}

void wifi_net_init(Wifi* wifi, const WifiHardwareAddress* addr) {
  // The USB network queues its interface "EX" to the stack before "WL" joins.
  kova_record_open(RECORD_USB_NETWORK);
  {
    CoreLock lock;
    ip4_addr_t zero;
    ip4_addr_set_zero(&zero);
    kova_check(netif_add(&wifi->netif, &zero, &zero, &zero, wifi, wifi_init_netif_callback, tcpip_input) != nullptr);
    netif_set_default(&wifi->netif);
    wifi->netif.hwaddr_len = 6;
    memcpy(wifi->netif.hwaddr, addr->bytes, 6);
  }
  // Opened last: a frame may arrive at once, and its callback needs netif.input, which netif_add
  // has set.
  wifi->intercom_data =
      intercom_channel_open(wifi->intercom, IntercomChannelIdWifiData, wifi_net_intercom_rx_callback, wifi);
}

bool wifi_net_up(Wifi* wifi) {
  const WifiIpConfig& ip = wifi->settings.ip_config;
  {
    CoreLock lock;
    if (ip.mgmt == WifiIpManagementStatic) {
      dhcp_stop(&wifi->netif);  // a lease of an earlier join must not renew over it
      ip4_addr_t address, mask, gateway;
      to_lwip(&address, ip.ip4.address);
      to_lwip(&mask, ip.ip4.mask);
      to_lwip(&gateway, ip.ip4.gateway);
      netif_set_addr(&wifi->netif, &address, &mask, &gateway);
    }
    netif_set_link_up(&wifi->netif);
    netif_set_up(&wifi->netif);
    if (ip.mgmt == WifiIpManagementDynamic) kova_check(dhcp_start(&wifi->netif) == ERR_OK);
  }
  if (ip.mgmt != WifiIpManagementDynamic) return true;
  // Bounded: a network without a DHCP server must not keep the service,
  // and every caller queued behind it, waiting for ever.
  for (uint32_t waited = 0; !has_lease(wifi); waited += WIFI_NET_DHCP_POLL_MS) {
    // The lease is looked for at 0, 1000 and so on up to 30000 ms: 31 looks and 30 sleeps before
    // giving up.
    if (waited >= WIFI_NET_DHCP_TIMEOUT_MS) {
      KOVA_LOG_E(TAG, "No address from DHCP within %lu ms", static_cast<unsigned long>(WIFI_NET_DHCP_TIMEOUT_MS));
      return false;
    }
    KOVA_LOG_D(TAG, "Waiting for IP configuration...");
    kova_delay_ms(WIFI_NET_DHCP_POLL_MS);
  }
  return true;
}

void wifi_net_down(Wifi* wifi) {
  CoreLock lock;
  dhcp_stop(&wifi->netif);
  netif_set_down(&wifi->netif);
  netif_set_link_down(&wifi->netif);
}

void wifi_net_get_ip_config(Wifi* wifi, WifiIpConfig* ip_config) {
  // The mode comes from the settings but the addresses from the interface, so under DHCP the
  // caller sees the leased address.
  ip_config->type = wifi->settings.ip_config.type;
  ip_config->mgmt = wifi->settings.ip_config.mgmt;
  CoreLock lock;
  from_lwip(&ip_config->ip4.address, netif_ip4_addr(&wifi->netif));
  from_lwip(&ip_config->ip4.mask, netif_ip4_netmask(&wifi->netif));
  from_lwip(&ip_config->ip4.gateway, netif_ip4_gw(&wifi->netif));
}
