// SPI buses and device handles.
//
// The same bus-and-handle scheme as I2C: a thread brackets its transfers
// with kova_hal_spi_acquire and kova_hal_spi_release. While a handle holds
// the bus the controller is clocked, configured with the handle's preset and
// enabled, and the device's chip select is low; otherwise the controller is
// held in reset and the chip select is high. Transfers are polled byte by
// byte. Every misuse crashes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova_hal/kova_hal_spi_config.h"
#include "kova_hal/kova_hal_spi_types.h"

void kova_hal_spi_bus_init(KovaHalSpiBus* bus);
void kova_hal_spi_bus_deinit(KovaHalSpiBus* bus);
void kova_hal_spi_bus_handle_init(KovaHalSpiBusHandle* handle);
void kova_hal_spi_bus_handle_deinit(KovaHalSpiBusHandle* handle);
// Writes a preset into the controller; nothing while it is enabled.
void kova_hal_spi_bus_set_config(KovaHalSpiBusHandle* handle, const KovaHalSpiBusCfg* cfg);

// Threads only; they may block. A holder must not acquire again.
void kova_hal_spi_acquire(KovaHalSpiBusHandle* handle);
void kova_hal_spi_release(KovaHalSpiBusHandle* handle);

// True once the last byte has left; false when the controller has not taken
// every byte and finished within `timeout` ms (0: one second), as when it
// was stopped under the transfer.
bool kova_hal_spi_bus_tx(KovaHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);
// Waits until the transfer is complete (at most one second).
void kova_hal_spi_bus_end_txrx(KovaHalSpiBusHandle* handle);
