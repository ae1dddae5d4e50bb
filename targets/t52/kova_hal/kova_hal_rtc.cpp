/*
 * Keeps calendar time in the chip's backup-domain clock and converts it to and from DateTime. The
 * early start puts the RTC on the LSE crystal; the later start sets the one-second tick and loads
 * the default date when the marker is absent, so the two must run in that order. Writes to the
 * calendar go through unlock, init mode, the two registers, leave and lock, while a read takes the
 * time and date registers as one pair. Setting and reading both do their register work inside a
 * critical section.
 */
#include "kova_hal/kova_hal_rtc.h"

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_bus.h"
#include "soc/host_chip.h"
#include "soc/host_soc_backup.h"

#define TAG "KovaHalRtc"

namespace {

constexpr DateTime kDefaultDate{0, 0, 0, 1, 1, 2025, 3};
constexpr uint32_t kRtcSelLse = 1u << kRccBdcrRtcSelShift;
// The tick is 32,768 / ((127 + 1) x (255 + 1)) = 1 Hz; the hardware adds one to both prescalers.
constexpr uint32_t kAsyncPrescaler = 127;
constexpr uint32_t kSyncPrescaler = 255;

// Tens go in the high nibble, units in the low one: 59 becomes 0x59. Holds for 0 to 99.
uint8_t bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }
uint8_t from_bcd(uint32_t v) { return static_cast<uint8_t>((v >> 4) * 10 + (v & 0xF)); }

bool pwr_clocked() { return (host_chip_read(&host_chip_rcc, HostRccAhb3Enr) & kova_hal_bus[KovaHalBusPWR]) != 0; }

void allow_backup_writes() {
  host_chip_set_bits(&host_chip_pwr, HostPwrDbpr, kPwrDbprDbp);
  while (!(host_chip_read(&host_chip_pwr, HostPwrDbpr) & kPwrDbprDbp)) {
  }
}

// Only when the RTC does not already run from LSE.
void start_clock_and_switch() {
  // Remembered so that the PWR bus clock is left as it was found.
  bool pwr_was_off = !pwr_clocked();
  if (pwr_was_off) kova_hal_bus_enable(KovaHalBusPWR);
  // The backup domain ignores writes until this bit is set, so it must come before the BDCR
  // changes below.
  allow_backup_writes();
  // A backup-domain reset: RTC, backup registers and the marker are cleared.
  host_chip_set_bits(&host_chip_rcc, HostRccBdcr, kRccBdcrBdRst);
  host_chip_clear_bits(&host_chip_rcc, HostRccBdcr, kRccBdcrBdRst);
  host_chip_clear_bits(&host_chip_rcc, HostRccBdcr, 3u << kRccBdcrLseDrvShift);
  host_chip_set_bits(&host_chip_rcc, HostRccBdcr, kRccBdcrLseOn);
  while (!(host_chip_read(&host_chip_rcc, HostRccBdcr) & kRccBdcrLseRdy)) {
  }
  // The clock source can be chosen once after a backup-domain reset, which is why the reset comes
  // first. That reset also wipes the marker, so kova_hal_rtc_init then loads the default date.
  host_chip_modify(&host_chip_rcc, HostRccBdcr, kRccBdcrRtcSelMask, kRtcSelLse);
  if (pwr_was_off) kova_hal_bus_disable(KovaHalBusPWR);
}

void unlock() {
  host_chip_write(&host_chip_rtc, HostRtcWpr, kRtcWprKey1);
  host_chip_write(&host_chip_rtc, HostRtcWpr, kRtcWprKey2);
}

// Any value that is not the expected key closes the registers again.
void lock() { host_chip_write(&host_chip_rtc, HostRtcWpr, 0xFF); }

void enter_init_mode() {
  host_chip_set_bits(&host_chip_rtc, HostRtcIcsr, kRtcIcsrInit);
  while (!(host_chip_read(&host_chip_rtc, HostRtcIcsr) & kRtcIcsrInitf)) {
  }
}

void leave_init_mode() { host_chip_clear_bits(&host_chip_rtc, HostRtcIcsr, kRtcIcsrInit); }

void write_datetime(const DateTime* dt) {
  unlock();
  // The calendar stands still in init mode, so time and date are loaded together and counting
  // resumes from them on leaving.
  enter_init_mode();
  uint32_t pm = host_chip_read(&host_chip_rtc, HostRtcTr) & kRtcTrPm;
  host_chip_write(&host_chip_rtc, HostRtcTr,
                  pm | uint32_t{bcd(dt->hour)} << 16 | uint32_t{bcd(dt->minute)} << 8 | bcd(dt->second));
  // The year is stored as an offset from 2000: 2025 gives 25, written as 0x25.
  host_chip_write(&host_chip_rtc, HostRtcDr,
                  uint32_t{bcd(dt->year - 2000u)} << 16 | uint32_t{dt->weekday & 7u} << kRtcDrWduShift |
                      uint32_t{bcd(dt->month)} << 8 | bcd(dt->day));
  leave_init_mode();
  // Without this wait, a read straight after a set could still return the old time from the shadow
  // registers.
  kova_hal_rtc_sync_shadow();
  lock();
}

}  // namespace

void kova_hal_rtc_init_early(void) {
  if ((host_chip_read(&host_chip_rcc, HostRccBdcr) & kRccBdcrRtcSelMask) != kRtcSelLse) {
    start_clock_and_switch();
  }
  host_chip_set_bits(&host_chip_rcc, HostRccBdcr, kRccBdcrRtcEn);
  // The RTC's register clock has no reset of its own: its enable bit alone.
  host_chip_set_bits(&host_chip_rcc, HostRccApb3Enr, kova_hal_bus[KovaHalBusRTCAPB]);
  (void)host_chip_read(&host_chip_rcc, HostRccApb3Enr);
}

void kova_hal_rtc_deinit_early(void) {}

void kova_hal_rtc_init(void) {
  unlock();
  enter_init_mode();
  host_chip_write(&host_chip_rtc, HostRtcPrer, kAsyncPrescaler << kRtcPrerPredivAShift | kSyncPrescaler);
  host_chip_clear_bits(&host_chip_rtc, HostRtcCr, kRtcCrFmt);
  leave_init_mode();
  lock();
  host_chip_write(&host_chip_tamp, HostTampSeccfgr, 0);
  host_chip_write(&host_chip_tamp, HostTampPrivcfgr, 0);
  host_chip_write(&host_chip_rtc, HostRtcPrivcfgr, 0);
  // A matching marker means the running calendar is kept across this start.
  if (host_chip_read(&host_chip_tamp, HostTampBkp0r) != kKovaHalRtcMarker) {
    host_chip_write(&host_chip_tamp, HostTampBkp0r, kKovaHalRtcMarker);
    DateTime date = kDefaultDate;
    kova_hal_rtc_set_datetime(&date);
  }
  KOVA_LOG_I(TAG, "Init OK");
}

void kova_hal_rtc_get_datetime(DateTime* datetime) {
  kova_check(!kova_kernel_is_irq_or_masked());
  kova_check(datetime != nullptr);
  // Keeps an interrupt or another thread from coming between the two reads, so both belong to the
  // same second.
  KOVA_CRITICAL_ENTER();
  // The date register stays locked to the second of the time register read.
  uint32_t tr = host_chip_read(&host_chip_rtc, HostRtcTr);
  uint32_t dr = host_chip_read(&host_chip_rtc, HostRtcDr);
  KOVA_CRITICAL_EXIT();
  // The masks drop the neighbouring fields before decoding; 0x3F leaves out the PM bit above the
  // hour.
  datetime->hour = from_bcd(tr >> 16 & 0x3F);
  datetime->minute = from_bcd(tr >> 8 & 0x7F);
  datetime->second = from_bcd(tr & 0x7F);
  datetime->year = static_cast<uint16_t>(2000 + from_bcd(dr >> 16 & 0xFF));
  datetime->weekday = static_cast<uint8_t>(dr >> kRtcDrWduShift & 7);
  datetime->month = from_bcd(dr >> 8 & 0x1F);
  datetime->day = from_bcd(dr & 0x3F);
}

void kova_hal_rtc_set_datetime(DateTime* datetime) {
  kova_check(!kova_kernel_is_irq_or_masked());
  kova_check(datetime != nullptr);
  // The calendar holds two BCD year digits from 2000: anything else would be
  // stored as another date.
  kova_check(datetime_validate_datetime(datetime));
  KOVA_CRITICAL_ENTER();
  write_datetime(datetime);
  KOVA_CRITICAL_EXIT();
}

uint32_t kova_hal_rtc_get_timestamp(void) {
  DateTime datetime;
  kova_hal_rtc_get_datetime(&datetime);
  return datetime_datetime_to_timestamp(&datetime);
}

void kova_hal_rtc_sync_shadow(void) {
  // With the shadow registers bypassed, reads go straight to the calendar and there is nothing to
  // wait for.
  if (host_chip_read(&host_chip_rtc, HostRtcCr) & kRtcCrBypShad) return;
  host_chip_clear_bits(&host_chip_rtc, HostRtcIcsr, kRtcIcsrRsf);
  while (!(host_chip_read(&host_chip_rtc, HostRtcIcsr) & kRtcIcsrRsf)) {
  }
}
