// GPIO ports A..J with the lines at their pins, and the external-interrupt
// controller's sixteen GPIO lines.
#include <algorithm>
#include <atomic>
#include <iterator>

#include "host_chip_model.h"
#include "host_chip_reset.h"

namespace host_chip_detail {
namespace {

// Simulates the port registers and the line at each pin, and turns changes into watcher calls and
// EXTI pending bits. An accepted port write or a new far-end drive ends in resolve, which
// recomputes the whole port and reports the differences. Register reads and accepted writes first
// run the followers, so that a far end that works out its drive on demand is up to date; writes
// run them again afterwards. The state sits in g_ports and g_exti; the host_chip_pin functions
// lock the chip around it, while the register handlers take no lock themselves.
constexpr uint8_t kPorts = 10;
[[maybe_unused]] constexpr uint32_t kModeInput = 0, kModeOutput = 1, kModeAlternate = 2, kModeAnalog = 3;

struct Port {
  uint32_t moder = 0xFFFFFFFFu;  // every pin analog after reset
  uint32_t otyper = 0;
  uint32_t ospeedr = 0;
  uint32_t pupdr = 0;
  uint32_t odr = 0;
  uint32_t afr[2] = {0, 0};
  uint16_t level = 0;  // the lines
  uint16_t input = 0;  // the input path (0 for analog pins)
  HostPinDrive drive[16] = {};
  HostPinWatcher watcher[16] = {};
  void* watcher_context[16] = {};
  HostPinFollow follow[16] = {};
  void* follow_context[16] = {};
  uint16_t followed = 0;  // pins with a follower
};
Port g_ports[kPorts];
uint16_t g_followed_ports = 0;  // bit p: port p has a follower
bool g_following = false;       // a follower runs: what it reads is its own doing

// Pending bits are set whether or not imr1 unmasks the line, so an edge caught while masked raises
// the interrupt once it is unmasked.
struct Exti {
  uint32_t rtsr1, ftsr1, rpr1, fpr1, imr1, emr1;
  uint32_t exticr[4];
};
Exti g_exti;
// The count moves whenever a result of gpio_alternate_function may have changed. Relaxed order
// publishes the count alone, not the port registers.
void functions_changed() { g_gpio_functions_epoch.fetch_add(1, std::memory_order_relaxed); }

uint32_t mode_of(const Port& p, unsigned pin) { return (p.moder >> (2 * pin)) & 3; }

// Both edges of a line share one interrupt, worked out afresh from the pending bits and the mask;
// call this after changing either.
void exti_update(unsigned line) {
  bool asserted = ((g_exti.rpr1 | g_exti.fpr1) & g_exti.imr1 & (1u << line)) != 0;
  host_chip_irq_set_line(static_cast<int16_t>(kHostIrqExti0 + line), asserted);
}

uint8_t exti_port(unsigned line) { return static_cast<uint8_t>(g_exti.exticr[line / 4] >> (8 * (line % 4))); }

void exti_edge(uint8_t port, unsigned line, bool rising) {
  // A line listens to one port at a time, so the same pin number on another port leaves no pending
  // bit.
  if (exti_port(line) != port) {
    return;
  }
  uint32_t bit = 1u << line;
  if (rising && (g_exti.rtsr1 & bit)) g_exti.rpr1 |= bit;
  if (!rising && (g_exti.ftsr1 & bit)) g_exti.fpr1 |= bit;
  exti_update(line);
}

// Recomputes every line of the port from its drivers, then reports changes.
void resolve(uint8_t index) {
  Port& p = g_ports[index];
  uint16_t level = 0;
  uint16_t input = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    uint32_t mode = mode_of(p, pin);
    // Only output mode drives from ODR; an alternate-function pin leaves its line to the far end
    // and the pulls.
    bool chip_drives = mode == kModeOutput;
    bool chip_low = chip_drives && !(p.odr & (1u << pin));
    // An open-drain pin with its ODR bit set releases the line instead of driving it high.
    bool chip_high = chip_drives && (p.odr & (1u << pin)) && !(p.otyper & (1u << pin));
    uint32_t pull = mode == kModeAnalog ? 0 : (p.pupdr >> (2 * pin)) & 3;
    bool high;
    if (chip_low || p.drive[pin] == HostPinLow) {
      high = false;
    } else if (chip_high || p.drive[pin] == HostPinHigh) {
      high = true;
    } else if (p.drive[pin] == HostPinPullUp || p.drive[pin] == HostPinPullDown) {
      high = p.drive[pin] == HostPinPullUp;
    } else if (pull == 1 || pull == 2) {
      high = pull == 1;
    } else {
      high = (p.level >> pin) & 1;  // floating: the line keeps its charge
    }
    if (high) level |= static_cast<uint16_t>(1u << pin);
    if (high && mode != kModeAnalog) input |= static_cast<uint16_t>(1u << pin);
  }
  uint16_t changed_level = level ^ p.level;
  uint16_t changed_input = input ^ p.input;
  // Stored before edges and watchers are reported, so that whatever those calls read is the new
  // state.
  p.level = level;
  p.input = input;
  for (unsigned pin = 0; pin < 16; ++pin) {
    // Edges come from the input path, not the line: switching a high input pin to analog gives a
    // falling edge here although the line may stay high and no watcher is called.
    if (changed_input & (1u << pin)) {
      exti_edge(index, pin, (input >> pin) & 1);
    }
  }
  for (unsigned pin = 0; pin < 16; ++pin) {
    if ((changed_level & (1u << pin)) && p.watcher[pin] != nullptr) {
      p.watcher[pin](HostPin{index, static_cast<uint8_t>(pin)}, (level >> pin) & 1, p.watcher_context[pin]);
    }
  }
}

void follow_pins(uint8_t index, uint16_t pins) {
  Port& p = g_ports[index];
  pins &= p.followed;
  // A follower that reads a register or a level comes back here; the flag ends that nested call at
  // once, whichever port it concerns.
  if (pins == 0 || g_following) return;
  g_following = true;
  for (unsigned pin = 0; pin < 16; ++pin) {
    if (pins & (1u << pin)) p.follow[pin](p.follow_context[pin]);
  }
  g_following = false;
}

void follow_port(uint8_t index) { follow_pins(index, 0xFFFF); }

void follow_all() {
  if (g_followed_ports == 0) return;
  for (uint8_t index = 0; index < kPorts; ++index) {
    if (g_followed_ports & (1u << index)) follow_port(index);
  }
}

uint32_t port_read(void* model, uint32_t reg) {
  const Port& p = *static_cast<Port*>(model);
  // The index is the model's position in g_ports, so the pointer must be an element of that array.
  follow_port(static_cast<uint8_t>(&p - g_ports));
  switch (reg) {
    case HostGpioModer: return p.moder;
    case HostGpioOtyper: return p.otyper;
    case HostGpioOspeedr: return p.ospeedr;
    case HostGpioPupdr: return p.pupdr;
    // An analog pin reads 0 here even while its line is high.
    case HostGpioIdr: return p.input;
    case HostGpioOdr: return p.odr;
    case HostGpioAfrl: return p.afr[0];
    case HostGpioAfrh: return p.afr[1];
    default: return 0;
  }
}

void port_write(void* model, uint32_t reg, uint32_t value) {
  Port& p = *static_cast<Port*>(model);
  auto index = static_cast<uint8_t>(&p - g_ports);
  if (!clocked(BusAhb2Grp1, index)) {
    return;  // an unclocked port ignores writes
  }
  // Settles the far ends against the old registers; the second call below lets them answer the new
  // ones.
  follow_port(index);
  switch (reg) {
    case HostGpioModer: p.moder = value; break;
    case HostGpioOtyper: p.otyper = value & 0xFFFF; break;
    case HostGpioOspeedr: p.ospeedr = value; break;
    case HostGpioPupdr: p.pupdr = value; break;
    case HostGpioOdr: p.odr = value & 0xFFFF; break;
    case HostGpioBsrr: p.odr = (p.odr | (value & 0xFFFF)) & ~(value >> 16); break;
    case HostGpioBrr: p.odr &= ~(value & 0xFFFF); break;
    case HostGpioAfrl: p.afr[0] = value; break;
    case HostGpioAfrh: p.afr[1] = value; break;
    // Nothing was stored, so neither the lines nor the followers need another pass.
    default: return;
  }
  if (reg == HostGpioModer || reg == HostGpioAfrl || reg == HostGpioAfrh) functions_changed();
  resolve(index);
  follow_port(index);
}

constexpr HostPeripheralOps kPortOps{port_read, port_write, nullptr};

uint32_t exti_read(void*, uint32_t reg) {
  // Any port may feed an EXTI line, so the followers of all ports run before pending bits are
  // read.
  follow_all();
  switch (reg) {
    case HostExtiRtsr1: return g_exti.rtsr1;
    case HostExtiFtsr1: return g_exti.ftsr1;
    case HostExtiRpr1: return g_exti.rpr1;
    case HostExtiFpr1: return g_exti.fpr1;
    case HostExtiImr1: return g_exti.imr1;
    case HostExtiEmr1: return g_exti.emr1;
    case HostExtiExticr1:
    case HostExtiExticr2:
    case HostExtiExticr3:
    case HostExtiExticr4: return g_exti.exticr[reg - HostExtiExticr1];
    default: return 0;
  }
}

void exti_apply(uint32_t reg, uint32_t value) {
  // EXTICR keeps the low 4 bits of each field, enough for ports 0..9: 0x12345678 is stored as
  // 0x02040608. The other registers keep one bit for each of the 16 lines.
  value &= reg >= HostExtiExticr1 && reg <= HostExtiExticr4 ? 0x0F0F0F0Fu : 0xFFFFu;
  switch (reg) {
    case HostExtiRtsr1: g_exti.rtsr1 = value; return;
    case HostExtiFtsr1: g_exti.ftsr1 = value; return;
    // Pending bits and the interrupt mask decide the interrupt outputs, so these cases go on to
    // the loop below; the others return.
    case HostExtiRpr1: g_exti.rpr1 &= ~value; break;
    case HostExtiFpr1: g_exti.fpr1 &= ~value; break;
    case HostExtiImr1: g_exti.imr1 = value; break;
    case HostExtiEmr1: g_exti.emr1 = value; return;
    case HostExtiExticr1:
    case HostExtiExticr2:
    case HostExtiExticr3:
    case HostExtiExticr4: g_exti.exticr[reg - HostExtiExticr1] = value; return;
    default: return;
  }
  for (unsigned line = 0; line < 16; ++line) {
    exti_update(line);
  }
}

void exti_write(void*, uint32_t reg, uint32_t value) {
  // Edges up to now are latched under the old port selection and edge choice, before the write
  // changes them.
  follow_all();
  exti_apply(reg, value);
  follow_all();
}

constexpr HostPeripheralOps kExtiOps{exti_read, exti_write, nullptr};

Port* port_of(HostPin pin) { return pin.port < kPorts && pin.pin < 16 ? &g_ports[pin.port] : nullptr; }

}  // namespace

// Resets the chip's side only: the registers return to their defaults, while the far-end drives,
// watchers and followers stay attached.
void gpio_port_reset(uint8_t index) {
  Port& p = g_ports[index];
  Port fresh;
  // With the default level of 0, a line held high would report a rise that never happened, and a
  // floating one would lose its charge.
  fresh.level = p.level;
  fresh.input = p.input;
  std::copy(std::begin(p.drive), std::end(p.drive), fresh.drive);
  std::copy(std::begin(p.watcher), std::end(p.watcher), fresh.watcher);
  std::copy(std::begin(p.watcher_context), std::end(p.watcher_context), fresh.watcher_context);
  std::copy(std::begin(p.follow), std::end(p.follow), fresh.follow);
  std::copy(std::begin(p.follow_context), std::end(p.follow_context), fresh.follow_context);
  fresh.followed = p.followed;
  follow_port(index);
  p = fresh;
  functions_changed();
  // Every pin is analog now, so an input that was high drops to 0 and can leave a falling edge
  // pending.
  resolve(index);
  follow_port(index);
}

// Unlike gpio_port_reset, this also forgets drives, watchers and followers, and calls none of
// them.
void gpio_reset() {
  for (Port& p : g_ports) {
    p = Port{};
  }
  g_followed_ports = 0;
  functions_changed();
  // The board's pull-up on the request line shared with the co-processor.
  g_ports[2].drive[6] = HostPinPullUp;
  // Set by hand because resolve does not run here; otherwise PC6 would read low until something
  // recomputed the port.
  g_ports[2].level |= 1u << 6;
  g_exti = Exti{};
  for (unsigned line = 0; line < 16; ++line) {
    exti_update(line);
  }
}

std::atomic<uint32_t> g_gpio_functions_epoch{0};

// Gives 0..15, or -1 when the pin is not in alternate mode. Pin 9 is read from afr[1], shifted
// down by 4. The arguments are not checked: port must be below 10 and pin below 16.
int gpio_alternate_function(uint8_t port, uint8_t pin) {
  const Port& p = g_ports[port];
  if (mode_of(p, pin) != kModeAlternate) {
    return -1;
  }
  return static_cast<int>((p.afr[pin / 8] >> (4 * (pin % 8))) & 0xF);
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

// The slot number also serves as the port's clock-enable bit and its EXTICR value, so the order
// must stay.
HostPeripheral host_chip_gpioa{&kPortOps, &g_ports[0]};
HostPeripheral host_chip_gpiob{&kPortOps, &g_ports[1]};
HostPeripheral host_chip_gpioc{&kPortOps, &g_ports[2]};
HostPeripheral host_chip_gpiod{&kPortOps, &g_ports[3]};
HostPeripheral host_chip_gpioe{&kPortOps, &g_ports[4]};
HostPeripheral host_chip_gpiof{&kPortOps, &g_ports[5]};
HostPeripheral host_chip_gpiog{&kPortOps, &g_ports[6]};
HostPeripheral host_chip_gpioh{&kPortOps, &g_ports[7]};
HostPeripheral host_chip_gpioi{&kPortOps, &g_ports[8]};
HostPeripheral host_chip_gpioj{&kPortOps, &g_ports[9]};
HostPeripheral host_chip_exti{&kExtiOps, nullptr};

// Watchers and EXTI edges that result run inside this call; a pin out of range is ignored.
void host_chip_pin_drive(HostPin pin, HostPinDrive drive) {
  ChipLock lock(chip_mutex());
  Port* p = port_of(pin);
  if (p != nullptr) {
    p->drive[pin.pin] = drive;
    resolve(pin.port);
  }
}

bool host_chip_pin_level(HostPin pin) {
  ChipLock lock(chip_mutex());
  Port* p = port_of(pin);
  if (p == nullptr) return false;
  // Only this pin's follower runs, and the result is the line itself, even in analog mode.
  follow_pins(pin.port, static_cast<uint16_t>(1u << pin.pin));
  return (p->level >> pin.pin) & 1;
}

void host_chip_pin_watch(HostPin pin, HostPinWatcher watcher, void* context) {
  ChipLock lock(chip_mutex());
  Port* p = port_of(pin);
  if (p != nullptr) {
    const auto bit = static_cast<uint16_t>(1u << pin.pin);
    // Changes up to now still go to the old watcher; the call after the swap lets the far end
    // adapt to the new one.
    follow_pins(pin.port, bit);
    p->watcher[pin.pin] = watcher;
    p->watcher_context[pin.pin] = context;
    follow_pins(pin.port, bit);
  }
}

void host_chip_pin_follow(HostPin pin, HostPinFollow follow, void* context) {
  ChipLock lock(chip_mutex());
  Port* p = port_of(pin);
  if (p == nullptr) return;
  const auto bit = static_cast<uint16_t>(1u << pin.pin);
  p->follow[pin.pin] = follow;
  p->follow_context[pin.pin] = follow != nullptr ? context : nullptr;
  p->followed = static_cast<uint16_t>(follow != nullptr ? p->followed | bit : p->followed & ~bit);
  // The port's bit stays set while another of its pins still has a follower.
  g_followed_ports = static_cast<uint16_t>(p->followed != 0 ? g_followed_ports | (1u << pin.port)
                                                            : g_followed_ports & ~(1u << pin.port));
}

bool host_chip_pin_heard(HostPin pin) {
  ChipLock lock(chip_mutex());
  Port* p = port_of(pin);
  if (p == nullptr) return false;
  if (p->watcher[pin.pin] != nullptr) return true;
  const uint32_t bit = 1u << pin.pin;
  // PC6, for example, needs the value 2 in bits 16..23 of exticr[1], and bit 6 in imr1 and in
  // rtsr1 or ftsr1.
  return exti_port(pin.pin) == pin.port && ((g_exti.rtsr1 | g_exti.ftsr1) & g_exti.imr1 & bit) != 0;
}
