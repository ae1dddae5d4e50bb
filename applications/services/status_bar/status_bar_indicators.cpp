/*
 * Defines one LVGL class per indicator, with the calls that create and update it. An alloc
 * function passes its class to widget_object_alloc; the class constructor then builds the child
 * images and stores their pointers in the indicator's struct. The setters work on those stored
 * pointers, switching the hidden flag or changing the bar and label, and create nothing. The
 * constructors hide nothing, so alternative icons are all visible until the first setter call
 * chooses between them.
 */
#include "status_bar/status_bar_indicators.h"

#include <algorithm>

#include "kova/core/check.h"
#include "kova/core/log.h"

#define TAG "StatusBar"

namespace {

// A centred image from the card; without its file the image stays empty.
lv_obj_t* icon_create(lv_obj_t* parent, const char* file) {
  lv_obj_t* image = lv_image_create(parent);
  // The longest icon path here takes 62 bytes with the drive prefix and the terminator. LVGL keeps
  // its own copy of a file path, so the buffer may be local.
  char path[96];
  snprintf(path, sizeof path, "C:%s", file);
  lv_image_set_src(image, path);
  // The pointer skips the two characters "C:", so the log shows the path as it is on the card.
  if (lv_image_get_src(image) == nullptr) KOVA_LOG_W(TAG, "No icon %s", path + 2);
  lv_obj_center(image);
  return image;
}

// Every indicator is as high as its content.
void indicator_init(lv_obj_t* obj) { lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE); }

// The cast holds because the struct begins with its Widget base and the class gives LVGL the size
// of the whole struct. The other constructors rely on the same layout.
void ble_status_indicator_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  indicator_init(obj);
  reinterpret_cast<BleStatusIndicator*>(obj)->ble_image = icon_create(obj, STATUS_BAR_ICON("ble_6x8.bin"));
}

void wifi_status_indicator_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  indicator_init(obj);
  reinterpret_cast<WifiStatusIndicator*>(obj)->wifi_image = icon_create(obj, STATUS_BAR_ICON("wifi_8x8.bin"));
}

void audio_status_indicator_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  indicator_init(obj);
  auto* a = reinterpret_cast<AudioStatusIndicator*>(obj);
  a->sound_on_image = icon_create(obj, STATUS_BAR_ICON("sound_on_8x8.bin"));
  a->sound_off_image = icon_create(obj, STATUS_BAR_ICON("sound_off_8x8.bin"));
}

void usb_status_indicator_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  indicator_init(obj);
  reinterpret_cast<UsbStatusIndicator*>(obj)->usb_image = icon_create(obj, STATUS_BAR_ICON("usb_8x12.bin"));
}

// Stacks the battery picture above the percentage label. Bar, charging icon and error icon are
// nested in the outline image, so they lie over it instead of taking places in the column.
void battery_status_indicator_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  indicator_init(obj);
  auto* b = reinterpret_cast<BatteryStatusIndicator*>(obj);
  lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
  lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

  lv_obj_t* outline = icon_create(obj, STATUS_BAR_ICON("battery_8x18.bin"));
  // LVGL computes sizes lazily; without this the width and height read next would not yet be those
  // of the loaded image.
  lv_obj_update_layout(outline);
  int32_t w = lv_obj_get_width(outline), h = lv_obj_get_height(outline);

  b->charge_level_bar = lv_bar_create(outline);
  // The bar covers the whole 8x18 outline, and being higher than wide it fills vertically. The
  // paddings below leave 4x13 pixels for the level, one clear pixel inside the drawn frame.
  lv_obj_set_size(b->charge_level_bar, w, h);
  lv_obj_center(b->charge_level_bar);
  lv_bar_set_range(b->charge_level_bar, 0, 100);
  lv_obj_set_style_pad_top(b->charge_level_bar, 3, 0);
  lv_obj_set_style_pad_bottom(b->charge_level_bar, 2, 0);
  lv_obj_set_style_pad_left(b->charge_level_bar, 2, 0);
  lv_obj_set_style_pad_right(b->charge_level_bar, 2, 0);
  // Background opacity is transparent by default in LVGL, so without this the level could stay
  // invisible unless the theme sets it.
  lv_obj_set_style_bg_opa(b->charge_level_bar, LV_OPA_COVER, LV_PART_INDICATOR);

  // A child of the bar, so hiding the bar hides it too.
  b->is_charging_state_image = icon_create(b->charge_level_bar, STATUS_BAR_ICON("battery_charging_4x7.bin"));
  // A child of the outline and not of the bar, because it must stay visible when an error hides
  // the bar.
  b->is_error_state_image = icon_create(outline, STATUS_BAR_ICON("battery_error_2x9.bin"));

  b->charge_level_label = lv_label_create(obj);
  lv_obj_set_style_margin_top(b->charge_level_label, 1, 0);
  lv_obj_set_style_pad_left(b->charge_level_label, 1, 0);
  lv_obj_set_style_text_font(b->charge_level_label, lv_theme_get_font_small(obj), 0);
  lv_obj_set_style_text_color(b->charge_level_label, lv_color_white(), 0);
  // A new LVGL label shows a default text; this keeps it blank until the first charge value
  // arrives.
  lv_label_set_text(b->charge_level_label, "");
}

// clang-format off
#define INDICATOR_CLASS(kind, name)                                                                              \
  {&widget_lvgl_class, kind##_lvgl_constructor, nullptr, nullptr, name, kWidgetSizeFull, kWidgetSizeContent, \
   LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(kind##_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE}
// clang-format on

using ble_status_indicator_t = BleStatusIndicator;
using wifi_status_indicator_t = WifiStatusIndicator;
using audio_status_indicator_t = AudioStatusIndicator;
using usb_status_indicator_t = UsbStatusIndicator;
using battery_status_indicator_t = BatteryStatusIndicator;

// A hidden LVGL object also hides its children and takes no room in a flex layout.
void show(lv_obj_t* obj, bool visible) {
  if (visible) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
  } else {
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
  }
}

// Hands the pointer back so that a setter can check and use it in one expression.
template <class T>
T* checked(T* indicator) {
  kova_check(indicator != nullptr);
  return indicator;
}

}  // namespace

// LVGL objects keep a pointer to their class, so these definitions must outlive every indicator;
// static storage ensures that.
const lv_obj_class_t ble_status_indicator_lvgl_class =
    INDICATOR_CLASS(ble_status_indicator, "widget-ble-state-indicator");
const lv_obj_class_t wifi_status_indicator_lvgl_class =
    INDICATOR_CLASS(wifi_status_indicator, "widget-wifi-state-indicator");
const lv_obj_class_t audio_status_indicator_lvgl_class =
    INDICATOR_CLASS(audio_status_indicator, "widget-audio-state-indicator");
const lv_obj_class_t usb_status_indicator_lvgl_class =
    INDICATOR_CLASS(usb_status_indicator, "widget-usb-state-indicator");
const lv_obj_class_t battery_status_indicator_lvgl_class =
    INDICATOR_CLASS(battery_status_indicator, "widget-battery-state-indicator");

// The new object is really a whole BleStatusIndicator, since its class carries that size, which
// makes the cast back from the base valid. The other alloc functions work the same way.
BleStatusIndicator* ble_status_indicator_alloc(Widget* parent) {
  return reinterpret_cast<BleStatusIndicator*>(widget_object_alloc(&ble_status_indicator_lvgl_class, parent));
}
WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent) {
  return reinterpret_cast<WifiStatusIndicator*>(widget_object_alloc(&wifi_status_indicator_lvgl_class, parent));
}
AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent) {
  return reinterpret_cast<AudioStatusIndicator*>(widget_object_alloc(&audio_status_indicator_lvgl_class, parent));
}
UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent) {
  return reinterpret_cast<UsbStatusIndicator*>(widget_object_alloc(&usb_status_indicator_lvgl_class, parent));
}
BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent) {
  return reinterpret_cast<BatteryStatusIndicator*>(widget_object_alloc(&battery_status_indicator_lvgl_class, parent));
}
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator) { return &checked(indicator)->base; }

void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume) {
  checked(indicator);
  show(indicator->sound_on_image, volume > 0);
  // Written as a negation so that exactly one icon shows for any input: zero, negative and NaN all
  // give the sound-off icon.
  show(indicator->sound_off_image, !(volume > 0));
}

void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected) {
  // Hides the whole widget and not just its image, so that it gives up its place as well.
  widget_set_visible(&checked(indicator)->base, connected);
}

void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t charge) {
  checked(indicator);
  // A gauge's glitch must not stop the device: more than full shows as full.
  if (charge > 100) KOVA_LOG_W(TAG, "Charge %u%% shown as 100%%", unsigned(charge));
  // A charge of 130 is logged as it came, but both the bar and the label get 100.
  unsigned shown = std::min<unsigned>(charge, 100);
  lv_bar_set_value(indicator->charge_level_bar, int32_t(shown), LV_ANIM_OFF);
  lv_label_set_text_fmt(indicator->charge_level_label, "%u", shown);
}

void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging) {
  // Changes only the icon's own flag. During an error the icon stays out of sight with the bar,
  // and the latest charging state appears once the error clears.
  show(checked(indicator)->is_charging_state_image, charging);
}

void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error) {
  checked(indicator);
  show(indicator->charge_level_bar, !error);
  show(indicator->is_error_state_image, error);
}
