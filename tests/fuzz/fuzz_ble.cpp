// The Bluetooth service's receive path: frames of link channel 5 from the
// co-processor reach the service through the link's receive callback. Any
// frames must leave the service running: no crash, no value longer than
// its characteristic, the fixed sizes unchanged, and a phone's write
// afterwards still arriving.
//
// Input: frames, each two bytes n (the frame's length: n & 0x1FF) and up
// to that many bytes (the rest zero).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ble/ble_i.h"
#include "intercom_double/intercom_double.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "support/fuzz_runtime.h"

namespace {

Ble* g_ble;

void services() {
  intercom_double_create();
  KovaThread* power = kova_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr);
  kova_thread_set_appid(power, "power_srv");
  kova_thread_start(power);
  KovaThread* ble = kova_thread_alloc_service("BleSrv", 2048, ble_srv, nullptr);
  kova_thread_set_appid(ble, "ble");
  kova_thread_start(ble);
}

void check_characteristics() {
  for (const BleServiceObject& service : g_ble->services) {
    for (uint8_t i = 0; i < service.desc->char_count; ++i) {
      const BleCharacteristicObject& c = service.chars[i];
      if (c.data_size > c.max_data_size) fuzz_fail("a value longer than its characteristic");
      const uint8_t fixed = c.descriptor->initial_data_size;
      if (fixed != 0 && c.max_data_size != fixed) fuzz_fail("a fixed characteristic changed its size");
      if (c.max_data_size > BLE_SERVICE_FRAME_SIZE) fuzz_fail("a characteristic larger than its service's frame");
    }
  }
}

// A phone's write to "Uart Rx", as the co-processor sends it.
void phone_write(uint8_t a, uint8_t b) {
  const uint8_t frame[] = {
      BleIntercomFrameTypeNotification, BleCommandServiceNotify, BleServiceIndexUart, 0, 4, 0, 0, 0, 0, 2, a, b};
  intercom_double_deliver(IntercomChannelIdBle, frame, sizeof frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{true, false, nullptr, services, nullptr});
  fuzz_runtime_wait([](void*) { return kova_record_exists(RECORD_BLE); }, nullptr, 30'000, "the Bluetooth record");
  fuzz_runtime_run([] { g_ble = static_cast<Ble*>(kova_record_open(RECORD_BLE)); }, 10'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_runtime_run(
      [&] {
        std::vector<uint8_t> frame;
        for (size_t at = 0, frames = 0; at + 1 < size && frames < 16; ++frames) {
          const size_t length = (data[at] | data[at + 1] << 8) & 0x1FF;
          const size_t n = std::min(length, size - at - 2);
          frame.assign(length, 0);
          if (n > 0) std::memcpy(frame.data(), data + at + 2, n);
          intercom_double_deliver(IntercomChannelIdBle, frame.data(), frame.size());
          at += 2 + n;
          kova_delay_ms(1);
        }
        kova_delay_ms(10);
        check_characteristics();
        // Still serving.
        const uint8_t a = static_cast<uint8_t>(size), b = static_cast<uint8_t>(size >> 8);
        phone_write(a, b);
        kova_delay_ms(10);
        uint8_t value[BLE_SERVICE_FRAME_SIZE];
        size_t value_size = 0;
        ble_characteristic_get(&g_ble->services[BleServiceIndexUart], 0, value, &value_size);
        if (value_size != 2 || value[0] != a || value[1] != b) fuzz_fail("a phone's write no longer arrives");
      },
      5'000);
  return 0;
}
