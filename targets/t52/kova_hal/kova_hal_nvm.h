// The non-volatile block: a 24-byte record at the start of the backup SRAM
// that survives resets while the backup domain keeps power. It holds the
// debug switch and the boot mode that sends the next start into the update
// path.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  KovaHalNvmBootModeNormal = 0,
  KovaHalNvmBootModeUpdate = 1,
} KovaHalNvmBootMode;

typedef enum : uint8_t {
  KovaHalNvmFlagDebug = 0,
  KovaHalNvmFlagDetailedFilename = 1,
  KovaHalNvmFlagStorageFormatInternal = 2,
  KovaHalNvmFlagCount = 3,
} KovaHalNvmFlag;

// The stored record, little-endian; its layout is binding.
constexpr uint32_t kKovaHalNvmMagic = 0xB00B0005;
constexpr uint32_t kKovaHalNvmVersion = 1;
typedef struct {
  struct {
    uint32_t magic;
    uint32_t version;
  } header;
  uint32_t flags;  // bit n: KovaHalNvmFlag n
  uint8_t boot_mode;
  uint8_t padding[3];
  uint32_t fault_data;  // 0; not used by this system
  uint32_t switch_pos;  // 0; not used by this system
} NvmData;
static_assert(sizeof(NvmData) == 24);

// Before the kernel: backup-domain writes on; a record of another magic or
// version becomes a fresh one; the debug flag sets the debug link's
// low-power behaviour and the log level.
void kova_hal_nvm_init_early(void);
void kova_hal_nvm_init(void);
// A fresh record: no flags, boot mode Normal.
void kova_hal_nvm_reset(void);
bool kova_hal_nvm_is_flag_set(KovaHalNvmFlag flag);
// Crash when the change does not read back.
void kova_hal_nvm_set_flag(KovaHalNvmFlag flag);
void kova_hal_nvm_reset_flag(KovaHalNvmFlag flag);
KovaHalNvmBootMode kova_hal_nvm_get_boot_mode(void);
void kova_hal_nvm_set_boot_mode(KovaHalNvmBootMode mode);
