/*
 * Reports the build record and reads the chip's unique id, as a MAC address or as text. The
 * address is built in one static buffer, so every caller gets the same pointer.
 */
#include "kova_hal/kova_hal_version.h"

#include "kova/core/check.h"
#include "soc/host_chip.h"
#include "soc/host_soc_otp.h"

namespace {

constexpr uint32_t kUidWord0 = 0x0BFA0700;
constexpr uint32_t kUidWord1 = 0x0BFA0704;
constexpr uint32_t kUidWord2 = 0x0BFA0708;

uint8_t ble_mac[6];

}  // namespace

const Version* kova_hal_version_get_firmware_version(void) { return version_get(); }

uint8_t kova_hal_version_get_hw_target(void) { return version_get_target(version_get()); }

const uint8_t* kova_hal_version_get_ble_mac(void) {
  uint32_t w0 = host_chip_flash_read32(kUidWord0);
  uint32_t w1 = host_chip_flash_read32(kUidWord1);
  ble_mac[0] = kKovaHalVersionMacPrefix[0];
  ble_mac[1] = kKovaHalVersionMacPrefix[1];
  ble_mac[2] = kKovaHalVersionMacPrefix[2];
  // The casts keep the low byte: a w0 of 0x00120034 gives 0x12 here and 0x34 next.
  ble_mac[3] = static_cast<uint8_t>(w0 >> 16);
  ble_mac[4] = static_cast<uint8_t>(w0);
  ble_mac[5] = static_cast<uint8_t>(w1 >> 16);
  return ble_mac;
}

void kova_hal_version_get_uid_str(KovaString* string) {
  kova_check(string != nullptr);
  // Zero padding keeps the length fixed: a word of 0x1A prints as 0000001a.
  kova_string_printf(string, "%08lx%08lx%08lx", static_cast<unsigned long>(host_chip_flash_read32(kUidWord2)),
                     static_cast<unsigned long>(host_chip_flash_read32(kUidWord1)),
                     static_cast<unsigned long>(host_chip_flash_read32(kUidWord0)));
}
