#include "soc/host_soc_tim.h"

#include <algorithm>

#include "host_chip_model.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip_registers.h"

using namespace host_chip_detail;

namespace {

constexpr uint64_t kTimerHz = 160'000'000;

struct Scan {
  const HostScanWireOps* wire = nullptr;
  void* context = nullptr;
  uint32_t regs[HostScanRegCount] = {};
  const volatile uint8_t* list_src = nullptr;
  const volatile uintptr_t* list_node = nullptr;  // the list's entry
  const volatile void* list_dest = nullptr;
  uint64_t started_ns = 0;
  uint64_t pass_id = 0, compare_id = 0;
  bool pass_set = false, compare_set = false;
  uint64_t compare_at_ns = 0;    // the compare event's moment
  uint64_t compare_flag_ns = 0;  // a compare whose interrupt went off: it sets CC1IF (0: none)
  uint32_t passes = 0;
  uint64_t counted_ns = 0;  // the list's passes are counted up to here
  uint32_t wakes = 0;       // clock events run
};

Scan g_scan;

uint64_t line_ns(const Scan& s) {
  return (s.regs[HostScanPsc] + 1ull) * (s.regs[HostScanArr] + 1ull) * 1'000'000'000 / kTimerHz;
}
bool scanning(const Scan& s) { return s.wire != nullptr && (s.regs[HostScanCr1] & kScanCr1Cen); }

void irq_update(const Scan& s) {
  host_chip_irq_set_line(kHostIrqTim5, (s.regs[HostScanSr] & kScanSrCc1If) && (s.regs[HostScanDier] & kScanDierCc1Ie));
  uint32_t channel = s.regs[HostScanListChannel];
  int16_t irq = static_cast<int16_t>(channel < 8 ? 29 + channel : 80 + channel - 8);
  host_chip_irq_set_line(irq, (s.regs[HostScanListSr] & kScanListSrTcF) && (s.regs[HostScanListCr] & kScanListCrTcIe));
}

// The next time after now at which line `line` of a cycle reaches count `count`.
uint64_t next_at(const Scan& s, int line, uint64_t count) {
  uint64_t period = line_ns(s);
  uint64_t cycle = period * kHostScanLines;
  uint64_t offset = line * period + count * period / (s.regs[HostScanArr] + 1ull);
  uint64_t now = now_ns();
  uint64_t base = s.started_ns;
  if (now >= base + offset) base += ((now - base - offset) / cycle + 1) * cycle;
  return base + offset;
}

// SPI2 shifts bytes out only as the row shift registers take them: master,
// transmit-only, 8-bit frames, clocked.
bool spi_shifting(const Scan& s) {
  const uint32_t cfg1 = s.regs[HostScanSpiCfg1], cfg2 = s.regs[HostScanSpiCfg2];
  return (s.regs[HostScanSpiCr1] & kScanSpiCr1Spe) && (cfg2 & kScanSpiCfg2Master) &&
         (cfg2 & kScanSpiCfg2CommMask) == kScanSpiCfg2CommTransmit && (cfg1 & kScanSpiCfg1DsizeMask) == 7 &&
         spi2_kernel_clock_hz() != 0;
}

// The list moves a byte into SPI2's transmit register at each line event:
// a byte-wide memory source that increments, SPI2's request, and the line
// trigger's rising edge.
bool list_programmed(const Scan& s) {
  const uint32_t ctr1 = s.regs[HostScanListCtr1], ctr2 = s.regs[HostScanListCtr2];
  constexpr uint32_t kWidths = 3u << kDmaCtr1SdwLog2Shift | 3u << kDmaCtr1DdwLog2Shift;
  return (ctr1 & kDmaCtr1Sinc) && !(ctr1 & kDmaCtr1Dinc) && (ctr1 & kWidths) == 0 &&
         (ctr2 & kDmaCtr2ReqSelMask) == kHostDmaRequestSpi2Tx && (ctr2 & kDmaCtr2Dreq) &&
         (ctr2 & kScanListTrigSelMask) == kScanListTrigLine << kScanListTrigSelShift &&
         (ctr2 & kScanListTrigPolMask) == kScanListTrigPolRising &&
         s.list_dest == host_chip_register_address(&host_chip_front_scan, HostScanSpiTxdr) &&
         (s.regs[HostScanSpiCfg1] & kScanSpiCfg1TxDmaEn) && s.regs[HostScanListLen] != 0;
}

// The entry links the list to itself: it names the source again, and the
// link register points at it.
bool list_linked(const Scan& s) {
  const uint32_t llr = s.regs[HostScanListLlr];
  return s.list_node != nullptr && (llr & kDmaCllrUpdateMask) == kDmaCllrUsa &&
         (llr & kDmaCllrLaMask) == (reinterpret_cast<uintptr_t>(s.list_node) & kDmaCllrLaMask);
}

bool listing(const Scan& s) {
  return scanning(s) && (s.regs[HostScanListCr] & kScanListCrEn) && line_ns(s) != 0 && list_programmed(s) &&
         spi_shifting(s);
}

// The list's passes end at the trigger of each cycle's last line (its last
// byte leaves then): those in (from, to].
uint64_t passes_between(const Scan& s, uint64_t from, uint64_t to) {
  const uint64_t cycle = line_ns(s) * kHostScanLines;
  const uint64_t first = s.started_ns + (kHostScanLines - 1) * line_ns(s);
  auto upto = [&](uint64_t t) { return t < first ? 0 : (t - first) / cycle + 1; };
  return to <= from ? 0 : upto(to) - upto(from);
}

uint32_t passes_at(const Scan& s, uint64_t at) {
  if (!listing(s) || at < s.counted_ns) return s.passes;
  return s.passes + static_cast<uint32_t>(passes_between(s, s.counted_ns, at));
}

// No event per pass: the passes since the last look are counted when
// anything looks, and the bytes shifted are those the table holds then.
void count_passes(Scan& s) {
  const uint64_t now = now_ns();
  const uint64_t passes = listing(s) ? passes_between(s, s.counted_ns, now) : 0;
  s.counted_ns = now;
  if (passes == 0) return;
  // After its first pass the list runs on only through its entry; without
  // one the channel stops at the end of the block.
  const bool linked = list_linked(s);
  const volatile uint8_t* source = s.list_src;
  if (s.passes > 0 && linked) source = reinterpret_cast<const volatile uint8_t*>(*s.list_node);
  const uint64_t taken = linked ? passes : 1;
  if (!linked) s.regs[HostScanListCr] &= ~kScanListCrEn;
  uint8_t table[kHostScanLines];
  const size_t size = std::min<size_t>(s.regs[HostScanListLen], kHostScanLines);
  for (size_t i = 0; i < size && source != nullptr; ++i) table[i] = source[i];
  s.passes += static_cast<uint32_t>(taken);
  s.wire->passes(s.context, source != nullptr ? table : nullptr, size, taken, s.passes);
  s.regs[HostScanListSr] |= kScanListSrTcF;
}

// Everything the block owes up to now.
void catch_up(Scan& s) {
  s.wire->catch_up(s.context);
  count_passes(s);
  s.wire->settled(s.context);
}

// The first compare of a line after `t`.
uint64_t compare_after(const Scan& s, uint64_t t) {
  const uint64_t period = line_ns(s);
  const uint64_t first = s.started_ns + s.regs[HostScanCcr1] * period / (s.regs[HostScanArr] + 1ull);
  return t < first ? first : first + ((t - first) / period + 1) * period;
}

// A compare that was due when its interrupt went off is no event: it sets
// its flag when something looks after its moment.
void compare_flag(Scan& s) {
  if (s.compare_flag_ns == 0 || now_ns() < s.compare_flag_ns) return;
  s.compare_flag_ns = 0;
  if (scanning(s)) s.regs[HostScanSr] |= kScanSrCc1If;
}

void schedule(Scan& s);

// A pass or a compare whose interrupt is on: the block catches up to it.
void on_event(Scan& s, bool compare) {
  ++s.wakes;
  (compare ? s.compare_set : s.pass_set) = false;
  catch_up(s);
  if (compare) {
    if (!scanning(s)) return;
    s.regs[HostScanSr] |= kScanSrCc1If;
  }
  irq_update(s);
  schedule(s);
}

void on_pass(void* context) {
  ChipLock lock(chip_mutex());
  on_event(*static_cast<Scan*>(context), false);
}

void on_compare(void* context) {
  ChipLock lock(chip_mutex());
  on_event(*static_cast<Scan*>(context), true);
}

void schedule(Scan& s) {
  if (!scanning(s) || line_ns(s) == 0) return;
  // A pass is an event only while its interrupt is enabled.
  if (!s.pass_set && listing(s) && (s.regs[HostScanListCr] & kScanListCrTcIe)) {
    s.pass_id = kernel_clock_schedule(next_at(s, kHostScanLines - 1, 0), on_pass, &s);
    s.pass_set = true;
  }
  if (!s.compare_set && (s.regs[HostScanDier] & kScanDierCc1Ie) && !(s.regs[HostScanSr] & kScanSrCc1If)) {
    // The compare that was due when the interrupt went off, if it has not come.
    s.compare_at_ns = s.compare_flag_ns != 0 ? s.compare_flag_ns : compare_after(s, now_ns());
    s.compare_flag_ns = 0;
    s.compare_id = kernel_clock_schedule(s.compare_at_ns, on_compare, &s);
    s.compare_set = true;
  }
}

void cancel(Scan& s) {
  if (s.pass_set) kernel_clock_cancel(s.pass_id);
  if (s.compare_set) kernel_clock_cancel(s.compare_id);
  s.pass_set = s.compare_set = false;
  s.compare_flag_ns = 0;
}

uint32_t scan_read(void* model, uint32_t reg) {
  auto& s = *static_cast<Scan*>(model);
  catch_up(s);
  compare_flag(s);
  return reg < HostScanRegCount ? s.regs[reg] : 0;
}

void scan_write(void* model, uint32_t reg, uint32_t value) {
  auto& s = *static_cast<Scan*>(model);
  if (reg >= HostScanRegCount) return;
  catch_up(s);
  compare_flag(s);
  if (reg == HostScanListFcr) {
    s.regs[HostScanListSr] &= ~value;
  } else if (reg == HostScanListSrc || reg == HostScanListNode || reg == HostScanListDest) {
    // Only an address names the table, the entry or the destination.
    if (reg == HostScanListSrc) s.list_src = nullptr;
    if (reg == HostScanListNode) s.list_node = nullptr;
    if (reg == HostScanListDest) s.list_dest = nullptr;
  } else if (reg == HostScanSpiTxdr) {
    if (spi_shifting(s)) s.wire->shifted(s.context, static_cast<uint8_t>(value));
  } else if (reg == HostScanSr) {
    s.regs[HostScanSr] &= value;
  } else {
    bool was = scanning(s);
    s.regs[reg] = value;
    if (reg == HostScanCr1 && !was && scanning(s)) s.started_ns = s.counted_ns = now_ns();
    if (reg == HostScanCr1 && !scanning(s)) {
      cancel(s);
      s.wire->stopped(s.context);
    }
    if (reg == HostScanListCr && !(listing(s) && (value & kScanListCrTcIe)) && s.pass_set) {
      kernel_clock_cancel(s.pass_id);
      s.pass_set = false;
    }
    if (reg == HostScanDier && !(value & kScanDierCc1Ie) && s.compare_set) {
      kernel_clock_cancel(s.compare_id);
      s.compare_set = false;
      s.compare_flag_ns = s.compare_at_ns;
    }
  }
  irq_update(s);
  schedule(s);
  s.wire->settled(s.context);
}

void scan_write_address(void* model, uint32_t reg, const volatile void* address) {
  auto& s = *static_cast<Scan*>(model);
  if (reg == HostScanListSrc) s.list_src = static_cast<const volatile uint8_t*>(address);
  if (reg == HostScanListNode) s.list_node = static_cast<const volatile uintptr_t*>(address);
  if (reg == HostScanListDest) s.list_dest = address;
}

constexpr HostPeripheralOps kScanOps{scan_read, scan_write, scan_write_address};

uint64_t tick_ps(uint32_t psc) { return (psc + 1ull) * 1'000'000'000'000ull / kTimerHz; }

}  // namespace

HostPeripheral host_chip_front_scan{&kScanOps, nullptr};

void host_chip_scan_attach(HostPeripheral* bus, const HostScanWireOps* ops, void* context) {
  ChipLock lock(chip_mutex());
  wiring_check(bus == &host_chip_front_scan, "row shift registers hung on a block that is no row scan");
  cancel(g_scan);
  g_scan = Scan{.wire = ops, .context = context};
  host_chip_front_scan.model = ops != nullptr ? &g_scan : nullptr;
}

void host_chip_scan_settle() {
  ChipLock lock(chip_mutex());
  if (g_scan.wire != nullptr) catch_up(g_scan);
}

bool host_chip_scan_running() {
  ChipLock lock(chip_mutex());
  return scanning(g_scan);
}

uint32_t host_chip_scan_passes() {
  ChipLock lock(chip_mutex());
  return g_scan.passes;
}

uint32_t host_chip_scan_passes_at(uint64_t at_ns) {
  ChipLock lock(chip_mutex());
  return passes_at(g_scan, at_ns);
}

HostScanPulse host_chip_scan_latch() {
  ChipLock lock(chip_mutex());
  const uint32_t* r = g_scan.regs;
  const uint64_t tick = tick_ps(r[HostScanPsc]);
  const uint64_t counts = r[HostScanArr] + 1ull;
  const HostScanPulse still{counts * tick, 0};
  const uint32_t mode = r[HostScanCcmr1] >> kScanCcmrOc2mShift & kScanOcModeMask;
  if (!scanning(g_scan) || !(r[HostScanBdtr] & kScanBdtrMoe) || !(r[HostScanCcer] & kScanCcerCc2E) ||
      mode != kScanOcPwm1) {
    return still;
  }
  // PWM mode 1: the reference is active while the count is below the compare.
  const uint64_t active = std::min<uint64_t>(r[HostScanCcr2], counts);
  const uint64_t high = (r[HostScanCcer] & kScanCcerCc2P) ? counts - active : active;
  return {counts * tick, high * tick};
}

HostScanBurst host_chip_scan_gclk() {
  ChipLock lock(chip_mutex());
  const uint32_t* r = g_scan.regs;
  const uint64_t tick = tick_ps(r[HostScanGclkPsc]);
  const uint64_t counts = r[HostScanGclkArr] + 1ull;
  // Started by each line's update event through TIM5's trigger output,
  // seen on channel 4's complementary output (the reference itself, with
  // its polarity).
  const bool triggered = scanning(g_scan) && (r[HostScanCr2] & kScanCr2MmsMask) == kScanCr2MmsUpdate &&
                         (r[HostScanGclkSmcr] & kScanSmcrSmsMask) == kScanSmcrSmsTrigger &&
                         (r[HostScanGclkSmcr] & kScanSmcrTsMask) == kScanSmcrTsTim5;
  const uint32_t mode = r[HostScanGclkCcmr2] >> kScanCcmrOc2mShift & kScanOcModeMask;
  const bool output =
      (r[HostScanGclkBdtr] & kScanBdtrMoe) && (r[HostScanGclkCcer] & kScanCcerCc4Ne) && mode == kScanOcPwm1;
  if (!triggered || !output || counts < 2) return {0, counts * tick, 0};
  const uint64_t active = std::min<uint64_t>(r[HostScanGclkCcr4], counts);
  const uint64_t high = (r[HostScanGclkCcer] & kScanCcerCc4Np) ? counts - active : active;
  // One-pulse mode stops after the repetitions; otherwise the timer runs
  // on through the line, and a trigger while it runs changes nothing.
  const uint64_t line_ps = (r[HostScanPsc] + 1ull) * (r[HostScanArr] + 1ull) * 1'000'000'000'000ull / kTimerHz;
  const uint64_t fit = line_ps / (counts * tick);
  const uint64_t pulses = (r[HostScanGclkCr1] & kScanCr1Opm) ? r[HostScanGclkRcr] + 1ull : fit;
  return {static_cast<uint32_t>(pulses), counts * tick, high * tick};
}

uint32_t host_chip_scan_wakes() {
  ChipLock lock(chip_mutex());
  return g_scan.wakes;
}
