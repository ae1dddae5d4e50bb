/*
 * Shows a looping welcome on both displays until a thread flag ends the wait, and records a
 * finished welcome in a marker file. power_on_app runs the whole life in one thread: allocate the
 * record, test for the marker, show the welcome if there is none, free the record. The timer,
 * signal and input callbacks run in other threads and only set flags, so the marker and the
 * power-off request stay with the application thread. They all take PowerOnApp as context, so it
 * must outlive their registration.
 */
#include "power_on/power_on.h"

#include <cstdlib>

#include "back_display/back_display.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image.h"
#include "input/input.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova/core/timer.h"
#include "power/power.h"
#include "storage/client/storage.h"

#define TAG "PowerON"

namespace {

// Thread flags of the power-on thread.
constexpr uint32_t kPowerOnFlagDone = 1;      // Short Start
constexpr uint32_t kPowerOnFlagPowerOff = 2;  // Long Back, or the timer
constexpr uint32_t kPowerOnFlagExit = 4;      // the loader's Exit signal
// 1 | 2 | 4 = 7, the mask that power_on_welcome waits on. A new flag needs a free bit and a place
// here, or setting it wakes nobody.
constexpr uint32_t kPowerOnFlagsAll = kPowerOnFlagDone | kPowerOnFlagPowerOff | kPowerOnFlagExit;

constexpr uint32_t kBackToTransportMs = 15 * 60 * 1000;
constexpr const char* kFrontAnimation = "/assets/animations/front_power_on_72x16.anim";
constexpr const char* kBackAnimation = "/assets/animations/back_power_on_160x80.anim";
// The whole animation plays once as an introduction; these frames loop.
constexpr uint32_t kLoopBegin = 90;
// Both ends count, so the loop is 329 - 90 + 1 = 240 frames. The one range serves both files, so
// each needs a frame 329.
constexpr uint32_t kLoopEnd = 329;

struct PowerOnApp {
  Gui* gui;
  FrontDisplaySrv* front_display;
  BackDisplaySrv* back_display;
  Input* input;
  Power* power;
  Storage* storage;
  KovaThread* thread;
  KovaTimer* back_to_transport_timer;
};

// The kernel's timer task: only set the flag.
void back_to_transport_timer_callback(void* context) {
  auto* app = static_cast<PowerOnApp*>(context);
  kova_thread_flags_set(kova_thread_get_id(app->thread), kPowerOnFlagPowerOff);
}

// The sender's thread (the loader's): only set the flag.
bool power_on_signal_callback(uint32_t signal, void*, void* context) {
  kova_check(context != nullptr);
  if (signal != KovaSignalExit) return false;
  kova_thread_flags_set(kova_thread_get_id(static_cast<PowerOnApp*>(context)->thread), kPowerOnFlagExit);
  return true;
}

// The GUI thread: every Short and Long event is swallowed while the welcome
// shows; only two of them mean something.
bool power_on_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  const KovaThreadId thread = kova_thread_get_id(static_cast<PowerOnApp*>(context)->thread);
  if (event->type == InputTypeShort) {
    if (event->key == InputKeyStart) kova_thread_flags_set(thread, kPowerOnFlagDone);
    return true;
  }
  if (event->type == InputTypeLong) {
    if (event->key == InputKeyBack) kova_thread_flags_set(thread, kPowerOnFlagPowerOff);
    return true;
  }
  return false;
}

AnimImage* power_on_animation_alloc(Widget* parent, const char* path) {
  AnimImage* animation = anim_image_alloc(parent);
  anim_image_set_source(animation, path);
  anim_image_set_range(animation, kLoopBegin, kLoopEnd, true, true);
  return animation;
}

// Only the file's existence is tested, so nothing is written into it. A failed open is just logged
// and the handle still released; the welcome then shows again at the next start.
void power_on_done_flag_create(PowerOnApp* app) {
  File* file = storage_file_alloc(app->storage);
  if (!storage_file_open(file, POWER_ON_DONE_FILE, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
    KOVA_LOG_W(TAG, "Failed to create file");
  }
  storage_file_close(file);
  storage_file_free(file);
}

PowerOnApp* power_on_app_alloc() {
  auto* app = static_cast<PowerOnApp*>(malloc(sizeof(PowerOnApp)));
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  app->front_display = static_cast<FrontDisplaySrv*>(kova_record_open(RECORD_FRONT_DISPLAY));
  app->back_display = static_cast<BackDisplaySrv*>(kova_record_open(RECORD_BACK_DISPLAY));
  app->input = static_cast<Input*>(kova_record_open(RECORD_INPUT));
  app->power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  app->storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  // Set before the timer starts and the signal callback is installed, since both callbacks read
  // it.
  app->thread = kova_thread_get_current();
  app->back_to_transport_timer = kova_timer_alloc(back_to_transport_timer_callback, KovaTimerTypeOnce, app);
  kova_timer_start(app->back_to_transport_timer, kBackToTransportMs);
  kova_thread_set_signal_callback(app->thread, power_on_signal_callback, app);
  return app;
}

void power_on_app_free(PowerOnApp* app) {
  // Done first, so that a late Exit cannot reach a record that is about to be freed.
  kova_thread_set_signal_callback(app->thread, nullptr, nullptr);
  kova_record_close(RECORD_STORAGE);
  kova_record_close(RECORD_POWER);
  kova_record_close(RECORD_INPUT);
  kova_record_close(RECORD_BACK_DISPLAY);
  kova_record_close(RECORD_FRONT_DISPLAY);
  kova_record_close(RECORD_GUI);
  // The timer has app as its context, so it goes before the record does.
  kova_timer_free(app->back_to_transport_timer);
  free(app);
}

void power_on_welcome(PowerOnApp* app) {
  gui_lock(app->gui);
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
  gui_layer_add_input_callback(layer, power_on_input_callback, app);
  AnimImage* front = power_on_animation_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront), kFrontAnimation);
  AnimImage* back = power_on_animation_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), kBackAnimation);
  gui_unlock(app->gui);

  // Wait without gui_lock: the GUI thread needs it to deliver the Start or Back that sets a flag.
  const uint32_t flags = kova_thread_flags_wait(kPowerOnFlagsAll, KovaFlagWaitAny, KovaWaitForever);
  // An error comes back in the same word as the flags, so it is ruled out before single bits are
  // read.
  kova_check((flags & KovaFlagError) == 0);
  // Exit wins over the others: Start and Exit together give 1 | 4 = 5, and this branch leaves the
  // marker unwritten.
  if (flags & kPowerOnFlagExit) {
    // Replaced by another application: the welcome comes again next start.
  } else if (flags & kPowerOnFlagPowerOff) {
    power_off(app->power);
  } else {
    kova_timer_stop(app->back_to_transport_timer);
    power_on_done_flag_create(app);
  }

  gui_lock(app->gui);
  anim_image_free(front);
  anim_image_free(back);
  // The callback's context is app, so it must be removed before power_on_app_free runs.
  gui_layer_remove_input_callback(layer, power_on_input_callback);
  gui_unlock(app->gui);
}

}  // namespace

int32_t power_on_app(void*) {
  PowerOnApp* app = power_on_app_alloc();
  if (!storage_file_exists(app->storage, POWER_ON_DONE_FILE)) power_on_welcome(app);
  power_on_app_free(app);
  return 0;
}
