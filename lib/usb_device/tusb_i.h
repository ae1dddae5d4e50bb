// Between the device core and the NCM class.
#pragma once

#include "tusb.h"

// The application's table (tusb_device_callbacks_set).
const TusbDeviceCallbacks& usbd_callbacks(void);
// The table's log, when it has one.
template <typename... Args>
void usbd_log(const char* format, Args... args) {
  if (usbd_callbacks().log != nullptr) usbd_callbacks().log(format, args...);
}

// The control buffer is the core's; the class fills it through tud_control_xfer.
void usbd_edpt_xfer(uint8_t ep, uint8_t* buffer, uint32_t length);
void usbd_edpt_stall(uint8_t ep);

void ncmd_init(void);
void ncmd_reset(void);
// The configuration descriptor just set: finds the NCM function in it.
bool ncmd_open(const uint8_t* config, size_t length);
// A class request or SET_INTERFACE for one of its interfaces; false: not ours.
bool ncmd_owns_interface(uint8_t interface);
bool ncmd_control(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request, const uint8_t* data);
bool ncmd_set_interface(uint8_t interface, uint8_t alternate);
uint8_t ncmd_get_interface(uint8_t interface);
void ncmd_xfer_done(uint8_t ep, uint32_t length);
