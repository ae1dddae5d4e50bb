// The real-time clock in the backup domain, clocked by the 32.768 kHz
// crystal. Backup register 0 holds kKovaHalRtcMarker once this system has
// set the clock, so a clock that was never set (a fresh chip, or one whose
// backup supply was lost) starts from the default date.
#pragma once

#include <cstdint>

#include "datetime/datetime.h"

constexpr uint32_t kKovaHalRtcMarker = 4337;

// Before the kernel: the RTC on LSE (a backup-domain reset first when it is
// not), its clocks on.
void kova_hal_rtc_init_early(void);
void kova_hal_rtc_deinit_early(void);
// 1 Hz from 32,768 Hz, 24-hour format, registers open to all code; the
// default date 2025-01-01 00:00:00 (a Wednesday) when the marker is absent.
void kova_hal_rtc_init(void);
// Threads only (a crash in an interrupt, or on null).
void kova_hal_rtc_get_datetime(DateTime* datetime);
// Threads only; the date must be valid (2000..2099, datetime_validate_datetime).
void kova_hal_rtc_set_datetime(DateTime* datetime);
// Seconds since 1970-01-01 00:00:00.
uint32_t kova_hal_rtc_get_timestamp(void);
// Waits until the calendar's shadow registers are fresh (not when bypassed).
void kova_hal_rtc_sync_shadow(void);
