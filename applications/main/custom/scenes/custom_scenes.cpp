/*
 * Defines the screens of the custom status: a start menu, the keep-out sign and a setup menu that
 * leads on to the theme screen. Menu callbacks do not change screens themselves; they send the
 * chosen index as a custom event, and the scene's event handler then asks the scene manager to
 * move on. The sign and setup scenes build their widgets on entry, keep them in data obtained from
 * the scene manager, and free them on exit, under the GUI lock both times.
 */
#include "custom/scenes/custom_scenes.h"

#include "kova/core/check.h"

namespace {

constexpr StatusAppStartAssets kStartAssets = {CUSTOM_ANIMATION("start_logo_custom_41x16.anim"),
                                               CUSTOM_ANIMATION("start_menu_31x16.anim"),
                                               CUSTOM_IMAGE("start_12x12.bin"), CUSTOM_IMAGE("setup_12x12.bin")};

// The cast is unchecked: T must be the type whose size the current scene gives in its Scene entry
// at the end.
template <class T>
T* scene_data(CustomApp* app) {
  return static_cast<T*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// ---- Start: the animated START / SETUP menu --------------------------------

void start_menu_callback(uint32_t index, void* context) {
  kova_assert(index < CustomSceneStartMenuIndexMax && context != nullptr);
  custom_send_custom_event(static_cast<CustomApp*>(context), index);
}

void start_on_enter(void* context) {
  auto* app = static_cast<CustomApp*>(context);
  status_app_scene_start_enter(app, scene_data<CustomSceneStart>(app), &kStartAssets, start_menu_callback, app);
}

bool start_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<CustomApp*>(context);
  if (event->type == SceneManagerEventTypeBack) return true;  // the application stays
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == CustomSceneStartMenuIndexStart) {
    status_app_scene_start_show_card(app);
    // The transition is prepared before the scene changes and started at the end of
    // timer_on_enter, when the new widgets are in place.
    custom_prepare_transition(app, CustomTransitionTypeSelect);
    scene_manager_next_scene(app->scene_manager, CustomAppSceneIdTimer);
  } else if (event->event == CustomSceneStartMenuIndexSetup) {
    // SETUP is pushed here and popped by the setup scene's Back handler; the two must stay paired.
    custom_push_location(app, "SETUP");
    scene_manager_next_scene(app->scene_manager, CustomAppSceneIdSetup);
  }
  return true;
}

void start_on_exit(void* context) {
  auto* app = static_cast<CustomApp*>(context);
  status_app_scene_start_exit(app, scene_data<CustomSceneStart>(app));
}

// ---- Status: the keep-out sign, lights in the work colour, switch on --------

// The GUI thread: keys other than the application's Back do nothing here.
bool timer_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  return false;
}

void timer_on_enter(void* context) {
  auto* app = static_cast<CustomApp*>(context);
  auto* scene = scene_data<CustomSceneTimer>(app);
  gui_lock(app->gui);
  gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), timer_input_callback, app);
  scene->front_flex = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
  flex_layout_set_spacing(scene->front_flex, 2);
  scene->timer_indicator = timer_indicator_alloc(flex_layout_get_base(scene->front_flex));
  timer_indicator_set_anim_sources(scene->timer_indicator, &custom_indicator_anim_sources);
  timer_card_show_header(app->timer_card, true);
  gui_unlock(app->gui);
  // The GUI lock is released around these two calls, so lights and Matter are switched without
  // holding up the GUI, and is then taken again to set the sign.
  custom_set_status_lights(app, CustomStatusLightsTypeWork);
  custom_set_matter(app, true);
  gui_lock(app->gui);
  timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateWorkBig);
  gui_unlock(app->gui);
  custom_start_transition(app);
}

bool timer_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<CustomApp*>(context);
  if (event->type != SceneManagerEventTypeBack) return false;
  custom_prepare_transition(app, CustomTransitionTypeDefault);
  // Goes back to Start by its id and not by one step, so the result does not depend on which scene
  // lies directly beneath.
  scene_manager_search_and_switch_to_previous_scene(app->scene_manager, CustomAppSceneIdStart);
  return true;
}

void timer_on_exit(void* context) {
  auto* app = static_cast<CustomApp*>(context);
  auto* scene = scene_data<CustomSceneTimer>(app);
  custom_set_status_lights(app, CustomStatusLightsTypeOff);
  custom_set_matter(app, false);
  gui_lock(app->gui);
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), timer_input_callback);
  timer_card_show_header(app->timer_card, false);
  timer_card_show_time(app->timer_card, false);
  // The indicator was allocated inside this layout and gets no free of its own here. The scene
  // data is then reset, so no stale pointers stay behind.
  flex_layout_free(scene->front_flex);
  gui_unlock(app->gui);
  *scene = CustomSceneTimer{};
}

// ---- Setup: one entry, Theme ---------------------------------------------------

void setup_menu_callback(uint32_t index, void* context) {
  // The menu has a single entry, so its index is the one value accepted.
  kova_assert(index == CustomSceneSetupMenuIndexTheme && context != nullptr);
  custom_send_custom_event(static_cast<CustomApp*>(context), index);
}

void setup_on_enter(void* context) {
  auto* app = static_cast<CustomApp*>(context);
  auto* scene = scene_data<CustomSceneSetup>(app);
  gui_lock(app->gui);
  scene->front_menu = menu_alloc(app->front_window);
  menu_add_item(scene->front_menu, "Theme", "", CUSTOM_IMAGE("theme_8x8.bin"), CustomSceneSetupMenuIndexTheme,
                setup_menu_callback, app);
  scene->back_menu = menu_alloc(app->back_window);
  // The back display's copy carries no callback, so one choice sends one event, from the front
  // menu.
  menu_add_item(scene->back_menu, "THEME", "", CUSTOM_IMAGE("theme_12x12.bin"), CustomSceneSetupMenuIndexTheme, nullptr,
                nullptr);
  gui_unlock(app->gui);
}

bool setup_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<CustomApp*>(context);
  if (event->type == SceneManagerEventTypeBack) {
    // Undoes the push made on the way in from Start. Returning false leaves the step back to the
    // scene manager, unlike the Start scene, which returns true to stay.
    custom_pop_location(app);
    return false;
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == CustomSceneSetupMenuIndexTheme) {
    custom_push_location(app, "THEME");
    scene_manager_next_scene(app->scene_manager, CustomAppSceneIdSetupTheme);
  }
  return true;
}

void setup_on_exit(void* context) {
  auto* app = static_cast<CustomApp*>(context);
  auto* scene = scene_data<CustomSceneSetup>(app);
  gui_lock(app->gui);
  menu_free(scene->front_menu);
  menu_free(scene->back_menu);
  gui_unlock(app->gui);
  *scene = CustomSceneSetup{};
}

// The size in each entry must match the type its handlers pass to scene_data: kTimer gives
// sizeof(CustomSceneTimer), and the timer handlers cast to CustomSceneTimer.
constexpr Scene kStart = {start_on_enter, start_on_exit, start_on_event, sizeof(CustomSceneStart)};
constexpr Scene kTimer = {timer_on_enter, timer_on_exit, timer_on_event, sizeof(CustomSceneTimer)};
constexpr Scene kSetup = {setup_on_enter, setup_on_exit, setup_on_event, sizeof(CustomSceneSetup)};

}  // namespace

// In the order of CustomAppSceneId.
const Scene* const custom_scenes[CustomAppSceneIdMax] = {&kStart, &kTimer, &kSetup, &status_app_scene_setup_theme};
