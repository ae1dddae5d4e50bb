#include "soc/host_soc_octospi.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "host_chip_model.h"
#include "kernel/kernel_controller.h"

using namespace host_chip_detail;

namespace {

constexpr size_t kFifoBytes = 32;
constexpr uint32_t kMaxAhead = 0xFFFF;  // a block's most
constexpr uint64_t kKernelHz = 160'000'000;

struct Ospi {
  const HostOspiWireOps* wire = nullptr;
  void* context = nullptr;
  bool stalled = false;
  uint32_t regs[HostOspiRegCount] = {};
  std::deque<uint8_t> fifo;
  bool draining = false;
  uint64_t drain_id = 0;
  uint64_t drain_due_ns = 0;  // when the FIFO draining now empties, on the wire's own clock
  bool refilling = false;     // the DMA refills the FIFO from inside a drain
  uint64_t idle_since_ns = 0;
  // Bytes the DMA would put into the FIFO at its next refills, taken from it
  // at once: they enter 32 at a time at the FIFO's own drains, and only the
  // refill with the block's last beat runs at its moment as an event.
  std::unique_ptr<uint8_t[]> ahead;  // kMaxAhead bytes, once a block is taken
  size_t ahead_size = 0, ahead_at = 0;
  uint32_t wakes = 0;  // drain events run
};

Ospi g_ospi;

uint64_t byte_ns(const Ospi& o) {
  uint64_t prescaler = (o.regs[HostOspiDcr2] & kOspiDcr2PrescalerMask) + 1u;
  return 4 * prescaler * 1'000'000'000 / kKernelHz;
}

bool taking(const Ospi& o) { return o.wire != nullptr && !o.stalled && (o.regs[HostOspiCr] & kOspiCrEn); }

void update_request(Ospi& o) {
  bool active = taking(o) && (o.regs[HostOspiCr] & kOspiCrDmaEn) && o.fifo.size() < kFifoBytes;
  dma_request(kHostDmaRequestOctospi1, active);
}

void to_wire(Ospi& o, const uint8_t* p, size_t n, uint64_t at) { o.wire->bytes(o.context, p, n, at); }

void on_drain_event(void* context);

void wire_fifo(Ospi& o, uint64_t at) {
  uint8_t bytes[kFifoBytes];
  size_t n = 0;
  while (!o.fifo.empty()) {
    if (n == kFifoBytes) {
      to_wire(o, bytes, n, at);
      n = 0;
    }
    bytes[n++] = o.fifo.front();
    o.fifo.pop_front();
  }
  to_wire(o, bytes, n, at);
  o.idle_since_ns = at;
}

// The drains that have come by `now` for the bytes taken ahead, each
// refilling the FIFO as the DMA would have.
void settle(Ospi& o, uint64_t now) {
  const uint64_t step = kFifoBytes * byte_ns(o);
  while (o.draining && o.drain_due_ns <= now && o.ahead_at < o.ahead_size) {
    wire_fifo(o, o.drain_due_ns);
    // Every refill whose own drain has come too goes straight to the wire
    // (one at a time while the device on the lines asks for that).
    size_t take = 0;
    uint64_t due = o.drain_due_ns;
    do {
      take += std::min(kFifoBytes, o.ahead_size - o.ahead_at - take);
      due += step;
    } while (!o.wire->each_refill(o.context) && due + step <= now && o.ahead_at + take < o.ahead_size);
    if (due <= now) {
      to_wire(o, o.ahead.get() + o.ahead_at, take, due);
      o.idle_since_ns = due;
      o.drain_due_ns = due;
    } else {
      o.fifo.insert(o.fifo.end(), o.ahead.get() + o.ahead_at, o.ahead.get() + o.ahead_at + take);
      o.drain_due_ns = due;
    }
    o.ahead_at += take;
  }
  if (o.ahead_at == o.ahead_size && o.ahead_size != 0) {
    o.ahead_size = 0;
    o.ahead_at = 0;
  }
}

// Firmware stopped the channel: the refills whose drain has not come never
// reach the FIFO, and the FIFO drains what it holds.
void give_back(void* context, uint32_t bytes) {
  auto& o = *static_cast<Ospi*>(context);
  settle(o, now_ns());
  o.ahead_size -= std::min<size_t>(bytes, o.ahead_size - o.ahead_at);
  if (o.ahead_at == o.ahead_size) {
    o.ahead_size = 0;
    o.ahead_at = 0;
  }
  if (o.draining) {
    kernel_clock_cancel(o.drain_id);
    o.drain_id = kernel_clock_schedule(o.drain_due_ns, on_drain_event, &o);
  }
}

// With the FIFO full and the DMA feeding it, takes the refills up to the
// one that raises the block's last beat (or an enabled half-way flag), and
// moves the drain event there.
void take_ahead(Ospi& o) {
  if (!o.draining || o.fifo.size() < kFifoBytes || o.ahead_size != 0 || !(o.regs[HostOspiCr] & kOspiCrDmaEn)) return;
  if (!o.ahead) o.ahead = std::make_unique<uint8_t[]>(kMaxAhead);
  const DmaPace pace{o.drain_due_ns, kFifoBytes * byte_ns(o), kFifoBytes, give_back, &o};
  o.ahead_size = dma_take_paced(kHostDmaRequestOctospi1, o.ahead.get(), kMaxAhead, pace);
  if (o.ahead_size == 0) return;
  const uint64_t chunks = (o.ahead_size + kFifoBytes - 1) / kFifoBytes;
  kernel_clock_cancel(o.drain_id);
  o.drain_id = kernel_clock_schedule(o.drain_due_ns + chunks * kFifoBytes * byte_ns(o), on_drain_event, &o);
}

void on_drain(Ospi& o) {
  settle(o, now_ns());
  o.draining = false;
  wire_fifo(o, now_ns());
  o.refilling = true;
  update_request(o);
  o.refilling = false;
  // The lines fall idle (LE low) when nothing follows.
  if (o.fifo.empty()) o.wire->idle(o.context);
  take_ahead(o);
}

void on_drain_event(void* context) {
  ChipLock lock(chip_mutex());
  auto& o = *static_cast<Ospi*>(context);
  ++o.wakes;
  on_drain(o);
  o.wire->settled(o.context);
}

void push(Ospi& o, uint8_t byte) {
  if (!taking(o)) return;
  settle(o, now_ns());
  if (o.fifo.empty() && !o.draining && now_ns() > o.idle_since_ns + 1000) o.wire->stream(o.context, now_ns());
  o.fifo.push_back(byte);
  if (!o.draining) {
    o.draining = true;
    // A refill goes on from where the wire was, not from when a late
    // real-time clock got round to the drain: a stream takes its own length
    // however busy the host is (in virtual time the two are the same).
    const uint64_t start = o.refilling ? o.drain_due_ns : now_ns();
    o.drain_due_ns = start + kFifoBytes * byte_ns(o);
    o.drain_id = kernel_clock_schedule(o.drain_due_ns, on_drain_event, &o);
  }
  update_request(o);
}

uint32_t ospi_read(void* model, uint32_t reg) {
  auto& o = *static_cast<Ospi*>(model);
  settle(o, now_ns());
  if (reg == HostOspiSr) return (o.fifo.empty() && !o.draining) ? 0 : kOspiSrBusy;
  return reg < HostOspiRegCount ? o.regs[reg] : 0;
}

void ospi_write(void* model, uint32_t reg, uint32_t value) {
  auto& o = *static_cast<Ospi*>(model);
  settle(o, now_ns());
  if (reg == HostOspiDr) {
    push(o, static_cast<uint8_t>(value));
    return;
  }
  if (reg >= HostOspiRegCount || reg == HostOspiSr) return;
  o.regs[reg] = value;
  if (reg == HostOspiCr && !(value & kOspiCrEn)) {
    dma_untake(kHostDmaRequestOctospi1);
    o.wire->stopped(o.context);
    o.fifo.clear();
    o.ahead_size = 0;
    o.ahead_at = 0;
  }
  update_request(o);
  o.wire->settled(o.context);
}

constexpr HostPeripheralOps kOspiOps{ospi_read, ospi_write, nullptr};

}  // namespace

HostPeripheral host_chip_octospi1{&kOspiOps, nullptr};

void host_chip_octospi_attach(HostPeripheral* bus, const HostOspiWireOps* ops, void* context) {
  ChipLock lock(chip_mutex());
  wiring_check(bus == &host_chip_octospi1, "a device on OCTOSPI1's lines hung on another block");
  if (g_ospi.draining) kernel_clock_cancel(g_ospi.drain_id);
  g_ospi = Ospi{};
  g_ospi.wire = ops;
  g_ospi.context = context;
  host_chip_octospi1.model = ops != nullptr ? &g_ospi : nullptr;
}

void host_chip_octospi_settle() {
  ChipLock lock(chip_mutex());
  if (g_ospi.wire != nullptr) settle(g_ospi, now_ns());
}

bool host_chip_octospi_draining() {
  ChipLock lock(chip_mutex());
  return g_ospi.draining;
}

void host_chip_octospi_set_stalled(bool stalled) {
  ChipLock lock(chip_mutex());
  g_ospi.stalled = stalled;
  if (g_ospi.wire != nullptr) update_request(g_ospi);
}

uint32_t host_chip_octospi_wakes() {
  ChipLock lock(chip_mutex());
  return g_ospi.wakes;
}
