#include "soc/host_soc_spi.h"

#include <algorithm>
#include <array>
#include <vector>

#include "host_chip_fifo.h"
#include "host_chip_kept.h"
#include "host_chip_model.h"
#include "host_chip_reset.h"

namespace host_chip_detail {
namespace {

constexpr uint64_t kKernelClockHz = 160'000'000;  // PCLK2
constexpr uint64_t kFifoFrames = 16;
constexpr int kAltFnSpi1 = 5;
constexpr HostPin kSck{0, 5};
constexpr HostPin kMosi{0, 7};

// A run's frames after its first wait here when the bus has to change them
// on their way (another clock mode, bit order or frame size), so that the
// chip lock is taken once a run and not once a frame.
constexpr size_t kRunFrames = 256;

// Frames written to TXDR, oldest first: those that ended and were told,
// those that ended and wait to be told, the one on the wire and those in
// the FIFO. A frame gets its end when the controller may start it, so the
// FIFO's state at any moment is a compare against the clock; frames that
// ended reach the one device in a run together, at the next moment anyone
// could tell: a pin change, a register access the fast path does not take,
// the ring filling.
constexpr uint64_t kRingFrames = 1024;
constexpr uint64_t kRingMask = kRingFrames - 1;
static_assert((kRingFrames & kRingMask) == 0 && kRingFrames > 2 * (kFifoFrames + 1));
// Frames that have not ended: the FIFO's and the one on the wire.
constexpr uint64_t kInFlight = kFifoFrames + 1;

struct Attached {
  HostSpiDevice device;
  const HostSpiDeviceOps* ops;
  void* context;
  bool selected;          // the chip-select level as last seen
  bool data;              // the data/command level as last seen
  bool run_open = false;  // a data frame of this selection and data level was told
  size_t run_count = 0;
  std::array<uint16_t, kRunFrames> run{};
};

// The FIFO of received frames.
using Frames = HostChipFifo<uint16_t, kFifoFrames>;

// Sent frames by their index since the chip's reset: [0, told) reached the
// devices, [told, timed) have their end (0: dropped), [timed, written) wait
// for the controller to start.
struct Ring {
  std::array<uint64_t, kRingFrames> end{};
  std::array<uint16_t, kRingFrames> value{};
  uint64_t told = 0, timed = 0, written = 0;
};

// The registers and the frames belong to the firmware's processor alone;
// the devices on the bus are board models that host threads read too, so
// frames reach them under the chip lock.
struct Spi {
  uint32_t cr1, cr2, cfg1, cfg2, crcpoly;
  uint32_t flags;  // OVR, MODF
  Ring tx;
  Frames rx;
  std::vector<Attached> devices;
  uint64_t frame_time;          // from CFG1, set with it
  uint16_t frame_mask;          // likewise
  HostChipKept<bool> wired;     // from the GPIO's pin functions
  HostChipKept<bool> clock_on;  // from the clock's gates
  uint64_t frames_sent;
  // The device that takes every frame as it stands, in a run (null: none,
  // frames go out one by one at the access after their end), as of the
  // last access the fast path did not take, and the pins' and clocks'
  // epochs then.
  Attached* run_device;
  uint32_t gpio_epoch, clock_epoch;
  // The status reads and TXDR writes may take the fast path: the
  // controller runs, every frame has its end, and frames go to run_device.
  bool fast;
  uint64_t seen_ns;  // the last access's time: frames ended by then were due to the devices
};
Spi g_spi;

bool same(HostPin a, HostPin b) { return a.port == b.port && a.pin == b.pin; }

void set_cfg1(uint32_t value) {
  g_spi.cfg1 = value;
  uint64_t bits = (value & kSpiCfg1DsizeMask) + 1;
  uint64_t divider = 2ull << ((value & kSpiCfg1MbrMask) >> kSpiCfg1MbrShift);
  g_spi.frame_time = bits * divider * 1'000'000'000 / kKernelClockHz;
  g_spi.frame_mask = static_cast<uint16_t>((1u << bits) - 1);
}

// SCK and MOSI are on the pins, in SPI1's alternate function.
bool wired() {
  return host_chip_kept(g_spi.wired, gpio_functions_epoch(), [] {
    return gpio_alternate_function(kSck.port, kSck.pin) == kAltFnSpi1 &&
           gpio_alternate_function(kMosi.port, kMosi.pin) == kAltFnSpi1;
  });
}

bool clock_on() {
  return host_chip_kept(g_spi.clock_on, clock_gates_epoch(), [] { return clocked(BusApb2, 12); });
}

bool running() {
  return (g_spi.cr1 & kSpiCr1Spe) && (g_spi.cr1 & kSpiCr1CStart) && (g_spi.cfg2 & kSpiCfg2Master) &&
         !(g_spi.flags & kSpiSrModf);
}

bool full_duplex() { return ((g_spi.cfg2 & kSpiCfg2CommMask) >> kSpiCfg2CommShift) == 0; }

unsigned frame_bits() { return (g_spi.cfg1 & kSpiCfg1DsizeMask) + 1; }

uint8_t bus_mode() {
  return static_cast<uint8_t>(((g_spi.cfg2 & kSpiCfg2Cpol) ? 2 : 0) | ((g_spi.cfg2 & kSpiCfg2Cpha) ? 1 : 0));
}

uint16_t reversed(uint16_t value, unsigned bits) {
  uint16_t out = 0;
  for (unsigned i = 0; i < bits; ++i) out = static_cast<uint16_t>(out | (((value >> i) & 1) << (bits - 1 - i)));
  return out;
}

uint64_t end_of(uint64_t index) { return g_spi.tx.end[index & kRingMask]; }

void tell_run(Attached& a) {
  if (a.run_count == 0) return;
  ChipLock lock(chip_mutex());
  a.ops->data_run(a.context, a.run.data(), a.run_count);
  a.run_count = 0;
}

void tell_runs() {
  for (Attached& a : g_spi.devices) tell_run(a);
}

bool hears(const Attached& a, bool on_pins) { return a.selected && on_pins && a.ops->frame != nullptr; }

// The one device that would hear the next frame, when it takes it as the
// wire carried it and as a run's frame after its first; null otherwise
// (another device hears it too, the frame changes on its way, MISO fills
// the receive FIFO).
Attached* run_device() {
  if (full_duplex()) return nullptr;
  const bool on_pins = wired();
  Attached* found = nullptr;
  for (Attached& a : g_spi.devices) {
    if (!hears(a, on_pins)) continue;
    if (found != nullptr) return nullptr;
    found = &a;
  }
  if (found == nullptr || !found->data || !found->run_open || found->ops->data_run == nullptr) return nullptr;
  const HostSpiDevice& d = found->device;
  const bool lsb_first = (g_spi.cfg2 & kSpiCfg2LsbFrst) != 0;
  if (d.mode != bus_mode() || d.frame_bits != frame_bits() || d.lsb_first != lsb_first) return nullptr;
  return found;
}

// Frames [told, upto) go to `a` as the rest of its run.
void tell_ring(Attached& a, uint64_t upto) {
  Ring& r = g_spi.tx;
  if (upto == r.told) return;
  tell_run(a);
  ChipLock lock(chip_mutex());
  g_spi.frames_sent += upto - r.told;
  while (r.told < upto) {
    const uint64_t from = r.told & kRingMask;
    const uint64_t count = std::min(upto - r.told, kRingFrames - from);
    a.ops->data_run(a.context, &r.value[from], count);
    r.told += count;
  }
}

// The first frame not ended by `now`, from the oldest not told.
uint64_t ended_by(uint64_t now) {
  const Ring& r = g_spi.tx;
  uint64_t upto = r.told;
  while (upto < r.timed && end_of(upto) <= now) ++upto;
  return upto;
}

void deliver(uint16_t value) {
  ++g_spi.frames_sent;
  const unsigned bits = frame_bits();
  const bool lsb_first = (g_spi.cfg2 & kSpiCfg2LsbFrst) != 0;
  const uint8_t mode = bus_mode();
  uint16_t wire = lsb_first ? reversed(value, bits) : value;  // in the order the bits left
  const bool on_pins = wired();
  for (Attached& a : g_spi.devices) {
    if (!hears(a, on_pins)) continue;
    uint16_t seen = a.device.lsb_first ? reversed(wire, bits) : wire;
    if (a.device.mode != mode) {
      seen = static_cast<uint16_t>((seen << 1) & ((1u << bits) - 1));  // sampled on the wrong edge
    }
    if (bits != a.device.frame_bits) seen = 0;
    if (a.data && a.run_open && a.ops->data_run != nullptr) {
      a.run[a.run_count++] = seen;
      if (a.run_count == kRunFrames) tell_run(a);
      continue;
    }
    // Nothing waits here: a run ends only at a pin change, which tells it.
    ChipLock lock(chip_mutex());
    a.ops->frame(a.context, seen, a.data);
    a.run_open = a.data;
  }
  if (full_duplex()) {
    // Nothing drives MISO, so the frame read is all ones.
    if (g_spi.rx.size() < kFifoFrames) {
      g_spi.rx.push_back(static_cast<uint16_t>((1u << bits) - 1));
    } else {
      g_spi.flags |= kSpiSrOvr;
    }
  }
}

// The frames that ended by `now` go out to the devices: one by one until
// one device takes them in a run, then the rest together.
void let_out(uint64_t now) {
  Ring& r = g_spi.tx;
  while (r.told < r.timed && end_of(r.told) <= now) {
    if (Attached* a = run_device()) {
      tell_ring(*a, ended_by(now));
      return;
    }
    const uint16_t value = r.value[r.told & kRingMask];
    ++r.told;
    deliver(value);
  }
}

// Frames that ended by the last access reached the run's device then, on
// the state the fast path kept to: they go before anything that came after.
void catch_up() {
  if (g_spi.run_device != nullptr) tell_ring(*g_spi.run_device, ended_by(g_spi.seen_ns));
}

// The controller starts frames only while it runs: a stop keeps those that
// have not started by `now` waiting without an end, a start gives every
// waiting frame its end, each after the one before.
void reschedule(uint64_t now) {
  Ring& r = g_spi.tx;
  if (running()) {
    uint64_t last = r.timed > 0 ? end_of(r.timed - 1) : 0;
    for (; r.timed < r.written; ++r.timed) {
      last = std::max(last, now) + g_spi.frame_time;
      r.end[r.timed & kRingMask] = last;
    }
    return;
  }
  while (r.timed > r.told && end_of(r.timed - 1) - g_spi.frame_time > now) --r.timed;
}

// Frames written and not on the wire yet.
uint64_t queued(uint64_t now) {
  const Ring& r = g_spi.tx;
  uint64_t count = r.written - r.timed;
  for (uint64_t k = r.timed; k > r.told && end_of(k - 1) - g_spi.frame_time > now; --k) ++count;
  return count;
}

// Every frame not yet ended is gone (the FIFO flushed, the one on the wire
// stopped); those that ended were told first.
void drop_frames() {
  Ring& r = g_spi.tx;
  for (uint64_t k = 0; k < kInFlight; ++k) r.end[(r.written - 1 - k) & kRingMask] = 0;
  r.told = r.timed = r.written;
}

void reset_registers() {
  g_spi.cr1 = g_spi.cr2 = g_spi.cfg2 = g_spi.crcpoly = 0;
  set_cfg1(0x00070007);  // 8-bit frames
  g_spi.flags = 0;
  drop_frames();
  g_spi.rx.clear();
}

bool usable() {
  if (!clock_on()) {
    if (g_spi.cr1 != 0 || g_spi.tx.told != g_spi.tx.written) reset_registers();
    return false;
  }
  return true;
}

// After an access the fast path did not take: what the next ones may skip.
void settle(uint64_t now) {
  g_spi.seen_ns = now;
  g_spi.run_device = run_device();
  g_spi.gpio_epoch = gpio_functions_epoch();
  g_spi.clock_epoch = clock_gates_epoch();
  const Ring& r = g_spi.tx;
  g_spi.fast = g_spi.run_device != nullptr && running() && r.timed == r.written && g_spi.rx.empty() &&
               g_spi.flags == 0 && clock_on();
}

// Nothing changed under the fast path since it was set up, and the ring has
// room for every frame in flight.
[[gnu::always_inline]] inline bool fast_at() {
  return g_spi.fast && g_spi.gpio_epoch == gpio_functions_epoch() && g_spi.clock_epoch == clock_gates_epoch() &&
         g_spi.tx.written - g_spi.tx.told < kRingFrames - kInFlight;
}

uint32_t status(uint64_t now) {
  const Ring& r = g_spi.tx;
  uint32_t sr = g_spi.flags;
  if ((g_spi.cr1 & kSpiCr1Spe) && queued(now) < kFifoFrames) sr |= kSpiSrTxp;
  if (!g_spi.rx.empty()) sr |= kSpiSrRxp;
  if (r.timed == r.written && (r.written == 0 || end_of(r.written - 1) <= now)) sr |= kSpiSrTxc;
  return sr;
}

// The status in closed form while the controller runs every frame: the
// FIFO has room once the frame as many places back as it is deep has
// ended, and everything has left once the newest frame has.
uint32_t fast_status(uint64_t now) {
  const Ring& r = g_spi.tx;
  return (end_of(r.written - kInFlight) <= now ? kSpiSrTxp : 0) | (end_of(r.written - 1) <= now ? kSpiSrTxc : 0);
}

// A frame into the FIFO (when it has room), with its end while the
// controller runs.
void push(uint64_t now, uint32_t value) {
  Ring& r = g_spi.tx;
  const uint64_t at = r.written & kRingMask;
  r.value[at] = static_cast<uint16_t>(value & g_spi.frame_mask);
  ++r.written;
  if (r.timed + 1 == r.written && running()) {
    r.end[at] = std::max(r.timed > 0 ? end_of(r.timed - 1) : 0, now) + g_spi.frame_time;
    r.timed = r.written;
  }
}

uint32_t slow_read(uint32_t reg, uint64_t now) {
  catch_up();
  if (!usable()) return 0;
  let_out(now);
  uint32_t value = 0;
  switch (reg) {
    case HostSpiCr1: value = g_spi.cr1; break;
    case HostSpiCr2: value = g_spi.cr2; break;
    case HostSpiCfg1: value = g_spi.cfg1; break;
    case HostSpiCfg2: value = g_spi.cfg2; break;
    case HostSpiSr: value = status(now); break;
    case HostSpiCrcpoly: value = g_spi.crcpoly; break;
    case HostSpiRxdr:
      if (!g_spi.rx.empty()) {
        value = g_spi.rx.front();
        g_spi.rx.pop_front();
      }
      break;
    default: break;
  }
  settle(now);
  return value;
}

// The fast path's status read and TXDR write at `now`.
uint32_t fast_read(uint64_t now) {
  g_spi.seen_ns = now;
  return fast_status(now);
}

void fast_write(uint64_t now, uint32_t value) {
  g_spi.seen_ns = now;
  Ring& r = g_spi.tx;
  if (end_of(r.written - kInFlight) > now) return;  // a full FIFO drops it
  const uint64_t at = r.written & kRingMask;
  r.value[at] = static_cast<uint16_t>(value & g_spi.frame_mask);
  r.end[at] = std::max(end_of(r.written - 1), now) + g_spi.frame_time;
  r.timed = ++r.written;
}

uint32_t spi_read(void*, uint32_t reg) {
  const uint64_t now = now_ns();
  if (reg == HostSpiSr && fast_at()) return fast_read(now);
  return slow_read(reg, now);
}

void slow_write(uint32_t reg, uint32_t value, uint64_t now) {
  catch_up();
  if (!usable()) return;
  let_out(now);
  bool enabled = (g_spi.cr1 & kSpiCr1Spe) != 0;
  switch (reg) {
    case HostSpiCr1:
      if (!(value & kSpiCr1Spe)) {
        // Disabling flushes the FIFOs and stops the frame on the wire.
        drop_frames();
        g_spi.rx.clear();
        g_spi.cr1 = value & ~kSpiCr1CStart;
        break;
      }
      if (!enabled && (g_spi.cfg2 & kSpiCfg2Master) && (g_spi.cfg2 & kSpiCfg2Ssm) &&
          !(value & kSpiCr1Ssi) == !(g_spi.cfg2 & kSpiCfg2SsIop)) {
        // The internal select says another master drives the bus.
        g_spi.flags |= kSpiSrModf;
        g_spi.cr1 = value & ~(kSpiCr1Spe | kSpiCr1CStart);
        break;
      }
      g_spi.cr1 = value;
      break;
    case HostSpiCr2:
      if (!enabled) g_spi.cr2 = value;
      break;
    case HostSpiCfg1:
      if (!enabled) set_cfg1(value);  // locked while enabled
      break;
    case HostSpiCfg2:
      if (!enabled) g_spi.cfg2 = value;
      break;
    case HostSpiCrcpoly:
      if (!enabled) g_spi.crcpoly = value;
      break;
    case HostSpiIfcr: g_spi.flags &= ~(value & (kSpiIfcrOvrc | kSpiIfcrModfc)); break;
    case HostSpiTxdr:
      if (enabled && queued(now) < kFifoFrames) push(now, value);
      break;
    default: break;
  }
  reschedule(now);
  let_out(now);
  settle(now);
}

void spi_write(void*, uint32_t reg, uint32_t value) {
  const uint64_t now = now_ns();  // a write takes no time of its own
  if (reg == HostSpiTxdr && fast_at()) {
    fast_write(now, value);
    return;
  }
  slow_write(reg, value, now);
}
// A polled transmission in closed form: while the fast path holds, each
// status read and TXDR write is the fast path's, its cost that of its
// access, all in local variables; a step the fast path or the quiet run
// would not take is left to the ordinary access.
void spi_write_polled(void*, HostPolledRun* run) {
  if (run->status_reg != HostSpiSr || run->data_reg != HostSpiTxdr) return;
  QuietBurst burst;
  if (!quiet_burst_open(burst)) return;
  while (run->done < run->count && fast_at()) {
    const uint64_t now = burst.now;  // the access's own instant, before its cost
    if (run->step == HostPolledRead) {
      const uint32_t status = fast_status(now);
      if (!quiet_burst_read(burst, run->peripheral, HostSpiSr, status)) break;
      g_spi.seen_ns = now;
      run->step = (status & run->ready) != 0 ? HostPolledWrite : HostPolledCheck;
    } else if (run->step == HostPolledCheck) {
      if (!quiet_burst_spend(burst, kCycleCounterReadNs)) break;
      const bool passed = cycle_counter_at(burst.now) - run->deadline.start >= run->deadline.length;
      run->step = passed ? HostPolledTimedOut : HostPolledRead;
      if (passed) break;
    } else {
      if (!quiet_burst_write(burst)) break;
      fast_write(now, run->bytes[run->done++]);
      run->step = HostPolledRead;
    }
  }
  quiet_burst_close(burst);
}

constexpr HostPeripheralOps kSpiOps{spi_read, spi_write, nullptr, true, spi_write_polled};

void pin_changed(HostPin pin, bool level, void*) {
  // Frames that ended before the change saw the old levels.
  const uint64_t now = now_ns();
  catch_up();
  let_out(now);
  tell_runs();
  for (Attached& a : g_spi.devices) {
    if (same(a.device.dc, pin) || same(a.device.cs, pin)) a.run_open = false;
    if (same(a.device.dc, pin)) a.data = level;
    if (same(a.device.cs, pin) && a.selected != !level) {
      a.selected = !level;
      if (a.ops->select != nullptr) a.ops->select(a.context, a.selected);
    }
  }
  settle(now);
}

void unwatch_all() {
  for (const Attached& a : g_spi.devices) {
    host_chip_pin_watch(a.device.cs, nullptr, nullptr);
    if (!same(a.device.dc, kHostSpiNoPin)) host_chip_pin_watch(a.device.dc, nullptr, nullptr);
  }
}

}  // namespace

void spi_reset() {
  catch_up();
  tell_runs();
  unwatch_all();
  g_spi.devices.clear();
  reset_registers();
  g_spi.frames_sent = 0;
  settle(now_ns());
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_spi1{&kSpiOps, nullptr};

void host_chip_spi_attach(HostPeripheral* bus, const HostSpiDevice* device, const HostSpiDeviceOps* ops,
                          void* context) {
  ChipLock lock(chip_mutex());
  wiring_check(bus == &host_chip_spi1, "an SPI device on a block that is no SPI bus");
  if (device == nullptr) return;
  const uint64_t now = now_ns();
  catch_up();
  let_out(now);
  tell_runs();
  unwatch_all();
  g_spi.run_device = nullptr;  // the devices move in memory
  std::erase_if(g_spi.devices, [device](const Attached& a) { return same(a.device.cs, device->cs); });
  if (ops != nullptr) {
    bool has_dc = !same(device->dc, kHostSpiNoPin);
    g_spi.devices.push_back(Attached{*device, ops, context, !host_chip_pin_level(device->cs),
                                     has_dc ? host_chip_pin_level(device->dc) : true});
  }
  for (const Attached& a : g_spi.devices) {
    host_chip_pin_watch(a.device.cs, pin_changed, nullptr);
    if (!same(a.device.dc, kHostSpiNoPin)) host_chip_pin_watch(a.device.dc, pin_changed, nullptr);
  }
  settle(now);
}

uint64_t host_chip_spi_frames(HostPeripheral* bus) { return bus == &host_chip_spi1 ? g_spi.frames_sent : 0; }
