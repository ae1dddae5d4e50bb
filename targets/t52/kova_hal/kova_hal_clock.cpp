/*
 * Moves the chip from its 4 MHz reset clock to 160 MHz and keeps the 1 kHz SysTick in step with
 * it. The early step only starts the tick without its interrupt; the full step raises flash
 * latency and core voltage, starts the oscillators and PLL1, then switches over.
 * kova_hal_clock_core_hz carries the result to the cycle-counter delays, so it has to change
 * together with the real clock. The frequency query checks the registers against the same
 * constants that the set-up wrote.
 */
#include "kova_hal/kova_hal_clock.h"

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_bus.h"
#include "soc/host_chip.h"

#define TAG "KovaHalClock"

// Starts at the reset frequency, so delays are already right before kova_hal_clock_init_early
// runs.
volatile uint32_t kova_hal_clock_core_hz = 4'000'000;

namespace {

constexpr uint32_t kResetClockHz = 4'000'000;  // MSIS
constexpr uint32_t kCoreClockHz = 160'000'000;
constexpr uint32_t kTickHz = 1000;

// PLL1: HSE 16 MHz / M 1 x N 10 / P 1 and R 1.
constexpr uint32_t kPllSourceHse = 3;
constexpr uint32_t kPllRange8To16Mhz = 3;
constexpr uint32_t kPllM = 1;
constexpr uint32_t kPllN = 10;
constexpr uint32_t kPllP = 1;
constexpr uint32_t kPllR = 1;
constexpr uint32_t kSwPll1 = 3;
// A register code, not a divisor: 8 selects divide by two, and 0, written later, selects no
// division.
constexpr uint32_t kHpreDiv2 = 8;
constexpr uint32_t kVosRange1 = 3;
constexpr uint32_t kFlashLatency = 4;
constexpr uint32_t kMsikRange100Khz = 15;
constexpr uint32_t kMsiTrim0 = 16;
constexpr uint32_t kSai1SelPll1P = 2;

uint32_t rcc(HostRccReg reg) { return host_chip_read(&host_chip_rcc, reg); }
void rcc_set(HostRccReg reg, uint32_t bits) { host_chip_set_bits(&host_chip_rcc, reg, bits); }
// Replaces one field and leaves the other bits alone. With width 2 and shift 4 the mask is 0x30; a
// value too large for the field is cut off by the mask.
void rcc_field(HostRccReg reg, uint32_t shift, uint32_t width, uint32_t value) {
  uint32_t mask = ((1u << width) - 1) << shift;
  host_chip_modify(&host_chip_rcc, reg, mask, (value << shift) & mask);
}
void wait_rcc(HostRccReg reg, uint32_t bits) {
  // Waits until all the given bits are set, not just one of them.
  while ((rcc(reg) & bits) != bits) {
  }
}

void systick_start(uint32_t core_hz, bool interrupt) {
  // The counter runs from the load value down through zero, hence the minus one: 4 MHz gives 3999
  // and 160 MHz gives 159999, both 1 ms.
  host_chip_write(&host_chip_systick, HostSysTickLoad, core_hz / kTickHz - 1);
  host_chip_write(&host_chip_systick, HostSysTickVal, 0);
  host_chip_write(&host_chip_systick, HostSysTickCtrl, kSysTickCtrlClkSource | kSysTickCtrlEnable);
  if (interrupt) {
    host_chip_set_bits(&host_chip_systick, HostSysTickCtrl, kSysTickCtrlTickInt);
  }
}

uint32_t field(uint32_t value, uint32_t shift, uint32_t width) { return (value >> shift) & ((1u << width) - 1); }

}  // namespace

void kova_hal_clock_init_early(void) {
  kova_hal_clock_core_hz = kResetClockHz;
  systick_start(kResetClockHz, false);
}

// Leaves clocks and SysTick running as they are; kova_hal_cortex_jump stops SysTick itself.
void kova_hal_clock_deinit_early(void) {}

void kova_hal_clock_init(void) {
  // No tick interrupt may arrive while the core speed and the reload value disagree; systick_start
  // turns it back on once both are set.
  host_chip_clear_bits(&host_chip_systick, HostSysTickCtrl, kSysTickCtrlTickInt);

  kova_hal_bus_enable(KovaHalBusSYSCFG);
  host_chip_set_bits(&host_chip_pwr, HostPwrSvmcr, kPwrSvmcrIo2Sv);

  // Flash wait states and the core voltage must both suit 160 MHz before the clock rises, and each
  // is read back until it has taken effect.
  host_chip_modify(&host_chip_flash, HostFlashAcr, kFlashAcrLatencyMask, kFlashLatency);
  while ((host_chip_read(&host_chip_flash, HostFlashAcr) & kFlashAcrLatencyMask) != kFlashLatency) {
  }

  host_chip_modify(&host_chip_pwr, HostPwrVosr, 3u << kPwrVosrVosShift, kVosRange1 << kPwrVosrVosShift);
  while (!(host_chip_read(&host_chip_pwr, HostPwrVosr) & kPwrVosrVosRdy)) {
  }

  rcc_set(HostRccCr, kRccCrHseOn);
  wait_rcc(HostRccCr, kRccCrHseRdy);

  rcc_field(HostRccBdcr, kRccBdcrLseDrvShift, 2, 0);
  rcc_set(HostRccBdcr, kRccBdcrLseSysEn | kRccBdcrLseOn);
  wait_rcc(HostRccBdcr, kRccBdcrLseRdy);

  // PLL1 is configured while still off, from the HSE that is already stable. The divider and
  // multiplier fields hold the value minus one, so N = 10 is written as 9.
  host_chip_write(&host_chip_rcc, HostRccPll1Cfgr,
                  kPllSourceHse << kRccPll1CfgrSrcShift | kPllRange8To16Mhz << kRccPll1CfgrRgeShift |
                      (kPllM - 1) << kRccPll1CfgrMShift | kRccPll1CfgrPEn | kRccPll1CfgrREn);
  host_chip_write(
      &host_chip_rcc, HostRccPll1Divr,
      (kPllN - 1) << kRccPll1DivrNShift | (kPllP - 1) << kRccPll1DivrPShift | (kPllR - 1) << kRccPll1DivrRShift);
  rcc_set(HostRccCr, kRccCrPll1On);
  wait_rcc(HostRccCr, kRccCrPll1Rdy);

  // Through AHB /2 first, so the core never jumps straight to 160 MHz.
  rcc_field(HostRccCfgr2, kRccCfgr2HpreShift, 4, kHpreDiv2);
  rcc_field(HostRccCfgr1, kRccCfgr1SwShift, 2, kSwPll1);
  while (field(rcc(HostRccCfgr1), kRccCfgr1SwsShift, 2) != kSwPll1) {
  }
  // Lets the core run for a moment at half speed. The counter is volatile so that the compiler
  // can't drop the empty loop.
  volatile uint32_t pause = 80;
  while (pause > 0) {
    pause = pause - 1;
  }
  rcc_field(HostRccCfgr2, kRccCfgr2HpreShift, 4, 0);
  rcc_field(HostRccCfgr2, kRccCfgr2Ppre1Shift, 3, 0);
  rcc_field(HostRccCfgr2, kRccCfgr2Ppre2Shift, 3, 0);
  rcc_field(HostRccCfgr3, kRccCfgr3Ppre3Shift, 3, 0);

  // Between the switch to PLL1 and this line a microsecond delay would come out too short, because
  // it would still count 4 cycles per microsecond.
  kova_hal_clock_core_hz = kCoreClockHz;
  systick_start(kCoreClockHz, true);

  rcc_set(HostRccCr, kRccCrHsiOn);
  wait_rcc(HostRccCr, kRccCrHsiRdy);

  rcc_set(HostRccIcscr1, kRccIcscr1MsiRgSel);
  rcc_field(HostRccIcscr2, kRccIcscr2MsiTrim0Shift, 5, kMsiTrim0);
  rcc_field(HostRccIcscr1, kRccIcscr1MsikRangeShift, 4, kMsikRange100Khz);
  rcc_set(HostRccCr, kRccCrMsikOn);
  wait_rcc(HostRccCr, kRccCrMsikRdy);

  KOVA_LOG_I(TAG, "Init OK");
}

// Derives the answer from constants after checking that the registers match: 16 MHz / 1 x 10 / 1 =
// 160 MHz. The caller must have selected the peripheral's clock source in CCIPR2 beforehand, as
// nothing in this module does so; a wrong selection or an unknown `hw` stops the system.
uint32_t kova_hal_clock_get_freq(KovaHalClockHW hw) {
  uint32_t cfgr = rcc(HostRccPll1Cfgr);
  uint32_t divr = rcc(HostRccPll1Divr);
  // The one tree this build knows: PLL1 P from HSE with M 1, N 10, P 1.
  kova_check(field(cfgr, kRccPll1CfgrSrcShift, 2) == kPllSourceHse);
  kova_check(field(cfgr, kRccPll1CfgrMShift, 4) + 1 == kPllM);
  kova_check(field(divr, kRccPll1DivrNShift, 9) + 1 == kPllN);
  kova_check(field(divr, kRccPll1DivrPShift, 7) + 1 == kPllP);
  uint32_t ccipr2 = rcc(HostRccCcipr2);
  switch (hw) {
    case KovaHalClockHwSdMmc12: kova_check(ccipr2 & kRccCcipr2SdmmcSel); break;
    case KovaHalClockHwSAI1: kova_check(field(ccipr2, kRccCcipr2Sai1SelShift, 3) == kSai1SelPll1P); break;
    default: kova_crash("Unknown hardware");
  }
  return 16'000'000 / kPllM * kPllN / kPllP;
}
