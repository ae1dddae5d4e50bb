// Connect Wi-Fi: pairing needs the link. The screen says how to connect,
// with a QR code of the help page, and goes back by itself (to the pairing
// screen) once the poller sees the link up.
#include "kova/core/check.h"
#include "settings/scenes/settings_scenes.h"

namespace {

constexpr uint32_t SceneCustomEventWifiUp = SettingsCustomEventSceneEventsStart;
constexpr int32_t kColumnWidth = 110;

SettingsSceneConnectWifi* data(SettingsApp* app) {
  return static_cast<SettingsSceneConnectWifi*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// The poller's thread. Never waits: with the queue full the event is not
// posted, and the poller tells again at its next poll.
bool wifi_callback(void* context, WifiPollerState state) {
  if (state != WifiPollerStateLinkUp) return true;
  return settings_post_custom_event_from_gui(static_cast<SettingsApp*>(context), SceneCustomEventWifiUp);
}

}  // namespace

void settings_scene_connect_wifi_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneConnectWifi* scene = data(app);
  wifi_poller_set_callback(app->wifi, wifi_callback, app);
  gui_lock(app->gui);
  settings_show_nav_bar(app, true);
  scene->status_view = status_view_alloc(app->front_scene_window);
  status_view_set_icon(scene->status_view, SETTINGS_IMAGE("wifi_front_7x7.bin"));
  status_view_set_header(scene->status_view, "Connect to Wi-Fi\nto pair the device");

  scene->left_column = flex_layout_alloc(app->back_scene_window, FlexLayoutTypeColumn);
  Widget* column = flex_layout_get_base(scene->left_column);
  flex_layout_set_spacing(scene->left_column, 4);
  // Beside the QR code; the column stretches its children to its width.
  widget_set_size(column, kColumnWidth, kWidgetSizeContent);
  widget_set_align(column, AlignLeftMid);
  widget_set_padding(column, 5, 0, 0, 0);
  scene->wifi_icon = image_alloc(column);
  image_set_source(scene->wifi_icon, SETTINGS_IMAGE("wifi_back_12x12.bin"));
  scene->connect_message = label_alloc(column);
  label_set_text(scene->connect_message, "Connect TAVO Bar\nto Wi-Fi via PC\nor TAVO App");
  label_set_line_spacing(scene->connect_message, 2);

  scene->help_url = qr_code_alloc(app->back_scene_window);
  qr_code_set_size(scene->help_url, 33);
  widget_set_align(qr_code_get_base(scene->help_url), AlignTopRight);
  widget_set_pos(qr_code_get_base(scene->help_url), -3, 0);
  qr_code_set_data(scene->help_url, SETTINGS_WIFI_HELP_URL);
  gui_unlock(app->gui);
  // The link may have come up before the callback was in place.
  if (wifi_poller_get_state(app->wifi) == WifiPollerStateLinkUp) {
    settings_send_custom_event(app, SceneCustomEventWifiUp);
  }
}

bool settings_scene_connect_wifi_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  if (event->type == SceneManagerEventTypeBack) {
    settings_pop_location(app);
    // Straight to the main menu, not to the pairing screen below.
    kova_check(scene_manager_search_and_switch_to_previous_scene(app->scene_manager, SettingsAppSceneMain));
    return true;
  }
  if (event->type != SceneManagerEventTypeCustom || event->event != SceneCustomEventWifiUp) return false;
  kova_check(scene_manager_previous_scene(app->scene_manager));
  return true;
}

void settings_scene_connect_wifi_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneConnectWifi* scene = data(app);
  wifi_poller_set_callback(app->wifi, nullptr, nullptr);
  gui_lock(app->gui);
  status_view_free(scene->status_view);
  flex_layout_free(scene->left_column);
  qr_code_free(scene->help_url);
  gui_unlock(app->gui);
  *scene = SettingsSceneConnectWifi{};
}
