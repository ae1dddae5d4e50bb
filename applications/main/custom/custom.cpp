#include "custom/custom.h"

#include <cstdlib>

#include "custom/custom_i.h"
#include "custom/scenes/custom_scenes.h"
#include "kova/core/check.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"

namespace {

constexpr uint32_t kQueueSize = 8;

// The GUI thread, gui_lock held: only Short Back is the application's.
bool custom_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  if (event->type != InputTypeShort || event->key != InputKeyBack) return false;
  auto* app = static_cast<CustomApp*>(context);
  kova_check(kova_message_queue_put(app->input_queue, event, KovaWaitForever) == KovaStatusOk);
  return true;
}

void custom_queue_callback(void* object, void* context) {
  auto* app = static_cast<CustomApp*>(context);
  kova_assert(app != nullptr);
  if (object == app->input_queue) {
    InputEvent event;
    while (kova_message_queue_get(app->input_queue, &event, 0) == KovaStatusOk) {
      scene_manager_handle_back_event(app->scene_manager);
    }
    return;
  }
  kova_assert(object == app->event_queue);
  uint32_t event;
  while (kova_message_queue_get(app->event_queue, &event, 0) == KovaStatusOk) {
    scene_manager_handle_custom_event(app->scene_manager, event);
  }
}

// The front window with the overlay above it; on the back a column of the
// navigation bar, the screens' window and the card.
void custom_build_windows(CustomApp* app) {
  gui_lock(app->gui);
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
  gui_layer_add_input_callback(layer, custom_input_callback, app);
  Widget* front_root = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
  app->front_window = widget_alloc(front_root);
  app->transition_overlay = transition_overlay_alloc(front_root);
  transition_overlay_set_pressed_widget(app->transition_overlay, app->front_window);
  app->back_container = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
  flex_layout_set_spacing(app->back_container, 2);
  Widget* column = flex_layout_get_base(app->back_container);
  app->nav_bar = nav_bar_alloc(column);
  Widget* bar = nav_bar_get_base(app->nav_bar);
  widget_set_height(bar, 20);
  widget_set_padding(bar, 2, 2, 0, 0);
  nav_bar_set_header_image(app->nav_bar, CUSTOM_IMAGE("header_custom_42x16.bin"));
  flex_layout_set_child_widget_grow(app->back_container, bar, 0);
  app->back_window = widget_alloc(column);
  flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);
  app->timer_card = timer_card_alloc(column);
  gui_unlock(app->gui);
}

}  // namespace

CustomApp* custom_alloc(void) {
  auto* app = static_cast<CustomApp*>(malloc(sizeof(CustomApp)));
  app->event_loop = kova_event_loop_alloc();
  app->input_queue = kova_message_queue_alloc(kQueueSize, sizeof(InputEvent));
  app->event_queue = kova_message_queue_alloc(kQueueSize, sizeof(uint32_t));
  app->scene_manager = scene_manager_alloc(custom_scenes, CustomAppSceneIdMax, app);
  app->status_lights = static_cast<StatusLights*>(kova_record_open(RECORD_STATUS_LIGHTS));
  app->audio = static_cast<Audio*>(kova_record_open(RECORD_AUDIO));
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  app->desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
  app->matter = static_cast<MatterSrv*>(kova_record_open(RECORD_MATTER));
  custom_build_windows(app);
  for (KovaMessageQueue* queue : {app->input_queue, app->event_queue}) {
    kova_event_loop_subscribe_message_queue(app->event_loop, queue, KovaEventLoopEventIn, custom_queue_callback, app);
  }
  scene_manager_next_scene(app->scene_manager, CustomAppSceneIdStart);
  custom_set_status_lights(app, CustomStatusLightsTypeOff);
  custom_set_matter(app, false);
  return app;
}

void custom_free(CustomApp* app) {
  kova_assert(app != nullptr);
  custom_set_status_lights(app, CustomStatusLightsTypeOff);
  custom_set_matter(app, false);
  scene_manager_free(app->scene_manager);
  gui_lock(app->gui);
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), custom_input_callback);
  transition_overlay_free(app->transition_overlay);
  widget_free(app->front_window);
  flex_layout_free(app->back_container);
  gui_unlock(app->gui);
  for (const char* record : {RECORD_MATTER, RECORD_DESKTOP, RECORD_STATUS_LIGHTS, RECORD_AUDIO, RECORD_GUI}) {
    kova_record_close(record);
  }
  for (KovaMessageQueue* queue : {app->input_queue, app->event_queue}) {
    kova_event_loop_unsubscribe(app->event_loop, queue);
    kova_message_queue_free(queue);
  }
  kova_event_loop_free(app->event_loop);
  free(app);
}

// The loop's own signal handling ends it on Exit.
int32_t custom_app(void*) {
  CustomApp* app = custom_alloc();
  kova_event_loop_run(app->event_loop);
  kova_thread_set_signal_callback(kova_thread_get_current(), nullptr, nullptr);
  custom_free(app);
  return 0;
}

void custom_send_custom_event(CustomApp* app, uint32_t event) {
  kova_assert(app != nullptr);
  kova_check(kova_message_queue_put(app->event_queue, &event, KovaWaitForever) == KovaStatusOk);
}

void custom_prepare_transition(CustomApp* app, uint32_t type) {
  kova_assert(type < CustomTransitionTypeMax);
  gui_lock(app->gui);
  transition_overlay_set_preset(app->transition_overlay, &custom_transitions[type]);
  transition_overlay_show(app->transition_overlay);
  gui_unlock(app->gui);
}

void custom_start_transition(CustomApp* app) {
  gui_lock(app->gui);
  transition_overlay_start(app->transition_overlay);
  gui_unlock(app->gui);
}

void custom_set_status_lights(CustomApp* app, uint32_t type) {
  kova_assert(type < CustomStatusLightsTypeMax);
  status_lights_run_preset(app->status_lights, custom_status_lights[type].preset, custom_status_lights[type].color);
}

void custom_set_matter(CustomApp* app, bool on) { matter_set_switch_state(app->matter, on); }

void custom_push_location(CustomApp* app, const char* name) {
  kova_assert(app != nullptr && name != nullptr);
  gui_lock(app->gui);
  nav_bar_push_location(app->nav_bar, name);
  gui_unlock(app->gui);
}

void custom_pop_location(CustomApp* app) {
  kova_assert(app != nullptr);
  gui_lock(app->gui);
  nav_bar_pop_location(app->nav_bar);
  gui_unlock(app->gui);
}
