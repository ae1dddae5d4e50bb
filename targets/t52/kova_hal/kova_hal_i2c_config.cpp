/*
 * Supplies the board's one I2C bus and the handle its users share, as two callbacks that receive
 * lifecycle events. The bus callback owns the mutex and the controller's clock; the handle
 * callback owns the register setup and the pins. Init has to come before the first Lock, and the
 * bus must be activated before the handle, whose register writes need the clock. On the way out
 * the handle goes first for the same reason.
 */
#include "kova_hal/kova_hal_i2c_config.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_resources.h"
#include "soc/host_soc_i2c.h"

namespace {

// Prescaler 1, SCL low 138 and high 43 periods of 12.5 ns.
constexpr uint32_t kTiming = 0x10F02A89;

}  // namespace

KovaMutex* kova_hal_i2c_bus_1_mutex = nullptr;

static KovaHalPeripheral kova_hal_i2c1{&host_chip_i2c1};
KovaHalI2cBus kova_hal_i2c_bus_1 = {&kova_hal_i2c1, nullptr, kova_hal_i2c_bus_1_event};

KovaHalI2cBusHandle kova_hal_i2c_handle_1 = {&kova_hal_i2c_bus_1, kova_hal_i2c_bus_handle_1_event};

void kova_hal_i2c_bus_1_event(KovaHalI2cBus* bus, KovaHalI2cBusEvent event) {
  switch (event) {
    case KovaHalI2cBusEventInit:
      kova_hal_i2c_bus_1_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
      bus->current_handle = nullptr;
      break;
    case KovaHalI2cBusEventDeinit:
      kova_mutex_free(kova_hal_i2c_bus_1_mutex);
      kova_hal_i2c_bus_1_mutex = nullptr;
      break;
    case KovaHalI2cBusEventLock:
      // Waits without limit, so a thread that already holds the mutex would block here for good.
      kova_check(kova_mutex_acquire(kova_hal_i2c_bus_1_mutex, KovaWaitForever) == KovaStatusOk);
      break;
    case KovaHalI2cBusEventUnlock: kova_check(kova_mutex_release(kova_hal_i2c_bus_1_mutex) == KovaStatusOk); break;
    case KovaHalI2cBusEventActivate: {
      // CCIPR1 also holds the clock selections of other peripherals, so its read-modify-write must
      // not be interleaved with another one.
      KOVA_CRITICAL_ENTER();
      kova_hal_bus_enable(KovaHalBusI2C1);
      host_chip_clear_bits(&host_chip_rcc, HostRccCcipr1, 3u << kRccCcipr1I2c1SelShift);  // PCLK1, 160 MHz
      KOVA_CRITICAL_EXIT();
      break;
    }
    case KovaHalI2cBusEventDeactivate: kova_hal_bus_disable(KovaHalBusI2C1); break;
  }
}

void kova_hal_i2c_bus_handle_1_event(KovaHalI2cBusHandle* handle, KovaHalI2cBusHandleEvent event) {
  HostPeripheral* i2c = handle->bus->i2c->regs;
  if (event == KovaHalI2cBusHandleEventActivate) {
    kova_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
    kova_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
    // Master, analog filter on, no digital filter, own address 0 (7-bit)
    // with acknowledge; automatic end, no second own address, no general
    // call, clock stretching on.
    host_chip_clear_bits(i2c, HostI2cCr1, kI2cCr1Pe);
    // TIMINGR accepts a write only while PE is clear. Its prescaler of 1 halves the 160 MHz clock
    // to 80 MHz, hence the 12.5 ns period; one SCL cycle is 138 + 43 = 181 periods, about 2.26 us
    // before edge times.
    host_chip_write(i2c, HostI2cTimingr, kTiming);
    host_chip_clear_bits(i2c, HostI2cCr1, kI2cCr1AnfOff | 0xFu << kI2cCr1DnfShift);
    // The own address can be changed only while its enable bit is 0, so this write comes first.
    host_chip_write(i2c, HostI2cOar1, 0);
    host_chip_write(i2c, HostI2cOar1, kI2cOar1Oa1En);
    host_chip_set_bits(i2c, HostI2cCr1, kI2cCr1Pe);
    host_chip_set_bits(i2c, HostI2cCr2, kI2cCr2AutoEnd);
    host_chip_clear_bits(i2c, HostI2cOar2, kI2cOar2Oa2En);
    host_chip_clear_bits(i2c, HostI2cCr1, kI2cCr1GcEn | kI2cCr1NoStretch);
  } else {
    host_chip_clear_bits(i2c, HostI2cCr1, kI2cCr1Pe);
    kova_hal_gpio_write(&gpio_i2c_sda, true);
    kova_hal_gpio_write(&gpio_i2c_scl, true);
    kova_hal_gpio_init(&gpio_i2c_sda, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    kova_hal_gpio_init(&gpio_i2c_scl, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
  }
}
