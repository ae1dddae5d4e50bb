// The start screen: the animated START / SETUP menu on the front, the same
// two items on the back.
#include "kova/core/check.h"
#include "tavo/scenes/tavo_scenes.h"

namespace {

// Runs the start menu and decides where a session begins. The menu callback posts the chosen index
// as a custom event, and the event handler then opens the setup, the overview or the timer scene.
// Building and freeing the screen is left to the shared status_app functions, which work on this
// scene's data.
constexpr StatusAppStartAssets kAssets = {TAVO_ANIMATION("start_logo_41x16.anim"),
                                          TAVO_ANIMATION("start_menu_31x16.anim"), TAVO_IMAGE("start_12x12.bin"),
                                          TAVO_IMAGE("setup_12x12.bin")};

void tavo_scene_start_menu_callback(uint32_t index, void* context) {
  kova_assert(index < TavoSceneStartMenuIndexMax && context != nullptr);
  tavo_post_custom_event_from_gui(static_cast<TavoApp*>(context), index);
}

}  // namespace

void tavo_scene_start_on_enter(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  // The last argument is the menu callback's context, which it casts back to TavoApp.
  status_app_scene_start_enter(app, tavo_scene_data<TavoSceneStart>(app), &kAssets, tavo_scene_start_menu_callback,
                               app);
}

bool tavo_scene_start_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<TavoApp*>(context);
  if (event->type == SceneManagerEventTypeBack) return true;  // the application stays
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == TavoSceneStartMenuIndexStart) {
    status_app_scene_start_show_card(app);
    tavo_prepare_transition(app, TavoTransitionTypeSelect);
    // Read at the press, so the choice follows the engine's current mode: Interval passes through
    // the overview, while Simple and Infinite go directly to the timer.
    TavoTimerConfig config;
    tavo_timer_get_config(app->tavo_timer, &config);
    scene_manager_next_scene(app->scene_manager,
                             config.mode == TavoTimerModeInterval ? TavoAppSceneIdOverview : TavoAppSceneIdTimer);
  } else if (event->event == TavoSceneStartMenuIndexSetup) {
    tavo_push_location(app, "SETUP");
    scene_manager_next_scene(app->scene_manager, TavoAppSceneIdSetup);
  }
  return true;
}

void tavo_scene_start_on_exit(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  status_app_scene_start_exit(app, tavo_scene_data<TavoSceneStart>(app));
}
