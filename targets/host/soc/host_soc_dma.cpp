// GPDMA1: sixteen channels that move data between memory and peripheral
// registers on the peripherals' request lines.
//
// A channel runs one block: while it is enabled, not suspended, and the
// request line it selects is active, it moves one beat from its source to
// its destination, counting the block's bytes down; half way it raises its
// half-transfer flag, at zero its transfer-complete flag, and then either
// disables itself or, with a linked list (CLLR not 0), loads the next block
// from the list's entry and goes on (host_soc_dma.h). A beat takes no time: the
// peripheral's own pace (a character on the wire) is what the request line
// carries. An address that is neither memory nor a register ends the block
// with a transfer error.
//
// A peripheral that paces a block itself (a FIFO refilled a chunk at a
// time) may take many beats at once with the moments they would have come
// (dma_take_paced): the channel's count and flags show only the beats whose
// moment has come whenever firmware reads them, and a flag whose interrupt
// is enabled is never taken ahead of its moment.
#include <algorithm>
#include <cstring>

#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"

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
  // Beats taken ahead (already counted in cbr1) and the moments they come:
  // `chunk` of them at `first_ns` and at each `step_ns` after.
  uint32_t ahead = 0;
  uint32_t ahead_chunk = 1;
  uint64_t ahead_first_ns = 0, ahead_step_ns = 0;
  uint32_t ahead_half = 0;  // the beat of those that reaches half the block, 1-based (0: none)
  DmaGiveBack give_back = nullptr;
  void* give_back_context = nullptr;
  uint64_t half_event = 0;  // the half-transfer moment's clock event, while one is due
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

// Of the beats taken ahead, those whose moment has not come by `now`.
uint32_t ahead_to_come(const Channel& c, uint64_t now) {
  if (c.ahead == 0 || now < c.ahead_first_ns) return c.ahead;
  const uint64_t come = ((now - c.ahead_first_ns) / c.ahead_step_ns + 1) * c.ahead_chunk;
  return come >= c.ahead ? 0 : c.ahead - static_cast<uint32_t>(come);
}

void cancel_half_event(Channel& c) {
  if (c.half_event != 0) kernel_clock_cancel(c.half_event);
  c.half_event = 0;
}

// The beats taken ahead whose moment has come count as moved: the
// half-transfer flag rises with its own.
void settle(Channel& c) {
  if (c.ahead == 0) return;
  const uint32_t to_come = ahead_to_come(c, now_ns());
  const uint32_t come = c.ahead - to_come;
  if (c.ahead_half != 0 && come >= c.ahead_half) {
    c.csr |= kDmaCsrHtF;
    c.ahead_half = 0;
    cancel_half_event(c);
    irq_update(c);
  } else if (c.ahead_half != 0) {
    c.ahead_half -= come;
  }
  c.ahead = to_come;
  c.ahead_first_ns += come / c.ahead_chunk * c.ahead_step_ns;
  if (c.ahead == 0) cancel_half_event(c);
}

void on_half(void* context) {
  ChipLock lock(chip_mutex());
  Channel& c = *static_cast<Channel*>(context);
  c.half_event = 0;
  settle(c);
}

// The moment the beat `beat` (1-based) of those taken ahead comes.
uint64_t ahead_moment(const Channel& c, uint32_t beat) {
  return c.ahead_first_ns + (beat - 1) / c.ahead_chunk * c.ahead_step_ns;
}

// The beats taken ahead that have not come go back to the channel and,
// when firmware stopped it, to the peripheral that took them.
void give_back(Channel& c, bool tell) {
  settle(c);
  const uint32_t n = c.ahead;
  c.ahead = 0;
  c.ahead_half = 0;
  cancel_half_event(c);
  if (n == 0) return;
  c.sar = static_cast<const volatile uint8_t*>(c.sar) - n;
  c.cbr1 = (c.cbr1 & ~0xFFFFu) | ((c.cbr1 & 0xFFFF) + n);
  if (tell && c.give_back != nullptr) c.give_back(c.give_back_context, n);
}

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
  settle(c);  // the beats taken ahead come before this one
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
  InstantHold instant;  // the beats come at the instant of what asked for them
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
  Channel& c = *static_cast<Channel*>(model);
  settle(c);
  switch (reg) {
    case HostDmaCsr: return c.csr;
    case HostDmaCcr: return c.ccr;
    case HostDmaCtr1: return c.ctr1;
    case HostDmaCtr2: return c.ctr2;
    case HostDmaCbr1: return (c.cbr1 & ~0xFFFFu) | ((c.cbr1 & 0xFFFF) + c.ahead);
    case HostDmaCllr: return c.cllr;
    default: return 0;
  }
}

void write_control(Channel& c, uint32_t value) {
  settle(c);
  if ((value & (kDmaCcrReset | kDmaCcrSusp)) && c.ahead != 0) give_back(c, true);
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
  // A half-transfer interrupt enabled with its beat taken ahead comes at
  // that beat's moment.
  if ((c.ccr & kDmaCcrHtIe) && c.ahead_half != 0 && c.half_event == 0) {
    c.half_event = kernel_clock_schedule(ahead_moment(c, c.ahead_half), on_half, &c);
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
  settle(c);
  switch (reg) {
    case HostDmaCfcr:
      c.csr &= ~(value & kDmaCsrAllFlags);
      irq_update(c);
      break;
    case HostDmaCcr: write_control(c, value); break;
    case HostDmaCtr1:
      if (!locked) c.ctr1 = value;
      break;
    case HostDmaCtr2:
      if (!locked) c.ctr2 = value;
      break;
    case HostDmaCbr1:
      if (!locked) c.cbr1 = value;
      break;
    case HostDmaCllr:
      if (!locked) c.cllr = value;
      break;
    case HostDmaCsar:
      if (!locked) c.sar = nullptr;
      break;  // not a host address
    case HostDmaCdar:
      if (!locked) c.dar = nullptr;
      break;
    case HostDmaClbar:
      if (!locked) c.clbar = 0;
      break;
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
    cancel_half_event(c);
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
    settle(c);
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

uint32_t dma_take_paced(uint8_t line, uint8_t* out, uint32_t max, const DmaPace& pace) {
  for (Channel& c : g_channels) {
    if (!running(c) || (c.ctr2 & kDmaCtr2ReqSelMask) != line) continue;
    settle(c);
    HostPeripheral* peripheral = nullptr;
    uint32_t reg = 0;
    const bool bytes = ((c.ctr1 >> kDmaCtr1SdwLog2Shift) & 3) == 0 && ((c.ctr1 >> kDmaCtr1DdwLog2Shift) & 3) == 0;
    if (!bytes || !(c.ctr1 & kDmaCtr1Sinc) || c.sar == nullptr || register_at(c.sar, &peripheral, &reg)) return 0;
    if (c.ahead != 0 || pace.chunk == 0 || pace.step_ns == 0) return 0;  // one batch at a time
    // Up to the block's last beat, or the half-way one whose interrupt is on.
    const uint32_t left = c.cbr1 & 0xFFFF;
    const uint32_t moved = c.block - left;
    const uint32_t half = c.block / 2;
    const uint32_t to_half = moved < half ? half - moved : 0;
    uint32_t until = left;
    if (to_half != 0 && (c.ccr & kDmaCcrHtIe)) until = to_half;
    const uint32_t n = std::min(max, until - 1) / pace.chunk * pace.chunk;
    if (n == 0) return 0;
    std::memcpy(out, const_cast<const void*>(c.sar), n);
    c.sar = static_cast<const volatile uint8_t*>(c.sar) + n;
    c.cbr1 = (c.cbr1 & ~0xFFFFu) | (left - n);
    c.ahead = n;
    c.ahead_chunk = pace.chunk;
    c.ahead_first_ns = pace.first_ns;
    c.ahead_step_ns = pace.step_ns;
    c.ahead_half = to_half != 0 && to_half <= n ? to_half : 0;
    c.give_back = pace.give_back;
    c.give_back_context = pace.context;
    settle(c);  // those already come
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

void dma_untake(uint8_t line) {
  for (Channel& c : g_channels) {
    if ((c.ccr & kDmaCcrEn) && (c.ctr2 & kDmaCtr2ReqSelMask) == line) give_back(c, false);
  }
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
