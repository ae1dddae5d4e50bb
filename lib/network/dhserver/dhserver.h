// A minimal DHCP server: a fixed pool of addresses handed out by the
// client's hardware address. DISCOVER gets an OFFER, REQUEST an ACK; nothing
// else is answered and no lease ever expires (a fourth client of a pool of
// three waits for the device's restart).
//
// How it works. Everything runs in lwIP's worker, in the UDP receive
// callback: the datagram is copied into one message buffer (cleared first,
// so no earlier client's bytes remain), its options are searched inside the
// bytes that arrived, and the same buffer becomes the reply, broadcast to
// the request's source port. An entry belongs to a client only once its
// REQUEST was acknowledged; a new REQUEST releases the client's entry first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lwip/err.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"

typedef struct dhcp_entry {
  uint8_t mac[6];  // all zero: vacant
  ip4_addr_t addr;
  uint32_t lease;  // seconds, only reported
} dhcp_entry_t;

typedef struct dhcp_config {
  struct netif* netif;  // the interface served
  ip4_addr_t router;    // 0: none
  uint16_t port;        // the server's port (67)
  ip4_addr_t dns;       // 0: none
  const char* domain;   // null: none
  int num_entry;
  dhcp_entry_t* entries;
} dhcp_config_t;

// Message types and options this server reads and writes.
enum {
  DHCP_DISCOVER = 1,
  DHCP_OFFER = 2,
  DHCP_REQUEST = 3,
  DHCP_ACK = 5,
};
enum {
  DHCP_OPTION_PAD_BYTE = 0,
  DHCP_OPTION_SUBNET = 1,
  DHCP_OPTION_ROUTER_ADDR = 3,
  DHCP_OPTION_DNS = 6,
  DHCP_OPTION_DOMAIN = 15,
  DHCP_OPTION_REQUESTED_IP = 50,
  DHCP_OPTION_LEASE = 51,
  DHCP_OPTION_TYPE = 53,
  DHCP_OPTION_SERVER_ID = 54,
  DHCP_OPTION_END_BYTE = 255,
};

// The message's layout: 236 fixed bytes, the magic, then the options.
constexpr size_t DHSERV_MESSAGE_SIZE = 516;
constexpr size_t DHSERV_OPTIONS_OFFSET = 240;
constexpr size_t DHSERV_OPTIONS_SIZE = 275;

// Starts serving `config` (kept, not copied) on its interface and port;
// a server already running is replaced. ERR_OK, -1 without a control block,
// or lwIP's error from binding. In lwIP's worker or under the core lock.
err_t dhserv_init(dhcp_config_t* config);
void dhserv_free(void);

// The record of `attr` in the `size` bytes of options at `attrs`, or null.
// Records are type, length, value; one that does not fit ends the search.
const uint8_t* find_dhcp_option(const uint8_t* attrs, size_t size, uint8_t attr);
// Writes the reply's options to `dest` (room for DHSERV_OPTIONS_SIZE);
// returns their length with the end byte.
size_t fill_options(uint8_t* dest, uint8_t msg_type, const char* domain, ip4_addr_t dns, uint32_t lease_time,
                    ip4_addr_t serverid, ip4_addr_t router, ip4_addr_t subnet);

// For the lookups of the running configuration.
dhcp_entry_t* entry_by_ip(ip4_addr_t ip);
dhcp_entry_t* entry_by_mac(const uint8_t* mac);
dhcp_entry_t* vacant_address(void);

// The receive path on its own, for tests and fuzzing: handles one request
// of `size` bytes as the UDP callback does, arriving on the configured
// interface, and hands a reply to `send` instead of the network (false:
// it could not be sent). Returns the reply's message type, or 0 for none.
using DhservSend = bool (*)(const uint8_t* reply, size_t size, void* context);
uint8_t dhserv_handle(const uint8_t* request, size_t size, DhservSend send, void* context);
