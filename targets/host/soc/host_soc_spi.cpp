#include "soc/host_soc_spi.h"

#include <array>
#include <vector>

#include "host_chip_model.h"
#include "host_chip_storage.h"

namespace host_chip_detail {
namespace {

constexpr uint64_t kKernelClockHz = 160'000'000;  // PCLK2
constexpr size_t kFifoFrames = 16;
constexpr int kAltFnSpi1 = 5;
constexpr HostPin kSck{0, 5};
constexpr HostPin kMosi{0, 7};

// A run's frames after its first wait here, so that the chip lock is taken
// once a run and not once a frame.
constexpr size_t kRunFrames = 256;

// What a block works out from registers another block owns, kept while
// that block's counter of changes stays where it was.
struct Kept {
  bool known = false;
  uint32_t epoch = 0;
  bool value = false;
};

template <typename WorkOut>
bool kept(Kept& k, uint32_t epoch, WorkOut work_out) {
  if (!k.known || k.epoch != epoch) k = Kept{true, epoch, work_out()};
  return k.value;
}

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

// A FIFO of frames in place: the registers' path runs on the firmware's
// thread without the chip lock, so it allocates nothing.
class Frames {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  uint16_t front() const { return at_[head_]; }
  void push_back(uint16_t frame) {
    at_[(head_ + count_) % kFifoFrames] = frame;
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) % kFifoFrames;
    --count_;
  }
  void clear() { head_ = count_ = 0; }

 private:
  std::array<uint16_t, kFifoFrames> at_{};
  size_t head_ = 0, count_ = 0;
};

// The registers and the frames belong to the firmware's processor alone;
// the devices on the bus are board models that host threads read too, so
// frames reach them under the chip lock.
struct Spi {
  uint32_t cr1, cr2, cfg1, cfg2, crcpoly;
  uint32_t flags;  // OVR, MODF
  Frames fifo;
  Frames rx;
  bool shifting;
  uint16_t shift;
  uint64_t shift_end;
  std::vector<Attached> devices;
  uint64_t frame_time;  // from CFG1, set with it
  Kept wired;           // from the GPIO's pin functions
  Kept clock_on;        // from the clock's gates
  uint64_t frames_sent;
};
Spi g_spi;

bool same(HostPin a, HostPin b) { return a.port == b.port && a.pin == b.pin; }

void set_cfg1(uint32_t value) {
  g_spi.cfg1 = value;
  uint64_t bits = (value & kSpiCfg1DsizeMask) + 1;
  uint64_t divider = 2ull << ((value & kSpiCfg1MbrMask) >> kSpiCfg1MbrShift);
  g_spi.frame_time = bits * divider * 1'000'000'000 / kKernelClockHz;
}

// SCK and MOSI are on the pins, in SPI1's alternate function.
bool wired() {
  return kept(g_spi.wired, gpio_functions_epoch(), [] {
    return gpio_alternate_function(kSck.port, kSck.pin) == kAltFnSpi1 &&
           gpio_alternate_function(kMosi.port, kMosi.pin) == kAltFnSpi1;
  });
}

bool running() {
  return (g_spi.cr1 & kSpiCr1Spe) && (g_spi.cr1 & kSpiCr1CStart) && (g_spi.cfg2 & kSpiCfg2Master) &&
         !(g_spi.flags & kSpiSrModf);
}

uint16_t reversed(uint16_t value, unsigned bits) {
  uint16_t out = 0;
  for (unsigned i = 0; i < bits; ++i) out = static_cast<uint16_t>(out | (((value >> i) & 1) << (bits - 1 - i)));
  return out;
}

void tell_run(Attached& a) {
  if (a.run_count == 0) return;
  ChipLock lock(chip_mutex());
  a.ops->data_run(a.context, a.run.data(), a.run_count);
  a.run_count = 0;
}

void tell_runs() {
  for (Attached& a : g_spi.devices) tell_run(a);
}

void deliver(uint16_t value) {
  ++g_spi.frames_sent;
  unsigned bits = (g_spi.cfg1 & kSpiCfg1DsizeMask) + 1;
  bool lsb_first = (g_spi.cfg2 & kSpiCfg2LsbFrst) != 0;
  uint8_t mode = static_cast<uint8_t>(((g_spi.cfg2 & kSpiCfg2Cpol) ? 2 : 0) | ((g_spi.cfg2 & kSpiCfg2Cpha) ? 1 : 0));
  uint16_t wire = lsb_first ? reversed(value, bits) : value;  // in the order the bits left
  const bool on_pins = wired();
  for (Attached& a : g_spi.devices) {
    if (!a.selected || !on_pins || a.ops->frame == nullptr) continue;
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
  if (((g_spi.cfg2 & kSpiCfg2CommMask) >> kSpiCfg2CommShift) == 0) {
    // Full duplex: nothing drives MISO, so the frame read is all ones.
    if (g_spi.rx.size() < kFifoFrames) {
      g_spi.rx.push_back(static_cast<uint16_t>((1u << bits) - 1));
    } else {
      g_spi.flags |= kSpiSrOvr;
    }
  }
}

// The frames whose time has come go out to the devices.
[[gnu::noinline]] void let_out(uint64_t now) {
  for (;;) {
    if (g_spi.shifting) {
      if (g_spi.shift_end > now) return;
      g_spi.shifting = false;
      deliver(g_spi.shift);
      if (g_spi.fifo.empty() || !running()) return;
      g_spi.shift = g_spi.fifo.front();
      g_spi.fifo.pop_front();
      g_spi.shifting = true;
      g_spi.shift_end += g_spi.frame_time;
      continue;
    }
    if (g_spi.fifo.empty() || !running()) return;
    g_spi.shift = g_spi.fifo.front();
    g_spi.fifo.pop_front();
    g_spi.shifting = true;
    g_spi.shift_end = now + g_spi.frame_time;
  }
}

// At every access: mostly a frame is still on the wire, and nothing moves.
void advance_to(uint64_t now) {
  if (g_spi.shifting ? g_spi.shift_end > now : g_spi.fifo.empty() || !running()) return;
  let_out(now);
}

void advance() { advance_to(now_ns()); }

void reset_registers() {
  g_spi.cr1 = g_spi.cr2 = g_spi.cfg2 = g_spi.crcpoly = 0;
  set_cfg1(0x00070007);  // 8-bit frames
  g_spi.flags = 0;
  g_spi.fifo.clear();
  g_spi.rx.clear();
  g_spi.shifting = false;
}

bool usable() {
  if (!kept(g_spi.clock_on, clock_gates_epoch(), [] { return clocked(BusApb2, 12); })) {
    if (g_spi.cr1 != 0 || !g_spi.fifo.empty()) reset_registers();
    return false;
  }
  return true;
}

uint32_t status() {
  uint32_t sr = g_spi.flags;
  if ((g_spi.cr1 & kSpiCr1Spe) && g_spi.fifo.size() < kFifoFrames) sr |= kSpiSrTxp;
  if (!g_spi.rx.empty()) sr |= kSpiSrRxp;
  if (g_spi.fifo.empty() && !g_spi.shifting) sr |= kSpiSrTxc;
  return sr;
}

uint32_t spi_read(void*, uint32_t reg) {
  if (!usable()) return 0;
  advance();
  switch (reg) {
    case HostSpiCr1: return g_spi.cr1;
    case HostSpiCr2: return g_spi.cr2;
    case HostSpiCfg1: return g_spi.cfg1;
    case HostSpiCfg2: return g_spi.cfg2;
    case HostSpiSr: return status();
    case HostSpiCrcpoly: return g_spi.crcpoly;
    case HostSpiRxdr: {
      if (g_spi.rx.empty()) return 0;
      uint16_t v = g_spi.rx.front();
      g_spi.rx.pop_front();
      return v;
    }
    default: return 0;
  }
}

void spi_write(void*, uint32_t reg, uint32_t value) {
  if (!usable()) return;
  const uint64_t now = now_ns();  // a write takes no time of its own
  advance_to(now);
  bool enabled = (g_spi.cr1 & kSpiCr1Spe) != 0;
  switch (reg) {
    case HostSpiCr1:
      if (!(value & kSpiCr1Spe)) {
        // Disabling flushes the FIFOs and stops the frame on the wire.
        g_spi.fifo.clear();
        g_spi.rx.clear();
        g_spi.shifting = false;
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
      if (enabled && g_spi.fifo.size() < kFifoFrames) {
        g_spi.fifo.push_back(static_cast<uint16_t>(value & ((1u << ((g_spi.cfg1 & kSpiCfg1DsizeMask) + 1)) - 1)));
      }
      break;
    default: break;
  }
  advance_to(now);
}
constexpr HostPeripheralOps kSpiOps{spi_read, spi_write, nullptr, true};

void pin_changed(HostPin pin, bool level, void*) {
  // Frames that ended before the change saw the old levels.
  advance();
  tell_runs();
  for (Attached& a : g_spi.devices) {
    if (same(a.device.dc, pin) || same(a.device.cs, pin)) a.run_open = false;
    if (same(a.device.dc, pin)) a.data = level;
    if (same(a.device.cs, pin) && a.selected != !level) {
      a.selected = !level;
      if (a.ops->select != nullptr) a.ops->select(a.context, a.selected);
    }
  }
}

void unwatch_all() {
  for (const Attached& a : g_spi.devices) {
    host_chip_pin_watch(a.device.cs, nullptr, nullptr);
    if (!same(a.device.dc, kHostSpiNoPin)) host_chip_pin_watch(a.device.dc, nullptr, nullptr);
  }
}

}  // namespace

void spi_configure() {
  tell_runs();
  unwatch_all();
  g_spi.devices.clear();
  reset_registers();
  g_spi.frames_sent = 0;
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_spi1{&kSpiOps, nullptr};

void host_chip_spi_attach(HostPeripheral* bus, const HostSpiDevice* device, const HostSpiDeviceOps* ops,
                          void* context) {
  ChipLock lock(chip_mutex());
  if (bus != &host_chip_spi1 || device == nullptr) return;
  advance();
  tell_runs();
  unwatch_all();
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
}

uint64_t host_chip_spi_frames(HostPeripheral* bus) { return bus == &host_chip_spi1 ? g_spi.frames_sent : 0; }
