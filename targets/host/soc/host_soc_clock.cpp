// Clock and reset control, power control, the flash interface, the
// instruction cache and the system configuration block.
//
// The clock tree is computed from the registers as written: oscillators are
// ready as soon as they are on, the system clock follows its switch once the
// chosen source is ready, and PLL1 gives source / M x N / R. A core clock
// beyond what the flash wait states or the core voltage range allow ends the
// run, as the device would stop reading its flash correctly.
#include <cstdio>
#include <cstring>

#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "soc/host_soc_backup.h"

namespace host_chip_detail {
namespace {

// The rates are constants: source_hz() does not look at the range fields of ICSCR1, so a new MSIS
// range leaves the core clock as it was.
constexpr uint32_t kMsisHz = 4'000'000;  // the reset range
constexpr uint32_t kHsiHz = 16'000'000;
constexpr uint32_t kHseHz = 16'000'000;  // the board's crystal
constexpr uint32_t kLseHz = 32'768;

// The two dead flags sit beside the registers because firmware cannot see or clear them. settle()
// reads them to keep a failed oscillator from becoming ready again, however often it is switched
// on, until clock_reset() clears the whole struct.
struct Rcc {
  uint32_t reg[HostRccRegCount];
  bool hse_dead;
  bool lse_dead;
};
Rcc g_rcc;

struct Pwr {
  uint32_t reg[HostPwrRegCount];
};
Pwr g_pwr;

uint32_t g_flash_acr;
uint32_t g_icache_cr;
uint32_t g_syscfg_fpuimr;
uint32_t g_syscfg_otghsphycr;
uint32_t g_otg_gccfg;

// `bits` must stay below 32 for the mask to be valid. Example: field(0x58, 3, 2) shifts to 0x0B
// and masks with 3, giving 3.
uint32_t field(uint32_t value, uint32_t shift, uint32_t bits) { return (value >> shift) & ((1u << bits) - 1); }

// Zero means no usable input, and settle() then withholds the PLL's ready bit. The source codes
// are one higher than those of the system clock switch: HSE is 3 here but 2 in source_hz().
uint32_t pll1_input_hz() {
  uint32_t cfgr = g_rcc.reg[HostRccPll1Cfgr];
  uint32_t cr = g_rcc.reg[HostRccCr];
  switch (field(cfgr, kRccPll1CfgrSrcShift, 2)) {
    case 1: return (cr & kRccCrMsisRdy) ? kMsisHz : 0;
    case 2: return (cr & kRccCrHsiRdy) ? kHsiHz : 0;
    case 3: return (cr & kRccCrHseRdy) ? kHseHz : 0;
    default: return 0;
  }
}

// The fields hold M - 1 and N - 1. The result is 64 bits wide because 16 MHz times the largest N,
// 512, is beyond 32 bits. The division by M comes first and drops any fraction of a hertz.
uint64_t pll1_vco_hz() {
  uint32_t cfgr = g_rcc.reg[HostRccPll1Cfgr];
  uint32_t m = field(cfgr, kRccPll1CfgrMShift, 4) + 1;
  uint32_t n = field(g_rcc.reg[HostRccPll1Divr], kRccPll1DivrNShift, 9) + 1;
  return uint64_t{pll1_input_hz()} / m * n;
}

// Gives 0 while the PLL is not ready or its R output is off, which stops settle() from switching
// the system to it. Example: 16 MHz with fields M 0, N 19 and R 1 gives 16 / 1 x 20 / 2 = 160 MHz.
uint32_t pll1_r_hz() {
  if (!(g_rcc.reg[HostRccCr] & kRccCrPll1Rdy) || !(g_rcc.reg[HostRccPll1Cfgr] & kRccPll1CfgrREn)) {
    return 0;
  }
  uint32_t r = field(g_rcc.reg[HostRccPll1Divr], kRccPll1DivrRShift, 7) + 1;
  return static_cast<uint32_t>(pll1_vco_hz() / r);
}

uint32_t pll1_p_hz() {
  if (!(g_rcc.reg[HostRccCr] & kRccCrPll1Rdy) || !(g_rcc.reg[HostRccPll1Cfgr] & kRccPll1CfgrPEn)) {
    return 0;
  }
  uint32_t p = field(g_rcc.reg[HostRccPll1Divr], kRccPll1DivrPShift, 7) + 1;
  return static_cast<uint32_t>(pll1_vco_hz() / p);
}

// Takes the code of the SW and SWS fields, so the default case is 3, PLL1 R. A result of 0 means
// that the source cannot drive the system now.
uint32_t source_hz(uint32_t source) {
  uint32_t cr = g_rcc.reg[HostRccCr];
  switch (source) {
    case 0: return (cr & kRccCrMsisRdy) ? kMsisHz : 0;
    case 1: return (cr & kRccCrHsiRdy) ? kHsiHz : 0;
    case 2: return (cr & kRccCrHseRdy) ? kHseHz : 0;
    default: return pll1_r_hz();
  }
}

// The table has no 32: field value 11 divides by 16 and 12 already by 64.
uint32_t ahb_divider() {
  uint32_t hpre = field(g_rcc.reg[HostRccCfgr2], kRccCfgr2HpreShift, 4);
  static constexpr uint32_t kDividers[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return hpre < 8 ? 1 : kDividers[hpre - 8];
}

// Field value 4 gives 1 << 1 = 2 and 7 gives 1 << 4 = 16.
uint32_t apb_divider(uint32_t ppre) { return ppre < 4 ? 1 : 1u << (ppre - 3); }

// Oscillators and the PLL settle at once; the switch follows.
// `old_hz` is the core clock before the change being settled.
void settle(uint32_t old_hz) {
  // Ready bits and the switch may move here without a register write (a
  // failed oscillator): models keep rates worked out from them.
  g_clock_gates_epoch.fetch_add(1, std::memory_order_relaxed);
  // A reference, so each step below sees the ready bits set by the one before. The order matters:
  // oscillators first, then the PLL that needs one of them as input, then the switch that may need
  // the PLL.
  uint32_t& cr = g_rcc.reg[HostRccCr];
  // Ready bits are worked out afresh on each call, so whatever a register write put into them is
  // replaced here.
  auto follow = [&](uint32_t on, uint32_t ready, bool dead) {
    if ((cr & on) && !dead) {
      cr |= ready;
    } else {
      cr &= ~ready;
    }
  };
  follow(kRccCrMsisOn, kRccCrMsisRdy, false);
  follow(kRccCrMsikOn, kRccCrMsikRdy, false);
  follow(kRccCrHsiOn, kRccCrHsiRdy, false);
  follow(kRccCrHseOn, kRccCrHseRdy, g_rcc.hse_dead);
  // An input that stops takes the PLL's ready bit with it, even though the PLL is still switched
  // on.
  bool pll_ok = (cr & kRccCrPll1On) && pll1_input_hz() != 0;
  cr = pll_ok ? cr | kRccCrPll1Rdy : cr & ~kRccCrPll1Rdy;
  uint32_t& bdcr = g_rcc.reg[HostRccBdcr];
  bdcr = (bdcr & kRccBdcrLseOn) && !g_rcc.lse_dead ? bdcr | kRccBdcrLseRdy : bdcr & ~kRccBdcrLseRdy;

  uint32_t& cfgr1 = g_rcc.reg[HostRccCfgr1];
  uint32_t sw = field(cfgr1, kRccCfgr1SwShift, 2);
  // When the chosen source is not running, SWS stays as it is. SW keeps the request, and a later
  // settle() carries out the switch once the source is ready.
  if (source_hz(sw) != 0) {
    cfgr1 = (cfgr1 & ~(3u << kRccCfgr1SwsShift)) | (sw << kRccCfgr1SwsShift);
  }
  uint32_t new_hz = hclk_hz();
  if (new_hz != old_hz) {
    // The cycle counter must book the time so far at the old rate before it goes on at the new
    // one, which it reads from hclk_hz() itself.
    core_clock_changed(old_hz);
    uint32_t latency = g_flash_acr & kFlashAcrLatencyMask;
    uint32_t vos = field(g_pwr.reg[HostPwrVosr], kPwrVosrVosShift, 2);
    static constexpr uint32_t kVosMaxHz[4] = {25'000'000, 55'000'000, 110'000'000, 160'000'000};
    // Each wait state adds 32 MHz, so 160 MHz needs 4 of them, and also voltage field 3, which is
    // range 1. The check runs only when the core clock changes, so firmware has to set the wait
    // states and the voltage before it raises the clock.
    if (new_hz > 32'000'000u * (latency + 1) || new_hz > kVosMaxHz[vos]) {
      std::fprintf(stderr,
                   "host chip: core clock %u Hz with %u flash wait states in voltage range %u: "
                   "the core can no longer read its flash\n",
                   new_hz, latency, 4 - vos);
      host_chip_halt();
    }
  }
}

// Models held in reset by their RCC bit.
struct ResetLine {
  uint32_t rstr;  // HostRccReg of the reset register
  // A bit number, not a mask; rcc_write() does the shift.
  uint32_t bit;
  void (*reset)(uint32_t argument);
  // The port for GPIO and USART lines; reset_dma() ignores it.
  uint32_t argument;
};
void reset_gpio(uint32_t port) { gpio_port_reset(static_cast<uint8_t>(port)); }
void reset_dma(uint32_t) { dma_reset(); }
void reset_usart(uint32_t port) { usart_bus_reset(static_cast<HostSerialPort>(port)); }
// clang-format off
constexpr ResetLine kResetLines[] = {
    {HostRccAhb1Rstr, 0, reset_dma, 0},
    {HostRccAhb2Rstr1, 0, reset_gpio, 0},  {HostRccAhb2Rstr1, 1, reset_gpio, 1},
    {HostRccAhb2Rstr1, 2, reset_gpio, 2},  {HostRccAhb2Rstr1, 3, reset_gpio, 3},
    {HostRccAhb2Rstr1, 4, reset_gpio, 4},  {HostRccAhb2Rstr1, 5, reset_gpio, 5},
    {HostRccAhb2Rstr1, 6, reset_gpio, 6},  {HostRccAhb2Rstr1, 7, reset_gpio, 7},
    {HostRccAhb2Rstr1, 8, reset_gpio, 8},  {HostRccAhb2Rstr1, 9, reset_gpio, 9},
    {HostRccApb2Rstr, 14, reset_usart, HostSerialUsart1},
    {HostRccApb1Rstr1, 17, reset_usart, HostSerialUsart2},
    {HostRccApb1Rstr1, 18, reset_usart, HostSerialUsart3},
    {HostRccApb1Rstr1, 19, reset_usart, HostSerialUart4},
    {HostRccApb1Rstr1, 20, reset_usart, HostSerialUart5},
    {HostRccApb1Rstr1, 25, reset_usart, HostSerialUsart6},
};
// clang-format on

void rcc_write(uint32_t reg, uint32_t value) {
  // The old value is needed twice: to carry the LSE failure flag over in BDCR, and to tell newly
  // set reset bits from those already held.
  uint32_t before = g_rcc.reg[reg];
  switch (reg) {
    // Write one to clear. The value itself is not stored, so CICR reads as zero, and no clock can
    // change, so the rest is skipped.
    case HostRccCicr: g_rcc.reg[HostRccCifr] &= ~value; return;
    case HostRccCifr: return;  // read only
    case HostRccBdcr:
      // The clock-security detection flag stays until a backup-domain reset.
      value = (value & ~kRccBdcrLseCssD) | (before & kRccBdcrLseCssD);
      value = backup_bdcr_write(value);  // the backup domain keeps these bits
      break;
    default: break;
  }
  uint32_t old_hz = hclk_hz();  // before the write: a new prescaler changes it
  g_rcc.reg[reg] = value;
  g_clock_gates_epoch.fetch_add(1, std::memory_order_relaxed);
  for (const ResetLine& line : kResetLines) {
    // Only a rising bit resets its model. With 0x1 before and 0x3 written, bit 0 is left alone and
    // bit 1 triggers its reset; a bit that stays set does not trigger again, but clocked() keeps
    // reporting the block as off.
    if (line.rstr == reg && (value & ~before & (1u << line.bit))) {
      line.reset(line.argument);
    }
  }
  // Comes last because the value was stored as written, and settle() then replaces its ready bits
  // with the model's own.
  settle(old_hz);
}

uint32_t rcc_read(void*, uint32_t reg) { return reg < HostRccRegCount ? g_rcc.reg[reg] : 0; }
void rcc_write_op(void*, uint32_t reg, uint32_t value) {
  if (reg < HostRccRegCount) rcc_write(reg, value);
}
constexpr HostPeripheralOps kRccOps{rcc_read, rcc_write_op, nullptr};

uint32_t pwr_read(void*, uint32_t reg) { return reg < HostPwrRegCount ? g_pwr.reg[reg] : 0; }
void pwr_write(void*, uint32_t reg, uint32_t value) {
  // Without the enable bit of the power block the write is lost, so firmware must switch that
  // clock on first. Reads are not gated.
  if (reg >= HostPwrRegCount || !clocked(BusAhb3, 2)) {
    return;
  }
  if (reg == HostPwrVosr) {
    value |= kPwrVosrVosRdy;  // the regulator settles at once
  }
  g_pwr.reg[reg] = value;
}
constexpr HostPeripheralOps kPwrOps{pwr_read, pwr_write, nullptr};

uint32_t flash_read(void*, uint32_t reg) { return reg == HostFlashAcr ? g_flash_acr : 0; }
void flash_write(void*, uint32_t reg, uint32_t value) {
  // Only the wait states and the prefetch bit are kept. A new wait state count is not checked
  // against the running clock here; settle() looks at it at the next clock change.
  if (reg == HostFlashAcr) g_flash_acr = value & (kFlashAcrLatencyMask | kFlashAcrPrftEn);
}
constexpr HostPeripheralOps kFlashOps{flash_read, flash_write, nullptr};

uint32_t icache_read(void*, uint32_t reg) { return reg == HostIcacheCr ? g_icache_cr : 0; }
void icache_write(void*, uint32_t reg, uint32_t value) {
  if (reg == HostIcacheCr) g_icache_cr = value & ~kIcacheCrCacheInv;  // invalidation ends at once
}
constexpr HostPeripheralOps kIcacheOps{icache_read, icache_write, nullptr};

uint32_t syscfg_read(void*, uint32_t reg) {
  if (reg == HostSyscfgOtgHsPhyCr) return g_syscfg_otghsphycr;
  return reg == HostSyscfgFpuImr ? g_syscfg_fpuimr : 0;
}
void syscfg_write(void*, uint32_t reg, uint32_t value) {
  // Writes are dropped while the block's APB3 clock is off or its reset bit is set; reads work
  // regardless.
  if (!clocked(BusApb3, 1)) return;
  if (reg == HostSyscfgFpuImr) g_syscfg_fpuimr = value & kSyscfgFpuImrMask;
  if (reg == HostSyscfgOtgHsPhyCr)
    g_syscfg_otghsphycr = value & (kSyscfgOtgHsPhyCrEn | 0xFu << kSyscfgOtgHsPhyCrClkSelShift);
}
constexpr HostPeripheralOps kSyscfgOps{syscfg_read, syscfg_write, nullptr};

uint32_t otg_read(void*, uint32_t reg) { return reg == HostOtgGccfg ? g_otg_gccfg : 0; }
void otg_write(void*, uint32_t reg, uint32_t value) {
  if (reg == HostOtgGccfg && clocked(BusAhb2Grp1, 14)) g_otg_gccfg = value;
}
constexpr HostPeripheralOps kOtgOps{otg_read, otg_write, nullptr};

// Indexed by BusGroup, so this table, the reset table below and that enum must keep the same
// order. clocked() also relies on a block having the same bit number in both registers.
constexpr uint32_t kEnableRegister[] = {HostRccAhb1Enr,  HostRccAhb2Enr1, HostRccAhb3Enr, HostRccAhb2Enr2,
                                        HostRccApb1Enr1, HostRccApb1Enr2, HostRccApb2Enr, HostRccApb3Enr};
constexpr uint32_t kResetRegister[] = {HostRccAhb1Rstr,  HostRccAhb2Rstr1, HostRccAhb3Rstr, HostRccAhb2Rstr2,
                                       HostRccApb1Rstr1, HostRccApb1Rstr2, HostRccApb2Rstr, HostRccApb3Rstr};

}  // namespace

// Models that cache a rate compare this with the value they last saw and work the rate out again
// when it differs. The updates are relaxed, so it signals a change but does not order access to
// the registers.
std::atomic<uint32_t> g_clock_gates_epoch{0};

// Needs the enable bit set and the reset bit clear, so a block held in reset counts as unclocked.
bool clocked(BusGroup group, uint32_t bit) {
  uint32_t mask = 1u << bit;
  return (g_rcc.reg[kEnableRegister[group]] & mask) && !(g_rcc.reg[kResetRegister[group]] & mask);
}

// Uses SWS, the source in use, not SW, the one asked for; the two differ while a requested source
// is not ready.
uint32_t sysclk_hz() { return source_hz(field(g_rcc.reg[HostRccCfgr1], kRccCfgr1SwsShift, 2)); }
uint32_t hclk_hz() { return sysclk_hz() / ahb_divider(); }

// PLL1 P is the one source modelled. Other selections give 0, as does a PLL that is not ready or
// has its P output off.
uint32_t sai1_kernel_clock_hz() {
  constexpr uint32_t kPll1P = 2;
  return field(g_rcc.reg[HostRccCcipr2], kRccCcipr2Sai1SelShift, 3) == kPll1P ? pll1_p_hz() : 0;
}

uint32_t spi2_kernel_clock_hz() {
  switch (field(g_rcc.reg[HostRccCcipr1], kRccCcipr1Spi2SelShift, 2)) {
    // PCLK1, the core clock through the APB1 prescaler. At 160 MHz with a PPRE1 field of 5 the
    // divider is 4, giving 40 MHz.
    case 0: return hclk_hz() / apb_divider(field(g_rcc.reg[HostRccCfgr2], kRccCfgr2Ppre1Shift, 3));
    case 1: return sysclk_hz();
    case 2: return (g_rcc.reg[HostRccCr] & kRccCrHsiRdy) ? kHsiHz : 0;
    default: return 0;  // MSIK is not modelled
  }
}

uint32_t usart_kernel_clock_hz(HostSerialPort port) {
  uint32_t sel;
  uint32_t ppre;
  switch (port) {
    case HostSerialUsart1:
      sel = field(g_rcc.reg[HostRccCcipr1], kRccCcipr1Usart1SelShift, 2);
      // USART1 hangs on APB2 and takes its prescaler; the other ports take that of APB1.
      ppre = field(g_rcc.reg[HostRccCfgr2], kRccCfgr2Ppre2Shift, 3);
      break;
    case HostSerialUsart6:
      sel = field(g_rcc.reg[HostRccCcipr2], kRccCcipr2Usart6SelShift, 2);
      ppre = field(g_rcc.reg[HostRccCfgr2], kRccCfgr2Ppre1Shift, 3);
      break;
    default:
      // Relies on the ports from USART2 to UART5 having consecutive enum values, as their 2-bit
      // selectors lie side by side. UART5 is three further than USART2, so its shift is 2 + 2 x 3
      // = 8.
      sel = field(g_rcc.reg[HostRccCcipr1], kRccCcipr1Usart2SelShift + 2 * (port - HostSerialUsart2), 2);
      ppre = field(g_rcc.reg[HostRccCfgr2], kRccCfgr2Ppre1Shift, 3);
      break;
  }
  switch (sel) {
    case 0: return hclk_hz() / apb_divider(ppre);
    case 1: return sysclk_hz();
    case 2: return (g_rcc.reg[HostRccCr] & kRccCrHsiRdy) ? kHsiHz : 0;
    default: return (g_rcc.reg[HostRccBdcr] & kRccBdcrLseRdy) ? kLseHz : 0;
  }
}

// Sets the ready bits directly instead of calling settle(), so the cycle counter is not told of
// the new rate and core_reset() has to pick it up. Failed oscillators work again afterwards.
void clock_reset() {
  g_rcc = Rcc{};
  g_clock_gates_epoch.fetch_add(1, std::memory_order_relaxed);
  g_rcc.reg[HostRccBdcr] = backup_bdcr_at_reset();  // in the backup domain: it survives the reset
  // Reset state: MSIS at 4 MHz drives the system; the flash interface and
  // SRAM1 are clocked.
  g_rcc.reg[HostRccCr] = kRccCrMsisOn | kRccCrMsisRdy;
  g_rcc.reg[HostRccIcscr1] = 4u << kRccIcscr1MsisRangeShift | 4u << kRccIcscr1MsikRangeShift;
  g_rcc.reg[HostRccAhb1Enr] = 1u << 8 | 1u << 31;
  g_pwr = Pwr{};
  g_flash_acr = 0;
  g_icache_cr = 0;
  g_syscfg_fpuimr = kSyscfgFpuImrMask;
  g_syscfg_otghsphycr = 0;
  g_otg_gccfg = 0;
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_rcc{&kRccOps, nullptr};
HostPeripheral host_chip_pwr{&kPwrOps, nullptr};
HostPeripheral host_chip_flash{&kFlashOps, nullptr};
HostPeripheral host_chip_icache{&kIcacheOps, nullptr};
HostPeripheral host_chip_syscfg{&kSyscfgOps, nullptr};
HostPeripheral host_chip_otg_hs{&kOtgOps, nullptr};

uint32_t host_chip_core_clock_hz() {
  ChipLock lock(chip_mutex());
  return hclk_hz();
}

void host_chip_clock_fail(HostOscillator oscillator) {
  ChipLock lock(chip_mutex());
  if (oscillator == HostOscillatorLse) {
    g_rcc.lse_dead = true;
    uint32_t& bdcr = g_rcc.reg[HostRccBdcr];
    // Must be read before settle(), which clears the LSE ready bit. A failure is reported only if
    // the LSE was running with its clock security on.
    bool detect = (bdcr & kRccBdcrLseCssOn) && (bdcr & kRccBdcrLseRdy);
    settle(hclk_hz());
    if (detect) {
      bdcr |= kRccBdcrLseCssD;
      // This takes the chip lock again while it is held here, so the mutex has to allow a second
      // lock by the same thread.
      host_chip_irq_pulse(kHostIrqTamp);
    }
    return;
  }
  g_rcc.hse_dead = true;
  uint32_t& cr = g_rcc.reg[HostRccCr];
  bool running_on_hse = pll1_input_hz() == kHseHz && (cr & kRccCrPll1Rdy);
  running_on_hse = running_on_hse || field(g_rcc.reg[HostRccCfgr1], kRccCfgr1SwsShift, 2) == 2;
  if (!(cr & kRccCrCssOn)) {
    if (running_on_hse) {
      std::fprintf(stderr, "host chip: HSE failed without clock security: the core stops\n");
      host_chip_halt();
    }
    // The dead flag is enough: settle() drops the HSE ready bit, and that of a PLL fed from it.
    settle(hclk_hz());
    return;
  }
  // Clock security: HSE and the PLL off, the system on HSI16, NMI.
  cr &= ~(kRccCrHseOn | kRccCrPll1On);
  // HSI16 is switched on and selected before the single settle() below, which can then make it
  // ready and move the system to it in one pass.
  cr |= kRccCrHsiOn;
  g_rcc.reg[HostRccCfgr1] = (g_rcc.reg[HostRccCfgr1] & ~3u) | 1u;
  settle(hclk_hz());
  g_rcc.reg[HostRccCifr] |= kRccCifrHseCssF;
  // Interrupt number -14 is exception 2, the NMI. The flag in CIFR is set first so that the
  // handler finds it; firmware clears it through CICR.
  host_chip_nvic_set_pending(-14);
}
