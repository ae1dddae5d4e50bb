/*
 * Binds the screens' enter, exit and event handlers and their data sizes into the table the scene
 * manager is given, and holds what several screens share: indicator animations, progress bar
 * presets and input callback helpers. A scene's id is its position in the table, and the last
 * position borrows the theme screen of the status application. An input callback gets the
 * application as context and turns a key into a custom event, which the screen's event handler can
 * then act on in the application thread.
 */
#include "tavo/scenes/tavo_scenes.h"

#include "kova/core/check.h"

// TAVO_SCENE(timer) declares tavo_scene_timer_on_enter, _on_event and _on_exit by token pasting. A
// screen's definitions must use exactly these names and parameters, or the Scene constants below
// fail to link.
#define TAVO_SCENE(name)                                                            \
  void tavo_scene_##name##_on_enter(void* context);                                 \
  bool tavo_scene_##name##_on_event(const SceneManagerEvent* event, void* context); \
  void tavo_scene_##name##_on_exit(void* context);

TAVO_SCENE(start)
TAVO_SCENE(overview)
TAVO_SCENE(timer)
TAVO_SCENE(next)
TAVO_SCENE(progress)
TAVO_SCENE(setup)
TAVO_SCENE(setup_timer)

namespace {

// The initialisers run enter, exit, event, unlike the macro's order. Enter and exit have the same
// type, so swapping them would still compile.
constexpr Scene tavo_scene_start = {tavo_scene_start_on_enter, tavo_scene_start_on_exit, tavo_scene_start_on_event,
                                    sizeof(TavoSceneStart)};
constexpr Scene tavo_scene_overview = {tavo_scene_overview_on_enter, tavo_scene_overview_on_exit,
                                       tavo_scene_overview_on_event, sizeof(TavoSceneOverview)};
constexpr Scene tavo_scene_timer = {tavo_scene_timer_on_enter, tavo_scene_timer_on_exit, tavo_scene_timer_on_event,
                                    sizeof(TavoSceneTimer)};
constexpr Scene tavo_scene_next = {tavo_scene_next_on_enter, tavo_scene_next_on_exit, tavo_scene_next_on_event,
                                   sizeof(TavoSceneNext)};
constexpr Scene tavo_scene_progress = {tavo_scene_progress_on_enter, tavo_scene_progress_on_exit,
                                       tavo_scene_progress_on_event, sizeof(TavoSceneProgress)};
constexpr Scene tavo_scene_setup = {tavo_scene_setup_on_enter, tavo_scene_setup_on_exit, tavo_scene_setup_on_event,
                                    sizeof(TavoSceneSetup)};
constexpr Scene tavo_scene_setup_timer = {tavo_scene_setup_timer_on_enter, tavo_scene_setup_timer_on_exit,
                                          tavo_scene_setup_timer_on_event, sizeof(TavoSceneSetupTimer)};

}  // namespace

// In the order of TavoAppSceneId.
// clang-format off
const Scene* const tavo_scenes[TavoAppSceneIdMax] = {
    &tavo_scene_start, &tavo_scene_overview,     &tavo_scene_timer,       &tavo_scene_next,
    &tavo_scene_progress, &tavo_scene_setup, &tavo_scene_setup_timer, &status_app_scene_setup_theme,
};
// clang-format on

const TimerIndicatorAnimSources tavo_indicator_anim_sources = {
    .states = {TAVO_ANIMATION("tavo_label_40x14.anim"), TAVO_ANIMATION("rest_label_40x14.anim"),
               TAVO_ANIMATION("tavo_label_70x14.anim"), TAVO_ANIMATION("rest_label_70x14.anim")},
    .transitions = {TAVO_ANIMATION("tavo_label_transition_70x14.anim")},
};

const TimerBarPreset tavo_progress_bar[2] = {
    {TAVO_ANIMATION("progress_bar_tavo_71x1.anim"), {.b = 0, .g = 0, .r = 74}},
    {TAVO_ANIMATION("progress_bar_rest_71x1.anim"), {.b = 40, .g = 59, .r = 0}},
};

// Long presses and other keys return false and post nothing. A short Start counts as handled even
// when the full queue dropped its event.
bool tavo_scene_short_start_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  if (event->type != InputTypeShort || event->key != InputKeyStart) return false;
  tavo_post_custom_event_from_gui(static_cast<TavoApp*>(context), TavoCustomEventStartShortPressed);
  return true;
}

// The application goes in as the callback's context, which is what
// tavo_scene_short_start_input_callback casts back to TavoApp. Removal looks on the same layer and
// names the callback alone.
void tavo_scene_add_input_callback(TavoApp* app, GuiInputCallback callback) {
  gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), callback, app);
}

void tavo_scene_remove_input_callback(TavoApp* app, GuiInputCallback callback) {
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), callback);
}
