// DHCP messages into the USB network's DHCP server, as the UDP callback
// hands them over. The input is a run of datagrams, each a 2-byte length
// (big-endian) and its bytes, so that one client's message meets what the
// ones before left behind. Besides "no crash": every reply is a whole
// message for an address of the pool that is not the subnet's broadcast,
// an ACK's entry belongs to that client, and no client holds two entries.
#include <cstring>
#include <string>

#include "kova_hal/kova_hal_random.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "network/dhserver/dhserver.h"
#include "network/network.h"
#include "support/fuzz_runtime.h"

namespace {

struct netif g_netif;
dhcp_entry_t g_entries[3];
dhcp_config_t g_config;

ip4_addr_t address(const char* text) {
  ip4_addr_t a;
  ip4addr_aton(text, &a);
  return a;
}

void check_reply(const uint8_t* request, const uint8_t* reply, size_t size) {
  if (size != DHSERV_MESSAGE_SIZE || reply[0] != 2) fuzz_fail("reply is not a whole boot reply");
  ip4_addr_t yiaddr;
  std::memcpy(&yiaddr.addr, reply + 16, 4);
  dhcp_entry_t* entry = entry_by_ip(yiaddr);
  if (entry == nullptr) fuzz_fail("reply offers an address outside the pool");
  if (ip4_addr_isbroadcast(&yiaddr, &g_netif)) fuzz_fail("reply offers the broadcast address");
  if (std::memcmp(reply + 28, request + 28, 6) != 0) fuzz_fail("reply is for another hardware address");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{false, false, nullptr, nullptr, nullptr});
  fuzz_runtime_run(
      [] {
        kova_hal_random_init();  // the stack draws from the chip's generator
        network_on_system_start();
        LOCK_TCPIP_CORE();
        // The pool after a device address of .254 holds the broadcast address.
        ip4_addr_t ip = address("10.0.4.254"), mask = address("255.255.255.0"), gw = address("0.0.0.0");
        netif_add(
            &g_netif, &ip, &mask, &gw, nullptr,
            [](struct netif* n) -> err_t {
              n->output = [](struct netif*, struct pbuf*, const ip4_addr_t*) -> err_t { return ERR_OK; };
              n->flags = NETIF_FLAG_BROADCAST;
              return ERR_OK;
            },
            tcpip_input);
        const char* pool[3] = {"10.0.4.255", "10.0.4.1", "10.0.4.2"};
        for (int i = 0; i < 3; ++i) g_entries[i] = dhcp_entry_t{{}, address(pool[i]), 86400};
        g_config = dhcp_config_t{&g_netif, address("0.0.0.0"), 67, address("0.0.0.0"), "usb", 3, g_entries};
        if (dhserv_init(&g_config) != ERR_OK) fuzz_fail("dhserv_init failed");
        UNLOCK_TCPIP_CORE();
      },
      10'000, 16384);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (dhcp_entry_t& e : g_entries) std::memset(e.mac, 0, 6);
  // Nothing else runs while the clock is held: the server's state is this
  // thread's for the input.
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
    const uint8_t* request = data + at + 2;
    at += 2 + length;
    struct Context {
      const uint8_t* request;
      uint8_t type;
    } context{request, 0};
    uint8_t got = dhserv_handle(
        request, length,
        [](const uint8_t* reply, size_t n, void* c) {
          auto* ctx = static_cast<Context*>(c);
          const uint8_t* t = find_dhcp_option(reply + DHSERV_OPTIONS_OFFSET, DHSERV_OPTIONS_SIZE, DHCP_OPTION_TYPE);
          ctx->type = t != nullptr && (t[2] == DHCP_OFFER || t[2] == DHCP_ACK) ? t[2] : 0xFF;
          check_reply(ctx->request, reply, n);
          return true;
        },
        &context);
    if (got != context.type) fuzz_fail("result does not name the reply sent");
    for (int i = 0; i < 3; ++i) {
      static const uint8_t zero[6] = {};
      if (std::memcmp(g_entries[i].mac, zero, 6) == 0) continue;
      for (int j = i + 1; j < 3; ++j) {
        if (std::memcmp(g_entries[i].mac, g_entries[j].mac, 6) == 0) fuzz_fail("one client holds two entries");
      }
      if (ip4_addr_isbroadcast(&g_entries[i].addr, &g_netif)) fuzz_fail("the broadcast address was leased");
    }
  }
  return 0;
}
