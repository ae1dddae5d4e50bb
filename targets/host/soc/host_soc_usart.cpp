// The six U(S)ARTs and the wires at their far ends.
//
// Each port keeps two characters in flight at most: the one its
// transmitter shifts out, and the one its peer sends. Both end at a time on
// the kernel's clock; the model catches up to the clock, character by
// character with the DMA beats between them, on every register access of
// the port or of a DMA channel (so that a polling loop, even inside an
// interrupt or the crash routine, sees characters leave). A clock entry
// keeps the wire moving while nobody looks: not at every character but at
// the next one that firmware or the peer would notice (a DMA flag, an
// interrupt, a byte the peer acts on) or the last of the run.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>

#include "host_chip_kept.h"
#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"

namespace host_chip_detail {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr size_t kFifoDepth = 8;
constexpr uint32_t kErrorFlags = kUsartIsrPe | kUsartIsrFe | kUsartIsrNe | kUsartIsrOre;

struct Wiring {
  BusGroup bus;
  uint8_t bit;
  int16_t irqn;
  uint8_t af;
  uint8_t tx_request;
  uint8_t rx_request;
  bool has_pins;
  bool has_flow_pins;
  HostPin tx, rx, rts, cts;
};
constexpr HostPin kNoPin{0, 0};
constexpr Wiring kWiring[HostSerialPortCount] = {
    {BusApb2, 14, 61, 7, 25, 24, true, true, host_pin('B', 6), host_pin('B', 7), host_pin('B', 3), host_pin('B', 4)},
    {BusApb1Grp1, 17, 62, 7, 27, 26, true, false, host_pin('A', 2), host_pin('A', 3), kNoPin, kNoPin},
    {BusApb1Grp1, 18, 63, 7, 29, 28, false, false, kNoPin, kNoPin, kNoPin, kNoPin},
    {BusApb1Grp1, 19, 64, 8, 31, 30, false, false, kNoPin, kNoPin, kNoPin, kNoPin},
    {BusApb1Grp1, 20, 65, 8, 33, 32, false, false, kNoPin, kNoPin, kNoPin, kNoPin},
    {BusApb1Grp1, 25, 126, 7, 122, 121, true, false, host_pin('C', 3), host_pin('C', 2), kNoPin, kNoPin},
};

struct Frame {
  uint32_t baud = 0;
  uint8_t data_bits = 0;
  uint8_t parity = 0;
  uint8_t stop_half_bits = 0;
  uint64_t ns = kNever / 2;  // a character's time; without a clock it never ends
};

Frame framed(uint32_t baud, uint8_t data_bits, uint8_t parity, uint8_t stop_half_bits) {
  Frame f{baud, data_bits, parity, stop_half_bits};
  if (baud != 0) {
    uint64_t half_bits = 2u * (1u + data_bits + (parity != HostSerialParityNone ? 1u : 0u)) + stop_half_bits;
    f.ns = half_bits * 500'000'000ull / baud;
  }
  return f;
}

// What a port works out from the clock tree, the pins' functions and its
// own frame registers, kept while the counters of the first two and the
// registers stay: the register path and every step of the wire ask for it.
struct Routed {
  bool tx = false, rx = false, cts = false, rts = false;
};
struct Kept {
  HostChipKept<bool> powered;
  HostChipKept<Routed> pins;
  // From the clock tree's counter, CR1, CR2, BRR and PRESC.
  HostChipKept<Frame, std::array<uint32_t, 5>> frame;
};

struct Sent {
  uint16_t value;
  uint8_t faults;
};

struct Usart {
  // Registers.
  uint32_t cr1 = 0, cr2 = 0, cr3 = 0, brr = 0, presc = 0;
  uint32_t flags = 0;  // PE, FE, NE, ORE, ABRE, ABRF
  bool abr_armed = false;
  std::deque<uint16_t> tx_fifo;
  std::deque<uint16_t> rx_fifo;
  // The character the transmitter shifts out.
  bool tx_busy = false;
  uint64_t tx_end = 0;
  uint16_t tx_value = 0;
  Frame tx_frame{};
  // The far end.
  bool attached = false;
  HostSerialLine line{};
  Frame peer_frame{};  // from the line, set with it
  HostSerialPeer peer{};
  bool peer_ready = true;
  std::deque<Sent> peer_queue;
  bool peer_busy = false;
  uint64_t peer_end = 0;
  Sent peer_char{};
  size_t faulty = 0;  // queued characters with faults
  HostSerialCounters counters{};
  // Inside advance(): the time of the character being settled.
  bool advancing = false;
  bool reschedule = false;  // a refresh came meanwhile
  uint64_t at = 0;
  // The clock entry that moves the wire on, and the next character's end.
  bool timer_set = false;
  uint64_t timer_at = 0;
  uint64_t timer_id = 0;
  uint64_t next_change = kNever;
  bool tx_request = false;
  bool rx_request = false;
  // Under the chip lock, like the rest: reading a kept value may refresh it.
  mutable Kept kept;
  // Before this device time, while the clock tree and the pins' functions
  // stay, nothing changes on its own: a poll reads the registers as they
  // stand. 0: not known (a host thread's call, a forced drain).
  uint64_t steady_until = 0;
  uint32_t steady_clock_epoch = 0;
  uint32_t steady_pins_epoch = 0;
};
Usart g_usarts[HostSerialPortCount];

// The earliest change of any wire, kept up to date under the chip lock for
// the register path, which reads it at every access without the lock.
std::atomic<uint64_t> g_next_change{kNever};
void publish_next_change() {
  uint64_t next = kNever;
  for (const Usart& u : g_usarts) {
    if (u.timer_set) next = std::min({next, u.timer_at, u.next_change});
  }
  g_next_change.store(next, std::memory_order_relaxed);
}

HostSerialPort port_of(const Usart& u) { return static_cast<HostSerialPort>(&u - g_usarts); }
const Wiring& wiring(const Usart& u) { return kWiring[port_of(u)]; }

bool powered(const Usart& u) {
  return host_chip_kept(u.kept.powered, clock_gates_epoch(), [&u] { return clocked(wiring(u).bus, wiring(u).bit); });
}
bool enabled(const Usart& u) { return powered(u) && (u.cr1 & kUsartCr1Ue); }
bool tx_on(const Usart& u) { return enabled(u) && (u.cr1 & kUsartCr1Te); }
bool rx_on(const Usart& u) { return enabled(u) && (u.cr1 & kUsartCr1Re); }
size_t depth(const Usart& u) { return (u.cr1 & kUsartCr1FifoEn) ? kFifoDepth : 1; }

bool routed(const Usart& u, HostPin pin, bool exists) {
  return exists && gpio_alternate_function(pin.port, pin.pin) == wiring(u).af;
}
const Routed& pins(const Usart& u) {
  return host_chip_kept(u.kept.pins, gpio_functions_epoch(), [&u] {
    const Wiring& w = wiring(u);
    return Routed{routed(u, w.tx, w.has_pins), routed(u, w.rx, w.has_pins), routed(u, w.cts, w.has_flow_pins),
                  routed(u, w.rts, w.has_flow_pins)};
  });
}
bool tx_routed(const Usart& u) { return pins(u).tx; }
bool rx_routed(const Usart& u) { return pins(u).rx; }

// The chip's CTS input: low (go) only while a peer with flow control says it
// is ready; otherwise the pull-up holds it high.
bool cts_go(const Usart& u) { return pins(u).cts && u.attached && u.line.flow_control && u.peer_ready; }
// The chip's RTS output: asserted while its receiver has room.
bool rts_go(const Usart& u) {
  return (u.cr3 & kUsartCr3RtsE) && pins(u).rts && rx_on(u) && u.rx_fifo.size() < depth(u);
}

constexpr uint32_t kPrescaler[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

uint32_t chip_baud(const Usart& u) {
  uint32_t kernel_hz = usart_kernel_clock_hz(port_of(u));
  uint32_t fck = kernel_hz / kPrescaler[std::min<uint32_t>(u.presc & 0xF, 11)];
  uint32_t brr = u.brr & 0xFFFF;
  if (!(u.cr1 & kUsartCr1Over8)) {
    return brr < 16 ? 0 : fck / brr;
  }
  uint32_t divider = (brr & 0xFFF0) | ((brr & 0x7) << 1);
  return divider < 16 ? 0 : static_cast<uint32_t>(2ull * fck / divider);
}

// Worked out again only when the clock tree or the frame's registers change.
const Frame& chip_frame(const Usart& u) {
  const std::array<uint32_t, 5> key{clock_gates_epoch(), u.cr1, u.cr2, u.brr, u.presc};
  return host_chip_kept(u.kept.frame, key, [&u] {
    const uint8_t data_bits = (u.cr1 & kUsartCr1M1) ? 7 : (u.cr1 & kUsartCr1M0) ? 9 : 8;
    const uint8_t parity = !(u.cr1 & kUsartCr1Pce) ? HostSerialParityNone
                           : (u.cr1 & kUsartCr1Ps) ? HostSerialParityOdd
                                                   : HostSerialParityEven;
    static constexpr uint8_t kStopHalfBits[4] = {2, 1, 4, 3};
    return framed(chip_baud(u), data_bits, parity, kStopHalfBits[(u.cr2 & kUsartCr2StopMask) >> kUsartCr2StopShift]);
  });
}

const Frame& peer_frame(const Usart& u) { return u.peer_frame; }

// What a receiver set up as `r` makes of a character sent as `s`.
uint8_t receive_errors(const Frame& s, const Frame& r) {
  uint8_t errors = 0;
  uint64_t off = s.baud > r.baud ? s.baud - r.baud : r.baud - s.baud;
  if (r.baud == 0 || off * 100 > uint64_t{r.baud} * 3 || s.data_bits != r.data_bits) {
    errors |= HostSerialFramingError;
  }
  if (r.parity != HostSerialParityNone && s.parity != r.parity) {
    errors |= HostSerialParityError;
  }
  return errors;
}

void try_start_tx(Usart& u, uint64_t at) {
  if (u.tx_busy || !tx_on(u) || u.tx_fifo.empty()) {
    return;
  }
  if ((u.cr3 & kUsartCr3CtsE) && !cts_go(u)) {
    return;
  }
  u.tx_value = u.tx_fifo.front();
  u.tx_fifo.pop_front();
  u.tx_frame = chip_frame(u);
  u.tx_end = at + u.tx_frame.ns;
  u.tx_busy = true;
}

void try_start_peer(Usart& u, uint64_t at) {
  if (u.peer_busy || !u.attached || u.peer_queue.empty()) {
    return;
  }
  if (u.line.flow_control && !rts_go(u)) {
    return;
  }
  u.peer_char = u.peer_queue.front();
  u.peer_queue.pop_front();
  if (u.peer_char.faults != 0) --u.faulty;
  u.peer_end = at + peer_frame(u).ns;
  u.peer_busy = true;
}

void finish_tx(Usart& u) {
  u.tx_busy = false;
  uint64_t at = u.tx_end;
  if (tx_routed(u) && u.attached) {
    uint8_t errors = receive_errors(u.tx_frame, peer_frame(u));
    ++u.counters.to_peer;
    if (errors != 0) ++u.counters.to_peer_errors;
    if (u.peer.receive != nullptr) {
      u.peer.receive(u.peer.context, u.tx_value, errors);
    }
  }
  try_start_tx(u, at);
}

bool auto_baud_accepts(uint32_t mode, uint16_t value) {
  switch (mode) {
    case 0: return (value & 1) != 0;  // start bit then a 1
    case 1: return (value & 3) == 2;  // a falling edge after one bit
    case 2: return (value & 0xFF) == 0x7F;
    default: return (value & 0xFF) == 0x55;
  }
}

void finish_peer(Usart& u) {
  u.peer_busy = false;
  uint64_t at = u.peer_end;
  Sent c = u.peer_char;
  if (rx_on(u) && rx_routed(u)) {
    ++u.counters.to_chip;
    uint8_t errors = c.faults;
    if ((u.cr2 & kUsartCr2AbrEn) && u.abr_armed) {
      // Auto baud: the receiver times this character and sets its divider.
      u.abr_armed = false;
      uint32_t mode = (u.cr2 & kUsartCr2AbrModeMask) >> kUsartCr2AbrModeShift;
      if (auto_baud_accepts(mode, c.value) && u.line.baud_rate != 0) {
        uint32_t fck = usart_kernel_clock_hz(port_of(u)) / kPrescaler[std::min<uint32_t>(u.presc & 0xF, 11)];
        u.brr = (u.cr1 & kUsartCr1Over8) ? 0 : fck / u.line.baud_rate;
        if (u.cr1 & kUsartCr1Over8) {
          uint32_t divider = static_cast<uint32_t>(2ull * fck / u.line.baud_rate);
          u.brr = (divider & 0xFFF0) | ((divider & 0xF) >> 1);
        }
        u.flags |= kUsartIsrAbrf;
      } else {
        u.flags |= kUsartIsrAbre;
      }
    } else {
      errors |= receive_errors(peer_frame(u), chip_frame(u));
    }
    if (errors != 0) ++u.counters.to_chip_errors;
    if (u.rx_fifo.size() >= depth(u)) {
      u.flags |= kUsartIsrOre;  // the character is lost
      ++u.counters.chip_overruns;
    } else {
      uint16_t mask = chip_frame(u).data_bits == 9 ? 0x1FF : chip_frame(u).data_bits == 7 ? 0x7F : 0xFF;
      u.rx_fifo.push_back(c.value & mask);
      if (errors & HostSerialFramingError) u.flags |= kUsartIsrFe;
      if (errors & HostSerialParityError) u.flags |= kUsartIsrPe;
      if (errors & HostSerialNoise) u.flags |= kUsartIsrNe;
    }
  }
  try_start_peer(u, at);
}

constexpr size_t kAll = std::numeric_limits<size_t>::max();

// The end of the `k`-th character after the one ending at `end`, back to back.
uint64_t end_after(uint64_t end, const Frame& f, size_t k) {
  const uint64_t ns = f.ns;
  if (k == 0 || ns >= kNever / 4) return end;
  return end + (k >= kNever / 4 / ns ? kNever / 4 : k * ns);
}

// Characters for the chip, from the one arriving on, that change nothing
// firmware can see until a later one arrives: each goes straight on to a
// DMA channel that raises no interrupt for it, or nowhere.
size_t quiet_to_chip(const Usart& u) {
  if (!rx_on(u) || !rx_routed(u)) return kAll;
  if (u.faulty != 0 || u.peer_char.faults != 0 || ((u.cr2 & kUsartCr2AbrEn) && u.abr_armed) ||
      receive_errors(peer_frame(u), chip_frame(u)) != 0 || !(u.cr3 & kUsartCr3DmaR) || !u.rx_fifo.empty()) {
    return 0;
  }
  const uint32_t beats = dma_beats_until_event(wiring(u).rx_request);
  return beats == 0 ? 0 : beats - 1;
}

// Likewise for the chip's characters, from the one on the wire on: the
// peer takes them without acting, and the transmit channel refills the
// FIFO without raising an interrupt.
size_t quiet_to_peer(const Usart& u) {
  if (u.cr1 & (kUsartCr1TcIe | kUsartCr1TxfnfIe)) return 0;
  size_t quiet = !(tx_routed(u) && u.attached) ? kAll : u.peer.quiet != nullptr ? u.peer.quiet(u.peer.context) : 0;
  const bool fed = (u.cr3 & kUsartCr3DmaT) && tx_on(u);
  const uint32_t beats = fed ? dma_beats_until_event(wiring(u).tx_request) : 0;
  if (beats != 0) return std::min<size_t>(quiet, beats - 1);
  // The FIFO is all there is.
  return std::min(quiet, u.tx_fifo.size());
}

void requests(Usart& u);
void refresh(Usart& u);

uint64_t next_end(const Usart& u) { return std::min(u.tx_busy ? u.tx_end : kNever, u.peer_busy ? u.peer_end : kNever); }

// Runs of quiet characters move at once: the bytes for the chip straight
// into the receive channel's memory, the chip's own from its shift register,
// FIFO and transmit channel to the peer. Quiet characters of the two
// directions touch nothing of each other, so each run may go up to the
// other's next character that someone notices. Returns whether it moved any.
size_t due(uint64_t end, const Frame& f, uint64_t until, size_t most) {
  const uint64_t ns = f.ns;
  if (most == 0 || end > until || ns >= kNever / 4) return 0;
  return static_cast<size_t>(std::min<uint64_t>(most, 1 + (until - end) / ns));
}

bool move_to_chip(Usart& u, uint64_t until) {
  if (!u.peer_busy || (u.line.flow_control && !rts_go(u))) return false;
  size_t n = due(u.peer_end, peer_frame(u), until, std::min(quiet_to_chip(u), u.peer_queue.size() + 1));
  if (n < 2) return false;
  const Frame& f = peer_frame(u);
  if (rx_on(u) && rx_routed(u)) {
    const uint16_t mask = chip_frame(u).data_bits == 7 ? 0x7F : 0xFF;
    uint8_t bytes[512];
    n = std::min(n, sizeof bytes);
    bytes[0] = static_cast<uint8_t>(u.peer_char.value & mask);
    for (size_t i = 1; i < n; ++i) bytes[i] = static_cast<uint8_t>(u.peer_queue[i - 1].value & mask);
    // Whatever the channel took is moved, however few.
    n = dma_put(wiring(u).rx_request, bytes, static_cast<uint32_t>(n));
    if (n == 0) return false;
    u.counters.to_chip += static_cast<uint32_t>(n);
  }
  u.peer_queue.erase(u.peer_queue.begin(), u.peer_queue.begin() + static_cast<std::ptrdiff_t>(n - 1));
  u.at = end_after(u.peer_end, f, n - 1);
  u.peer_busy = false;
  try_start_peer(u, u.at);
  return true;
}

bool move_to_peer(Usart& u, uint64_t until) {
  if (!u.tx_busy || !tx_on(u) || ((u.cr3 & kUsartCr3CtsE) && !cts_go(u))) return false;
  size_t n = due(u.tx_end, u.tx_frame, until, quiet_to_peer(u));
  if (n < 2) return false;
  // The characters in the order they leave: the shift register's, the
  // FIFO's, then those of the transmit channel, one beat for each that
  // ended (the channel keeps the FIFO full).
  uint8_t taken[512];
  n = std::min(n, sizeof taken);
  const bool fed = (u.cr3 & kUsartCr3DmaT) && dma_beats_until_event(wiring(u).tx_request) != 0;
  if (fed) {
    if (u.tx_fifo.size() != depth(u)) return false;
    n = dma_take(wiring(u).tx_request, taken, static_cast<uint32_t>(n));
    if (n == 0) return false;
  }
  std::deque<uint16_t> wire = std::move(u.tx_fifo);
  wire.push_front(u.tx_value);
  if (fed) wire.insert(wire.end(), taken, taken + n);
  const bool delivered = tx_routed(u) && u.attached;
  const uint8_t errors = delivered ? receive_errors(u.tx_frame, peer_frame(u)) : 0;
  for (size_t i = 0; i < n && delivered; ++i) {
    ++u.counters.to_peer;
    if (errors != 0) ++u.counters.to_peer_errors;
    if (u.peer.receive != nullptr) u.peer.receive(u.peer.context, wire[i], errors);
  }
  wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
  // Never empty: without the channel the run stops before the FIFO's last.
  u.tx_value = wire.front();
  wire.pop_front();
  u.tx_fifo = std::move(wire);
  u.at = end_after(u.tx_end, u.tx_frame, n - 1);
  u.tx_end = end_after(u.tx_end, u.tx_frame, n);
  return true;
}

bool move_quietly(Usart& u, uint64_t now) {
  const uint64_t tx_loud = u.tx_busy ? end_after(u.tx_end, u.tx_frame, quiet_to_peer(u)) : kNever;
  const uint64_t rx_loud =
      u.peer_busy ? end_after(u.peer_end, peer_frame(u), std::min(quiet_to_chip(u), u.peer_queue.size() + 1)) : kNever;
  const bool moved_rx = move_to_chip(u, std::min(now, tx_loud - 1));
  const bool moved_tx = move_to_peer(u, std::min(now, rx_loud - 1));
  if (moved_rx || moved_tx) requests(u);
  return moved_rx || moved_tx;
}

// The register accesses of DMA beats inside advance() happen at the time of
// the character that asked for them.
uint64_t time_of(const Usart& u) { return u.advancing ? u.at : now_ns(); }

// Brings the wire up to `now`, character by character in the order they
// end, each followed by the DMA beats it asks for at its own time.
void advance(Usart& u, uint64_t now) {
  if (u.advancing) {
    return;
  }
  u.advancing = true;
  for (;;) {
    uint64_t tx = u.tx_busy ? u.tx_end : kNever;
    uint64_t rx = u.peer_busy ? u.peer_end : kNever;
    if (std::min(tx, rx) > now) {
      break;
    }
    u.at = std::min(tx, rx);
    if (move_quietly(u, now)) {
      continue;
    }
    if (tx <= rx) {
      finish_tx(u);
    } else {
      finish_peer(u);
    }
    try_start_tx(u, u.at);
    try_start_peer(u, u.at);
    requests(u);
  }
  u.at = now;
  try_start_tx(u, now);
  try_start_peer(u, now);
  u.advancing = false;
  if (u.reschedule) {
    u.reschedule = false;
    refresh(u);
  }
}

uint32_t isr_of(const Usart& u) {
  uint32_t isr = u.flags;
  if (!u.rx_fifo.empty()) isr |= kUsartIsrRxfne;
  if (u.tx_fifo.size() < depth(u)) isr |= kUsartIsrTxfnf;
  if (u.tx_fifo.empty()) isr |= kUsartIsrTxfe;
  if (u.tx_fifo.empty() && !u.tx_busy) isr |= kUsartIsrTc;
  if (tx_on(u)) isr |= kUsartIsrTeack;
  if (rx_on(u)) isr |= kUsartIsrReack;
  return isr;
}

void clock_entry(void* context);

void requests(Usart& u) {
  const Wiring& w = wiring(u);
  bool tx_request = tx_on(u) && (u.cr3 & kUsartCr3DmaT) && u.tx_fifo.size() < depth(u);
  if (tx_request || tx_request != u.tx_request) {
    u.tx_request = tx_request;
    dma_request(w.tx_request, tx_request);
  }
  // Only now: the transmit channel's beats move the wire on, which may have
  // filled or (through a nested refresh) emptied the receive FIFO.
  bool rx_request = enabled(u) && (u.cr3 & kUsartCr3DmaR) && !u.rx_fifo.empty();
  if (rx_request || rx_request != u.rx_request) {
    u.rx_request = rx_request;
    dma_request(w.rx_request, rx_request);
  }
}

void irq_line(const Usart& u) {
  uint32_t isr = isr_of(u);
  bool irq = enabled(u) &&
             (((u.cr1 & kUsartCr1RxfneIe) && (isr & kUsartIsrRxfne)) ||
              ((u.cr3 & kUsartCr3Eie) && (isr & (kUsartIsrFe | kUsartIsrNe | kUsartIsrOre))) ||
              ((u.cr1 & kUsartCr1PeIe) && (isr & kUsartIsrPe)) || ((u.cr1 & kUsartCr1TcIe) && (isr & kUsartIsrTc)) ||
              ((u.cr1 & kUsartCr1TxfnfIe) && (isr & kUsartIsrTxfnf)));
  host_chip_irq_set_line(wiring(u).irqn, irq);
}

// Where the next clock entry goes: the end of the first character someone
// notices, or of the last one of the run.
uint64_t burst_end(const Usart& u) {
  uint64_t end = kNever;
  if (u.peer_busy) {
    end = end_after(u.peer_end, peer_frame(u), std::min(quiet_to_chip(u), u.peer_queue.size()));
  }
  if (u.tx_busy) {
    end = std::min(end, end_after(u.tx_end, u.tx_frame, quiet_to_peer(u)));
  }
  return end;
}

// After a refresh: until the next character's end the registers read as
// they stand, unless a DMA channel or a quiet peer shares in what happens.
void mark_steady(Usart& u) {
  const bool alone = !(u.cr3 & (kUsartCr3DmaR | kUsartCr3DmaT)) && u.peer.quiet == nullptr;
  u.steady_until = alone ? u.next_change : 0;
  u.steady_clock_epoch = clock_gates_epoch();
  u.steady_pins_epoch = gpio_functions_epoch();
}

bool steady(const Usart& u, uint64_t now) {
  return !u.advancing && now < u.steady_until && u.steady_clock_epoch == clock_gates_epoch() &&
         u.steady_pins_epoch == gpio_functions_epoch();
}

void refresh(Usart& u) {
  requests(u);
  irq_line(u);
  if (u.advancing) {
    // From inside a peer's callback (which may run the kernel's due
    // entries): the wire is not up to the clock yet, advance() looks again.
    u.reschedule = true;
    return;
  }
  u.next_change = next_end(u);
  mark_steady(u);
  uint64_t next = burst_end(u);
  if (u.timer_set && u.timer_at == next) {
    publish_next_change();
    return;
  }
  if (u.timer_set) {
    kernel_clock_cancel(u.timer_id);
    u.timer_set = false;
  }
  if (next != kNever) {
    u.timer_at = next;
    u.timer_id = kernel_clock_schedule(next, clock_entry, &u);
    u.timer_set = true;
  }
  publish_next_change();
}

void catch_up(Usart& u) {
  advance(u, now_ns());
  refresh(u);
}

void clock_entry(void* context) {
  ChipLock lock(chip_mutex());
  auto& u = *static_cast<Usart*>(context);
  u.timer_set = false;
  ++u.counters.clock_entries;
  catch_up(u);
  publish_next_change();
}

// Changes made from a peer's own host thread take effect at the kernel's
// next interrupt point, never while firmware code runs.
void kick(Usart& u) {
  u.steady_until = 0;
  uint64_t now = now_ns();
  if (u.timer_set && u.timer_at <= now) {
    return;
  }
  if (u.timer_set) {
    kernel_clock_cancel(u.timer_id);
  }
  u.timer_at = now;
  u.timer_id = kernel_clock_schedule(now, clock_entry, &u);
  u.timer_set = true;
  publish_next_change();
}

// A DMA beat's access inside advance() settles only what it changed; the
// outer call looks at interrupts and the clock entry once it is done.
void settle(Usart& u, uint64_t now) {
  if (u.advancing) {
    try_start_tx(u, now);
    try_start_peer(u, now);
    requests(u);
    irq_line(u);
    return;
  }
  advance(u, now);
  refresh(u);
}

// A register other than RDR, as it stands.
uint32_t read_register(const Usart& u, uint32_t reg) {
  switch (reg) {
    case HostUsartCr1: return u.cr1;
    case HostUsartCr2: return u.cr2;
    case HostUsartCr3: return u.cr3;
    case HostUsartBrr: return u.brr;
    case HostUsartPresc: return u.presc;
    case HostUsartIsr: return isr_of(u);
    default: return 0;
  }
}

uint32_t usart_read(void* model, uint32_t reg) {
  Usart& u = *static_cast<Usart*>(model);
  if (!powered(u)) {
    return 0;
  }
  const uint64_t now = time_of(u);
  if (reg != HostUsartRdr && steady(u, now)) return read_register(u, reg);
  advance(u, now);
  uint32_t value = 0;
  switch (reg) {
    case HostUsartRdr:
      if (!u.rx_fifo.empty()) {
        value = u.rx_fifo.front();
        u.rx_fifo.pop_front();
        try_start_peer(u, now);
      }
      break;
    default: value = read_register(u, reg); break;
  }
  settle(u, now);
  return value;
}

void usart_write(void* model, uint32_t reg, uint32_t value) {
  Usart& u = *static_cast<Usart*>(model);
  if (!powered(u)) {
    return;
  }
  const uint64_t now = time_of(u);
  advance(u, now);
  switch (reg) {
    case HostUsartCr1: {
      uint32_t before = u.cr1;
      u.cr1 = value;
      if ((before & kUsartCr1Ue) && !(value & kUsartCr1Ue)) {
        // Disabling stops everything at once: FIFOs and flags are lost.
        u.tx_fifo.clear();
        u.rx_fifo.clear();
        u.tx_busy = false;
        u.flags = 0;
      }
      break;
    }
    case HostUsartCr2:
      if (!(u.cr2 & kUsartCr2AbrEn) && (value & kUsartCr2AbrEn)) {
        u.abr_armed = true;
        u.flags &= ~(kUsartIsrAbrf | kUsartIsrAbre);
      }
      u.cr2 = value;
      break;
    case HostUsartCr3: u.cr3 = value; break;
    case HostUsartBrr: u.brr = value & 0xFFFF; break;
    case HostUsartPresc: u.presc = value & 0xF; break;
    case HostUsartRqr:
      if (value & kUsartRqrTxfRq) u.tx_fifo.clear();
      if (value & kUsartRqrRxfRq) u.rx_fifo.clear();
      break;
    case HostUsartIcr: u.flags &= ~(value & kErrorFlags); break;
    case HostUsartTdr:
      if (u.tx_fifo.size() < depth(u)) {
        u.tx_fifo.push_back(static_cast<uint16_t>(value & 0x1FF));
      }
      break;
    default: break;
  }
  settle(u, now);
}

constexpr HostPeripheralOps kUsartOps{usart_read, usart_write, nullptr};

// The simulator's terminal on the log port.
void terminal_receive(void*, uint16_t value, uint8_t errors) {
  char c = errors != 0 ? '?' : static_cast<char>(value);
  host_chip_log_port_write(&c, 1);
}
constexpr HostSerialLine kTerminalLine = host_serial_line_8n1(230'400);

void attach(Usart& u, const HostSerialLine& line, HostSerialPeer peer) {
  u.attached = true;
  u.line = line;
  u.peer_frame = framed(line.baud_rate, line.data_bits, static_cast<uint8_t>(line.parity), line.stop_half_bits);
  u.peer = peer;
  u.peer_ready = true;
  u.peer_queue.clear();
  u.faulty = 0;
  u.peer_busy = false;
  u.counters = HostSerialCounters{};
}

Usart* usart_at(HostSerialPort port) { return port < HostSerialPortCount ? &g_usarts[port] : nullptr; }

}  // namespace

void usart_bus_reset(HostSerialPort port) {
  Usart& u = g_usarts[port];
  u.cr1 = u.cr2 = u.cr3 = u.brr = u.presc = 0;
  u.flags = 0;
  u.abr_armed = false;
  u.tx_fifo.clear();
  u.rx_fifo.clear();
  u.tx_busy = false;
  refresh(u);
}

void serial_reset() {
  for (Usart& u : g_usarts) {
    if (u.timer_set) {
      kernel_clock_cancel(u.timer_id);
    }
    u = Usart{};
  }
  publish_next_change();
  attach(g_usarts[HostSerialUsart6], kTerminalLine, HostSerialPeer{terminal_receive, nullptr});
}

uint64_t serial_next_change_ns() { return g_next_change.load(std::memory_order_relaxed); }

void serial_catch_up() {
  const uint64_t now = now_ns();
  for (Usart& u : g_usarts) {
    if (!u.advancing && next_end(u) <= now) catch_up(u);
  }
}

void serial_drain() {
  for (Usart& u : g_usarts) {
    u.steady_until = 0;
    advance(u, now_ns());
    // Everything the transmitter holds goes out now, one character at a time.
    for (size_t guard = 0; u.tx_busy && guard <= kFifoDepth + 1; ++guard) {
      finish_tx(u);
    }
  }
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_usart1{&kUsartOps, &g_usarts[HostSerialUsart1]};
HostPeripheral host_chip_usart2{&kUsartOps, &g_usarts[HostSerialUsart2]};
HostPeripheral host_chip_usart3{&kUsartOps, &g_usarts[HostSerialUsart3]};
HostPeripheral host_chip_uart4{&kUsartOps, &g_usarts[HostSerialUart4]};
HostPeripheral host_chip_uart5{&kUsartOps, &g_usarts[HostSerialUart5]};
HostPeripheral host_chip_usart6{&kUsartOps, &g_usarts[HostSerialUsart6]};

HostSerialPort host_chip_serial_port(const HostPeripheral* bus) {
  for (size_t port = 0; port < HostSerialPortCount; ++port) {
    if (bus != nullptr && bus->model == &g_usarts[port]) return static_cast<HostSerialPort>(port);
  }
  wiring_check(false, "a serial peer on a block that is no U(S)ART");
  return HostSerialPortCount;
}

void host_chip_serial_attach(HostSerialPort port, const HostSerialLine* line, HostSerialPeer peer) {
  ChipLock lock(chip_mutex());
  Usart* u = usart_at(port);
  if (u != nullptr && line != nullptr) {
    advance(*u, now_ns());  // what was on its way goes to the peer before
    attach(*u, *line, peer);
    kick(*u);
  }
}

void host_chip_serial_detach(HostSerialPort port) {
  ChipLock lock(chip_mutex());
  Usart* u = usart_at(port);
  if (u != nullptr) {
    advance(*u, now_ns());
    u->attached = false;
    u->peer = HostSerialPeer{};
    u->peer_queue.clear();
    u->faulty = 0;
    u->peer_busy = false;
    kick(*u);
  }
}

void host_chip_serial_send(HostSerialPort port, const uint8_t* data, size_t size, uint8_t faults) {
  ChipLock lock(chip_mutex());
  Usart* u = usart_at(port);
  if (u == nullptr || !u->attached) {
    return;
  }
  for (size_t i = 0; i < size; ++i) {
    u->peer_queue.push_back(Sent{data[i], faults});
  }
  if (faults != 0) u->faulty += size;
  kick(*u);
}

size_t host_chip_serial_send_pending(HostSerialPort port) {
  ChipLock lock(chip_mutex());
  Usart* u = usart_at(port);
  if (u == nullptr) {
    return 0;
  }
  advance(*u, now_ns());
  return u->peer_queue.size() + (u->peer_busy ? 1 : 0);
}

void host_chip_serial_set_ready(HostSerialPort port, bool ready) {
  ChipLock lock(chip_mutex());
  Usart* u = usart_at(port);
  if (u != nullptr) {
    u->peer_ready = ready;
    kick(*u);
  }
}

bool host_chip_serial_chip_ready(HostSerialPort port) {
  ChipLock lock(chip_mutex());
  Usart* u = usart_at(port);
  if (u == nullptr) return false;
  advance(*u, now_ns());
  return rts_go(*u);
}

uint32_t host_chip_serial_chip_baud_rate(HostSerialPort port) {
  ChipLock lock(chip_mutex());
  Usart* u = usart_at(port);
  return u != nullptr && powered(*u) ? chip_baud(*u) : 0;
}

HostSerialCounters host_chip_serial_counters(HostSerialPort port) {
  ChipLock lock(chip_mutex());
  Usart* u = usart_at(port);
  if (u == nullptr) return HostSerialCounters{};
  advance(*u, now_ns());
  return u->counters;
}

void host_chip_serial_catch_up(HostSerialPort port) {
  ChipLock lock(chip_mutex());
  Usart* u = usart_at(port);
  if (u != nullptr) catch_up(*u);
}
