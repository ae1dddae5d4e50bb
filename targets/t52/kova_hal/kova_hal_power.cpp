#include "kova_hal/kova_hal_power.h"

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_resources.h"

namespace {
KovaHalPower kova_hal_power;
constexpr uint32_t kResetPulseMs = 20;
constexpr uint32_t kBootPinHoldMs = 150;

// The pin is a push-pull output driven high.
bool driven_high(const GpioPin* gpio) {
  HostPeripheral* port = gpio->port->regs;
  uint32_t n = kova_hal_gpio_get_pin_num(gpio);
  return ((host_chip_read(port, HostGpioModer) >> (2 * n)) & 3) == 1 &&
         !(host_chip_read(port, HostGpioOtyper) & gpio->pin) && (host_chip_read(port, HostGpioOdr) & gpio->pin);
}
}  // namespace

void kova_hal_power_insomnia_enter(void) {
  KOVA_CRITICAL_ENTER();
  kova_check(kova_hal_power.insomnia < UINT8_MAX);
  kova_hal_power.insomnia = kova_hal_power.insomnia + 1;
  KOVA_CRITICAL_EXIT();
}

void kova_hal_power_insomnia_exit(void) {
  KOVA_CRITICAL_ENTER();
  kova_check(kova_hal_power.insomnia > 0);
  kova_hal_power.insomnia = kova_hal_power.insomnia - 1;
  KOVA_CRITICAL_EXIT();
}

bool kova_hal_power_sleep_available(void) { return kova_hal_power.insomnia == 0; }

void kova_hal_power_reset(void) { kova_hal_cortex_system_reset(); }

void kova_hal_power_reset_917(bool to_dfu) {
  // The boot pin is also the amplifier's enable (gpio_audio_en). While the
  // amplifier is on the pin is held high, which is the application boot
  // level too: a reset into the application then keeps it so, where
  // releasing it would let the amplifier's pull-down switch it off.
  const bool amplifier_on = !to_dfu && driven_high(&gpio_917_swo);
  kova_hal_gpio_write(&gpio_917_rst, true);
  kova_hal_gpio_write(&gpio_917_swo, true);
  kova_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
  kova_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
  if (to_dfu) {
    kova_hal_gpio_write(&gpio_917_swo, false);
  }
  kova_hal_gpio_write(&gpio_917_rst, false);
  kova_delay_ms(kResetPulseMs);
  kova_hal_gpio_write(&gpio_917_rst, true);
  if (to_dfu) {
    kova_delay_ms(kBootPinHoldMs);
  }
  kova_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
  if (!amplifier_on) kova_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
}
