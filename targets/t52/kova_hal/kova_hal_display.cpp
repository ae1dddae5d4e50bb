#include "kova_hal/kova_hal_display.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_resources.h"

namespace {

constexpr uint32_t kModerOutput = 1;

}  // namespace

void kova_hal_display_power_pin_init(void) {
  const GpioPin* pin = &gpio_front_display_power_en;
  kova_hal_gpio_init(pin, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
  // Only the pin mode and output type change: a full reconfiguration as an
  // output would release the line's triggers.
  uint32_t n = kova_hal_gpio_get_pin_num(pin);
  HostPeripheral* port = pin->port->regs;
  KOVA_CRITICAL_ENTER();
  host_chip_clear_bits(port, HostGpioOtyper, pin->pin);
  host_chip_modify(port, HostGpioModer, 3u << (2 * n), kModerOutput << (2 * n));
  KOVA_CRITICAL_EXIT();
  // The set-up's own edges are no events: a callback added later must not
  // hear them.
  kova_hal_gpio_disable_int_callback(pin);
}

bool kova_hal_display_power_pin_read(void) { return kova_hal_gpio_read(&gpio_front_display_power_en); }

void kova_hal_display_power_pin_attach_callback(GpioExtiCallback cb, void* ctx) {
  kova_hal_gpio_add_int_callback(&gpio_front_display_power_en, cb, ctx);
}

void kova_hal_display_power_pin_interrupt_enable(void) {
  kova_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void kova_hal_display_power_pin_interrupt_disable(void) {
  kova_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

void kova_hal_display_power_enable(void) { kova_hal_gpio_write(&gpio_front_display_power_en, true); }

void kova_hal_display_power_disable(void) { kova_hal_gpio_write(&gpio_front_display_power_en, false); }
