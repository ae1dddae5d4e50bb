// The boot mode kept in the non-volatile block across resets.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  KovaHalNvmBootModeNormal = 0,
  KovaHalNvmBootModeUpdate = 1,
} KovaHalNvmBootMode;

KovaHalNvmBootMode kova_hal_nvm_get_boot_mode(void);
void kova_hal_nvm_set_boot_mode(KovaHalNvmBootMode mode);
