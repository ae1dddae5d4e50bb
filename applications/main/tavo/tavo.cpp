#include "tavo/tavo.h"

#include <cstdlib>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "tavo/scenes/tavo_scenes.h"
#include "tavo/tavo_i.h"

#define TAG "Tavo"

namespace {

constexpr uint32_t kQueueSize = 8;
constexpr int32_t kNavBarHeight = 20;
constexpr int32_t kBackSpacing = 2;

// The GUI thread, gui_lock held: only Short Back is the application's.
bool tavo_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  auto* app = static_cast<TavoApp*>(context);
  if (event->type != InputTypeShort || event->key != InputKeyBack) return false;
  if (kova_message_queue_put(app->input_queue, event, 0) != KovaStatusOk) KOVA_LOG_D(TAG, "Back dropped, queue full");
  return true;
}

void tavo_input_queue_callback(void* object, void* context) {
  kova_assert(context != nullptr);
  auto* app = static_cast<TavoApp*>(context);
  kova_assert(object == app->input_queue);
  InputEvent event;
  while (kova_message_queue_get(app->input_queue, &event, 0) == KovaStatusOk) {
    if (event.type == InputTypeShort && event.key == InputKeyBack) scene_manager_handle_back_event(app->scene_manager);
  }
}

void tavo_event_queue_callback(void* object, void* context) {
  kova_assert(context != nullptr);
  auto* app = static_cast<TavoApp*>(context);
  kova_assert(object == app->event_queue);
  uint32_t event;
  while (kova_message_queue_get(app->event_queue, &event, 0) == KovaStatusOk) {
    scene_manager_handle_custom_event(app->scene_manager, event);
  }
}

void tavo_build_windows(TavoApp* app) {
  gui_lock(app->gui);
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
  gui_layer_add_input_callback(layer, tavo_input_callback, app);
  Widget* front_root = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
  app->front_window = widget_alloc(front_root);
  // After the window, so above it.
  app->transition_overlay = transition_overlay_alloc(front_root);
  transition_overlay_set_pressed_widget(app->transition_overlay, app->front_window);

  app->back_container = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
  flex_layout_set_spacing(app->back_container, kBackSpacing);
  Widget* column = flex_layout_get_base(app->back_container);
  app->nav_bar = nav_bar_alloc(column);
  Widget* bar = nav_bar_get_base(app->nav_bar);
  widget_set_height(bar, kNavBarHeight);
  widget_set_padding(bar, 2, 2, 0, 0);
  nav_bar_set_header_image(app->nav_bar, TAVO_IMAGE("header_tavo_39x16.bin"));
  flex_layout_set_child_widget_grow(app->back_container, bar, 0);
  app->back_window = widget_alloc(column);
  flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);
  app->timer_card = timer_card_alloc(column);
  gui_unlock(app->gui);
}

}  // namespace

const TavoStatusLightsPreset tavo_status_lights[TavoStatusLightsTypeMax] = {
    {StatusLightsPresetOff, {.b = 0, .g = 0, .r = 0}},
    {StatusLightsPresetStaticColor, {.b = 0, .g = 0, .r = 150}},
    {StatusLightsPresetStaticColor, {.b = 5, .g = 150, .r = 10}},
};

TavoApp* tavo_alloc(void) {
  auto* app = static_cast<TavoApp*>(malloc(sizeof(TavoApp)));
  app->event_loop = kova_event_loop_alloc();
  app->input_queue = kova_message_queue_alloc(kQueueSize, sizeof(InputEvent));
  app->event_queue = kova_message_queue_alloc(kQueueSize, sizeof(uint32_t));
  app->scene_manager = scene_manager_alloc(tavo_scenes, TavoAppSceneIdMax, app);

  app->tavo_timer = tavo_timer_alloc();
  app->status_lights = static_cast<StatusLights*>(kova_record_open(RECORD_STATUS_LIGHTS));
  app->audio = static_cast<Audio*>(kova_record_open(RECORD_AUDIO));
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  app->matter = static_cast<MatterSrv*>(kova_record_open(RECORD_MATTER));

  if (tavo_settings_load(&app->settings)) {
    tavo_timer_set_config(app->tavo_timer, &app->settings.timer_config);
  } else {
    KOVA_LOG_W(TAG, "Loading default settings");
    tavo_timer_get_config(app->tavo_timer, &app->settings.timer_config);
    tavo_settings_save(&app->settings);
  }

  tavo_build_windows(app);
  kova_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, KovaEventLoopEventIn,
                                          tavo_input_queue_callback, app);
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn,
                                          tavo_event_queue_callback, app);

  scene_manager_next_scene(app->scene_manager, TavoAppSceneIdStart);
  tavo_set_status_lights(app, TavoStatusLightsTypeOff);
  tavo_set_matter(app, false);
  return app;
}

void tavo_free(TavoApp* app) {
  kova_assert(app != nullptr);
  tavo_set_status_lights(app, TavoStatusLightsTypeOff);
  tavo_set_matter(app, false);
  scene_manager_free(app->scene_manager);
  tavo_timer_free(app->tavo_timer);

  gui_lock(app->gui);
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), tavo_input_callback);
  transition_overlay_free(app->transition_overlay);
  widget_free(app->front_window);
  flex_layout_free(app->back_container);
  gui_unlock(app->gui);

  kova_record_close(RECORD_MATTER);
  kova_record_close(RECORD_STATUS_LIGHTS);
  kova_record_close(RECORD_AUDIO);
  kova_record_close(RECORD_GUI);
  kova_event_loop_unsubscribe(app->event_loop, app->input_queue);
  kova_event_loop_unsubscribe(app->event_loop, app->event_queue);
  kova_message_queue_free(app->input_queue);
  kova_message_queue_free(app->event_queue);
  kova_event_loop_free(app->event_loop);
  free(app);
}

int32_t tavo_app(void*) {
  TavoApp* app = tavo_alloc();
  kova_event_loop_run(app->event_loop);
  kova_thread_set_signal_callback(kova_thread_get_current(), nullptr, nullptr);
  tavo_free(app);
  return 0;
}

void tavo_send_custom_event(TavoApp* app, uint32_t event) {
  kova_assert(app != nullptr);
  kova_check(kova_message_queue_put(app->event_queue, &event, KovaWaitForever) == KovaStatusOk);
}

bool tavo_post_custom_event_from_gui(TavoApp* app, uint32_t event) {
  kova_assert(app != nullptr);
  if (kova_message_queue_put(app->event_queue, &event, 0) == KovaStatusOk) return true;
  KOVA_LOG_D(TAG, "Event %lu dropped, queue full", static_cast<unsigned long>(event));
  return false;
}

void tavo_prepare_transition(TavoApp* app, uint32_t type) {
  kova_assert(type < TavoTransitionTypeMax);
  gui_lock(app->gui);
  transition_overlay_set_preset(app->transition_overlay, &tavo_transitions[type]);
  transition_overlay_show(app->transition_overlay);
  gui_unlock(app->gui);
}

void tavo_start_transition(TavoApp* app) {
  gui_lock(app->gui);
  transition_overlay_start(app->transition_overlay);
  gui_unlock(app->gui);
}

void tavo_set_status_lights(TavoApp* app, uint32_t type) {
  kova_assert(type < TavoStatusLightsTypeMax);
  status_lights_run_preset(app->status_lights, tavo_status_lights[type].preset, tavo_status_lights[type].color);
}

void tavo_set_matter(TavoApp* app, bool on) { matter_set_switch_state(app->matter, on); }

void tavo_push_location(TavoApp* app, const char* name) {
  kova_assert(app != nullptr && name != nullptr);
  gui_lock(app->gui);
  nav_bar_push_location(app->nav_bar, name);
  gui_unlock(app->gui);
}

void tavo_pop_location(TavoApp* app) {
  kova_assert(app != nullptr);
  gui_lock(app->gui);
  nav_bar_pop_location(app->nav_bar);
  gui_unlock(app->gui);
}

void tavo_play_sound(TavoApp* app, const char* path) {
  if (!audio_play_file(app->audio, path)) KOVA_LOG_W(TAG, "Sound %s does not play", path);
}
