#include "back_display_test/back_display_test.h"

#include "back_display_test/back_display_test_canvas.h"
#include "display_test_keys/display_test_keys.h"
#include "gui/gui.h"
#include "gui/modules/label/label.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/log.h"
#include "kova/core/record.h"

#define TAG "BackDisplayTest"

namespace {

constexpr uint32_t kPeriodMs = 16;

typedef enum : uint8_t {
  BackDisplayTestAppEventNextPattern = 0,
  BackDisplayTestAppEventPrevPattern = 1,
  BackDisplayTestAppEventNextColor = 2,
  BackDisplayTestAppEventPrevColor = 3,
  BackDisplayTestAppEventTick = 4,
  BackDisplayTestAppEventExit = 5,
} BackDisplayTestAppEvent;

struct BackDisplayTestApp {
  KovaEventLoop* event_loop;
  KovaMessageQueue* event_queue;
  KovaEventLoopTimer* timer;
  Gui* gui;
  Widget* app_window;
  Label* pattern_label;
  Canvas* canvas;
  uint8_t current_pattern;
  uint8_t current_color;
};

void back_display_test_app_update(BackDisplayTestApp* app) {
  gui_lock(app->gui);
  back_display_test_canvas_update(app->canvas, app->current_pattern, app->current_color);
  label_set_text_fmt(app->pattern_label, "Color: %.0f%%\nPattern: %s", (15 - app->current_color) * 6.6666665,
                     back_display_test_patterns[app->current_pattern].name);
  gui_unlock(app->gui);
}

void back_display_test_app_timer_callback(void* context) {
  back_display_test_app_update(static_cast<BackDisplayTestApp*>(context));
}

// The GUI thread: a burst of keys that fills the queue loses its last
// events, as a key pressed while the system is busy would.
void back_display_test_app_post(BackDisplayTestApp* app, BackDisplayTestAppEvent event) {
  if (kova_message_queue_put(app->event_queue, &event, 0) != KovaStatusOk) {
    KOVA_LOG_D(TAG, "Event %u dropped, queue full", unsigned(event));
  }
}

// The GUI thread.
bool back_display_test_app_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  auto* app = static_cast<BackDisplayTestApp*>(context);
  const DisplayTestStep step = display_test_key_step(event);
  if (step == DisplayTestStepExit) {
    back_display_test_app_post(app, BackDisplayTestAppEventExit);
    return true;
  }
  if (step != DisplayTestStepNone) {
    back_display_test_app_post(app, BackDisplayTestAppEvent(step));
    return true;
  }
  return false;
}

void back_display_test_app_queue_callback(void* object, void* context) {
  auto* app = static_cast<BackDisplayTestApp*>(context);
  BackDisplayTestAppEvent event;
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  switch (event) {
    case BackDisplayTestAppEventNextPattern:
    case BackDisplayTestAppEventPrevPattern:
    case BackDisplayTestAppEventNextColor:
    case BackDisplayTestAppEventPrevColor:
      display_test_apply_step(DisplayTestStep(event), &app->current_pattern, BackDisplayTestPatternCount,
                              &app->current_color, kBackDisplayTestColorCount);
      break;
    case BackDisplayTestAppEventExit: kova_event_loop_stop(app->event_loop); break;
    default: break;
  }
  back_display_test_app_update(app);
}

}  // namespace

int32_t back_display_test(void*) {
  auto* app = new BackDisplayTestApp{};
  app->event_loop = kova_event_loop_alloc();
  app->event_queue = kova_message_queue_alloc(16, sizeof(BackDisplayTestAppEvent));
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn,
                                          back_display_test_app_queue_callback, app);
  app->timer = kova_event_loop_timer_alloc(app->event_loop, back_display_test_app_timer_callback,
                                           KovaEventLoopTimerTypePeriodic, app);
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

  gui_lock(app->gui);
  gui_layer_add_input_callback(layer, back_display_test_app_input_callback, app);
  Widget* front = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
  app->app_window = widget_alloc(front);
  widget_set_size(app->app_window, widget_get_width(front), widget_get_height(front));
  app->pattern_label = label_alloc(app->app_window);
  // Above every other layer of the back display.
  Widget* back = gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdSystem), GuiDisplayIdBack);
  app->canvas = canvas_alloc(back, widget_get_width(back), widget_get_height(back));
  gui_unlock(app->gui);

  back_display_test_app_update(app);
  kova_event_loop_timer_start(app->timer, kPeriodMs);

  kova_event_loop_run(app->event_loop);

  gui_lock(app->gui);
  gui_layer_remove_input_callback(layer, back_display_test_app_input_callback);
  widget_free(app->app_window);
  canvas_free(app->canvas);
  gui_unlock(app->gui);
  kova_record_close(RECORD_GUI);
  kova_event_loop_unsubscribe(app->event_loop, app->event_queue);
  kova_message_queue_free(app->event_queue);
  kova_event_loop_timer_free(app->timer);
  kova_event_loop_free(app->event_loop);
  delete app;
  return 0;
}
