// "Restarting device..." on both displays for a moment, then the restart of
// both processors. The moment is a timer of the application's loop, so the
// thread keeps answering its signals meanwhile. The restart was asked for
// (pairings may already be gone): an exit before the moment restarts at once.
#include "kova/core/check.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/record.h"
#include "power/power.h"
#include "settings/scenes/settings_scenes.h"

namespace {

// Long enough to read the screen; the GUI renders on meanwhile.
constexpr uint32_t kRebootDelayMs = 2500;

SettingsSceneReboot* data(SettingsApp* app) {
  return static_cast<SettingsSceneReboot*>(scene_manager_get_current_scene_data(app->scene_manager));
}

void reboot() {
  auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  // Does not return: both processors restart.
  power_reboot(power, PowerRebootNormal);
  kova_record_close(RECORD_POWER);
}

void reboot_timer(void*) { reboot(); }

StatusView* status_alloc(Widget* parent, const char* icon) {
  StatusView* view = status_view_alloc(parent);
  status_view_set_icon(view, icon);
  status_view_set_header(view, "Restarting device...");
  return view;
}

}  // namespace

void settings_scene_reboot_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneReboot* scene = data(app);
  gui_lock(app->gui);
  settings_show_nav_bar(app, true);
  scene->statuses[0] = status_alloc(app->front_scene_window, SETTINGS_IMAGE("spinner_front_7x7.bin"));
  scene->statuses[1] = status_alloc(app->back_scene_window, SETTINGS_IMAGE("spinner_back_16x16.bin"));
  gui_unlock(app->gui);
  kova_check(scene->timer == nullptr);
  scene->timer = kova_event_loop_timer_alloc(app->event_loop, reboot_timer, KovaEventLoopTimerTypeOnce, nullptr);
  kova_event_loop_timer_start(scene->timer, kRebootDelayMs);
}

// Back is kept from the scene manager, which would leave the screen and drop
// the restart; nothing else is this screen's.
bool settings_scene_reboot_on_event(const SceneManagerEvent* event, void*) {
  return event->type == SceneManagerEventTypeBack;
}

void settings_scene_reboot_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneReboot* scene = data(app);
  gui_lock(app->gui);
  status_view_free(scene->statuses[0]);
  status_view_free(scene->statuses[1]);
  gui_unlock(app->gui);
  scene->statuses[0] = nullptr;
  scene->statuses[1] = nullptr;
  kova_event_loop_timer_free(scene->timer);
  scene->timer = nullptr;
  // Only an exit of the application leaves this screen before its timer.
  reboot();
}
