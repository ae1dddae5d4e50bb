// The serial ports: the chip's six U(S)ARTs as KovaHalSerialId ports.
//
// A module never initialises a port it does not own: it gets the port's
// handle from the serial control, which also moves the log between ports.
// A port is brought up with two GPDMA1 channels of its own (single-shot
// blocks in each direction), 8N1 and no flow control; transmission is
// polled byte by byte through the FIFO or one DMA block at a time, and
// reception is by interrupt or DMA block, with callbacks in interrupt
// context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_interrupt.h"

typedef enum : uint8_t {
  KovaHalSerialIdUsart1 = 0,
  KovaHalSerialIdUsart2 = 1,
  KovaHalSerialIdUsart3 = 2,
  KovaHalSerialIdUart4 = 3,
  KovaHalSerialIdUart5 = 4,
  KovaHalSerialIdUsart6 = 5,
  KovaHalSerialIdMax = 6,
} KovaHalSerialId;

typedef struct {
  KovaHalSerialId id;
  bool in_use;  // kept by the serial control
} KovaHalSerialHandle;

typedef enum : uint8_t {
  KovaHalSerialDirectionNone = 0,
  KovaHalSerialDirectionTx = 1,
  KovaHalSerialDirectionRx = 2,
  KovaHalSerialDirectionTxRx = 3,
} KovaHalSerialDirection;

typedef enum : uint8_t {
  KovaHalSerialPinTx = 0,
  KovaHalSerialPinRx = 1,
  KovaHalSerialPinRts = 2,
  KovaHalSerialPinCts = 3,
  KovaHalSerialPinMax = 4,
} KovaHalSerialPin;

typedef enum : uint8_t {
  KovaHalSerialConfigDataBits7 = 0,
  KovaHalSerialConfigDataBits8 = 1,
  KovaHalSerialConfigDataBits9 = 2,
} KovaHalSerialConfigDataBits;

typedef enum : uint8_t {
  KovaHalSerialConfigParityNone = 0,
  KovaHalSerialConfigParityEven = 1,
  KovaHalSerialConfigParityOdd = 2,
} KovaHalSerialConfigParity;

typedef enum : uint8_t {
  KovaHalSerialConfigStopBits_0_5 = 0,
  KovaHalSerialConfigStopBits_1 = 1,
  KovaHalSerialConfigStopBits_1_5 = 2,
  KovaHalSerialConfigStopBits_2 = 3,
} KovaHalSerialConfigStopBits;

typedef enum : uint8_t {
  KovaHalSerialHwFlowControlNone = 0,
  KovaHalSerialHwFlowControlRts = 1,
  KovaHalSerialHwFlowControlCts = 2,
  KovaHalSerialHwFlowControlRtsCts = 3,
} KovaHalSerialHwFlowControl;

typedef enum : uint8_t {
  KovaHalSerialAutoBaudRateModeStartBit = 0,
  KovaHalSerialAutoBaudRateModeFallingEdge = 1,
  KovaHalSerialAutoBaudRateMode0x7FFrame = 2,
  KovaHalSerialAutoBaudRateMode0x55Frame = 3,
} KovaHalSerialAutoBaudRateMode;

// A bit set. Idle is never raised.
typedef enum : uint8_t {
  KovaHalSerialRxEventData = 1,
  KovaHalSerialRxEventIdle = 2,
  KovaHalSerialRxEventFrameError = 4,
  KovaHalSerialRxEventNoiseError = 8,
  KovaHalSerialRxEventParityError = 16,
  KovaHalSerialRxEventOverrunError = 32,
} KovaHalSerialRxEvent;

typedef enum : uint8_t {
  KovaHalSerialTxEventComplete = 1,
} KovaHalSerialTxEvent;

// Both run in interrupt context.
typedef void (*KovaHalSerialRxCallback)(KovaHalSerialHandle* handle, KovaHalSerialRxEvent events, void* context);
typedef void (*KovaHalSerialTxCallback)(KovaHalSerialHandle* handle, KovaHalSerialTxEvent event, void* context);

void kova_hal_serial_init(KovaHalSerialHandle* handle, uint32_t baud_rate);
void kova_hal_serial_deinit(KovaHalSerialHandle* handle);
void kova_hal_serial_suspend(KovaHalSerialHandle* handle);
void kova_hal_serial_resume(KovaHalSerialHandle* handle);
bool kova_hal_serial_is_enabled(KovaHalSerialHandle* handle);
void kova_hal_serial_set_config(KovaHalSerialHandle* handle, KovaHalSerialConfigDataBits data_bits,
                                KovaHalSerialConfigParity parity, KovaHalSerialConfigStopBits stop_bits);
void kova_hal_serial_set_transfer_direction(KovaHalSerialHandle* handle, KovaHalSerialDirection direction);
// 10 to 20,000,000 baud.
bool kova_hal_serial_is_baud_rate_supported(KovaHalSerialHandle* handle, uint32_t baud_rate);
void kova_hal_serial_set_baud_rate(KovaHalSerialHandle* handle, uint32_t baud_rate);
uint32_t kova_hal_serial_get_baud_rate(KovaHalSerialHandle* handle);
// Measures the peer's rate on its next character; true when it was measured
// within `timeout` ms.
bool kova_hal_serial_set_auto_baud_rate(KovaHalSerialHandle* handle, KovaHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout);
// No effect on a port without both an RTS and a CTS pin.
void kova_hal_serial_set_hw_flow_control(KovaHalSerialHandle* handle, KovaHalSerialHwFlowControl flow_control);
void kova_hal_serial_set_callback(KovaHalSerialHandle* handle, KovaHalSerialTxCallback tx_callback,
                                  KovaHalSerialRxCallback rx_callback, void* context);
// Polled; one deadline of `timeout` ms for the whole call (KovaWaitForever:
// none). Returns the bytes written.
size_t kova_hal_serial_tx(KovaHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);
// Waits up to `timeout` ms until the last byte has left the wire.
bool kova_hal_serial_tx_wait_complete(KovaHalSerialHandle* handle, uint32_t timeout);
bool kova_hal_serial_rx_available(KovaHalSerialHandle* handle);
uint8_t kova_hal_serial_rx(KovaHalSerialHandle* handle);
void kova_hal_serial_clear(KovaHalSerialHandle* handle, KovaHalSerialDirection direction);
void kova_hal_serial_async_rx_start(KovaHalSerialHandle* handle, bool report_errors);
void kova_hal_serial_async_rx_stop(KovaHalSerialHandle* handle);
// One DMA block each, at most 65535 bytes; completion on the callbacks.
void kova_hal_serial_dma_tx(KovaHalSerialHandle* handle, const uint8_t* buffer, size_t size);
void kova_hal_serial_dma_rx_start(KovaHalSerialHandle* handle, uint8_t* buffer, size_t size);
void kova_hal_serial_dma_rx_stop(KovaHalSerialHandle* handle);

// The handlers the module installs, with the port's handle as context: the
// U(S)ART's reception interrupt, and the DMA interrupt of both its channels.
void kova_hal_serial_irq_callback(void* handle);
void kova_hal_serial_dma_irq_callback(void* handle);
