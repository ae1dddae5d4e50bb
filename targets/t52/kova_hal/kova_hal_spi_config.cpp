/*
 * Binds the SPI scheme to SPI1 and its display device. The early init creates the bus mutex and
 * parks the pins; after that, each acquire and release arrives here as bus events, which take the
 * mutex and switch the clock, and handle events, which configure the controller and move the chip
 * select. The preset clocks the device at 80 MHz, half of the 160 MHz kernel clock.
 */
#include "kova_hal/kova_hal_spi_config.h"

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_resources.h"
#include "kova_hal/kova_hal_spi.h"
#include "soc/host_soc_spi.h"

#define TAG "KovaHalSpiConfig"

// Exists only between the bus's init and deinit events, so no handle may be acquired outside that
// span.
KovaMutex* kova_hal_spi_bus_1_mutex = nullptr;

static KovaHalPeripheral kova_hal_spi1{&host_chip_spi1};
KovaHalSpiBus kova_hal_spi_bus_1 = {&kova_hal_spi1, kova_hal_spi_bus_1_event_callback, nullptr};

// clang-format off
KovaHalSpiBusHandle kova_hal_spi_bus_handle_back_display = {
    &kova_hal_spi_bus_1,          kova_hal_spi_bus_handle_back_display_event_callback,
    nullptr,                      &gpio_back_display_spi_sdin,
    &gpio_back_display_spi_sclk, &gpio_back_display_cs,
};
// clang-format on

// Mode 3, MSB first, divider 2 of the 160 MHz kernel clock.
// clang-format off
const KovaHalSpiBusCfg kova_hal_spi_preset_back_display = {
    kKovaHalSpiModeMaster,   kKovaHalSpiDirSimplexTx, kKovaHalSpiDataWidth8, kKovaHalSpiPolarityHigh,
    kKovaHalSpiPhase2Edge,   kKovaHalSpiNssSoft,      kKovaHalSpiPrescalerDiv2, kKovaHalSpiMsbFirst,
    kKovaHalSpiCrcOff,       7,
};
// clang-format on

void kova_hal_spi_config_init_early(void) {
  // Creates the mutex and sets the pins without touching a controller register, so SPI1 needs no
  // clock yet.
  kova_hal_spi_bus_init(&kova_hal_spi_bus_1);
  kova_hal_spi_bus_handle_init(&kova_hal_spi_bus_handle_back_display);
}

// Only logs; the set-up itself is done by the early init.
void kova_hal_spi_config_init(void) { KOVA_LOG_I(TAG, "Init OK"); }

void kova_hal_spi_bus_1_event_callback(KovaHalSpiBus* bus, KovaHalSpiBusEvent event) {
  switch (event) {
    case KovaHalSpiBusEventInit:
      kova_hal_spi_bus_1_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
      bus->current_handle = nullptr;
      break;
    case KovaHalSpiBusEventDeinit:
      kova_mutex_free(kova_hal_spi_bus_1_mutex);
      kova_hal_spi_bus_1_mutex = nullptr;
      break;
    case KovaHalSpiBusEventLock:
      // Waits without limit, so a thread that keeps the bus blocks all other users of it.
      kova_check(kova_mutex_acquire(kova_hal_spi_bus_1_mutex, KovaWaitForever) == KovaStatusOk);
      break;
    case KovaHalSpiBusEventUnlock: kova_check(kova_mutex_release(kova_hal_spi_bus_1_mutex) == KovaStatusOk); break;
    case KovaHalSpiBusEventActivate: kova_hal_bus_enable(KovaHalBusSPI1); break;
    case KovaHalSpiBusEventDeactivate: kova_hal_bus_disable(KovaHalBusSPI1); break;
  }
}

void kova_hal_spi_bus_1_handle_event_callback(KovaHalSpiBusHandle* handle, KovaHalSpiBusHandleEvent event,
                                              const KovaHalSpiBusCfg* preset) {
  HostPeripheral* spi = handle->bus->spi->regs;
  switch (event) {
    case KovaHalSpiBusHandleEventInit:
      // The output level is set before the pin becomes an output, so the chip select does not dip
      // low and select the device for a moment.
      kova_hal_gpio_write(handle->cs, true);
      kova_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
      kova_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
      kova_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
      break;
    case KovaHalSpiBusHandleEventDeinit:
      kova_hal_gpio_write(handle->cs, true);
      // The pull-up keeps the select line high once the pin is no longer driven.
      kova_hal_gpio_init(handle->cs, GpioModeAnalog, GpioPullUp, GpioSpeedLow);
      break;
    case KovaHalSpiBusHandleEventActivate:
      // Written again on each activation because the controller is held in reset between holders.
      // It takes effect only while SPE is clear, hence before the next line.
      kova_hal_spi_bus_set_config(handle, preset);
      host_chip_set_bits(spi, HostSpiCr1, kSpiCr1Spe);
      // CSTART is accepted only with SPE set. No transfer size is programmed, so the transfer is
      // open-ended and this one start serves every transmission until release.
      if (preset->mode == kKovaHalSpiModeMaster) host_chip_set_bits(spi, HostSpiCr1, kSpiCr1CStart);
      // The device stays selected as long as the bus is held.
      kova_hal_gpio_write(handle->cs, false);
      break;
    case KovaHalSpiBusHandleEventDeactivate:
      // The device is deselected before the controller stops, so whatever the clock line does
      // afterwards is not taken as data. The last byte must have left by now; kova_hal_spi_bus_tx
      // waits for that.
      kova_hal_gpio_write(handle->cs, true);
      host_chip_clear_bits(spi, HostSpiCr1, kSpiCr1Spe);
      break;
  }
}

// The callback type has no room for a preset, so each device needs a small wrapper like this one
// that adds its own.
void kova_hal_spi_bus_handle_back_display_event_callback(KovaHalSpiBusHandle* handle, KovaHalSpiBusHandleEvent event) {
  kova_hal_spi_bus_1_handle_event_callback(handle, event, &kova_hal_spi_preset_back_display);
}
