#include "front_display_test/front_display_test.h"

#include "display_test_keys/display_test_keys.h"
#include "front_display_test/front_display_test_pattern.h"
#include "gui/gui.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/label/label.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_display.h"

#define TAG "FrontDisplayTest"

namespace {

constexpr uint32_t kPeriodMs = 16;
constexpr int32_t kWidth = 72;
constexpr int32_t kHeight = 16;

typedef enum : uint8_t {
  FrontDisplayTestAppEventNextPattern = 0,
  FrontDisplayTestAppEventPrevPattern = 1,
  FrontDisplayTestAppEventNextColor = 2,
  FrontDisplayTestAppEventPrevColor = 3,
  FrontDisplayTestAppEventDisplayPower = 4,
  FrontDisplayTestAppEventTick = 5,
  FrontDisplayTestAppEventExit = 6,
} FrontDisplayTestAppEvent;

struct FrontDisplayTestApp {
  KovaEventLoop* event_loop;
  KovaMessageQueue* event_queue;
  KovaEventLoopTimer* timer;
  Gui* gui;
  FlexLayout* flex;
  Label* static_label;
  Label* pattern_label;
  Label* color_label;
  Canvas* canvas;
  uint8_t pattern;
  uint8_t color;
  bool display_off;  // this application switched the matrix off
};

void front_display_test_app_update(FrontDisplayTestApp* app) {
  gui_lock(app->gui);
  front_display_test_set(app->canvas, app->pattern, app->color);
  label_set_text_fmt(app->pattern_label, "Pattern: %s", front_display_test_pattern[app->pattern].name);
  label_set_text_fmt(app->color_label, "Color: %s", front_display_test_color[app->color].name);
  gui_unlock(app->gui);
}

void front_display_test_app_timer_callback(void* context) {
  front_display_test_app_update(static_cast<FrontDisplayTestApp*>(context));
}

// The GUI thread: a burst of keys that fills the queue loses its last
// events, as a key pressed while the system is busy would.
void front_display_test_app_post(FrontDisplayTestApp* app, FrontDisplayTestAppEvent event) {
  if (kova_message_queue_put(app->event_queue, &event, 0) != KovaStatusOk) {
    KOVA_LOG_D(TAG, "Event %u dropped, queue full", unsigned(event));
  }
}

// The GUI thread.
bool front_display_test_app_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  auto* app = static_cast<FrontDisplayTestApp*>(context);
  const DisplayTestStep step = display_test_key_step(event);
  if (step == DisplayTestStepExit) {
    front_display_test_app_post(app, FrontDisplayTestAppEventExit);
    return true;
  }
  if (step != DisplayTestStepNone) {
    front_display_test_app_post(app, FrontDisplayTestAppEvent(step));
    return true;
  }
  if (event->type == InputTypeLong && event->key == InputKeyStart) {
    front_display_test_app_post(app, FrontDisplayTestAppEventDisplayPower);
    return true;
  }
  return false;
}

void front_display_test_app_queue_callback(void* object, void* context) {
  auto* app = static_cast<FrontDisplayTestApp*>(context);
  FrontDisplayTestAppEvent event;
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  switch (event) {
    case FrontDisplayTestAppEventNextPattern:
    case FrontDisplayTestAppEventPrevPattern:
    case FrontDisplayTestAppEventNextColor:
    case FrontDisplayTestAppEventPrevColor:
      display_test_apply_step(DisplayTestStep(event), &app->pattern, FrontDisplayTestPatternCount, &app->color,
                              FrontDisplayTestColorCount);
      break;
    case FrontDisplayTestAppEventDisplayPower:
      kova_hal_display_power_disable();
      app->display_off = true;
      break;
    case FrontDisplayTestAppEventExit: kova_event_loop_stop(app->event_loop); break;
    default: break;
  }
  front_display_test_app_update(app);
}

}  // namespace

int32_t front_display_test_app(void*) {
  auto* app = new FrontDisplayTestApp{};
  app->event_loop = kova_event_loop_alloc();
  app->event_queue = kova_message_queue_alloc(16, sizeof(FrontDisplayTestAppEvent));
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn,
                                          front_display_test_app_queue_callback, app);
  app->timer = kova_event_loop_timer_alloc(app->event_loop, front_display_test_app_timer_callback,
                                           KovaEventLoopTimerTypePeriodic, app);
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

  gui_lock(app->gui);
  gui_layer_add_input_callback(layer, front_display_test_app_input_callback, app);
  app->flex = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
  Widget* column = flex_layout_get_base(app->flex);
  app->static_label = label_alloc(column);
  label_set_text(app->static_label, "Start/Ok - change pattern\nEncoder - change color");
  app->pattern_label = label_alloc(column);
  app->color_label = label_alloc(column);
  app->canvas = canvas_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront), kWidth, kHeight);
  gui_unlock(app->gui);

  front_display_test_app_update(app);
  kova_event_loop_timer_start(app->timer, kPeriodMs);

  kova_event_loop_run(app->event_loop);

  gui_lock(app->gui);
  gui_layer_remove_input_callback(layer, front_display_test_app_input_callback);
  flex_layout_free(app->flex);
  canvas_free(app->canvas);
  gui_unlock(app->gui);
  // The matrix is the next application's too: it gets its power back.
  if (app->display_off) kova_hal_display_power_enable();
  kova_record_close(RECORD_GUI);
  kova_event_loop_unsubscribe(app->event_loop, app->event_queue);
  kova_message_queue_free(app->event_queue);
  kova_event_loop_timer_free(app->timer);
  kova_event_loop_free(app->event_loop);
  delete app;
  return 0;
}
