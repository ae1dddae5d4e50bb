// The USB network: plugged into a computer, the device is a CDC-NCM network
// adapter and serves a small IPv4 network on it (its address, a DHCP pool
// of three, an mDNS name with an HTTP service, an iperf server). The
// service "USBSrv" runs the USB device stack; lwIP's interface is "EX".
#pragma once

#include <cstdint>

#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "network/dhserver/dhserver.h"

#define RECORD_USB_NETWORK "usb_network"

constexpr int kUsbNetworkPoolSize = 3;
// The longest host name: one DNS label.
constexpr size_t kUsbNetworkHostnameMax = 63;

typedef struct {
  struct netif netif_data;
  struct netif* netif;  // set once the interface was added
  dhcp_config_t dhcp_config;
  dhcp_entry_t dhcp_entries[kUsbNetworkPoolSize];
} UsbNetwork;

typedef struct {
  uint8_t a, b, c, d;
} UsbNetworkIp;

typedef struct {
  UsbNetworkIp ip, netmask, gateway;
} UsbNetworkAddress;

// The service's thread.
int32_t usb_srv(void* arg);
// Settings, the network record's wait, the interface queued to lwIP's
// worker, the record "usb_network".
void usb_network_init(void);
// Whether `addr` is one of the pool's addresses, leased or not.
bool usb_network_is_dhcp_addr(UsbNetwork* network, const ip4_addr_t* addr);

// The settings file (read only): "/ext/data/settings/usb_network_settings.json".
void usb_network_settings_init(void);
UsbNetworkAddress usb_network_settings_get_address(void);
const uint8_t* usb_network_settings_get_mac_address(void);
const char* usb_network_settings_get_hostname(void);

// The pool after the device's address: the next numbers, skipping the
// device's own, the subnet's network and broadcast addresses.
void usb_network_fill_pool(UsbNetworkAddress address, dhcp_entry_t* entries, int count);
// The WebUSB URL descriptor for the host name ("<name>.local", http);
// returns its length.
size_t usb_network_webusb_url(uint8_t* out, size_t size);
// The Microsoft OS 2.0 descriptor set (178 bytes).
const uint8_t* usb_network_ms_os_20_descriptor(void);
