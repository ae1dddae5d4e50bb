// The Wi-Fi interface "WL" of lwIP: every frame it sends is one message on
// link channel 2 and every message there is one received frame; the
// co-processor bridges them to the air. Up with a static address or DHCP,
// down with DHCP stopped first. Output waits at most WIFI_NET_TX_TIMEOUT_MS
// for the link (the core lock is held meanwhile) and drops the frame after.
#pragma once

#include "lwip/netif.h"
#include "wifi/wifi_i.h"

// Adds "WL" with the co-processor's hardware address as the default
// interface and opens channel 2.
void wifi_net_init(Wifi* wifi, const WifiHardwareAddress* addr);
err_t wifi_init_netif_callback(struct netif* netif);
err_t wifi_link_output_callback(struct netif* netif, struct pbuf* p);
void wifi_net_intercom_rx_callback(const void* data, size_t size, void* context);
// Brings "WL" up with the settings' IP configuration; for DHCP it waits for
// the lease, at most WIFI_NET_DHCP_TIMEOUT_MS: false when none came (DHCP
// goes on trying).
bool wifi_net_up(Wifi* wifi);
void wifi_net_down(Wifi* wifi);
void wifi_net_get_ip_config(Wifi* wifi, WifiIpConfig* ip_config);
