// The status bar: a 12-pixel column on the right edge of the back display,
// on the System layer, with the Bluetooth, Wi-Fi, sound, USB and battery
// indicators. It follows the power service's and the audio service's
// channels.
//
// How it works: the channels' callbacks run in the publishers' threads and
// only raise bits of the service's event loop; the loop's custom-event
// callback then reads the power and audio services without the GUI lock and
// changes the widgets under it. So no publisher ever waits for the GUI.
#pragma once

#include <cstdint>

#include "status_bar/status_bar_indicators.h"

#define RECORD_STATUS_BAR "status_bar"

typedef enum : uint32_t {
  StatusBarUpdateEventPowerChargingState = 1,
  StatusBarUpdateEventPowerChargeAmount = 2,
  StatusBarUpdateEventAudioVolume = 4,
  StatusBarUpdateEventUsbConnectionState = 8,
  StatusBarUpdateEventAnyPower = 3,
} StatusBarUpdateEvent;

typedef struct StatusBar StatusBar;

// The service thread "StatusBarSrv"; never returns.
int32_t status_bar_srv(void* context);
