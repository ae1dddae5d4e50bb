// lwIP's mDNS responder on the USB network's interface "EX", as the service
// starts it (the name from the settings, the HTTP service with its text):
// messages from the computer, each in a UDP datagram to the group
// 224.0.0.251 or to the device's own address, from port 5353 or another
// (a one-shot query), go through the interface's input into the stack's
// worker. No message may crash the responder; its answers are dropped, as
// with no computer on the cable.
//
// Input: messages, each two bytes of length (little-endian, up to 1400)
// and up to that many bytes (the rest zero); a message's first byte picks
// the address (bit 0: unicast) and the source port (bit 1: not 5353), the
// rest is the mDNS message.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_random.h"
#include "lwip/pbuf.h"
#include "network/network.h"
#include "support/fuzz_frames.h"
#include "support/fuzz_runtime.h"
#include "support/fuzz_storage.h"
#include "usb_network/usb_network.h"

namespace {

UsbNetwork* g_network;

constexpr uint8_t kComputerMac[6] = {0x02, 0, 0, 0, 0, 0x0A};
constexpr uint8_t kComputerIp[4] = {10, 0, 4, 21};
constexpr uint8_t kGroupMac[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
constexpr uint8_t kGroupIp[4] = {224, 0, 0, 251};
constexpr uint16_t kMdnsPort = 5353;

void put16(std::vector<uint8_t>& out, size_t at, size_t value) {
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}

uint16_t checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The Ethernet frame of one datagram from the computer; the UDP checksum is
// left out, as IPv4 allows.
std::vector<uint8_t> frame(uint8_t choice, const uint8_t* message, size_t size) {
  const bool unicast = choice & 1;
  const uint16_t source_port = (choice & 2) ? 49152 : kMdnsPort;
  std::vector<uint8_t> f(14 + 20 + 8 + size, 0);
  std::memcpy(&f[0], unicast ? g_network->netif_data.hwaddr : kGroupMac, 6);
  std::memcpy(&f[6], kComputerMac, 6);
  put16(f, 12, 0x0800);
  uint8_t* ip = &f[14];
  ip[0] = 0x45;
  put16(f, 16, 20 + 8 + size);
  ip[8] = 255;
  ip[9] = 17;
  std::memcpy(ip + 12, kComputerIp, 4);
  std::memcpy(ip + 16, unicast ? reinterpret_cast<const uint8_t*>(&g_network->netif_data.ip_addr) : kGroupIp, 4);
  put16(f, 24, checksum(ip, 20));
  put16(f, 34, source_port);
  put16(f, 36, kMdnsPort);
  put16(f, 38, 8 + size);
  if (size > 0) std::memcpy(&f[42], message, size);
  return f;
}

// As the USB stack's receive callback hands a frame to the interface.
void input(const std::vector<uint8_t>& f) {
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(f.size() + ETH_PAD_SIZE), PBUF_POOL);
  if (p == nullptr) return;
  pbuf_remove_header(p, ETH_PAD_SIZE);
  pbuf_take(p, f.data(), static_cast<u16_t>(f.size()));
  pbuf_add_header(p, ETH_PAD_SIZE);
  if (g_network->netif->input(p, g_network->netif) != ERR_OK) pbuf_free(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_storage_boot();
  fuzz_runtime_run(
      [] {
        kova_hal_random_init();  // the stack draws from the chip's generator
        network_on_system_start();
        usb_network_init();
        g_network = static_cast<UsbNetwork*>(kova_record_open(RECORD_USB_NETWORK));
        while (g_network->netif == nullptr) kova_delay_ms(1);
        kova_delay_ms(3000);  // the announcements go out
      },
      10'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_runtime_run(
      [&] {
        fuzz_for_each_frame(data, size, 16, 1400, [](const uint8_t* message, size_t length) {
          if (length == 0) return;
          input(frame(message[0], message + 1, length - 1));
        });
        // The worker takes the messages and the responder's delayed answers go out.
        kova_delay_ms(1200);
      },
      5'000);
  return 0;
}
