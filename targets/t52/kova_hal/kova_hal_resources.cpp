#include "kova_hal/kova_hal_resources.h"

#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "soc/host_chip.h"

namespace {
constexpr uint32_t kExtiPriority = 10;
constexpr int16_t kExti0Irqn = 11;
}  // namespace

void kova_hal_resources_init_early(void) {
  // Relies on the bus enum numbering these ports consecutively.
  for (int bus = KovaHalBusGPIOA; bus <= KovaHalBusGPIOJ; ++bus) {
    kova_hal_bus_enable(static_cast<KovaHalBus>(bus));
  }
  for (int16_t line = 0; line < 16; ++line) {
    host_chip_nvic_set_priority(kExti0Irqn + line, kova_hal_nvic_encode_priority(kExtiPriority, 0));
    kova_hal_nvic_enable(kExti0Irqn + line);
  }
}

void kova_hal_resources_deinit_early(void) {
  for (int bus = KovaHalBusGPIOA; bus <= KovaHalBusGPIOJ; ++bus) {
    kova_hal_bus_disable(static_cast<KovaHalBus>(bus));
  }
}
