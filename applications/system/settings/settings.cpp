/*
 * Ties the settings application together around one event loop: two message queues feed it, and
 * the scene manager turns what they bring into screen changes. Short Back presses travel through
 * the input queue, while Matter progress, exit warnings and the scenes' own events travel as
 * numbers through the event queue. settings_app allocates, runs and frees in that order, and the
 * loop stands between the other two until an exit signal stops it. The helpers at the end serve
 * the scenes: they post events, edit the navigation bar and test for Wi-Fi.
 */
#include "settings/settings.h"

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "settings/settings_i.h"

#define TAG "Settings"

namespace {

// Length of both queues. A full queue is met differently by each sender: Back and GUI posts are
// dropped at once, Matter events wait a limited time, and settings_send_custom_event waits until
// there is room.
constexpr uint32_t kQueueLength = 8;

// The GUI thread, lock held: only Back is the application's; every other key
// is left to the widgets and the scenes' callbacks.
bool settings_input_callback(const InputEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  if (event->key != InputKeyBack || event->type != InputTypeShort) return false;
  // No waiting here: the loop's thread takes the same GUI lock in its scenes, so a wait for it to
  // empty the queue could block both threads. A dropped Back still counts as consumed, so no
  // widget acts on it instead.
  if (kova_message_queue_put(app->input_queue, event, 0) != KovaStatusOk) KOVA_LOG_D(TAG, "Back dropped, queue full");
  return true;
}

void settings_input_queue_handler(void* object, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  InputEvent event;
  // The loop calls this when the queue has something to read and nothing else reads from it, so an
  // empty queue is a programming error. The event's content is not looked at, because the input
  // callback lets in nothing but a short Back.
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  scene_manager_handle_back_event(app->scene_manager);
}

void settings_event_queue_handler(void* object, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  auto* queue = static_cast<KovaMessageQueue*>(object);
  uint32_t event = 0;
  // Empties the queue in one call, including events that a scene posts while handling an earlier
  // one.
  while (kova_message_queue_get(queue, &event, 0) == KovaStatusOk) {
    // Handled here for every scene, so a screen that calls settings_check_wifi_connectivity needs
    // no case for this event and never sees it.
    if (event == SettingsCustomEventRequiredWifiNotAvailable) {
      scene_manager_next_scene(app->scene_manager, SettingsAppSceneConnectWifi);
    } else {
      scene_manager_handle_custom_event(app->scene_manager, event);
    }
  }
}

bool settings_signal_callback(uint32_t signal, void*, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  switch (signal) {
    // Stopping the loop makes settings_run return, after which settings_app goes on to free
    // everything.
    case KovaSignalExit: kova_event_loop_stop(app->event_loop); return true;
    // A warning, not a stop: the current scene receives the event and the loop keeps running.
    case KovaSignalAboutToExit: settings_send_custom_event(app, SettingsCustomEventAboutToExit); return true;
    default: return false;
  }
}

}  // namespace

// The switch is not this application's.
void settings_matter_callback(const void* message, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  const auto* event = static_cast<const MatterEvent*>(message);
  if (event->type != MatterEventTypeCommissioning) return;
  uint32_t posted = 0;
  switch (event->commissioning.status) {
    case MatterCommissioningStatusStarted: posted = SettingsCustomEventMatterCommStart; break;
    case MatterCommissioningStatusComplete: posted = SettingsCustomEventMatterCommComplete; break;
    case MatterCommissioningStatusFailed: posted = SettingsCustomEventMatterCommFail; break;
    // Other statuses post nothing, so the 0 that posted starts with, which is also the number of
    // SettingsCustomEventAboutToExit, is never sent from here.
    default: return;
  }
  if (kova_message_queue_put(app->event_queue, &posted, kova_ms_to_ticks(kSettingsMatterPostMs)) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "Matter event %lu dropped, queue full", static_cast<unsigned long>(posted));
  }
}

// Builds in order of dependence: the queues come before any callback that writes to them, and the
// windows before the first scene that draws in them. Fields not yet assigned hold whatever malloc
// left there.
SettingsApp* settings_alloc(void) {
  auto* app = static_cast<SettingsApp*>(malloc(sizeof(SettingsApp)));
  app->event_loop = kova_event_loop_alloc();
  app->input_queue = kova_message_queue_alloc(kQueueLength, sizeof(InputEvent));
  app->event_queue = kova_message_queue_alloc(kQueueLength, sizeof(uint32_t));
  app->scene_manager = scene_manager_alloc(settings_scenes, SettingsAppSceneCount, app);
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  app->audio = static_cast<Audio*>(kova_record_open(RECORD_AUDIO));
  app->front_display = static_cast<FrontDisplaySrv*>(kova_record_open(RECORD_FRONT_DISPLAY));
  app->back_display = static_cast<BackDisplaySrv*>(kova_record_open(RECORD_BACK_DISPLAY));
  app->status_lights = static_cast<StatusLights*>(kova_record_open(RECORD_STATUS_LIGHTS));

  // One lock spans the whole widget tree, so the GUI thread neither draws a half-built screen nor
  // sends input before it is complete.
  gui_lock(app->gui);
  GuiLayer* main_layer = gui_get_layer(app->gui, GuiLayerIdMain);
  gui_layer_add_input_callback(main_layer, settings_input_callback, app);
  app->front_scene_window = widget_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront));
  app->back_container =
      flex_layout_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
  app->back_nav_bar = nav_bar_alloc(flex_layout_get_base(app->back_container));
  nav_bar_set_header_image(app->back_nav_bar, SETTINGS_IMAGE("settings_back_7x7.bin"));
  nav_bar_set_header_text(app->back_nav_bar, "SETTINGS");
  widget_set_height(nav_bar_get_base(app->back_nav_bar), 16);
  widget_set_padding(nav_bar_get_base(app->back_nav_bar), 2, 2, 0, 0);
  app->back_scene_window = widget_alloc(flex_layout_get_base(app->back_container));
  // The navigation bar keeps its fixed 16 pixels and the scene window grows into the rest of the
  // column. When a scene hides the bar, that space can go to the window.
  flex_layout_set_child_widget_grow(app->back_container, app->back_scene_window, 1);
  gui_unlock(app->gui);

  kova_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, KovaEventLoopEventIn,
                                          settings_input_queue_handler, app);
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn,
                                          settings_event_queue_handler, app);
  // Comes before matter, matter_subscription and wifi are set, so entering the Start scene must
  // not use any of them.
  scene_manager_next_scene(app->scene_manager, SettingsAppSceneStart);
  app->matter = static_cast<MatterSrv*>(kova_record_open(RECORD_MATTER));
  // From here on the callback can run in the Matter service's thread, which is why the event queue
  // has to exist already.
  app->matter_subscription = kova_pubsub_subscribe(matter_get_pubsub(app->matter), settings_matter_callback, app);
  app->wifi = wifi_poller_alloc();
  return app;
}

void settings_run(SettingsApp* app) {
  KovaThread* thread = kova_thread_get_current();
  kova_thread_set_signal_callback(thread, settings_signal_callback, app);
  kova_event_loop_run(app->event_loop);
  // Taken off before settings_free, so that a late signal cannot reach a freed application.
  kova_thread_set_signal_callback(thread, nullptr, nullptr);
}

// Takes things down so that each source of events falls silent before what it writes to is freed:
// Matter first, then the scenes, then the input callback, and the queues and the loop last.
void settings_free(SettingsApp* app) {
  kova_check(app != nullptr);
  kova_pubsub_unsubscribe(matter_get_pubsub(app->matter), app->matter_subscription);
  // The current scene's exit runs here and takes the lock itself; it may
  // still use the poller (Connect Wi-Fi removes its callback).
  scene_manager_free(app->scene_manager);
  wifi_poller_free(app->wifi);
  kova_record_close(RECORD_MATTER);
  gui_lock(app->gui);
  // Removed under the lock that the callback runs with, so no Back press can be on its way into
  // the input queue when that is freed below.
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), settings_input_callback);
  widget_free(app->front_scene_window);
  flex_layout_free(app->back_container);
  gui_unlock(app->gui);
  kova_record_close(RECORD_STATUS_LIGHTS);
  kova_record_close(RECORD_BACK_DISPLAY);
  kova_record_close(RECORD_FRONT_DISPLAY);
  kova_record_close(RECORD_AUDIO);
  kova_record_close(RECORD_GUI);
  // Both queues leave the loop before they are freed, and the loop goes after them.
  kova_event_loop_unsubscribe(app->event_loop, app->event_queue);
  kova_event_loop_unsubscribe(app->event_loop, app->input_queue);
  kova_message_queue_free(app->event_queue);
  kova_message_queue_free(app->input_queue);
  kova_event_loop_free(app->event_loop);
  free(app);
}

int32_t settings_app(void*) {
  SettingsApp* app = settings_alloc();
  settings_run(app);
  settings_free(app);
  return 0;
}

void settings_send_custom_event(SettingsApp* app, uint32_t event) {
  kova_check(app != nullptr);
  // With an unlimited wait a full queue is no failure, so anything but Ok means a broken queue and
  // stops the program.
  kova_check(kova_message_queue_put(app->event_queue, &event, KovaWaitForever) == KovaStatusOk);
}

bool settings_post_custom_event_from_gui(SettingsApp* app, uint32_t event) {
  kova_check(app != nullptr);
  if (kova_message_queue_put(app->event_queue, &event, 0) == KovaStatusOk) return true;
  KOVA_LOG_D(TAG, "Event %lu dropped, queue full", static_cast<unsigned long>(event));
  return false;
}

// Takes the GUI lock itself, as settings_pop_location does. Each push needs one pop when the
// screen is left, or the path keeps a stale name.
void settings_push_location(SettingsApp* app, const char* name) {
  gui_lock(app->gui);
  nav_bar_push_location(app->back_nav_bar, name);
  gui_unlock(app->gui);
}

void settings_pop_location(SettingsApp* app) {
  gui_lock(app->gui);
  nav_bar_pop_location(app->back_nav_bar);
  gui_unlock(app->gui);
}

// Takes no lock, unlike the two functions above: the caller holds gui_lock around it.
void settings_show_nav_bar(SettingsApp* app, bool shown) {
  widget_set_visible(nav_bar_get_base(app->back_nav_bar), shown);
}

bool settings_check_wifi_connectivity(SettingsApp* app) {
  // Any state other than link up, a connection still in progress included, counts as no Wi-Fi.
  if (wifi_poller_get_state(app->wifi) == WifiPollerStateLinkUp) return true;
  // Queued rather than switched at once, so the calling scene finishes its handler before Connect
  // Wi-Fi opens. On false the caller gives up what it was about to do.
  settings_send_custom_event(app, SettingsCustomEventRequiredWifiNotAvailable);
  return false;
}
