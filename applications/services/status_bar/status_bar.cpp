/*
 * Builds the status column on the back display and keeps its sound, USB and battery indicators
 * current. The power and audio callbacks reduce each message to an event bit and drop its
 * contents. The loop's callback later asks the services for the present values, so several
 * messages before one pass end in a single redraw with the newest state. Service calls stay
 * outside the GUI lock, and widget changes stay inside it.
 */
#include "status_bar/status_bar.h"

#include "gui/modules/flex_layout/flex_layout.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_sdmmc.h"
#include "status_bar/status_bar_i.h"

namespace {

// Publishers' threads: only raise bits.
void power_events_callback(const void* message, void* context) {
  auto* bar = static_cast<StatusBar*>(context);
  // Only the type is looked at; power events of other types raise nothing.
  switch (static_cast<const PowerEvent*>(message)->type) {
    case PowerEventChargingStateUpdate:
      kova_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventPowerChargingState);
      break;
    case PowerEventChargeAmountUpdate:
      kova_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventPowerChargeAmount);
      break;
    case PowerEventUsbConnectionStateUpdate:
      kova_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventUsbConnectionState);
      break;
    default: break;
  }
}

void audio_events_callback(const void* message, void* context) {
  auto* bar = static_cast<StatusBar*>(context);
  if (static_cast<const AudioEvent*>(message)->type == AudioEventVolumeUpdate) {
    kova_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventAudioVolume);
  }
}

// The services are asked before the GUI lock is taken, never under it.
void status_bar_custom_event_callback(uint32_t events, void* context) {
  auto* bar = static_cast<StatusBar*>(context);
  // These start at zero and are fetched only for the bits that are set. Each setter below tests
  // the same bit as its fetch, so a placeholder never reaches a widget.
  PowerInfo info{};
  float volume = 0;
  bool usb = false;
  // The mask 3 covers the charging-state bit (1) and the charge-amount bit (2), so when both are
  // set they are drawn from one reading.
  if ((events & StatusBarUpdateEventAnyPower) != 0) power_get_info(bar->power, &info);
  if ((events & StatusBarUpdateEventAudioVolume) != 0) volume = audio_get_volume(bar->audio);
  if ((events & StatusBarUpdateEventUsbConnectionState) != 0) usb = power_is_usb_connected(bar->power);

  // One lock spans all the changes, so the indicators touched in this pass change together.
  gui_lock(bar->gui);
  if ((events & StatusBarUpdateEventPowerChargingState) != 0) {
    battery_status_indicator_set_charging_state(bar->battery_status_indicator, info.is_charging);
  }
  if ((events & StatusBarUpdateEventPowerChargeAmount) != 0) {
    // A battery reported as full shows 100 even if its measured charge is lower, such as 97.
    battery_status_indicator_set_charge_amount(bar->battery_status_indicator, info.is_full_charged ? 100 : info.charge);
  }
  if ((events & StatusBarUpdateEventUsbConnectionState) != 0) {
    usb_status_indicator_set_connection_state(bar->usb_status_indicator, usb);
  }
  if ((events & StatusBarUpdateEventAudioVolume) != 0) {
    audio_status_indicator_set_volume(bar->audio_status_indicator, volume);
  }
  gui_unlock(bar->gui);
}

// Runs in the service's thread before its loop starts. It opens the services, reads their values,
// builds the widgets under the GUI lock, and only then connects the event sources.
StatusBar* status_bar_alloc() {
  kova_hal_sdmmc_setup_wait();  // the icons are among a new card's last files
  auto* bar = new StatusBar{};
  bar->event_loop = kova_event_loop_alloc();
  bar->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  bar->power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  bar->audio = static_cast<Audio*>(kova_record_open(RECORD_AUDIO));

  // Events announce changes only, so the first picture needs the values read directly. This
  // happens before gui_lock for the same reason as in the event callback.
  PowerInfo info{};
  power_get_info(bar->power, &info);
  bool usb = power_is_usb_connected(bar->power);
  float volume = audio_get_volume(bar->audio);

  gui_lock(bar->gui);
  Widget* root = gui_layer_get_root_widget(gui_get_layer(bar->gui, GuiLayerIdSystem), GuiDisplayIdBack);
  FlexLayout* layout = flex_layout_alloc(root, FlexLayoutTypeColumn);
  Widget* column = flex_layout_get_base(layout);
  widget_set_align(column, AlignRightMid);
  widget_set_width(column, 12);
  widget_set_padding(column, 0, 0, 2, 1);
  flex_layout_set_spacing(layout, 3);
  // The Bluetooth and Wi-Fi indicators are only created here; no event bit of this service leads
  // to them.
  bar->ble_status_indicator = ble_status_indicator_alloc(column);
  bar->wifi_status_indicator = wifi_status_indicator_alloc(column);
  bar->audio_status_indicator = audio_status_indicator_alloc(column);
  bar->usb_status_indicator = usb_status_indicator_alloc(column);
  bar->battery_status_indicator = battery_status_indicator_alloc(column);
  audio_status_indicator_set_volume(bar->audio_status_indicator, volume);
  usb_status_indicator_set_connection_state(bar->usb_status_indicator, usb);
  Widget* battery = battery_status_indicator_get_base(bar->battery_status_indicator);
  // The battery is a child of the column but takes no place in its flow. It is pinned to the
  // bottom edge, while the other four are stacked by the layout.
  widget_set_ignore_layout(battery, true);
  widget_set_align(battery, AlignBottomMid);
  battery_status_indicator_set_error_state(bar->battery_status_indicator, false);
  battery_status_indicator_set_charging_state(bar->battery_status_indicator, info.is_charging);
  battery_status_indicator_set_charge_amount(bar->battery_status_indicator, info.charge);
  gui_unlock(bar->gui);

  // Set before the subscriptions, so that a handler exists by the time a publisher can raise a
  // bit.
  kova_event_loop_set_custom_event_callback(bar->event_loop, status_bar_custom_event_callback, bar);
  kova_pubsub_subscribe(power_get_pubsub(bar->power), power_events_callback, bar);
  kova_pubsub_subscribe(audio_get_pubsub(bar->audio), audio_events_callback, bar);
  // The record appears only after the widgets and subscriptions exist, so whoever opens it gets a
  // complete bar.
  kova_record_create(RECORD_STATUS_BAR, bar);
  return bar;
}

}  // namespace

int32_t status_bar_srv(void*) {
  StatusBar* bar = status_bar_alloc();
  kova_event_loop_run(bar->event_loop);
  return 0;
}
