// The DHCP server in lwIP's worker, on an interface of the test's own that
// keeps what the stack sends. Requests go in through dhserv_handle (one
// case goes through UDP); replies are read back as a client would.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_random.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip4.h"
#include "lwip/tcpip.h"
#include "network/dhserver/dhserver.h"
#include "network/network.h"

namespace {

using Mac = std::array<uint8_t, 6>;
constexpr Mac kClientA{0x02, 0, 0, 0, 0, 0xA};
constexpr Mac kClientB{0x02, 0, 0, 0, 0, 0xB};

std::vector<std::vector<uint8_t>> g_sent;  // IP packets the interface sent

err_t keep_output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  std::vector<uint8_t> packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  g_sent.push_back(std::move(packet));
  return ERR_OK;
}

struct netif g_netif;
dhcp_config_t g_config;
dhcp_entry_t g_entries[3];

ip4_addr_t address(const char* text) {
  ip4_addr_t a;
  ip4addr_aton(text, &a);
  return a;
}

std::string text(ip4_addr_t a) { return ip4addr_ntoa(&a); }

// A client's message: the fixed part, the magic and `options`.
std::vector<uint8_t> message(const Mac& mac, std::vector<uint8_t> options, const char* ciaddr = "0.0.0.0") {
  std::vector<uint8_t> m(240, 0);
  m[0] = 1;  // boot request
  m[1] = 1;
  m[2] = 6;
  m[4] = 0x12, m[5] = 0x34, m[6] = 0x56, m[7] = 0x78;
  ip4_addr_t c = address(ciaddr);
  std::memcpy(&m[12], &c.addr, 4);
  std::memcpy(&m[28], mac.data(), 6);
  m[236] = 99, m[237] = 130, m[238] = 83, m[239] = 99;
  m.insert(m.end(), options.begin(), options.end());
  return m;
}

std::vector<uint8_t> discover(const Mac& mac) { return message(mac, {53, 1, 1, 255}); }
std::vector<uint8_t> request(const Mac& mac, const char* wanted) {
  ip4_addr_t a = address(wanted);
  const auto* b = reinterpret_cast<const uint8_t*>(&a.addr);
  return message(mac, {53, 1, 3, 50, 4, b[0], b[1], b[2], b[3], 255});
}

struct Reply {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;
  std::string yiaddr() const {
    ip4_addr_t a;
    std::memcpy(&a.addr, &bytes[16], 4);
    return text(a);
  }
  // An option's value, searched as a client would: up to the end option.
  std::optional<std::vector<uint8_t>> option(uint8_t code) const {
    for (size_t i = 240; i + 1 < bytes.size() && bytes[i] != 255;) {
      if (bytes[i] == 0) {
        ++i;
        continue;
      }
      const size_t length = bytes[i + 1];
      if (bytes[i] == code) return std::vector<uint8_t>(bytes.begin() + i + 2, bytes.begin() + i + 2 + length);
      i += 2 + length;
    }
    return std::nullopt;
  }
};

class DhservTest : public CoreTest {
 protected:
  void SetUp() override {
    run_thread_stack_ = 16384;
    CoreTest::SetUp();
    g_sent.clear();
    run_thread([] {
      kova_hal_random_init();  // the stack draws from the chip's generator
      network_on_system_start();
      LOCK_TCPIP_CORE();
      ip4_addr_t ip = address("10.0.4.20"), mask = address("255.255.255.0"), gw = address("0.0.0.0");
      netif_add(
          &g_netif, &ip, &mask, &gw, nullptr,
          [](struct netif* n) -> err_t {
            n->name[0] = 'E', n->name[1] = 'X';
            n->output = keep_output;
            n->mtu = 1500;
            n->flags = NETIF_FLAG_BROADCAST;
            return ERR_OK;
          },
          tcpip_input);
      netif_set_up(&g_netif);
      netif_set_link_up(&g_netif);
      UNLOCK_TCPIP_CORE();
    });
    use_pool({"10.0.4.21", "10.0.4.22", "10.0.4.23"});
  }

  void use_pool(std::vector<const char*> addresses) {
    std::memset(g_entries, 0, sizeof(g_entries));
    for (size_t i = 0; i < 3; ++i) {
      g_entries[i].addr = address(addresses[i]);
      g_entries[i].lease = 86400;
    }
    g_config = dhcp_config_t{&g_netif, address("0.0.0.0"), 67, address("0.0.0.0"), "usb", 3, g_entries};
    err_t err = ERR_VAL;
    run_thread([&] {
      LOCK_TCPIP_CORE();
      err = dhserv_init(&g_config);
      UNLOCK_TCPIP_CORE();
    });
    ASSERT_EQ(err, ERR_OK);
  }

  static Reply handle(const std::vector<uint8_t>& in, bool can_send = true) {
    Reply reply;
    struct Sink {
      Reply* reply;
      bool can_send;
    } sink{&reply, can_send};
    LOCK_TCPIP_CORE();
    reply.type = dhserv_handle(
        in.data(), in.size(),
        [](const uint8_t* r, size_t size, void* c) {
          auto* s = static_cast<Sink*>(c);
          if (s->can_send) s->reply->bytes.assign(r, r + size);
          return s->can_send;
        },
        &sink);
    UNLOCK_TCPIP_CORE();
    return reply;
  }

  Reply ask(const std::vector<uint8_t>& in, bool can_send = true) {
    Reply reply;
    run_thread([&] { reply = handle(in, can_send); });
    return reply;
  }
};

TEST_F(DhservTest, AnOfferCarriesThePoolAddressAndTheUsbNetworksOptions) {
  Reply offer = ask(discover(kClientA));
  ASSERT_EQ(offer.type, DHCP_OFFER);
  ASSERT_EQ(offer.bytes.size(), 516u);
  EXPECT_EQ(offer.bytes[0], 2);
  EXPECT_EQ(offer.yiaddr(), "10.0.4.21");
  EXPECT_EQ(std::vector<uint8_t>(offer.bytes.begin() + 236, offer.bytes.begin() + 240),
            (std::vector<uint8_t>{99, 130, 83, 99}));
  EXPECT_EQ(offer.option(53), (std::vector<uint8_t>{2}));
  EXPECT_EQ(offer.option(54), (std::vector<uint8_t>{10, 0, 4, 20}));
  EXPECT_EQ(offer.option(51), (std::vector<uint8_t>{0, 1, 0x51, 0x80}));  // 86400 s
  EXPECT_EQ(offer.option(1), (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(offer.option(15), (std::vector<uint8_t>{'u', 's', 'b'}));  // no terminator
  EXPECT_FALSE(offer.option(3).has_value());
  EXPECT_FALSE(offer.option(6).has_value());
  // The same client asking again is offered the same address: an offer
  // reserves nothing, and the next vacant entry is still the first.
  EXPECT_EQ(ask(discover(kClientA)).yiaddr(), "10.0.4.21");
  EXPECT_EQ(ask(discover(kClientB)).yiaddr(), "10.0.4.21");
}

TEST_F(DhservTest, AnAcknowledgedRequestTakesTheEntryForThatClient) {
  Reply ack = ask(request(kClientA, "10.0.4.21"));
  ASSERT_EQ(ack.type, DHCP_ACK);
  EXPECT_EQ(ack.yiaddr(), "10.0.4.21");
  EXPECT_EQ(ack.option(53), (std::vector<uint8_t>{5}));
  EXPECT_EQ(ask(discover(kClientA)).yiaddr(), "10.0.4.21");
  EXPECT_EQ(ask(discover(kClientB)).yiaddr(), "10.0.4.22");
  // Another client asking for A's address gets no answer.
  EXPECT_EQ(ask(request(kClientB, "10.0.4.21")).type, 0);
  // A client may ask for an address of the pool it was never offered.
  EXPECT_EQ(ask(request(kClientB, "10.0.4.23")).yiaddr(), "10.0.4.23");
  // Outside the pool: no answer, and B's entry is released all the same.
  EXPECT_EQ(ask(request(kClientB, "10.0.4.99")).type, 0);
  EXPECT_EQ(ask(discover(kClientB)).yiaddr(), "10.0.4.22");
}

TEST_F(DhservTest, ARenewalNamesItsAddressInCiaddrOnly) {
  ASSERT_EQ(ask(request(kClientA, "10.0.4.22")).type, DHCP_ACK);
  // A renewing client (RFC 2131 4.3.2) sends no requested-address option.
  Reply renew = ask(message(kClientA, {53, 1, 3, 255}, "10.0.4.22"));
  ASSERT_EQ(renew.type, DHCP_ACK);
  EXPECT_EQ(renew.yiaddr(), "10.0.4.22");
  // Neither option nor ciaddr: nothing to acknowledge.
  EXPECT_EQ(ask(message(kClientB, {53, 1, 3, 255})).type, 0);
}

TEST_F(DhservTest, AShortRequestIsNotReadWithTheBytesOfAnEarlierLongerOne) {
  // An unanswered message (an INFORM) naming .22 stays in the buffer ...
  ASSERT_EQ(ask(message(kClientA, {53, 1, 8, 50, 4, 10, 0, 4, 22, 255})).type, 0);
  // ... and a shorter REQUEST that ends where A's option 50 began must not
  // be read as asking for .22.
  EXPECT_EQ(ask(message(kClientB, {53, 1, 3})).type, 0);
  EXPECT_EQ(ask(discover(kClientB)).yiaddr(), "10.0.4.21");
}

TEST_F(DhservTest, RecordsThatRunPastThePacketEndTheSearch) {
  struct Case {
    const char* what;
    std::vector<uint8_t> options;
    uint8_t reply;
  } cases[] = {
      {"type first", {53, 1, 1, 255}, DHCP_OFFER},
      {"type after a pad record", {0, 0, 53, 1, 1}, DHCP_OFFER},
      {"type with no length byte", {53}, 0},
      {"type longer than the packet", {53, 5, 1}, 0},
      {"a record before it runs past the end", {12, 200, 53, 1, 1}, 0},
      {"empty type", {53, 0}, 0},
      {"no options at all", {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(message(kClientA, c.options)).type, c.reply) << c.what;
  }
  // Without the magic it is no DHCP message; a reply is no request.
  std::vector<uint8_t> m = discover(kClientA);
  m[236] = 0;
  EXPECT_EQ(ask(m).type, 0);
  m = discover(kClientA);
  m[0] = 2;
  EXPECT_EQ(ask(m).type, 0);
  // An all-zero hardware address would look like a vacant entry.
  EXPECT_EQ(ask(discover(Mac{})).type, 0);
}

TEST_F(DhservTest, ADatagramIsCutTo516BytesBeforeItsOptionsAreSearched) {
  std::vector<uint8_t> options(276, 0);  // pad records up to byte 516
  options.insert(options.end(), {53, 1, 1, 255});
  EXPECT_EQ(ask(message(kClientA, options)).type, 0);
  options.resize(270);
  options.insert(options.end(), {53, 1, 1, 255});
  EXPECT_EQ(ask(message(kClientA, options)).type, DHCP_OFFER);
}

TEST_F(DhservTest, TheBroadcastAddressIsNeverHandedOut) {
  // The pool after a device address of .254: .255, .1 and .2.
  use_pool({"10.0.4.255", "10.0.4.1", "10.0.4.2"});
  EXPECT_EQ(ask(discover(kClientA)).yiaddr(), "10.0.4.1");
  EXPECT_EQ(ask(request(kClientA, "10.0.4.255")).type, 0);
  EXPECT_EQ(ask(request(kClientA, "10.0.4.2")).yiaddr(), "10.0.4.2");
}

TEST_F(DhservTest, AnAckThatCannotBeSentLeavesTheEntryVacant) {
  EXPECT_EQ(ask(request(kClientA, "10.0.4.21"), false).type, 0);
  EXPECT_EQ(ask(request(kClientB, "10.0.4.21")).type, DHCP_ACK);
}

TEST_F(DhservTest, ARequestOverUdpIsAnsweredByBroadcastToItsSourcePort) {
  std::vector<uint8_t> payload = discover(kClientA);
  // IPv4 and UDP headers around it, from 0.0.0.0:68 to 255.255.255.255:67.
  std::vector<uint8_t> packet(28 + payload.size(), 0);
  const size_t total = packet.size();
  packet[0] = 0x45;
  packet[2] = uint8_t(total >> 8), packet[3] = uint8_t(total);
  packet[8] = 64;
  packet[9] = 17;
  std::memset(&packet[16], 0xFF, 4);
  const uint16_t sum = inet_chksum(packet.data(), 20);
  std::memcpy(&packet[10], &sum, 2);
  packet[20] = 0, packet[21] = 68, packet[22] = 0, packet[23] = 67;
  const size_t udp = 8 + payload.size();
  packet[24] = uint8_t(udp >> 8), packet[25] = uint8_t(udp);
  std::memcpy(&packet[28], payload.data(), payload.size());
  run_thread([&] {
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total), PBUF_RAM);
    pbuf_take(p, packet.data(), static_cast<u16_t>(total));
    ASSERT_EQ(g_netif.input(p, &g_netif), ERR_OK);
    kova_delay_ms(10);
  });
  ASSERT_EQ(g_sent.size(), 1u);
  const std::vector<uint8_t>& out = g_sent[0];
  ASSERT_EQ(out.size(), 28u + 516u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 20), (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(out[20] << 8 | out[21], 67);  // from the server port
  EXPECT_EQ(out[22] << 8 | out[23], 68);  // to the request's source port
  Reply offer{DHCP_OFFER, std::vector<uint8_t>(out.begin() + 28, out.end())};
  EXPECT_EQ(offer.yiaddr(), "10.0.4.21");
  EXPECT_EQ(offer.option(53), (std::vector<uint8_t>{2}));
}

}  // namespace
