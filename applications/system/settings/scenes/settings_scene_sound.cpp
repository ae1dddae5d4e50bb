// The volume: a slider on each display; the front one takes the keys and
// reports, the back one follows the same keys. Each change plays a short
// sample at the new volume.
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "settings/scenes/settings_scenes.h"

// Lets the user set the volume with a slider on each display. The front slider's callback runs on
// the GUI side: it stores the new value in the scene data and posts an event, and the event
// handler applies the value and plays the sample. Ok and Start take a similar path, posting an
// event that the handler turns into a Back. The input callback and both sliders are set up on
// enter and removed on exit, under the GUI lock.
#define TAG "Settings"

namespace {

// Numbered from the same start as the other scenes' events, so a value has its meaning only while
// this scene is current.
constexpr uint32_t SceneCustomEventVolumeChanged = SettingsCustomEventSceneEventsStart;
constexpr uint32_t SceneCustomEventBackPressed = SettingsCustomEventSceneEventsStart + 1;
constexpr const char* kVolumeSample = SETTINGS_ASSETS "/sounds/volume_change.snd";

SettingsSceneSound* data(SettingsApp* app) {
  return static_cast<SettingsSceneSound*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// The GUI thread, lock held: Ok and Start leave the screen as Back does.
bool sound_input_callback(const InputEvent* event, void* context) {
  if (event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
  // Posted rather than acted on here: leaving the scene frees the sliders under the GUI lock,
  // which this callback already runs under.
  settings_post_custom_event_from_gui(static_cast<SettingsApp*>(context), SceneCustomEventBackPressed);
  return true;
}

void slider_callback(int32_t value, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  // The cast loses nothing, as the slider's range is 0 to 100. The atomic holds only the latest
  // value: if 55 and 60 arrive before the first event is handled, both events apply 60.
  data(app)->volume.store(static_cast<uint8_t>(value));
  settings_post_custom_event_from_gui(app, SceneCustomEventVolumeChanged);
}

SliderView* slider_alloc(Widget* parent, uint8_t level, const char* on_icon, const char* off_icon) {
  SliderView* slider = slider_view_alloc(parent);
  slider_view_set_range(slider, 0, 100);
  slider_view_set_step(slider, 5);
  slider_view_set_value(slider, level);
  slider_view_set_suffix(slider, "%");
  // Level 1 before level 0: any volume above 0 shows the "on" icon.
  slider_view_add_level_image(slider, 1, on_icon);
  slider_view_add_level_image(slider, 0, off_icon);
  return slider;
}

}  // namespace

void settings_scene_sound_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneSound* scene = data(app);
  const uint8_t level = settings_volume_get(app);
  scene->volume.store(level);
  gui_lock(app->gui);
  gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), sound_input_callback, app);
  scene->front_slider = slider_alloc(app->front_scene_window, level, SETTINGS_IMAGE("sound_on_front_7x7.bin"),
                                     SETTINGS_IMAGE("sound_off_front_7x7.bin"));
  slider_view_set_bar_gradient(scene->front_slider, color_hex_to_rgb(0x104224), color_hex_to_rgb(0x16A34A));
  // Only the front slider reports; a callback on the back one as well would post two events for
  // one key.
  slider_view_set_callback(scene->front_slider, slider_callback, app);
  scene->back_slider = slider_alloc(app->back_scene_window, level, SETTINGS_IMAGE("sound_on_back_12x12.bin"),
                                    SETTINGS_IMAGE("sound_off_back_12x12.bin"));
  gui_unlock(app->gui);
}

bool settings_scene_sound_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  if (event->type == SceneManagerEventTypeBack) {
    settings_pop_location(app);
    return false;
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == SceneCustomEventVolumeChanged) {
    // Set before playing, so the sample is heard at the new volume. A sample that fails to play is
    // only logged, and the volume stays changed.
    settings_volume_set(app, data(app)->volume.load());
    if (!audio_play_file(app->audio, kVolumeSample)) KOVA_LOG_W(TAG, "Cannot play %s", kVolumeSample);
    return true;
  }
  if (event->event == SceneCustomEventBackPressed) {
    // Sends Back through the scene manager, so Ok and Start also reach the branch above that pops
    // the location.
    scene_manager_handle_back_event(app->scene_manager);
    return true;
  }
  return false;
}

void settings_scene_sound_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneSound* scene = data(app);
  gui_lock(app->gui);
  // Removed with the sliders; otherwise Ok and Start would go on posting this scene's event on
  // later screens.
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), sound_input_callback);
  slider_view_free(scene->front_slider);
  slider_view_free(scene->back_slider);
  gui_unlock(app->gui);
  scene->front_slider = nullptr;
  scene->back_slider = nullptr;
}
