// The chip's USB high-speed controller at the level of transactions: bus
// reset, setup packets, IN and OUT transfers per endpoint, suspend and
// resume, and the cable. The hardware module (the device stack's controller
// driver) drives the device side; the computer's model drives the host side.
//
// How it works. What the host does becomes an event of the controller (a
// reset, a setup packet, data for an OUT endpoint, a suspend); the
// controller's interrupt line (OTG_HS) stays asserted while an event waits,
// and the driver's handler takes them one by one. OUT data waits in the
// controller until the driver arms the endpoint with a buffer; it is copied
// into that buffer only when the handler takes its event, in the firmware's
// own context. An IN transfer reaches the host at once (the host always
// polls) and completes with an event. A transfer is one unit here: the
// packets it would take on the wire are not modelled.
#pragma once

#include <cstddef>
#include <cstdint>

enum HostUsbSpeed : uint8_t { HostUsbSpeedFull, HostUsbSpeedHigh };

enum HostUsbEventKind : uint8_t {
  HostUsbEventBusReset,
  HostUsbEventSetup,     // setup[] holds the packet
  HostUsbEventTransfer,  // endpoint `ep` finished a transfer of `length` bytes
  HostUsbEventSuspend,
  HostUsbEventResume,
  HostUsbEventUnplug,  // the cable left; VBUS is forced valid, so only this says so
};

struct HostUsbEvent {
  HostUsbEventKind kind;
  uint8_t ep;  // endpoint address, bit 7 set for IN
  uint8_t setup[8];
  uint32_t length;
};

constexpr int16_t kHostIrqOtgHs = 73;

// ---- Device side (the hardware module) ----
// The D+ pull-up: the device shows itself on the bus (a plugged host resets it).
void host_chip_usb_connect(bool on);
// The next event, false when none waits; the interrupt line follows.
bool host_chip_usb_event_pop(HostUsbEvent* event);
void host_chip_usb_set_address(uint8_t address);
HostUsbSpeed host_chip_usb_speed();
// Opens an endpoint with its packet size; endpoint 0 is always open.
void host_chip_usb_ep_open(uint8_t ep, uint16_t packet_size);
void host_chip_usb_ep_close_all();
// IN: sends `length` bytes of `buffer`. OUT: receives at most `length`
// bytes into `buffer`. False when the endpoint is not open or still busy.
bool host_chip_usb_ep_transfer(uint8_t ep, uint8_t* buffer, uint32_t length);
void host_chip_usb_ep_stall(uint8_t ep, bool stall);

// ---- Host side (the computer's model) ----
struct HostUsbHostListener {
  // The device's IN transfer on `ep` (a zero-length one too).
  void (*in)(void* context, uint8_t ep, const uint8_t* data, size_t size);
  // The device stalled `ep` (endpoint 0: the control request was refused).
  void (*stall)(void* context, uint8_t ep);
  // The device's pull-up came or went.
  void (*connect)(void* context, bool on);
  // The device took the host's OUT transfer on `ep` (its handler ran).
  void (*out_taken)(void* context, uint8_t ep);
};
void host_chip_usb_host_attach(const HostUsbHostListener* listener, void* context);
// The cable: plugging in at `speed` resets a connected device; pulling out
// ends the session. Unplugged, the host's other calls do nothing.
void host_chip_usb_host_plug(bool plugged, HostUsbSpeed speed = HostUsbSpeedHigh);
bool host_chip_usb_host_plugged();
bool host_chip_usb_device_connected();
uint8_t host_chip_usb_device_address();
void host_chip_usb_host_reset();
void host_chip_usb_host_setup(const uint8_t setup[8]);
// Data for the OUT endpoint `ep` (0 for a control data or status stage).
void host_chip_usb_host_out(uint8_t ep, const uint8_t* data, size_t size);
void host_chip_usb_host_suspend(bool suspended);
