/*
 * Configures pins and routes the sixteen edge-interrupt lines to callbacks. A pin record gives a
 * port and a one-bit mask; the port's place in a table and the mask's bit number select the
 * register fields to change. Callbacks sit in one table indexed by line, which the add and remove
 * calls write and the interrupt routine reads. An edge mode only sets the triggers; adding or
 * enabling a callback is what unmasks the line. Register changes of several steps run in a
 * critical section, because ports and lines share registers.
 */
#include "kova_hal/kova_hal_gpio.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_vectors.h"

GpioPort kova_hal_gpio_port_a{&host_chip_gpioa}, kova_hal_gpio_port_b{&host_chip_gpiob},
    kova_hal_gpio_port_c{&host_chip_gpioc}, kova_hal_gpio_port_d{&host_chip_gpiod},
    kova_hal_gpio_port_e{&host_chip_gpioe}, kova_hal_gpio_port_f{&host_chip_gpiof},
    kova_hal_gpio_port_g{&host_chip_gpiog}, kova_hal_gpio_port_h{&host_chip_gpioh},
    kova_hal_gpio_port_i{&host_chip_gpioi}, kova_hal_gpio_port_j{&host_chip_gpioj};

namespace {

// Indexed by line number; a null callback marks the line as free.
GpioInterrupt gpio_interrupt[16];

// The order matters: a port's index here is also its code in the EXTI line selection and its
// offset from the port A pull registers of the power controller.
GpioPort* const kPorts[] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF, GPIOG, GPIOH, GPIOI, GPIOJ};

constexpr uint32_t kModerInput = 0, kModerOutput = 1, kModerAlternate = 2, kModerAnalog = 3;

uint32_t port_index(const GpioPin* gpio) {
  for (uint32_t i = 0; i < std::size(kPorts); ++i) {
    if (kPorts[i] == gpio->port) {
      return i;
    }
  }
  kova_crash("Invalid argument");
}

// Replaces one pin's field and leaves the other pins alone. Pin 5 with width 2 and value 2 gives
// shift 10, mask 0xC00 and bits 0x800.
void set_field(HostPeripheral* port, uint32_t reg, uint32_t pin, uint32_t width, uint32_t value) {
  uint32_t shift = pin * width;
  uint32_t mask = ((1u << width) - 1) << shift;
  host_chip_modify(port, reg, mask, (value << shift) & mask);
}

uint32_t exti_cr_reg(uint32_t line) { return HostExtiExticr1 + line / 4; }
uint32_t exti_cr_shift(uint32_t line) { return 8 * (line % 4); }

void exti_set(uint32_t reg, uint32_t bit) { host_chip_set_bits(&host_chip_exti, reg, bit); }
void exti_clear(uint32_t reg, uint32_t bit) { host_chip_clear_bits(&host_chip_exti, reg, bit); }
// The pending registers clear the bits written as 1.
void exti_clear_pending(uint32_t bit) {
  // A plain write, not a read-modify-write: reading back the other pending bits and writing them
  // as 1 would drop other lines' edges.
  host_chip_write(&host_chip_exti, HostExtiRpr1, bit);
  host_chip_write(&host_chip_exti, HostExtiFpr1, bit);
}

uint8_t line_of(const GpioPin* gpio) {
  kova_check(gpio != nullptr);
  uint8_t line = kova_hal_gpio_get_pin_num(gpio);
  kova_check(line < 16);  // a pin record without a pin bit has no line
  return line;
}

}  // namespace

uint8_t kova_hal_gpio_get_pin_num(const GpioPin* gpio) {
  for (uint8_t n = 0; n < 16; ++n) {
    if (gpio->pin & (1u << n)) {
      return n;
    }
  }
  return 16;
}

void kova_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
  kova_check(gpio != nullptr);
  uint32_t port = port_index(gpio);
  // The mask is used whole in some registers and as a pin number in others, so two bits would
  // configure different pins in different places.
  if (__builtin_popcount(gpio->pin) != 1) {
    kova_crash("Invalid argument");
  }
  uint32_t pin = kova_hal_gpio_get_pin_num(gpio);
  uint32_t bit = gpio->pin;
  HostPeripheral* regs = gpio->port->regs;

  KOVA_CRITICAL_ENTER();
  // A speed outside the enumeration leaves the old setting in place.
  if (speed <= GpioSpeedVeryHigh) {
    set_field(regs, HostGpioOspeedr, pin, 2, speed);
  }

  // The pin's own pull, and the one the power controller keeps in standby.
  uint32_t pucr = HostPwrPucrA + port;
  uint32_t pdcr = HostPwrPdcrA + port;
  switch (pull) {
    case GpioPullUp:
      set_field(regs, HostGpioPupdr, pin, 2, 1);
      // The pull-up and pull-down bits are changed as a pair, so a pin changing direction does not
      // keep both.
      host_chip_set_bits(&host_chip_pwr, pucr, bit);
      host_chip_clear_bits(&host_chip_pwr, pdcr, bit);
      break;
    case GpioPullDown:
      set_field(regs, HostGpioPupdr, pin, 2, 2);
      host_chip_clear_bits(&host_chip_pwr, pucr, bit);
      host_chip_set_bits(&host_chip_pwr, pdcr, bit);
      break;
    case GpioPullNo:
      set_field(regs, HostGpioPupdr, pin, 2, 0);
      host_chip_clear_bits(&host_chip_pwr, pucr, bit);
      host_chip_clear_bits(&host_chip_pwr, pdcr, bit);
      break;
    default: kova_crash("Incorrect GpioPull");
  }

  // A range test, so the six edge modes must stay contiguous in GpioMode, with the event modes
  // last. GpioModeInterruptRiseFall, for example, gives event false and both rise and fall true.
  if (mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall) {
    set_field(regs, HostGpioModer, pin, 2, kModerInput);
    // Takes the line over from whichever port had it, since one line can listen to one port only.
    host_chip_modify(&host_chip_exti, exti_cr_reg(pin), 0xFFu << exti_cr_shift(pin), port << exti_cr_shift(pin));
    // A new edge mode replaces the line's old triggers instead of adding to them.
    exti_clear(HostExtiRtsr1, bit);
    exti_clear(HostExtiFtsr1, bit);
    exti_clear(HostExtiEmr1, bit);
    bool event = mode >= GpioModeEventRise;
    bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall || mode == GpioModeEventRise ||
                mode == GpioModeEventRiseFall;
    bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall || mode == GpioModeEventFall ||
                mode == GpioModeEventRiseFall;
    if (event) exti_set(HostExtiEmr1, bit);
    if (rise) exti_set(HostExtiRtsr1, bit);
    if (fall) exti_set(HostExtiFtsr1, bit);
    // The interrupt stays masked until a callback is added or enabled.
  } else {
    // Line n is shared by pin n of every port, so it is shut down only if it is routed to this
    // port. Setting up PB3 as an output must not silence an interrupt on PA3.
    uint32_t routed = (host_chip_read(&host_chip_exti, exti_cr_reg(pin)) >> exti_cr_shift(pin)) & 0xFF;
    if (routed == port && (host_chip_read(&host_chip_exti, HostExtiImr1) & bit)) {
      // Masked before the pending flags are cleared, so an edge between the two steps cannot raise
      // the interrupt.
      exti_clear(HostExtiImr1, bit);
      exti_clear_pending(bit);
      exti_clear(HostExtiRtsr1, bit);
      exti_clear(HostExtiFtsr1, bit);
    }
    if (mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
      kova_check(alt_fn <= GpioAltFn15EVENTOUT);
      // Eight pins per register, four bits each: pin 10 uses the high register at shift 8.
      set_field(regs, pin < 8 ? HostGpioAfrl : HostGpioAfrh, pin % 8, 4, alt_fn);
    }
    // The function number and output type are set before the mode, so the pin does not start
    // driving with the settings of its former use.
    if (mode == GpioModeOutputPushPull || mode == GpioModeAltFunctionPushPull) {
      host_chip_clear_bits(regs, HostGpioOtyper, bit);
    } else if (mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain) {
      host_chip_set_bits(regs, HostGpioOtyper, bit);
    }
    switch (mode) {
      case GpioModeInput: set_field(regs, HostGpioModer, pin, 2, kModerInput); break;
      case GpioModeOutputPushPull:
      case GpioModeOutputOpenDrain: set_field(regs, HostGpioModer, pin, 2, kModerOutput); break;
      case GpioModeAltFunctionPushPull:
      case GpioModeAltFunctionOpenDrain: set_field(regs, HostGpioModer, pin, 2, kModerAlternate); break;
      case GpioModeAnalog: set_field(regs, HostGpioModer, pin, 2, kModerAnalog); break;
      default: kova_crash("Incorrect GpioMode");
    }
  }
  KOVA_CRITICAL_EXIT();
}

bool kova_hal_gpio_read(const GpioPin* gpio) {
  return (host_chip_read(gpio->port->regs, HostGpioIdr) & gpio->pin) != 0;
}

void kova_hal_gpio_write(const GpioPin* gpio, bool state) {
  // The low half of this register sets pins and the high half resets them: for pin 12, 0x1000
  // drives high and 0x10000000 low. A single store needs no critical section, as no other pin's
  // state is read or written back.
  host_chip_write(gpio->port->regs, HostGpioBsrr, state ? gpio->pin : static_cast<uint32_t>(gpio->pin) << 16);
}

void kova_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
  // This call has no function number to pass, so these modes need kova_hal_gpio_init_ex.
  kova_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
  kova_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void kova_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
  kova_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

void kova_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx) {
  kova_check(gpio != nullptr && cb != nullptr);
  KOVA_CRITICAL_ENTER();
  uint8_t line = line_of(gpio);
  // A line that has a callback must be freed with kova_hal_gpio_remove_int_callback first, even
  // when the new pin is on another port.
  kova_check(gpio_interrupt[line].callback == nullptr);
  // The entry is filled before the line is unmasked, so the first interrupt finds its callback.
  gpio_interrupt[line] = GpioInterrupt{cb, ctx};
  exti_set(HostExtiImr1, 1u << line);
  KOVA_CRITICAL_EXIT();
}

void kova_hal_gpio_enable_int_callback(const GpioPin* gpio) {
  KOVA_CRITICAL_ENTER();
  exti_set(HostExtiImr1, 1u << line_of(gpio));
  KOVA_CRITICAL_EXIT();
}

void kova_hal_gpio_disable_int_callback(const GpioPin* gpio) {
  KOVA_CRITICAL_ENTER();
  uint32_t bit = 1u << line_of(gpio);
  // Mask first, then clear: edges seen up to now are forgotten and will not fire when the line is
  // enabled again. The callback entry stays, unlike in the remove call.
  exti_clear(HostExtiImr1, bit);
  exti_clear_pending(bit);
  KOVA_CRITICAL_EXIT();
}

void kova_hal_gpio_remove_int_callback(const GpioPin* gpio) {
  KOVA_CRITICAL_ENTER();
  uint8_t line = line_of(gpio);
  exti_clear(HostExtiImr1, 1u << line);
  exti_clear_pending(1u << line);
  // Emptied last, once the line can no longer raise an interrupt, which also makes it free for the
  // next add.
  gpio_interrupt[line] = GpioInterrupt{};
  KOVA_CRITICAL_EXIT();
}

void kova_hal_gpio_exti_isr(uint8_t line) {
  uint32_t bit = 1u << line;
  // Rising first, then falling. Each flag is cleared before its callback,
  // so an edge that comes while the callback runs is not lost.
  if (host_chip_read(&host_chip_exti, HostExtiRpr1) & bit) {
    host_chip_write(&host_chip_exti, HostExtiRpr1, bit);
    if (gpio_interrupt[line].callback != nullptr) {
      gpio_interrupt[line].callback(gpio_interrupt[line].context);
    }
  }
  if (host_chip_read(&host_chip_exti, HostExtiFpr1) & bit) {
    host_chip_write(&host_chip_exti, HostExtiFpr1, bit);
    // Looked up afresh, as the first callback may have removed the entry. If both edges are
    // pending, the callback runs twice.
    if (gpio_interrupt[line].callback != nullptr) {
      gpio_interrupt[line].callback(gpio_interrupt[line].context);
    }
  }
}
