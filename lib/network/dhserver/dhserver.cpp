/*
 * Answers DHCP requests on one lwIP UDP control block from a table of addresses the caller owns.
 * dhserv_init binds the control block and registers udp_recv_proc, which copies a datagram out of
 * its pbuf and passes it to dhserv_handle with a callback that broadcasts the result.
 * dhserv_handle checks the message, picks an entry by hardware address, requested address or
 * vacancy, and has make_reply rewrite g_message in place. The buffer, control block and
 * configuration pointer are globals used without a lock, so calls must not overlap.
 */
#include "network/dhserver/dhserver.h"

#include <algorithm>
#include <cstring>

#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace {

constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;
// Fills bytes 236 to 239, right before the options: a request without it is dropped, and a reply
// gets it written again.
constexpr uint8_t kMagic[4] = {99, 130, 83, 99};
constexpr size_t kChaddrOffset = 28;
constexpr size_t kMinRequest = DHSERV_OPTIONS_OFFSET;  // the fixed part and the magic

// One message: the request as it came, then the reply built over it.
uint8_t g_message[DHSERV_MESSAGE_SIZE];
struct udp_pcb* g_pcb = nullptr;
// The caller's own structure, whose entries change as addresses are granted, so it must outlive
// its use here.
dhcp_config_t* g_config = nullptr;

uint8_t* put_option(uint8_t* p, uint8_t type, const void* value, uint8_t length) {
  p[0] = type;
  p[1] = length;
  std::memcpy(p + 2, value, length);
  return p + 2 + length;
}

uint8_t* put_address(uint8_t* p, uint8_t type, ip4_addr_t address) {
  return put_option(p, type, &address.addr, 4);  // the address is kept in network order
}

// An address a client may be given: not the subnet's broadcast or network
// address, nor the device's own.
bool assignable(ip4_addr_t address) {
  struct netif* netif = g_config->netif;
  if (ip4_addr_isany_val(address) || ip4_addr_isbroadcast(&address, netif)) return false;
  if (ip4_addr_cmp(&address, netif_ip4_addr(netif))) return false;
  const uint32_t mask = ip4_addr_get_u32(netif_ip4_netmask(netif));
  return (ip4_addr_get_u32(&address) & ~mask) != 0;
}

bool zero_mac(const uint8_t* mac) {
  return std::all_of(mac, mac + 6, [](uint8_t b) { return b == 0; });
}

// Turns the request in g_message into a reply of `type` for `entry`.
void make_reply(uint8_t type, const dhcp_entry_t* entry, ip4_addr_t yiaddr) {
  // The transaction id in bytes 4 to 7 and the hardware address at 28 stay as the client sent
  // them, because it recognises its reply by them.
  g_message[0] = kBootReply;
  std::memset(g_message + 8, 0, 4);  // secs, flags
  std::memcpy(g_message + 16, &yiaddr.addr, 4);
  std::memcpy(g_message + DHSERV_OPTIONS_OFFSET - 4, kMagic, 4);
  uint8_t* options = g_message + DHSERV_OPTIONS_OFFSET;
  // The request's options must go first, or leftovers would follow the end byte of a shorter list.
  std::memset(options, 0, DHSERV_MESSAGE_SIZE - DHSERV_OPTIONS_OFFSET);
  struct netif* netif = g_config->netif;
  fill_options(options, type, g_config->domain, g_config->dns, entry->lease, *netif_ip4_addr(netif), g_config->router,
               *netif_ip4_netmask(netif));
}

void udp_recv_proc(void*, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t*, u16_t port) {
  static uint8_t request[DHSERV_MESSAGE_SIZE];
  // A datagram may span several chained pbufs; this flattens it and cuts off what exceeds the
  // buffer. The receive callback owns p, so it must free it.
  const size_t size = pbuf_copy_partial(p, request, sizeof(request), 0);
  pbuf_free(p);
  struct Target {
    struct udp_pcb* pcb;
    u16_t port;
  } target{pcb, port};
  dhserv_handle(
      request, size,
      [](const uint8_t* reply, size_t length, void* context) {
        auto* t = static_cast<Target*>(context);
        struct pbuf* out = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(length), PBUF_RAM);
        if (out == nullptr) return false;
        pbuf_take(out, reply, static_cast<u16_t>(length));
        // The client may have no address configured yet, so the reply is broadcast; naming the
        // interface keeps it on the served network.
        udp_sendto_if(t->pcb, out, IP_ADDR_BROADCAST, t->port, g_config->netif);
        pbuf_free(out);
        return true;
      },
      &target);
}

}  // namespace

const uint8_t* find_dhcp_option(const uint8_t* attrs, size_t size, uint8_t attr) {
  size_t i = 0;
  while (i + 1 < size) {
    const size_t next = i + attrs[i + 1] + 2;
    // Tested before the type is compared, so a returned record has its whole value inside the
    // buffer. With size 3, the record 53, 1, 3 gives next = 3 and fits; 53, 2, 3 gives 4 and ends
    // the search.
    if (next > size) return nullptr;
    if (attrs[i] == attr) return attrs + i;
    i = next;
  }
  return nullptr;
}

size_t fill_options(uint8_t* dest, uint8_t msg_type, const char* domain, ip4_addr_t dns, uint32_t lease_time,
                    ip4_addr_t serverid, ip4_addr_t router, ip4_addr_t subnet) {
  uint8_t* p = dest;
  p = put_option(p, DHCP_OPTION_TYPE, &msg_type, 1);
  p = put_address(p, DHCP_OPTION_SERVER_ID, serverid);
  // Most significant byte first, as the wire format wants: 86400 seconds becomes 0, 1, 81, 128.
  const uint8_t lease[4] = {uint8_t(lease_time >> 24), uint8_t(lease_time >> 16), uint8_t(lease_time >> 8),
                            uint8_t(lease_time)};
  p = put_option(p, DHCP_OPTION_LEASE, lease, 4);
  p = put_address(p, DHCP_OPTION_SUBNET, subnet);
  if (!ip4_addr_isany_val(router)) p = put_address(p, DHCP_OPTION_ROUTER_ADDR, router);
  if (domain != nullptr) {
    // An option holds at most 255 bytes; the rest of the area keeps room
    // for the DNS option and the end.
    const size_t room = DHSERV_OPTIONS_SIZE - static_cast<size_t>(p - dest) - 2 - 6 - 1;
    // With a router set, 27 bytes are already used, so room is 275 - 27 - 9 = 239 and a longer
    // domain is cut there.
    const size_t length = std::min({std::strlen(domain), room, size_t{255}});
    p = put_option(p, DHCP_OPTION_DOMAIN, domain, static_cast<uint8_t>(length));
  }
  if (!ip4_addr_isany_val(dns)) p = put_address(p, DHCP_OPTION_DNS, dns);
  *p++ = DHCP_OPTION_END_BYTE;
  return static_cast<size_t>(p - dest);
}

dhcp_entry_t* entry_by_ip(ip4_addr_t ip) {
  for (int i = 0; i < g_config->num_entry; ++i) {
    if (ip4_addr_cmp(&g_config->entries[i].addr, &ip)) return &g_config->entries[i];
  }
  return nullptr;
}

dhcp_entry_t* entry_by_mac(const uint8_t* mac) {
  for (int i = 0; i < g_config->num_entry; ++i) {
    if (std::memcmp(g_config->entries[i].mac, mac, 6) == 0) return &g_config->entries[i];
  }
  return nullptr;
}

dhcp_entry_t* vacant_address(void) {
  for (int i = 0; i < g_config->num_entry; ++i) {
    // The pool may contain the device's own address; that entry is passed over here.
    if (zero_mac(g_config->entries[i].mac) && assignable(g_config->entries[i].addr)) return &g_config->entries[i];
  }
  return nullptr;
}

uint8_t dhserv_handle(const uint8_t* request, size_t size, DhservSend send, void* context) {
  if (g_config == nullptr) return 0;
  // Nothing of an earlier request stays behind the bytes of this one.
  size = std::min(size, DHSERV_MESSAGE_SIZE);
  std::memset(g_message, 0, sizeof(g_message));
  std::memcpy(g_message, request, size);
  if (size < kMinRequest || g_message[0] != kBootRequest ||
      std::memcmp(g_message + DHSERV_OPTIONS_OFFSET - 4, kMagic, 4) != 0) {
    return 0;
  }
  // Only the options that arrived are read.
  const uint8_t* options = g_message + DHSERV_OPTIONS_OFFSET;
  const size_t options_size = std::min(size - DHSERV_OPTIONS_OFFSET, DHSERV_OPTIONS_SIZE);
  const uint8_t* type = find_dhcp_option(options, options_size, DHCP_OPTION_TYPE);
  // type[2] is read below, so the value must have at least one byte.
  if (type == nullptr || type[1] < 1) return 0;
  uint8_t mac[6];
  std::memcpy(mac, g_message + kChaddrOffset, 6);
  if (zero_mac(mac)) return 0;  // all zero marks a vacant entry

  switch (type[2]) {
    case DHCP_DISCOVER: {
      dhcp_entry_t* entry = entry_by_mac(mac);
      // A known client is offered its old address again. An offer reserves nothing: two new
      // clients may be offered the same entry, and the first acknowledged REQUEST gets it.
      if (entry == nullptr || !assignable(entry->addr)) entry = vacant_address();
      if (entry == nullptr) return 0;
      make_reply(DHCP_OFFER, entry, entry->addr);
      return send(g_message, sizeof(g_message), context) ? DHCP_OFFER : 0;
    }
    case DHCP_REQUEST: {
      // Selecting and rebooting clients name the address in option 50;
      // renewing and rebinding ones only in ciaddr.
      ip4_addr_t requested;
      const uint8_t* option = find_dhcp_option(options, options_size, DHCP_OPTION_REQUESTED_IP);
      if (option != nullptr) {
        if (option[1] != 4) return 0;
        std::memcpy(&requested.addr, option + 2, 4);
      } else {
        std::memcpy(&requested.addr, g_message + 12, 4);
        if (ip4_addr_isany_val(requested)) return 0;
      }
      // Released before the lookup, so a client renewing its own address finds the entry vacant
      // and passes the test below.
      if (dhcp_entry_t* held = entry_by_mac(mac)) std::memset(held->mac, 0, 6);
      dhcp_entry_t* entry = entry_by_ip(requested);
      if (entry == nullptr || !zero_mac(entry->mac) || !assignable(entry->addr)) return 0;
      // This overwrites the options that `option` points into; `requested` and `mac` are copies
      // and stay valid.
      make_reply(DHCP_ACK, entry, requested);
      if (!send(g_message, sizeof(g_message), context)) return 0;  // no reply: the entry stays vacant
      std::memcpy(entry->mac, mac, 6);
      return DHCP_ACK;
    }
    default: return 0;
  }
}

err_t dhserv_init(dhcp_config_t* config) {
  udp_init();
  // The old control block has to release the port before the new one can bind to it.
  dhserv_free();
  g_pcb = udp_new();
  if (g_pcb == nullptr) return -1;
  udp_bind_netif(g_pcb, config->netif);
  const err_t err = udp_bind(g_pcb, IP_ADDR_ANY, config->port);
  if (err != ERR_OK) {
    dhserv_free();
    return err;
  }
  // Set before the callback is registered, so the first datagram already finds this configuration.
  g_config = config;
  udp_recv(g_pcb, udp_recv_proc, nullptr);
  return ERR_OK;
}

void dhserv_free(void) {
  if (g_pcb == nullptr) return;
  udp_remove(g_pcb);
  g_pcb = nullptr;
}
