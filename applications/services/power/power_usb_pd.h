// The USB Power Delivery sink: negotiates the supply with a Type-C source
// over the chip's UCPD port, and reports every contract (and every fall-back
// to plain Type-C current) to the power service as a voltage and a current.
//
// How it works. The sink has no thread of its own: its message queue is
// served by the power service's event loop, its two timers (CC polling,
// PPS keep-alive) run in the kernel's timer task, and the port's interrupt
// only posts without waiting and sends GoodCRC. At start it picks the CC
// line that shows a voltage, sends a Hard Reset so that the source
// announces its capabilities, asks for 5 V, and later for whatever the
// power service asks. Three Hard Resets without a CC change in between
// leave it passive (the Type-C current only) until the next CC change.
// Calls made in the thread that serves the queue are handled at once
// rather than queued, so that thread never waits on its own queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/message_queue.h"
#include "power/power.h"

typedef struct {
  uint32_t passive_mode_current;  // mA from the CC level: 500, 1500 or 3000
  size_t cap_number;              // 0..7
  uint8_t cc_line;                // 0 none, 1 CC1, 2 CC2
  uint8_t cap_id_current;         // object position of the accepted contract, 0 none
  PowerPdCap cap[POWER_PD_CAP_MAX];
} PowerUsbPdCapability;

typedef struct PowerUsbPd PowerUsbPd;

// Creates the sink (not started) and hands back its queue, which the caller
// subscribes (In) to power_usb_pd_msg_handler in the thread that owns it.
PowerUsbPd* power_usb_pd_alloc(KovaMessageQueue** queue);
void power_usb_pd_msg_handler(void* queue, void* context);
void power_usb_pd_start(PowerUsbPd* pd);
// A current of 0: the chosen capability's maximum. A voltage no capability
// offers sends nothing.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);
