// The board's SPI bus (SPI1) and its one handle, the back display's
// controller: transmit only, SPI mode 3, chip select on PA6.
#pragma once

#include "kova/core/mutex.h"
#include "kova_hal/kova_hal_spi_types.h"

extern KovaMutex* kova_hal_spi_bus_1_mutex;
extern KovaHalSpiBus kova_hal_spi_bus_1;
extern KovaHalSpiBusHandle kova_hal_spi_bus_handle_back_display;
extern const KovaHalSpiBusCfg kova_hal_spi_preset_back_display;

void kova_hal_spi_config_init_early(void);
void kova_hal_spi_config_init(void);

void kova_hal_spi_bus_1_event_callback(KovaHalSpiBus* bus, KovaHalSpiBusEvent event);
// The common handle events of SPI1's devices, with the device's preset.
void kova_hal_spi_bus_1_handle_event_callback(KovaHalSpiBusHandle* handle, KovaHalSpiBusHandleEvent event,
                                              const KovaHalSpiBusCfg* preset);
void kova_hal_spi_bus_handle_back_display_event_callback(KovaHalSpiBusHandle* handle, KovaHalSpiBusHandleEvent event);
