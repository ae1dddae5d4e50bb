// Inside the serial module (and its tests): a port's state and the board's
// table of port resources, which name the chip's register blocks.
#pragma once

#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_serial.h"

// The state of an initialised port (heap-allocated by init, freed by deinit).
typedef struct {
  KovaHalSerialHandle* handle;
  HostPeripheral* periph_ptr;
  KovaHalSerialRxCallback rx_callback;
  KovaHalSerialTxCallback tx_callback;
  void* callback_context;
  uint8_t dma_rx_channel;
  uint8_t dma_tx_channel;
} KovaHalSerial;

typedef struct {
  HostPeripheral* periph;
  GpioAltFn alt_fn;
  const GpioPin* gpio[KovaHalSerialPinMax];  // null where the board has no pin
  KovaHalInterruptId irq;
  uint8_t tx_dma_request;
  uint8_t rx_dma_request;
  uint8_t bus;                  // KovaHalBus
  HostRccReg clock_select_reg;  // kernel clock selection: SYSCLK
  uint8_t clock_select_shift;
} KovaHalSerialResources;

extern const KovaHalSerialResources kova_hal_serial_resources[KovaHalSerialIdMax];
