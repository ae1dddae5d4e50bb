// The USB high-speed controller's internal PHY: powered, clocked and wired
// at start-up, with VBUS taken as always valid on the device side. The USB
// device stack runs the controller itself.
#pragma once

#include <cstdint>

#include "kova_hal/kova_hal_interrupt.h"

// From kova_hal_init; the PHY stays powered from then on.
void kova_hal_usb_init(void);
// The controller's interrupt handler at Normal priority; null removes it.
void kova_hal_usb_set_irq(KovaHalInterruptISR isr, void* ctx);

// The controller driver of the USB device stack (endpoint addresses carry
// bit 7 for IN). Events are taken in the controller's interrupt handler.
enum KovaHalUsbEventKind : uint8_t {
  KovaHalUsbEventBusReset,
  KovaHalUsbEventSetup,
  KovaHalUsbEventTransfer,
  KovaHalUsbEventSuspend,
  KovaHalUsbEventResume,
  KovaHalUsbEventUnplug,
};
typedef struct {
  KovaHalUsbEventKind kind;
  uint8_t ep;
  uint8_t setup[8];
  uint32_t length;
} KovaHalUsbEvent;

void kova_hal_usb_connect(bool on);
bool kova_hal_usb_event_get(KovaHalUsbEvent* event);
void kova_hal_usb_set_address(uint8_t address);
bool kova_hal_usb_is_high_speed(void);
void kova_hal_usb_ep_open(uint8_t ep, uint16_t packet_size);
void kova_hal_usb_ep_close_all(void);
// The buffer stays the caller's until the transfer's event.
bool kova_hal_usb_ep_transfer(uint8_t ep, uint8_t* buffer, uint32_t length);
void kova_hal_usb_ep_stall(uint8_t ep, bool stall);
