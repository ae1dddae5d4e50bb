// The GPIO ports and the external-interrupt controller: their registers,
// and the board's lines at the simulated chip's pins, for models and tests.
//
// How it works. Each pin is a line with several possible drivers: the chip
// itself (an output pin, push-pull or open-drain), and whatever is on the
// board at the other end (a model or a test). A low driver wins over a high
// one, so an open-drain line shared with another chip is low while either
// side pulls it; an undriven line follows the pin's pull resistor and
// otherwise keeps its last level. The chip's input path (input data
// register, external-interrupt edges) sees the line unless the pin is in
// analog mode. Watchers hear every change of a line's level.
//
// The board's own resistors are weak drivers of the far end: the shared
// request line of the co-processor (PC6) is pulled up, so that it idles high
// while neither side pulls it low.
#pragma once

#include <cstdint>

#include "soc/host_chip_bus.h"

struct HostPin {
  uint8_t port;  // 0 for A .. 9 for J
  uint8_t pin;   // 0..15
};
constexpr HostPin host_pin(char port, uint8_t pin) { return HostPin{static_cast<uint8_t>(port - 'A'), pin}; }

enum HostPinDrive : uint8_t {
  HostPinRelease,  // the far end does not drive the line (open drain released)
  HostPinLow,
  HostPinHigh,
  HostPinPullUp,  // a resistor: loses to any driver, wins over the pin's own pull
  HostPinPullDown,
};
// What the far end of the line does.
void host_chip_pin_drive(HostPin pin, HostPinDrive drive);
// The line's level now.
bool host_chip_pin_level(HostPin pin);
// Called (with the chip locked: do not block) whenever the level changes;
// one watcher a pin, null removes it.
using HostPinWatcher = void (*)(HostPin pin, bool level, void* context);
void host_chip_pin_watch(HostPin pin, HostPinWatcher watcher, void* context);
// A far end that works its drive out when the line is looked at instead of
// keeping clock entries for it: `follow` is called (chip locked) before
// anything reads the line or changes what hears it (its port's registers,
// the EXTI's, its level, its watcher) and after such a change, and brings
// the drive up to the instant (kernel_clock_due_ns). One a pin, null
// removes it.
using HostPinFollow = void (*)(void* context);
void host_chip_pin_follow(HostPin pin, HostPinFollow follow, void* context);
// A change of the line is heard when it happens: it has a watcher, or its
// EXTI line takes it with an edge unmasked.
bool host_chip_pin_heard(HostPin pin);

// ---- GPIO ports and the external-interrupt controller ------------------------

extern HostPeripheral host_chip_gpioa, host_chip_gpiob, host_chip_gpioc, host_chip_gpiod, host_chip_gpioe,
    host_chip_gpiof, host_chip_gpiog, host_chip_gpioh, host_chip_gpioi, host_chip_gpioj;
enum HostGpioReg : uint32_t {
  HostGpioModer,    // 2 bits a pin: input 0, output 1, alternate function 2, analog 3 (reset)
  HostGpioOtyper,   // 1 open-drain
  HostGpioOspeedr,  // 2 bits a pin
  HostGpioPupdr,    // 2 bits a pin: none 0, up 1, down 2
  HostGpioIdr,
  HostGpioOdr,
  HostGpioBsrr,  // write: bits 0..15 set, 16..31 reset
  HostGpioAfrl,  // 4 bits a pin, pins 0..7
  HostGpioAfrh,  // pins 8..15
  HostGpioBrr,
  HostGpioRegCount,
};

extern HostPeripheral host_chip_exti;
enum HostExtiReg : uint32_t {
  HostExtiRtsr1,
  HostExtiFtsr1,
  HostExtiRpr1,     // rising edge pending, write 1 to clear
  HostExtiFpr1,     // falling edge pending, write 1 to clear
  HostExtiExticr1,  // EXTICR1 .. EXTICR4: 8 bits a line, the port index
  HostExtiExticr2,
  HostExtiExticr3,
  HostExtiExticr4,
  HostExtiImr1,
  HostExtiEmr1,
  HostExtiRegCount,
};
