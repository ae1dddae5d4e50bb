// The title screen: "SETTINGS" on both displays until Ok or Start.
#include "kova/core/check.h"
#include "settings/scenes/settings_scenes.h"

namespace {

// Shows the title cards and keeps the front one animated until the user goes on to the main menu.
// An input callback on the GUI thread turns Ok and Start into an event, and the event handler
// opens the menu. A timer on the application's event loop starts the background waves, taking the
// GUI lock for each. The scene data outlives the cards and remembers that the title was shown
// before, so the opening animation runs only on the first enter.
constexpr uint32_t SceneCustomEventStartOrOkClicked = SettingsCustomEventSceneEventsStart;
constexpr uint32_t kFirstBackgroundMs = 1000;
// Counted from the first wave: with a first delay of 1000 ms the waves start about 1000, 6000 and
// 11000 ms after entering.
constexpr uint32_t kBackgroundPeriodMs = 5000;

// The values are row numbers of in_out_anim_infos, so the two must keep the same order.
typedef enum : uint8_t {
  SettingsSceneStartInOutAnimTypeNone = 0,
  SettingsSceneStartInOutAnimTypeEnter = 1,
  SettingsSceneStartInOutAnimTypeExit = 2,
} SettingsSceneStartInOutAnimType;

typedef struct {
  uint32_t icon_start;
  uint32_t icon_stop;
} SettingsSceneStartInOutAnimInfo;

// None starts and stops at 59, which is where Enter ends, so a return to the title shows the
// finished icon at once. Exit goes on from there, 60 to 67.
constexpr SettingsSceneStartInOutAnimInfo in_out_anim_infos[] = {{59, 59}, {0, 59}, {60, 67}};

SettingsSceneStart* data(SettingsApp* app) {
  return static_cast<SettingsSceneStart*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Takes no lock itself; both callers hold the GUI lock around it.
void run_icon(SettingsSceneStart* scene, SettingsSceneStartInOutAnimType type) {
  anim_title_card_run_icon_anim(scene->front_card, in_out_anim_infos[type].icon_start,
                                in_out_anim_infos[type].icon_stop);
}

// The GUI thread, lock held.
bool start_input_callback(const InputEvent* event, void* context) {
  if (event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
  settings_post_custom_event_from_gui(static_cast<SettingsApp*>(context), SceneCustomEventStartOrOkClicked);
  return true;
}

// Runs on the application's event loop, not the GUI thread, so it has to take the lock itself.
void background_timer(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneStart* scene = data(app);
  gui_lock(app->gui);
  anim_title_card_run_background_anim(scene->front_card);
  gui_unlock(app->gui);
  // After the first wave a second after entering, one every five seconds.
  if (scene->is_timer_initial_run) kova_event_loop_timer_start(scene->timer, kBackgroundPeriodMs);
}

}  // namespace

void settings_scene_start_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneStart* scene = data(app);
  gui_lock(app->gui);
  gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), start_input_callback, app);
  scene->front_card = anim_title_card_alloc(app->front_scene_window);
  anim_title_card_set_title(scene->front_card, "SETTINGS");
  anim_title_card_set_icon(scene->front_card, SETTINGS_ASSETS "/animations/settings_front_13x13.anim");
  run_icon(scene,
           scene->is_not_first_enter ? SettingsSceneStartInOutAnimTypeNone : SettingsSceneStartInOutAnimTypeEnter);
  // Never cleared here, so a return from the main menu gets the still icon.
  scene->is_not_first_enter = true;
  scene->back_card = title_card_alloc(app->back_scene_window);
  title_card_set_title(scene->back_card, "SETTINGS");
  title_card_set_icon(scene->back_card, SETTINGS_IMAGE("settings_back_18x18.bin"));
  settings_show_nav_bar(app, false);
  gui_unlock(app->gui);
  scene->is_timer_initial_run = true;
  scene->timer = kova_event_loop_timer_alloc(app->event_loop, background_timer, KovaEventLoopTimerTypePeriodic, app);
  // Started last, when front_card exists, since the timer's callback draws on it.
  kova_event_loop_timer_start(scene->timer, kFirstBackgroundMs);
}

bool settings_scene_start_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  if (event->type == SceneManagerEventTypeBack) return true;  // the title cannot be left with Back
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == SceneCustomEventStartOrOkClicked) {
    scene_manager_next_scene(app->scene_manager, SettingsAppSceneMain);
    return true;
  }
  // Plays the closing part of the icon animation but does not leave the scene; the cards stay
  // until on_exit.
  if (event->event == SettingsCustomEventAboutToExit) {
    gui_lock(app->gui);
    run_icon(data(app), SettingsSceneStartInOutAnimTypeExit);
    gui_unlock(app->gui);
    return true;
  }
  return false;
}

void settings_scene_start_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneStart* scene = data(app);
  // Freed before the cards, because its callback uses front_card and the timer itself.
  kova_event_loop_timer_free(scene->timer);
  scene->timer = nullptr;
  gui_lock(app->gui);
  // Taken off the layer so that Ok and Start no longer post this scene's event once another scene
  // is shown.
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), start_input_callback);
  anim_title_card_free(scene->front_card);
  title_card_free(scene->back_card);
  gui_unlock(app->gui);
  scene->front_card = nullptr;
  scene->back_card = nullptr;
}
