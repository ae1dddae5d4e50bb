// The status bar's indicator widgets. Their icons are image files on the
// memory card (STATUS_BAR_IMAGES); a missing or unreadable icon leaves an
// empty image and a log line.
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

#define STATUS_BAR_IMAGES "/ext/apps_assets/status_bar/images"
// An icon's whole path, written out where it is used so that the card's
// asset list can be read from the sources.
#define STATUS_BAR_ICON(name) STATUS_BAR_IMAGES "/" name

typedef struct {
  Widget base;
  lv_obj_t* ble_image;
} BleStatusIndicator;

typedef struct {
  Widget base;
  lv_obj_t* wifi_image;
} WifiStatusIndicator;

typedef struct {
  Widget base;
  lv_obj_t* sound_on_image;
  lv_obj_t* sound_off_image;
} AudioStatusIndicator;

typedef struct {
  Widget base;
  lv_obj_t* usb_image;
} UsbStatusIndicator;

typedef struct {
  Widget base;
  lv_obj_t* charge_level_bar;
  lv_obj_t* charge_level_label;
  lv_obj_t* is_charging_state_image;
  lv_obj_t* is_error_state_image;
} BatteryStatusIndicator;

extern const lv_obj_class_t ble_status_indicator_lvgl_class;
extern const lv_obj_class_t wifi_status_indicator_lvgl_class;
extern const lv_obj_class_t audio_status_indicator_lvgl_class;
extern const lv_obj_class_t usb_status_indicator_lvgl_class;
extern const lv_obj_class_t battery_status_indicator_lvgl_class;

// Each on a parent widget; the setters with gui_lock held.
BleStatusIndicator* ble_status_indicator_alloc(Widget* parent);
WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent);
AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent);
UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent);
BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent);
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator);

// The sound-on icon above 0, the sound-off icon otherwise.
void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume);
// Hidden while USB is not connected.
void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected);
// Percent on the bar and the label; a charge above 100 shows as 100.
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t charge);
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging);
// With an error the bar (and the charging icon on it) gives way to the error icon.
void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error);
