/*
 * Adapts the file-system library's disk calls to the SD card functions of the hardware layer.
 * Volume numbers never reach the transfer calls: VolToPart maps both volumes to drive 0, so the
 * handlers other than disk_initialize reject any other drive. Reads and writes turn the block
 * call's success flag into a result code.
 */
#include "fatfs/sd_fatfs_driver.h"

#include <cstdio>

#include "datetime/datetime.h"
#include "fatfs.h"
#include "kova/core/check.h"
#include "kova_hal/kova_hal_rtc.h"
#include "kova_hal/kova_hal_sdmmc.h"

namespace {
constexpr uint32_t kTimeoutMs = 10000;
}

void fatfs_init(char* path, uint8_t logical_unit_number) {
  kova_check(logical_unit_number < 2);
  // The check above keeps the number to one digit, so "1:/" and its terminating zero exactly fill
  // the 4 bytes.
  std::snprintf(path, 4, "%u:/", logical_unit_number);
}

DSTATUS disk_initialize(BYTE pdrv) {
  (void)pdrv;
  return 0;  // the card is started by the storage service
}

DSTATUS disk_status(BYTE pdrv) {
  if (pdrv != 0) return STA_NOINIT;
  return kova_hal_sd_alive() ? 0 : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv != 0) return RES_PARERR;
  return kova_hal_sdmmc_read_blocks(buff, static_cast<uint32_t>(sector), count, kTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv != 0) return RES_PARERR;
  return kova_hal_sdmmc_write_blocks(buff, static_cast<uint32_t>(sector), count, kTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv != 0) return RES_PARERR;
  // Card presence is tested before the command, so without a card even an unknown command gives
  // RES_NOTRDY.
  if (!kova_hal_sd_alive()) return RES_NOTRDY;
  KovaHalSdInfo info{};
  kova_hal_sdmmc_get_card_info(&info);
  switch (cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buff) = info.logical_block_count; return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = static_cast<WORD>(info.logical_block_size); return RES_OK;
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = info.logical_block_size; return RES_OK;
    default: return RES_PARERR;
  }
}

// Directory entries carry the RTC's local time.
DWORD get_fattime(void) {
  DateTime now{};
  kova_hal_rtc_get_datetime(&now);
  // A date before 1980 would make the year field wrap, so 1 January 1980 stands in.
  if (now.year < 1980) return (DWORD{0} << 25) | (1u << 21) | (1u << 16);
  // Seconds are stored in steps of two: 13:45:59 in 2024 gives year field 44 and seconds field 29.
  return (DWORD(now.year - 1980) << 25) | (DWORD(now.month) << 21) | (DWORD(now.day) << 16) | (DWORD(now.hour) << 11) |
         (DWORD(now.minute) << 5) | (DWORD(now.second) / 2);
}

// Volume 0 is the card's first partition ("/bkp"), volume 1 its second ("/ext").
PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};
