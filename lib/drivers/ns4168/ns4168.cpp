/*
 * Switches an NS4168 audio amplifier through one GPIO, passing the hpf choice as a count of rising
 * edges; the handle must be allocated, then initialised, before power-on.
 */
#include "drivers/ns4168/ns4168.h"

#include <cstdlib>

#include "kova/core/check.h"
#include "kova/core/kernel.h"

struct NS4168 {
  const GpioPin* gpio_pin;
};

namespace {

constexpr uint32_t kFirstLowUs = 120;
constexpr uint32_t kPulseUs = 5;
constexpr uint32_t kStartMs = 10;

}  // namespace

NS4168* ns4168_alloc(const GpioPin* gpio_pin) {
  kova_assert(gpio_pin != nullptr);
  auto* handle = static_cast<NS4168*>(malloc(sizeof(NS4168)));
  kova_check(handle != nullptr);
  handle->gpio_pin = gpio_pin;
  return handle;
}

void ns4168_init(NS4168* handle) {
  kova_assert(handle != nullptr);
  // Written before the pin becomes an output, so that it starts out low.
  kova_hal_gpio_write(handle->gpio_pin, false);
  kova_hal_gpio_init_simple(handle->gpio_pin, GpioModeOutputPushPull);
}

void ns4168_power_on(NS4168* handle, Ns4168Hpf hpf) {
  kova_assert(handle != nullptr);
  const GpioPin* pin = handle->gpio_pin;
  kova_hal_gpio_write(pin, false);
  kova_delay_us(kFirstLowUs);
  kova_hal_gpio_write(pin, true);
  // The edge above counts as the first: hpf 3 adds two pulses, three rising edges in all, and the
  // pin stays high.
  for (int pulse = 1; pulse < hpf; ++pulse) {
    kova_delay_us(kPulseUs);
    kova_hal_gpio_write(pin, false);
    kova_delay_us(kPulseUs);
    kova_hal_gpio_write(pin, true);
  }
  kova_delay_ms(kStartMs);
}

void ns4168_power_off(NS4168* handle) {
  kova_assert(handle != nullptr);
  kova_hal_gpio_write(handle->gpio_pin, false);
}
