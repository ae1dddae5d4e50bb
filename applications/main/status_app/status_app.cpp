/*
 * Carries out the shared life of a status application: build, run, tear down, and the small
 * operations its screens call. A Back key goes from the GUI thread into input_queue, a screen's
 * event into event_queue; the event loop wakes the application thread, which drains the queue and
 * hands each entry to the scene manager. Screens can therefore take gui_lock in their handlers, as
 * the loop callbacks do not hold it. The calls must run in the order init, start, run, stop,
 * deinit, since each relies on what the one before has built or released.
 */
#include "status_app/status_app.h"

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"

namespace {

// Length of both queues, which differ when full: with 8 entries waiting, a ninth Back is dropped,
// while the sender of a ninth custom event waits.
constexpr uint32_t kQueueSize = 8;
constexpr int32_t kNavBarHeight = 20;
constexpr int32_t kBackSpacing = 2;

void status_app_input_queue_callback(void* object, void* context) {
  kova_assert(context != nullptr);
  auto* app = static_cast<StatusApp*>(context);
  kova_assert(object == app->input_queue);
  InputEvent event;
  // Drains without waiting, so one wake can serve several keys. Each goes to the screen on top at
  // that moment: with two Backs queued, the second reaches the screen that the first one led to.
  while (kova_message_queue_get(app->input_queue, &event, 0) == KovaStatusOk) {
    if (event.type == InputTypeShort && event.key == InputKeyBack) scene_manager_handle_back_event(app->scene_manager);
  }
}

void status_app_event_queue_callback(void* object, void* context) {
  kova_assert(context != nullptr);
  auto* app = static_cast<StatusApp*>(context);
  kova_assert(object == app->event_queue);
  uint32_t event;
  while (kova_message_queue_get(app->event_queue, &event, 0) == KovaStatusOk) {
    scene_manager_handle_custom_event(app->scene_manager, event);
  }
}

// Builds everything under a single gui_lock, so the GUI does not draw a half-made layout.
void status_app_build_windows(StatusApp* app) {
  gui_lock(app->gui);
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
  gui_layer_add_input_callback(layer, status_app_input_callback, app);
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
  nav_bar_set_header_image(app->nav_bar, app->shape->header_image);
  // Grow 0 keeps the bar at kNavBarHeight, while grow 1 below gives back_window the height left
  // over in the column.
  flex_layout_set_child_widget_grow(app->back_container, bar, 0);
  app->back_window = widget_alloc(column);
  flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);
  app->timer_card = timer_card_alloc(column);
  gui_unlock(app->gui);
}

}  // namespace

void status_app_init(StatusApp* app, const StatusAppShape* shape, void* scene_context) {
  // At least one lights row is needed because start and stop both select row 0.
  kova_assert(app != nullptr && shape != nullptr && shape->status_lights_count > 0);
  kova_check(scene_context == static_cast<void*>(app));
  app->shape = shape;
  app->event_loop = kova_event_loop_alloc();
  app->input_queue = kova_message_queue_alloc(kQueueSize, sizeof(InputEvent));
  app->event_queue = kova_message_queue_alloc(kQueueSize, sizeof(uint32_t));
  app->scene_manager = scene_manager_alloc(shape->scenes, shape->scene_count, scene_context);
  app->status_lights = static_cast<StatusLights*>(kova_record_open(RECORD_STATUS_LIGHTS));
  app->audio = static_cast<Audio*>(kova_record_open(RECORD_AUDIO));
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  app->matter = static_cast<MatterSrv*>(kova_record_open(RECORD_MATTER));
}

void status_app_start(StatusApp* app) {
  kova_assert(app != nullptr);
  // The windows come first: entering scene 0 below allocates its widgets in front_window and
  // back_window and uses the overlay.
  status_app_build_windows(app);
  kova_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, KovaEventLoopEventIn,
                                          status_app_input_queue_callback, app);
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn,
                                          status_app_event_queue_callback, app);
  scene_manager_next_scene(app->scene_manager, 0);
  status_app_set_status_lights(app, 0);
  status_app_set_matter(app, false);
}

void status_app_stop(StatusApp* app) {
  kova_assert(app != nullptr);
  status_app_set_status_lights(app, 0);
  status_app_set_matter(app, false);
  // Runs while the windows still exist, because the exit handler of the screen on top frees its
  // widgets in them. That handler takes gui_lock, so it is not held here.
  scene_manager_free(app->scene_manager);
}

void status_app_deinit(StatusApp* app) {
  kova_assert(app != nullptr);
  gui_lock(app->gui);
  // Removed before the queues are freed below, since the callback puts keys into input_queue from
  // the GUI thread.
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), status_app_input_callback);
  // The overlay goes before front_window, which it was given as its pressed widget.
  transition_overlay_free(app->transition_overlay);
  widget_free(app->front_window);
  // Also deletes the navigation bar, back_window and the timer card, all of them children of this
  // column.
  flex_layout_free(app->back_container);
  gui_unlock(app->gui);

  for (const char* record : {RECORD_MATTER, RECORD_STATUS_LIGHTS, RECORD_AUDIO, RECORD_GUI}) {
    kova_record_close(record);
  }
  for (KovaMessageQueue* queue : {app->input_queue, app->event_queue}) {
    // Each queue leaves the loop before it is freed, and the loop itself goes last.
    kova_event_loop_unsubscribe(app->event_loop, queue);
    kova_message_queue_free(queue);
  }
  kova_event_loop_free(app->event_loop);
}

void status_app_run(StatusApp* app) {
  kova_assert(app != nullptr);
  kova_event_loop_run(app->event_loop);
  // Clears the callback of the calling thread, so status_app_run has to be called from the
  // application's own thread.
  kova_thread_set_signal_callback(kova_thread_get_current(), nullptr, nullptr);
}

bool status_app_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  auto* app = static_cast<StatusApp*>(context);
  if (event->type != InputTypeShort || event->key != InputKeyBack) return false;
  if (kova_message_queue_put(app->input_queue, event, 0) != KovaStatusOk) {
    KOVA_LOG_D(app->shape->log_tag, "Back dropped, queue full");
  }
  // A dropped Back still counts as consumed, so it is not passed on to someone else.
  return true;
}

// The GUI thread must not wait here: it may hold gui_lock, which a screen's handler can need
// before the application thread gets round to emptying the queue.
void status_app_send_custom_event(StatusApp* app, uint32_t event) {
  kova_assert(app != nullptr);
  kova_check(kova_message_queue_put(app->event_queue, &event, KovaWaitForever) == KovaStatusOk);
}

// First half of a change of screen: the overlay goes up with its preset before the old screen
// leaves, and the new screen calls status_app_start_transition once it is built. type is a row of
// the shape's transitions.
void status_app_prepare_transition(StatusApp* app, uint32_t type) {
  kova_assert(app != nullptr && type < app->shape->transition_count);
  gui_lock(app->gui);
  transition_overlay_set_preset(app->transition_overlay, &app->shape->transitions[type]);
  transition_overlay_show(app->transition_overlay);
  gui_unlock(app->gui);
}

void status_app_start_transition(StatusApp* app) {
  kova_assert(app != nullptr);
  gui_lock(app->gui);
  transition_overlay_start(app->transition_overlay);
  gui_unlock(app->gui);
}

void status_app_set_status_lights(StatusApp* app, uint32_t type) {
  kova_assert(app != nullptr && type < app->shape->status_lights_count);
  const StatusAppLightsPreset& row = app->shape->status_lights[type];
  status_lights_run_preset(app->status_lights, row.preset, row.color);
}

// Start and stop both send false, so the switch state does not carry over from one run to the
// next.
void status_app_set_matter(StatusApp* app, bool on) {
  kova_assert(app != nullptr);
  matter_set_switch_state(app->matter, on);
}

// Names stack up, so each push needs one status_app_pop_location, as theme_on_event does on Back.
void status_app_push_location(StatusApp* app, const char* name) {
  kova_assert(app != nullptr && name != nullptr);
  gui_lock(app->gui);
  nav_bar_push_location(app->nav_bar, name);
  gui_unlock(app->gui);
}

void status_app_pop_location(StatusApp* app) {
  kova_assert(app != nullptr);
  gui_lock(app->gui);
  nav_bar_pop_location(app->nav_bar);
  gui_unlock(app->gui);
}
