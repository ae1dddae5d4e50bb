// The chip's backup domain: the 2 KiB backup SRAM, the tamper block's 32
// backup registers, the real-time clock and the backup-domain bits of RCC
// BDCR (LSE, RTC clock selection and enable), all kept in "backup.bin" of the
// data folder.
//
// How it works. The file is the domain's battery: it is mapped into memory,
// so the backup SRAM is plain memory whose stores are in the file at once,
// and a reset of the chip (a new run with the same data folder) finds
// everything as it was. Removing the file is a loss of backup power: the
// next start finds a cleared domain, with the RTC unclocked and the backup
// registers zero. The RTC keeps its calendar as an offset from host time
// (the host's wall clock in real time; in virtual time the kernel's clock,
// carried on from run to run in the file), and shows it in BCD time and date
// registers with shadow copies, an initialisation mode and write protection.
// RTC and TAMP registers are written only while PWR DBPR allows backup-domain
// writes and the RTC's APB clock is on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "soc/host_chip_bus.h"

// Bits of RCC BDCR beyond the LSE ones of host_soc_clock.h.
constexpr uint32_t kRccBdcrRtcSelShift = 8;  // 2 bits: none 0, LSE 1, LSI 2, HSE/32 3
constexpr uint32_t kRccBdcrRtcSelMask = 3u << kRccBdcrRtcSelShift;
constexpr uint32_t kRccBdcrRtcEn = 1u << 15;
constexpr uint32_t kRccBdcrBdRst = 1u << 16;

// The backup SRAM (BKPSRAM), plain memory.
constexpr size_t kHostBackupSramSize = 2048;
uint8_t* host_chip_backup_sram();

extern HostPeripheral host_chip_rtc;
enum HostRtcReg : uint32_t {
  HostRtcTr,
  HostRtcDr,
  HostRtcSsr,
  HostRtcIcsr,
  HostRtcPrer,
  HostRtcCr,
  HostRtcPrivcfgr,
  HostRtcSeccfgr,
  HostRtcWpr,
  HostRtcRegCount,
};
// TR: BCD hours (PM bit 22, tens 21..20, units 19..16), minutes (14..12,
// 11..8), seconds (6..4, 3..0).
constexpr uint32_t kRtcTrPm = 1u << 22;
// DR: BCD year (tens 23..20, units 19..16), weekday 15..13 (1 Monday),
// month (tens 12, units 11..8), day (tens 5..4, units 3..0).
constexpr uint32_t kRtcDrWduShift = 13;
constexpr uint32_t kRtcIcsrInits = 1u << 4;
constexpr uint32_t kRtcIcsrRsf = 1u << 5;
constexpr uint32_t kRtcIcsrInitf = 1u << 6;
constexpr uint32_t kRtcIcsrInit = 1u << 7;
constexpr uint32_t kRtcPrerPredivAShift = 16;  // 7 bits
constexpr uint32_t kRtcPrerPredivSMask = 0x7FFFu;
constexpr uint32_t kRtcCrBypShad = 1u << 5;
constexpr uint32_t kRtcCrFmt = 1u << 6;  // 12-hour format
constexpr uint32_t kRtcWprKey1 = 0xCA;
constexpr uint32_t kRtcWprKey2 = 0x53;

extern HostPeripheral host_chip_tamp;
enum HostTampReg : uint32_t {
  HostTampSeccfgr,
  HostTampPrivcfgr,
  HostTampBkp0r,  // BKP0R .. BKP31R follow
  HostTampRegCount = HostTampBkp0r + 32,
};

// For tests: the RTC's calendar now, in seconds since 2000-01-01 00:00:00,
// or -1 while it is not clocked.
int64_t host_chip_rtc_seconds();

namespace host_chip_detail {
// RCC BDCR after a reset of the chip: the backup-domain bits survive it.
uint32_t backup_bdcr_at_reset();
// A write to RCC BDCR: returns the value the register takes (a backup-domain
// reset clears the domain and its bits).
uint32_t backup_bdcr_write(uint32_t value);
}  // namespace host_chip_detail
