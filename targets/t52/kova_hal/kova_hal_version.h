// The firmware's build record and the chip's identity: the hardware target,
// the unique id and the MAC address made from it.
#pragma once

#include <cstdint>

#include "kova/core/string.h"
#include "version/version.h"

// The fixed vendor part of the MAC address (a locally administered prefix).
inline constexpr uint8_t kKovaHalVersionMacPrefix[3] = {0x02, 0x7A, 0x52};

const Version* kova_hal_version_get_firmware_version(void);
uint8_t kova_hal_version_get_hw_target(void);
// Bytes 3..5 from the unique id: word 0 bits 23..16 and 7..0, word 1 bits
// 23..16. Filled at each call.
const uint8_t* kova_hal_version_get_ble_mac(void);
// The unique id as 24 lower-case hex digits, word 2 first.
void kova_hal_version_get_uid_str(KovaString* string);
