// The status bar's record, for the service and its tests.
#pragma once

#include "audio/audio.h"
#include "gui/gui.h"
#include "kova/core/event_loop.h"
#include "power/power.h"
#include "status_bar/status_bar.h"

struct StatusBar {
  KovaEventLoop* event_loop;
  Gui* gui;
  Power* power;
  Audio* audio;
  BleStatusIndicator* ble_status_indicator;
  WifiStatusIndicator* wifi_status_indicator;
  AudioStatusIndicator* audio_status_indicator;
  UsbStatusIndicator* usb_status_indicator;
  BatteryStatusIndicator* battery_status_indicator;
};
