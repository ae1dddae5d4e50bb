/*
 * Keeps one application in front, chosen by the device's switch or by a request from another
 * service. The decisions are made on one event loop: callbacks on the input and loader threads
 * only queue a position or take a semaphore, and the loop's handlers do the rest. A change usually
 * shows an overlay, signals the running application, and stops it after a short delay. Its Stopped
 * event then leads back to replace_current_app, which starts what current_request names and
 * presets the switch's application as the next one.
 */
#include "desktop/desktop.h"

#include <cstdlib>

#include "desktop/desktop_i.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_sdmmc.h"

#define TAG "Desktop"

namespace {

// How long the switch must rest before its application is requested, so that positions passed on
// the way start nothing.
constexpr uint32_t kSwitchRestMs = 100;
// Time between showing the overlay with the exit signal and actually stopping the application.
constexpr uint32_t kStartDelayMs = 100;
constexpr uint32_t kStartQueueSize = 3;
constexpr uint32_t kInputQueueSize = 8;
// Also serves as a state: while current_request has this name, the device is still in its opening
// screen.
constexpr const char* kPowerOnApp = "power_on";
constexpr const char* kMessageApp = "message";

// Indexed by InputSwitchPosition.
constexpr DesktopDefaultApp desktop_default_apps[] = {
    {"tavo", nullptr}, {"custom", nullptr}, {"soft_off", nullptr}, {"apps_menu", nullptr}, {"settings", nullptr},
};

// The request owns copies of both strings. Null arguments are stored as an empty string, which
// start_current_request turns back into null for the loader.
DesktopStartRequest* request_alloc(const char* name, const char* args) {
  auto* request = static_cast<DesktopStartRequest*>(malloc(sizeof(DesktopStartRequest)));
  request->name = kova_string_alloc_set_str(name);
  request->args = kova_string_alloc_set_str(args != nullptr ? args : "");
  return request;
}

void request_free(DesktopStartRequest* request) {
  kova_string_free(request->name);
  kova_string_free(request->args);
  free(request);
}

// Takes ownership of `request` and frees the one before it, so pointers into the old name or
// arguments are dead afterwards.
void set_current_request(Desktop* desktop, DesktopStartRequest* request) {
  request_free(desktop->current_request);
  desktop->current_request = request;
}

const DesktopDefaultApp& default_app(const Desktop* desktop) {
  // Guards the table index: there are five entries and Settings is the last position.
  kova_check(desktop->switch_pos <= InputSwitchPositionSettings);
  return desktop_default_apps[desktop->switch_pos];
}

bool current_is(const Desktop* desktop, const char* name) {
  return kova_string_equal_str(desktop->current_request->name, name);
}

// The queue carries only the pointer, and a successful put hands the request to the loop. A full
// queue refuses at once and the request is freed here. Waiting is no choice, because the loop that
// empties the queue calls this too.
bool queue_request(Desktop* desktop, const char* name, const char* args) {
  DesktopStartRequest* request = request_alloc(name, args);
  if (kova_message_queue_put(desktop->start_queue, &request, 0) != KovaStatusOk) {
    request_free(request);
    return false;
  }
  return true;
}

// False while an overlay is already up or the opening screen is current; callers then go on
// without a new overlay or delay.
bool interaction_may_start(const Desktop* desktop) {
  return !desktop_overlay_is_show_requested(desktop->overlay) && !current_is(desktop, kPowerOnApp);
}

DesktopOverlayTransitionType direction_transition(const Desktop* desktop) {
  return desktop->switch_direction == DesktopSwitchDirectionDown ? DesktopOverlayTransitionTypeDown
                                                                 : DesktopOverlayTransitionTypeUp;
}

void start_interaction(Desktop* desktop) {
  KOVA_LOG_D(TAG, "Switch interaction started");
  desktop_overlay_show(desktop->overlay, direction_transition(desktop));
  // Only a warning to the application; the stop itself follows in replace_current_app.
  loader_send_signal(desktop->loader, KovaSignalAboutToExit, nullptr);
}

void start_current_request(Desktop* desktop) {
  DesktopStartRequest* request = desktop->current_request;
  kova_check(!kova_string_empty(request->name));
  const char* name = kova_string_get_cstr(request->name);
  const bool has_args = !kova_string_empty(request->args);
  if (has_args) {
    KOVA_LOG_D(TAG, "Starting application '%s' with args '%s'", name, kova_string_get_cstr(request->args));
  } else {
    KOVA_LOG_D(TAG, "Starting application '%s' with no args", name);
  }
  const LoaderStatus status = loader_start(
      desktop->loader, name, has_args ? kova_string_get_cstr(request->args) : nullptr, desktop->error_message);
  if (status == LoaderStatusOk) {
    KOVA_LOG_D(TAG, "Switch interaction finished");
    desktop_overlay_hide(desktop->overlay, desktop->switch_pos == InputSwitchPositionOff
                                               ? DesktopOverlayTransitionTypeNone
                                               : direction_transition(desktop));
    return;
  }
  KOVA_LOG_D(TAG, "Error starting app: %s", kova_string_get_cstr(desktop->error_message));
  // The message screen shows the reason. When the message screen itself
  // cannot start, asking for it again would only fail again, for ever.
  if (current_is(desktop, kMessageApp)) {
    KOVA_LOG_E(TAG, "Message screen failed: %s", kova_string_get_cstr(desktop->error_message));
    desktop_overlay_hide(desktop->overlay, DesktopOverlayTransitionTypeNone);
    return;
  }
  // Queued, not started here: replace_current_app overwrites current_request as soon as this
  // returns, and the queue brings the message in as a fresh request.
  queue_request(desktop, kMessageApp, kova_string_get_cstr(desktop->error_message));
}

// Works in two passes. With an application running it only asks for the stop; the Stopped event
// makes exit_handler call it again, and this time nothing runs and the request can start.
void replace_current_app(Desktop* desktop) {
  switch (loader_stop(desktop->loader)) {
    case LoaderStatusOk: break;  // the Stopped event carries the change on
    case LoaderStatusErrorAppNotRunning: {
      // The opening screen is not started a second time; the switch's application takes its place.
      if (current_is(desktop, kPowerOnApp)) {
        set_current_request(desktop, request_alloc(default_app(desktop).name, default_app(desktop).args));
      }
      // Must come before the request is replaced below, because it reads the strings that the
      // replacement frees.
      start_current_request(desktop);
      // An application that ends by itself is followed by the switch's.
      set_current_request(desktop, request_alloc(default_app(desktop).name, default_app(desktop).args));
      break;
    }
    case LoaderStatusErrorInternal: kova_crash("Update app to support signals");
    default: kova_crash("Unexpected loader status");
  }
}

// The input service's thread: only queue the position.
void input_callback(const void* message, void* context) {
  auto* desktop = static_cast<Desktop*>(context);
  const auto* event = static_cast<const InputEvent*>(message);
  if (desktop->pin_current_app || event->type != InputTypePress) return;
  // The subtraction maps the first key to 0, so the keys must have the same order as the switch
  // positions.
  if (event->key < InputKeyTavo || event->key > InputKeySettings) return;
  const uint8_t position = static_cast<uint8_t>(event->key - InputKeyTavo);
  // Waits for room when the queue is full, so no position is lost.
  kova_check(kova_message_queue_put(desktop->input_queue, &position, KovaWaitForever) == KovaStatusOk);
}

void input_queue_handler(void*, void* context) {
  auto* desktop = static_cast<Desktop*>(context);
  uint8_t position = 0;
  bool last_during_power_on = false;
  while (kova_message_queue_get(desktop->input_queue, &position, 0) == KovaStatusOk) {
    last_during_power_on = current_is(desktop, kPowerOnApp);
    // Must be worked out before switch_pos is overwritten: going from 1 to 3 is down, from 3 to 1
    // is up.
    desktop->switch_direction = position > desktop->switch_pos ? DesktopSwitchDirectionDown : DesktopSwitchDirectionUp;
    if (interaction_may_start(desktop)) start_interaction(desktop);
    desktop->switch_pos = static_cast<InputSwitchPosition>(position);
    KOVA_LOG_D(TAG, "Switch position updated");
  }
  // No timer is needed during the opening screen: when it ends, the switch's latest position is
  // used anyway.
  if (!last_during_power_on) kova_event_loop_timer_start(desktop->switch_timer, kSwitchRestMs);
}

void switch_timer_callback(void* context) {
  auto* desktop = static_cast<Desktop*>(context);
  queue_request(desktop, default_app(desktop).name, default_app(desktop).args);
}

void start_queue_handler(void*, void* context) {
  auto* desktop = static_cast<Desktop*>(context);
  DesktopStartRequest* request = nullptr;
  // Only the newest request survives; each one passed over is freed when the next replaces it.
  while (kova_message_queue_get(desktop->start_queue, &request, 0) == KovaStatusOk) {
    set_current_request(desktop, request);
  }
  // Looks at the request just taken, since it is already the current one. With an overlay up, the
  // delay is skipped.
  if (interaction_may_start(desktop)) {
    start_interaction(desktop);
    kova_event_loop_timer_start(desktop->start_timer, kStartDelayMs);
  } else {
    replace_current_app(desktop);
  }
}

void start_timer_callback(void* context) { replace_current_app(static_cast<Desktop*>(context)); }

// The loader's thread: the semaphore's state is the message.
void loader_callback(const void* message, void* context) {
  auto* desktop = static_cast<Desktop*>(context);
  if (static_cast<const LoaderEvent*>(message)->type != LoaderEventTypeApplicationStopped) return;
  // Taking the semaphore wakes exit_handler. If an earlier stop is still being handled, the
  // loader's thread waits here.
  kova_check(kova_semaphore_acquire(desktop->exit_semaphore, KovaWaitForever) == KovaStatusOk);
}

void exit_handler(void*, void* context) {
  auto* desktop = static_cast<Desktop*>(context);
  if (interaction_may_start(desktop)) {
    start_interaction(desktop);
    kova_event_loop_timer_start(desktop->start_timer, kStartDelayMs);
  } else {
    replace_current_app(desktop);
  }
  // Comes last: giving the semaphore back ends the event and lets the next stop be reported.
  kova_check(kova_semaphore_release(desktop->exit_semaphore) == KovaStatusOk);
}

Desktop* desktop_alloc() {
  auto* desktop = static_cast<Desktop*>(malloc(sizeof(Desktop)));
  desktop->event_loop = kova_event_loop_alloc();
  // Starts full, so the first Stopped event can take it at once and exit_handler stays quiet until
  // then.
  desktop->exit_semaphore = kova_semaphore_alloc(1, 1);
  desktop->input_queue = kova_message_queue_alloc(kInputQueueSize, sizeof(uint8_t));
  desktop->start_queue = kova_message_queue_alloc(kStartQueueSize, sizeof(DesktopStartRequest*));
  desktop->switch_timer =
      kova_event_loop_timer_alloc(desktop->event_loop, switch_timer_callback, KovaEventLoopTimerTypeOnce, desktop);
  desktop->start_timer =
      kova_event_loop_timer_alloc(desktop->event_loop, start_timer_callback, KovaEventLoopTimerTypeOnce, desktop);
  desktop->error_message = kova_string_alloc();
  desktop->loader = static_cast<Loader*>(kova_record_open(RECORD_LOADER));
  auto* gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  auto* input = static_cast<Input*>(kova_record_open(RECORD_INPUT));
  kova_hal_sdmmc_setup_wait();  // the wipe's animation is among a new card's files
  desktop->overlay = desktop_overlay_alloc(gui);

  // Read before the input events are subscribed, so the first move has a position to be compared
  // with.
  desktop->switch_pos = input_get_absolute_state(input).switch_position;
  desktop->switch_direction = DesktopSwitchDirectionUp;
  desktop->pin_current_app = false;

  kova_event_loop_subscribe_message_queue(desktop->event_loop, desktop->input_queue, KovaEventLoopEventIn,
                                          input_queue_handler, desktop);
  kova_event_loop_subscribe_message_queue(desktop->event_loop, desktop->start_queue, KovaEventLoopEventIn,
                                          start_queue_handler, desktop);
  kova_event_loop_subscribe_semaphore(desktop->event_loop, desktop->exit_semaphore, KovaEventLoopEventOut, exit_handler,
                                      desktop);
  // These callbacks run on other threads and may come at once, so the queues and the semaphore
  // they use must exist by now.
  kova_pubsub_subscribe(loader_get_pubsub(desktop->loader), loader_callback, desktop);
  kova_pubsub_subscribe(static_cast<KovaPubSub*>(kova_record_open(RECORD_INPUT_EVENTS)), input_callback, desktop);

  // Assigned directly: set_current_request would free a pointer that was never set.
  desktop->current_request = request_alloc(kPowerOnApp, nullptr);
  // If the loader is already busy, nothing is started. The opening screen stays current in name,
  // so the switch's application follows when the running one stops.
  if (!loader_is_locked(desktop->loader)) start_current_request(desktop);
  // Done last, so that whoever opens the record gets a finished desktop.
  kova_record_create(RECORD_DESKTOP, desktop);
  return desktop;
}

}  // namespace

// True means the request was queued, not that the application started; false means the queue was
// full. Both texts are copied, so the caller may free them.
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
  kova_check(desktop != nullptr && name != nullptr);
  return queue_request(desktop, name, args);
}

// Holds back switch moves only; desktop_replace_current_app still works while pinned.
void desktop_pin_current_app(Desktop* desktop, bool pin) {
  kova_check(desktop != nullptr);
  desktop->pin_current_app = pin;
}

int32_t desktop_srv(void*) {
  Desktop* desktop = desktop_alloc();
  kova_event_loop_run(desktop->event_loop);
  kova_crash("Desktop loop ended");
}
