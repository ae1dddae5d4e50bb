// The board's lines at the simulated chip's GPIO pins, for models and tests.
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
// A model whose line runs on its own clock (a frame signal) need not make
// an event of every edge: as a source of the line it is asked to catch up,
// driving the edges that have come since it last was, whenever something
// could see them (the line's level, its port's input register, the
// external-interrupt controller), and it is told whether its edges are
// watched (the line's external interrupt or event unmasked, or a watcher):
// only then must each edge come at its moment.
//
// The board's own resistors are weak drivers of the far end: the shared
// request line of the co-processor (PC6) is pulled up, so that it idles high
// while neither side pulls it low.
#pragma once

#include <cstdint>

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
struct HostPinSource {
  void (*catch_up)(void* context);               // drive the edges due by now
  void (*watched)(void* context, bool watched);  // called on each change
};
// One source a pin, null removes it; `watched` is called at once.
void host_chip_pin_source(HostPin pin, const HostPinSource* source, void* context);
