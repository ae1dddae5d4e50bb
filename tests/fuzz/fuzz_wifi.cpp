// The Wi-Fi service's receive path: frames of link channel 1 from the
// co-processor reach the service through the link's receive callback while
// a call waits for its response. Any frames must leave the service running:
// no crash, a scan that copies no more than it may, and a service that
// answers the next call.
//
// Input: a byte choosing the call (0 scan, 1 information, 2 hardware
// address; for a scan the next byte's low bits give max_count - 1), then
// frames, each two bytes of length (little-endian, up to 1100) and up to
// that many bytes (the rest zero). The call then gets its proper response.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "intercom_double/intercom_double.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_random.h"
#include "network/network.h"
#include "support/fuzz_frames.h"
#include "support/fuzz_runtime.h"
#include "wifi/wifi.h"
#include "wifi/wifi_i.h"

namespace {

Wifi* g_wifi;
bool g_started;

struct Call {
  uint8_t kind;
  uint8_t max_count;
  WifiStatus status;
  WifiScanResult results[WIFI_SCAN_RESULTS_MAX + 2];
  uint8_t count;
  WifiInfo info;
  WifiHardwareAddress address;
};
Call g_call;

void answer_start(IntercomChannelId channel, const uint8_t* data, size_t) {
  // The start-up asks for the hardware address: an error ends the start
  // without the interface, which leaves the settings and the card alone.
  if (channel != IntercomChannelIdWifi || g_started) return;
  g_started = true;
  WifiResponse response{};
  response.type = static_cast<WifiRequestType>(data[0]);
  response.status = WifiStatusError;
  intercom_double_deliver(IntercomChannelIdWifi, &response, sizeof response);
}

void services() {
  intercom_double_create();
  intercom_double_set_tx_hook(answer_start);
  KovaThread* hook = kova_thread_alloc_ex(
      "Hook thread", 2048,
      [](void*) -> int32_t {
        kova_hal_random_init();  // the stack draws from the chip's generator
        network_on_system_start();
        return 0;
      },
      nullptr);
  kova_thread_start(hook);
  KovaThread* t = kova_thread_alloc_service("WifiSrv", 4096, wifi_srv, nullptr);
  kova_thread_set_appid(t, "wifi");
  kova_thread_start(t);
}

int32_t call(void*) {
  Call& c = g_call;
  memset(c.results, 0xA5, sizeof c.results);
  switch (c.kind) {
    case WifiRequestTypeScan:
      c.status = wifi_scan(g_wifi, c.results, &c.count, c.max_count);
      if (c.status == WifiStatusOk) {
        if (c.count > c.max_count || c.count > WIFI_SCAN_RESULTS_MAX) fuzz_fail("more scan results than allowed");
        const auto* tail = reinterpret_cast<const uint8_t*>(&c.results[c.count]);
        const size_t rest = sizeof c.results - c.count * sizeof(WifiScanResult);
        if (std::any_of(tail, tail + rest, [](uint8_t b) { return b != 0xA5; }))
          fuzz_fail("results written past the count");
      }
      break;
    case WifiRequestTypeGetInfo: c.status = wifi_get_info(g_wifi, &c.info); break;
    default: c.status = wifi_get_hw_address(g_wifi, &c.address); break;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{false, false, nullptr, services, nullptr});
  fuzz_runtime_wait([](void*) { return kova_record_exists(RECORD_WIFI); }, nullptr, 10'000, "the Wi-Fi record");
  fuzz_runtime_run([] { g_wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI)); }, 10'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz_runtime_run(
      [&] {
        static const WifiRequestType kinds[] = {WifiRequestTypeScan, WifiRequestTypeGetInfo,
                                                WifiRequestTypeGetHwAddress};
        g_call = Call{};
        g_call.kind = kinds[data[0] % 3];
        g_call.max_count = static_cast<uint8_t>((data[1] & 0x1F) + 1);
        KovaThread* caller = kova_thread_alloc_ex("caller", 4096, call, nullptr);
        kova_thread_start(caller);
        kova_delay_ms(1);
        fuzz_for_each_frame(data + 2, size - 2, 16, 1100, [](const uint8_t* frame, size_t length) {
          intercom_double_deliver(IntercomChannelIdWifi, frame, length);
          kova_delay_ms(1);
        });
        // The proper response, unless a frame above already ended the call.
        WifiResponse response{};
        response.type = static_cast<WifiRequestType>(g_call.kind);
        response.status = WifiStatusOk;
        response.scan_results.count = 3;
        intercom_double_deliver(IntercomChannelIdWifi, &response, sizeof response);
        kova_thread_join(caller);
        kova_thread_free(caller);
      },
      5'000);
  return 0;
}
