// The SD/eMMC host on SDMMC1, 4-bit bus: card start and identification, and
// 512-byte block transfers.
//
// How it works. kova_hal_sdmmc_init_card powers the interface, tries the card
// as an eMMC first and then as an SD card, reads its identification (CID,
// CSD, and EXT_CSD or the SD status and SCR), widens the bus to 4 bits and
// raises the clock. Block transfers then move as many blocks as they can in
// one multi-block command with the controller's own DMA, waiting for its
// interrupt; a buffer that is not 4-byte aligned goes one block at a time
// through a 512-byte bounce buffer on the caller's stack. Any failed transfer
// marks the card dead until it is started again.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  KovaHalSdVersion1 = 0,
  KovaHalSdVersion2 = 1,
} KovaHalSdVersion;

typedef enum : uint8_t {
  KovaHalSdTypeSC = 0,    // standard-capacity SD: byte addresses
  KovaHalSdTypeHCXC = 1,  // high or extended capacity SD: block addresses
  KovaHalSdTypeMMCLowCapacity = 2,
  KovaHalSdTypeMMCHighCapacity = 3,
} KovaHalSdType;

typedef enum : uint8_t {
  KovaHalSdSpeedNormal = 0,
  KovaHalSdSpeedHigh = 1,
  KovaHalSdSpeedUltraHigh = 2,
} KovaHalSdSpeed;

// The card's description.
typedef struct {
  uint32_t logical_block_count;
  uint32_t logical_block_size;  // always 512
  KovaHalSdVersion version;
  KovaHalSdType type;
  KovaHalSdSpeed speed;
  uint8_t manufacturer_id;
  char oem_id[3];
  char product_name[6];
  uint8_t product_revision_major;
  uint8_t product_revision_minor;
  uint32_t product_serial_number;
  uint8_t manufacturing_month;
  uint16_t manufacturing_year;
} KovaHalSdInfo;

// The error bit set of the command layer and this driver (logged 0x%08x).
typedef enum : uint32_t {
  KovaHalSdErrorNone = 0,
  KovaHalSdErrorDataCrcFail = 0x2,
  KovaHalSdErrorCmdRspTimeout = 0x4,  // a command that got no answer
  KovaHalSdErrorDataTimeout = 0x8,
  KovaHalSdErrorTxUnderrun = 0x10,
  KovaHalSdErrorRxOverrun = 0x20,
  KovaHalSdErrorAddrMisaligned = 0x40,
  KovaHalSdErrorBlockLenErr = 0x80,
  KovaHalSdErrorEraseSeqErr = 0x100,
  KovaHalSdErrorBadEraseParam = 0x200,
  KovaHalSdErrorWriteProtViolation = 0x400,
  KovaHalSdErrorLockUnlockFailed = 0x800,
  KovaHalSdErrorComCrcFailed = 0x1000,
  KovaHalSdErrorIllegalCmd = 0x2000,
  KovaHalSdErrorCardEccFailed = 0x4000,
  KovaHalSdErrorCcErr = 0x8000,
  KovaHalSdErrorGeneralUnknownErr = 0x10000,
  KovaHalSdErrorStreamReadUnderrun = 0x20000,
  KovaHalSdErrorStreamWriteOverrun = 0x40000,
  KovaHalSdErrorCidCsdOverwrite = 0x80000,
  KovaHalSdErrorWpEraseSkip = 0x100000,
  KovaHalSdErrorCardEccDisabled = 0x200000,
  KovaHalSdErrorEraseReset = 0x400000,
  KovaHalSdErrorAkeSeqErr = 0x800000,
  KovaHalSdErrorInvalidVoltRange = 0x1000000,
  KovaHalSdErrorAddrOutOfRange = 0x2000000,
  KovaHalSdErrorRequestNotApplicable = 0x4000000,
  KovaHalSdErrorParam = 0x8000000,
  KovaHalSdErrorUnsupportedFeature = 0x10000000,
  KovaHalSdErrorBusy = 0x20000000,  // the card is still occupied
  KovaHalSdErrorDma = 0x40000000,
  KovaHalSdErrorTimeout = 0x80000000,
} KovaHalSdError;

// With `have_rtos` transfers wait on a kernel event flag, otherwise on polled
// flags. Marks the card not alive.
void kova_hal_sdmmc_init(bool have_rtos);
// The start sequence; thread context, sleeps 135 ms and may take seconds.
bool kova_hal_sdmmc_init_card(void);
// Always true; crashes on null.
bool kova_hal_sdmmc_get_card_info(KovaHalSdInfo* info);
// From a successful start until a transfer fails.
bool kova_hal_sd_alive(void);

// A card whose files the platform is still writing at this boot (the
// simulator sets a new card up in a boot of its own, through the storage
// service). Services that read the card's assets at their start wait for
// its end first, so that they never look at a card still being made. On the
// device a card comes made: nothing begins a setup and the wait returns at
// once. Begin is called before the kernel starts; end from a thread.
void kova_hal_sdmmc_setup_begin(void);
void kova_hal_sdmmc_setup_end(void);
void kova_hal_sdmmc_setup_wait(void);

// `address` and `count` in 512-byte blocks; `timeout_ms` bounds the wait for
// each block run. One thread at a time; they block.
bool kova_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms);
bool kova_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms);

// Completion events of a block run: 1 the run ended, 2 it failed.
constexpr uint32_t kKovaHalSdmmcEventEnd = 1;
constexpr uint32_t kKovaHalSdmmcEventError = 2;
void kova_hal_sdmmc_event_set(uint32_t mask);
void kova_hal_sdmmc_event_clear(uint32_t mask);
// The bits of `mask` that were set (and are now cleared), or an error code
// (KovaFlagErrorTimeout with the event flag, KovaStatusErrorTimeout polled).
uint32_t kova_hal_sdmmc_event_wait(uint32_t mask, uint32_t timeout);
