/*
 * Runs the applications menu from start to end on its own thread. apps_menu_app builds everything,
 * enters the start scene and stays in the event loop until KovaSignalExit stops it, then takes
 * everything down. Key presses and custom events reach the loop through two queues, and their
 * handlers pass them to the scene manager, which calls the current scene. The scenes draw into the
 * two windows made here, one for each display.
 */
#include <cstdlib>

#include "apps_menu/apps_menu_i.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"

#define TAG "AppsMenu"

namespace {

// Indexed by AppsMenuSceneId, so the order must match that enum: start is 0, main is 1.
constexpr const Scene* apps_menu_scenes[AppsMenuSceneIdCount] = {&apps_menu_scene_start, &apps_menu_scene_main};

constexpr int32_t kNavBarHeight = 20;
constexpr int32_t kBackSpacing = 2;

// The GUI thread, lock held: only Short Back, and never a wait (see the header).
bool apps_menu_input_callback(const InputEvent* event, void* context) {
  if (event->key != InputKeyBack || event->type != InputTypeShort) return false;
  auto* app = static_cast<AppsMenu*>(context);
  if (kova_message_queue_put(app->input_queue, event, 0) != KovaStatusOk) {
    KOVA_LOG_D(TAG, "Back dropped, one is waiting");
  }
  // True even when the Back was dropped: the result tells that the key was meant for this
  // callback, not that it was queued.
  return true;
}

void apps_menu_input_queue_handler(void*, void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  InputEvent event{};
  // The loop calls this because a message is there, so an empty queue is a broken assumption and
  // not a case to handle. The same holds for the event queue below.
  kova_check(kova_message_queue_get(app->input_queue, &event, 0) == KovaStatusOk);
  scene_manager_handle_back_event(app->scene_manager);
}

void apps_menu_event_queue_handler(void*, void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  uint32_t event = 0;
  kova_check(kova_message_queue_get(app->event_queue, &event, 0) == KovaStatusOk);
  scene_manager_handle_custom_event(app->scene_manager, event);
}

bool apps_menu_signal_callback(uint32_t signal, void*, void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  switch (signal) {
    case KovaSignalExit: kova_event_loop_stop(app->event_loop); return true;
    // Sent through the queue, so that the current scene handles it inside the loop like its other
    // events; Exit above stops the loop directly.
    case KovaSignalAboutToExit: apps_menu_send_custom_event(app, AppsMenuCustomEventAboutToExit); return true;
    default: return false;
  }
}

// malloc leaves the fields unset, so each one must be assigned here. The queues have to exist
// before the input callback is added, because the GUI thread may call it as soon as the lock is
// released.
AppsMenu* apps_menu_alloc() {
  auto* app = static_cast<AppsMenu*>(malloc(sizeof(AppsMenu)));
  app->event_loop = kova_event_loop_alloc();
  app->input_queue = kova_message_queue_alloc(1, sizeof(InputEvent));
  app->event_queue = kova_message_queue_alloc(1, sizeof(uint32_t));
  app->scene_manager = scene_manager_alloc(apps_menu_scenes, AppsMenuSceneIdCount, app);
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  app->desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
  kova_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, KovaEventLoopEventIn,
                                          apps_menu_input_queue_handler, app);
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn,
                                          apps_menu_event_queue_handler, app);

  gui_lock(app->gui);
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
  gui_layer_add_input_callback(layer, apps_menu_input_callback, app);
  app->front_scene_window = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
  app->back_container = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
  flex_layout_set_spacing(app->back_container, kBackSpacing);
  app->back_nav_bar = nav_bar_alloc(flex_layout_get_base(app->back_container));
  nav_bar_set_header_image(app->back_nav_bar, APPS_MENU_IMAGES "apps_menu_back_7x7.bin");
  nav_bar_set_header_text(app->back_nav_bar, "APPS");
  widget_set_height(nav_bar_get_base(app->back_nav_bar), kNavBarHeight);
  widget_set_padding(nav_bar_get_base(app->back_nav_bar), 6, 6, 0, 0);
  app->back_scene_window = widget_alloc(flex_layout_get_base(app->back_container));
  // The bar keeps its height of 20 and the gap its 2; the scene's window grows into what is left
  // of the column.
  flex_layout_set_child_widget_grow(app->back_container, app->back_scene_window, 1);
  gui_unlock(app->gui);
  return app;
}

void apps_menu_free(AppsMenu* app) {
  // Done before the lock is taken and while the windows still exist: a scene's exit handler, such
  // as main_exit, takes the lock itself and frees menus that live in those windows.
  scene_manager_free(app->scene_manager);
  gui_lock(app->gui);
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), apps_menu_input_callback);
  widget_free(app->front_scene_window);
  flex_layout_free(app->back_container);  // with the bar and the window in it
  gui_unlock(app->gui);
  kova_record_close(RECORD_DESKTOP);
  kova_record_close(RECORD_GUI);
  // The input callback is gone by now, so the GUI thread puts no more keys in. Each queue leaves
  // the loop before it is freed, and the loop goes last.
  kova_event_loop_unsubscribe(app->event_loop, app->input_queue);
  kova_event_loop_unsubscribe(app->event_loop, app->event_queue);
  kova_message_queue_free(app->input_queue);
  kova_message_queue_free(app->event_queue);
  kova_event_loop_free(app->event_loop);
  free(app);
}

}  // namespace

// Waits behind an event that holds the slot instead of dropping its own, so AboutToExit still
// arrives when a menu choice is pending.
void apps_menu_send_custom_event(AppsMenu* app, uint32_t event) {
  kova_check(kova_message_queue_put(app->event_queue, &event, KovaWaitForever) == KovaStatusOk);
}

bool apps_menu_post_custom_event_from_gui(AppsMenu* app, uint32_t event) {
  if (kova_message_queue_put(app->event_queue, &event, 0) == KovaStatusOk) return true;
  KOVA_LOG_D(TAG, "Event %lu dropped, one is waiting", static_cast<unsigned long>(event));
  return false;
}

int32_t apps_menu_app(void*) {
  AppsMenu* app = apps_menu_alloc();
  scene_manager_next_scene(app->scene_manager, AppsMenuSceneIdStart);
  KovaThread* thread = kova_thread_get_current();
  kova_thread_set_signal_callback(thread, apps_menu_signal_callback, app);
  kova_event_loop_run(app->event_loop);
  // Cleared before apps_menu_free, since a signal after that would reach the callback with a freed
  // app.
  kova_thread_set_signal_callback(thread, nullptr, nullptr);
  apps_menu_free(app);
  return 0;
}
