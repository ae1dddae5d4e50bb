// GPDMA1: sixteen channels that move data between memory and peripheral
// registers on the peripherals' request lines.
//
// A channel runs one block: while it is enabled, not suspended, and the
// request line it selects is active, it moves one beat from its source to
// its destination, counting the block's bytes down; half way it raises its
// half-transfer flag, at zero its transfer-complete flag, and then either
// disables itself or, with a linked list (CLLR not 0), loads the next block
// from the list's entry and goes on (host_chip_registers.h). A beat takes no time: the
// peripheral's own pace (a character on the wire) is what the request line
// carries. An address that is neither memory nor a register ends the block
// with a transfer error.
#include <algorithm>
#include <cstring>

#include "host_chip_model.h"

namespace host_chip_detail {
namespace {

constexpr uint32_t kRequestLines = 128;

struct Channel {
  uint32_t ccr = 0;
  uint32_t csr = kDmaCsrIdleF;
  uint32_t ctr1 = 0;
  uint32_t ctr2 = 0;
  uint32_t cbr1 = 0;
  uint32_t cllr = 0;
  uint32_t block = 0;  // the block's length in bytes as programmed
  uintptr_t clbar = 0;
  const volatile void* sar = nullptr;
  const volatile void* dar = nullptr;
};
Channel g_channels[kHostGpdmaChannels];
bool g_requests[kRequestLines];
bool g_servicing;
bool g_again;

uint8_t index_of(const Channel& c) { return static_cast<uint8_t>(&c - g_channels); }

int16_t irq_of(uint8_t channel) { return static_cast<int16_t>(channel < 8 ? 29 + channel : 80 + channel - 8); }

constexpr uint32_t kInterruptFlags = kDmaCsrTcF | kDmaCsrHtF | kDmaCsrDteF | kDmaCsrUleF | kDmaCsrUseF | kDmaCsrToF;

void irq_update(const Channel& c) {
  host_chip_irq_set_line(irq_of(index_of(c)), (c.csr & c.ccr & kInterruptFlags) != 0);
}

bool running(const Channel& c) { return (c.ccr & kDmaCcrEn) && !(c.ccr & kDmaCcrSusp); }

void stop(Channel& c, uint32_t flags) {
  c.ccr &= ~kDmaCcrEn;
  c.csr |= flags | kDmaCsrIdleF;
  irq_update(c);
}

bool load(const volatile void* address, unsigned width, uint32_t* value) {
  HostPeripheral* peripheral = nullptr;
  uint32_t reg = 0;
  if (register_at(address, &peripheral, &reg)) {
    *value = reg_read(peripheral, reg);
    return true;
  }
  if (address == nullptr) {
    return false;
  }
  *value = 0;
  std::memcpy(value, const_cast<const void*>(address), width);
  return true;
}

bool store(const volatile void* address, unsigned width, uint32_t value) {
  HostPeripheral* peripheral = nullptr;
  uint32_t reg = 0;
  if (register_at(address, &peripheral, &reg)) {
    reg_write(peripheral, reg, value);
    return true;
  }
  if (address == nullptr) {
    return false;
  }
  std::memcpy(const_cast<void*>(address), &value, width);
  return true;
}

// The block is done: the channel stops, or takes its next block from the
// linked list.
void end_of_block(Channel& c) {
  if (c.cllr == 0) {
    stop(c, kDmaCsrTcF);
    return;
  }
  if ((c.cllr & kDmaCllrUpdateMask) != kDmaCllrUsa) {
    stop(c, kDmaCsrTcF | kDmaCsrUseF);
    return;
  }
  const uintptr_t entry = c.clbar + (c.cllr & kDmaCllrLaMask);
  if (entry == 0) {
    stop(c, kDmaCsrTcF | kDmaCsrUleF);
    return;
  }
  uintptr_t source = 0;
  std::memcpy(&source, reinterpret_cast<const void*>(entry), sizeof source);
  c.sar = reinterpret_cast<const volatile void*>(source);
  c.cbr1 = (c.cbr1 & ~0xFFFFu) | c.block;
  c.csr |= kDmaCsrTcF;
  irq_update(c);
}

void beat(Channel& c) {
  unsigned source_width = 1u << ((c.ctr1 >> kDmaCtr1SdwLog2Shift) & 3);
  unsigned destination_width = 1u << ((c.ctr1 >> kDmaCtr1DdwLog2Shift) & 3);
  uint32_t value = 0;
  if (!load(c.sar, source_width, &value) || !store(c.dar, destination_width, value)) {
    stop(c, kDmaCsrDteF);
    return;
  }
  if (c.ctr1 & kDmaCtr1Sinc) c.sar = static_cast<const volatile uint8_t*>(c.sar) + source_width;
  if (c.ctr1 & kDmaCtr1Dinc) c.dar = static_cast<const volatile uint8_t*>(c.dar) + destination_width;
  const uint32_t before = c.cbr1 & 0xFFFF;
  const uint32_t left = before > source_width ? before - source_width : 0;
  c.cbr1 = (c.cbr1 & ~0xFFFFu) | left;
  const uint32_t half = c.block / 2;
  if (c.block - before < half && c.block - left >= half) {
    c.csr |= kDmaCsrHtF;
    irq_update(c);
  }
  if (left == 0) {
    end_of_block(c);
  }
}

// Moves beats while some channel has its request. Re-entered from inside a
// beat (the peripheral's register changed its request), it only notes that
// the outer loop must look again.
void service() {
  if (g_servicing) {
    g_again = true;
    return;
  }
  if (!clocked(BusAhb1, 0)) {
    return;
  }
  g_servicing = true;
  do {
    g_again = false;
    for (Channel& c : g_channels) {
      while (running(c) && g_requests[c.ctr2 & kDmaCtr2ReqSelMask]) {
        beat(c);
      }
    }
  } while (g_again);
  g_servicing = false;
}

uint32_t channel_read(void* model, uint32_t reg) {
  serial_catch_up();  // a wire moves its bytes in bursts
  const Channel& c = *static_cast<Channel*>(model);
  switch (reg) {
    case HostDmaCsr: return c.csr;
    case HostDmaCcr: return c.ccr;
    case HostDmaCtr1: return c.ctr1;
    case HostDmaCtr2: return c.ctr2;
    case HostDmaCbr1: return c.cbr1;
    case HostDmaCllr: return c.cllr;
    default: return 0;
  }
}

void write_control(Channel& c, uint32_t value) {
  if (value & kDmaCcrReset) {
    // Back to idle: the block ends, the settings stay.
    c.ccr = value & ~(kDmaCcrReset | kDmaCcrEn | kDmaCcrSusp);
    c.csr |= kDmaCsrIdleF;
    irq_update(c);
    return;
  }
  uint32_t before = c.ccr;
  // Only the channel clears EN (at the block's end or by a reset).
  c.ccr = value | (before & kDmaCcrEn);
  if (!(before & kDmaCcrEn) && (value & kDmaCcrEn)) {
    c.csr &= ~kDmaCsrIdleF;
    c.block = c.cbr1 & 0xFFFF;
    if (c.block == 0) {
      stop(c, kDmaCsrUseF);  // a block of no bytes is a setting error
      return;
    }
  }
  if ((c.ccr & kDmaCcrEn) && (value & kDmaCcrSusp)) {
    c.csr |= kDmaCsrSuspF | kDmaCsrIdleF;
  } else if ((c.ccr & kDmaCcrEn) && (before & kDmaCcrSusp)) {
    c.csr &= ~kDmaCsrIdleF;
  }
  irq_update(c);
  service();
}

void channel_write(void* model, uint32_t reg, uint32_t value) {
  Channel& c = *static_cast<Channel*>(model);
  if (!clocked(BusAhb1, 0)) {
    return;
  }
  serial_catch_up();
  bool locked = (c.ccr & kDmaCcrEn) != 0;  // the block's settings are fixed while it runs
  switch (reg) {
    case HostDmaCfcr:
      c.csr &= ~(value & kDmaCsrAllFlags);
      irq_update(c);
      break;
    case HostDmaCcr: write_control(c, value); break;
    case HostDmaCtr1: if (!locked) c.ctr1 = value; break;
    case HostDmaCtr2: if (!locked) c.ctr2 = value; break;
    case HostDmaCbr1: if (!locked) c.cbr1 = value; break;
    case HostDmaCllr: if (!locked) c.cllr = value; break;
    case HostDmaCsar: if (!locked) c.sar = nullptr; break;  // not a host address
    case HostDmaCdar: if (!locked) c.dar = nullptr; break;
    case HostDmaClbar: if (!locked) c.clbar = 0; break;
    default: break;
  }
}

void channel_write_address(void* model, uint32_t reg, const volatile void* address) {
  Channel& c = *static_cast<Channel*>(model);
  if (!clocked(BusAhb1, 0) || (c.ccr & kDmaCcrEn)) {
    return;
  }
  if (reg == HostDmaCsar) c.sar = address;
  if (reg == HostDmaCdar) c.dar = address;
  if (reg == HostDmaClbar) c.clbar = reinterpret_cast<uintptr_t>(address);
}

constexpr HostPeripheralOps kChannelOps{channel_read, channel_write, channel_write_address};

HostPeripheral g_channel_peripherals[kHostGpdmaChannels] = {
    {&kChannelOps, &g_channels[0]},  {&kChannelOps, &g_channels[1]},  {&kChannelOps, &g_channels[2]},
    {&kChannelOps, &g_channels[3]},  {&kChannelOps, &g_channels[4]},  {&kChannelOps, &g_channels[5]},
    {&kChannelOps, &g_channels[6]},  {&kChannelOps, &g_channels[7]},  {&kChannelOps, &g_channels[8]},
    {&kChannelOps, &g_channels[9]},  {&kChannelOps, &g_channels[10]}, {&kChannelOps, &g_channels[11]},
    {&kChannelOps, &g_channels[12]}, {&kChannelOps, &g_channels[13]}, {&kChannelOps, &g_channels[14]},
    {&kChannelOps, &g_channels[15]},
};

}  // namespace

void dma_reset() {
  for (Channel& c : g_channels) {
    c = Channel{};
    irq_update(c);
  }
}

uint32_t dma_beats_until_flag(uint8_t line) {
  for (const Channel& c : g_channels) {
    if (!running(c) || (c.ctr2 & kDmaCtr2ReqSelMask) != line) continue;
    const uint32_t width = 1u << ((c.ctr1 >> kDmaCtr1SdwLog2Shift) & 3);
    const uint32_t left = c.cbr1 & 0xFFFF;
    const uint32_t moved = c.block - left;
    const uint32_t to = moved < c.block / 2 ? c.block / 2 - moved : left;
    return (to + width - 1) / width;
  }
  return 0;
}

uint32_t dma_beats_until_event(uint8_t line) {
  if (!clocked(BusAhb1, 0)) return 0;
  for (const Channel& c : g_channels) {
    if (!running(c) || (c.ctr2 & kDmaCtr2ReqSelMask) != line) continue;
    const uint32_t width = 1u << ((c.ctr1 >> kDmaCtr1SdwLog2Shift) & 3);
    const uint32_t left = c.cbr1 & 0xFFFF;
    const uint32_t moved = c.block - left;
    const uint32_t to = (c.ccr & kDmaCcrHtIe) && moved < c.block / 2 ? c.block / 2 - moved : left;
    return std::max<uint32_t>(1, (to + width - 1) / width);
  }
  return 0;
}

uint32_t dma_take(uint8_t line, uint8_t* out, uint32_t max) {
  for (Channel& c : g_channels) {
    if (!running(c) || (c.ctr2 & kDmaCtr2ReqSelMask) != line) continue;
    HostPeripheral* peripheral = nullptr;
    uint32_t reg = 0;
    const bool bytes = ((c.ctr1 >> kDmaCtr1SdwLog2Shift) & 3) == 0 && ((c.ctr1 >> kDmaCtr1DdwLog2Shift) & 3) == 0;
    if (!bytes || !(c.ctr1 & kDmaCtr1Sinc) || c.sar == nullptr || register_at(c.sar, &peripheral, &reg)) return 0;
    const uint32_t until = dma_beats_until_flag(line);
    const uint32_t n = std::min(max, until > 0 ? until - 1 : 0);
    std::memcpy(out, const_cast<const void*>(c.sar), n);
    c.sar = static_cast<const volatile uint8_t*>(c.sar) + n;
    c.cbr1 = (c.cbr1 & ~0xFFFFu) | ((c.cbr1 & 0xFFFF) - n);
    return n;
  }
  return 0;
}

uint32_t dma_put(uint8_t line, const uint8_t* in, uint32_t max) {
  for (Channel& c : g_channels) {
    if (!running(c) || (c.ctr2 & kDmaCtr2ReqSelMask) != line) continue;
    HostPeripheral* peripheral = nullptr;
    uint32_t reg = 0;
    const bool bytes = ((c.ctr1 >> kDmaCtr1SdwLog2Shift) & 3) == 0 && ((c.ctr1 >> kDmaCtr1DdwLog2Shift) & 3) == 0;
    if (!bytes || !(c.ctr1 & kDmaCtr1Dinc) || c.dar == nullptr || register_at(c.dar, &peripheral, &reg)) return 0;
    const uint32_t until = dma_beats_until_flag(line);
    const uint32_t n = std::min(max, until > 0 ? until - 1 : 0);
    std::memcpy(const_cast<void*>(c.dar), in, n);
    c.dar = static_cast<const volatile uint8_t*>(c.dar) + n;
    c.cbr1 = (c.cbr1 & ~0xFFFFu) | ((c.cbr1 & 0xFFFF) - n);
    return n;
  }
  return 0;
}

void dma_request(uint8_t line, bool active) {
  if (line >= kRequestLines) {
    return;
  }
  // Raised again during a beat of the service that already runs on it
  // (a FIFO with room after taking a byte): nothing new to look at.
  const bool again = g_servicing && g_requests[line];
  g_requests[line] = active;
  if (active && !again) {
    service();
  }
}

}  // namespace host_chip_detail

HostPeripheral* host_chip_gpdma1_channel(uint8_t channel) {
  return channel < kHostGpdmaChannels ? &host_chip_detail::g_channel_peripherals[channel] : nullptr;
}
