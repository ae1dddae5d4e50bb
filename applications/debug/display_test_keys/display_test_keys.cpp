/*
 * Runs a display test given as a table of functions. Each message is a single byte holding a
 * shared step or the test's own key. The pattern and colour are changed only on the application's
 * thread, so they need no lock; drawing does, and goes through update, which is called once at the
 * start, on each timer tick and after each message.
 */
#include "display_test_keys/display_test_keys.h"

#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/log.h"
#include "kova/core/message_queue.h"
#include "kova/core/record.h"

namespace {

constexpr uint32_t kPeriodMs = 16;
constexpr uint32_t kQueueSize = 16;

// The application's events: the shared steps first, then its own key.
typedef enum : uint8_t {
  // Reuses the number of DisplayTestStepNone, which is free in the queue because input_callback
  // does not post that step as such.
  DisplayTestEventOwnKey = DisplayTestStepNone,
} DisplayTestEvent;

struct DisplayTestApp {
  const DisplayTestOps* ops;
  KovaEventLoop* event_loop;
  KovaMessageQueue* event_queue;
  KovaEventLoopTimer* timer;
  Gui* gui;
  void* view;
  uint8_t pattern;
  uint8_t color;
};

// Takes the GUI lock itself; display_test_run calls it only after releasing its own.
void update(DisplayTestApp* app) {
  gui_lock(app->gui);
  app->ops->draw(app->view, app->pattern, app->color);
  gui_unlock(app->gui);
}

void timer_callback(void* context) { update(static_cast<DisplayTestApp*>(context)); }

// The GUI thread.
void post(DisplayTestApp* app, uint8_t event) {
  // Does not wait for room: the application's thread, which empties the queue, may itself be
  // waiting for the GUI lock in update.
  if (kova_message_queue_put(app->event_queue, &event, 0) != KovaStatusOk) {
    KOVA_LOG_D(app->ops->tag, "Event %u dropped, queue full", unsigned(event));
  }
}

// The GUI thread.
bool input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  auto* app = static_cast<DisplayTestApp*>(context);
  // The shared keys come first, so a test's own key is asked only about events they do not claim,
  // such as a long press.
  const DisplayTestStep step = display_test_key_step(event);
  if (step != DisplayTestStepNone) {
    post(app, step);
    return true;
  }
  if (app->ops->is_own_key != nullptr && app->ops->is_own_key(event)) {
    post(app, DisplayTestEventOwnKey);
    return true;
  }
  return false;
}

void queue_callback(void* object, void* context) {
  auto* app = static_cast<DisplayTestApp*>(context);
  uint8_t event;
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  if (event == DisplayTestStepExit) {
    // The redraw below still happens once after this; the view is valid until the loop has
    // returned and remove is called.
    kova_event_loop_stop(app->event_loop);
  } else if (event == DisplayTestEventOwnKey) {
    app->ops->own_key(app->view);
  } else {
    display_test_apply_step(DisplayTestStep(event), &app->pattern, app->ops->pattern_count, &app->color,
                            app->ops->color_count);
  }
  update(app);
}

// The sum is computed as int and reduced before the cast, so it cannot overflow: with a count of
// 16, 15 goes to 0. The count must not be zero.
uint8_t next(uint8_t value, uint8_t count) { return uint8_t((value + 1) % count); }
// Zero is handled apart because subtracting from it would leave the range: with a count of 13, 0
// goes to 12.
uint8_t previous(uint8_t value, uint8_t count) { return value == 0 ? uint8_t(count - 1) : uint8_t(value - 1); }

}  // namespace

DisplayTestStep display_test_key_step(const InputEvent* event) {
  kova_assert(event != nullptr);
  if (event->type != InputTypeShort) return DisplayTestStepNone;
  switch (event->key) {
    case InputKeyUp: return DisplayTestStepPrevColor;
    case InputKeyDown: return DisplayTestStepNextColor;
    case InputKeyOk:
    case InputKeyStart: return DisplayTestStepNextPattern;
    case InputKeyBack: return DisplayTestStepExit;
    default: return DisplayTestStepNone;
  }
}

void display_test_apply_step(DisplayTestStep step, uint8_t* pattern, uint8_t pattern_count, uint8_t* color,
                             uint8_t color_count) {
  switch (step) {
    case DisplayTestStepNextPattern: *pattern = next(*pattern, pattern_count); break;
    case DisplayTestStepPrevPattern: *pattern = previous(*pattern, pattern_count); break;
    case DisplayTestStepNextColor: *color = next(*color, color_count); break;
    case DisplayTestStepPrevColor: *color = previous(*color, color_count); break;
    default: break;
  }
}

int32_t display_test_run(const DisplayTestOps* ops) {
  kova_check(ops != nullptr && ops->alloc != nullptr && ops->draw != nullptr && ops->remove != nullptr &&
             ops->free != nullptr);
  // queue_callback calls own_key without a null check, relying on the event being posted only when
  // is_own_key exists.
  kova_check((ops->is_own_key == nullptr) == (ops->own_key == nullptr));
  // Zeroed, so the test opens with the first pattern and the first colour of its tables.
  auto* app = new DisplayTestApp{};
  app->ops = ops;
  app->event_loop = kova_event_loop_alloc();
  app->event_queue = kova_message_queue_alloc(kQueueSize, sizeof(uint8_t));
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn, queue_callback, app);
  app->timer = kova_event_loop_timer_alloc(app->event_loop, timer_callback, KovaEventLoopTimerTypePeriodic, app);
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

  gui_lock(app->gui);
  // May be registered before the view exists: a key only puts a byte in the queue, and the view is
  // first used for it once the loop runs.
  gui_layer_add_input_callback(layer, input_callback, app);
  app->view = ops->alloc(app->gui, layer);
  gui_unlock(app->gui);

  // Draws the first picture at once instead of after the first timer period.
  update(app);
  kova_event_loop_timer_start(app->timer, kPeriodMs);

  kova_event_loop_run(app->event_loop);

  gui_lock(app->gui);
  // Removed first so that no key is posted to the queue or application freed below.
  gui_layer_remove_input_callback(layer, input_callback);
  ops->remove(app->view);
  gui_unlock(app->gui);
  ops->free(app->view);
  kova_record_close(RECORD_GUI);
  kova_event_loop_unsubscribe(app->event_loop, app->event_queue);
  kova_message_queue_free(app->event_queue);
  // The timer and the queue belong to the loop, so both go before it.
  kova_event_loop_timer_free(app->timer);
  kova_event_loop_free(app->event_loop);
  delete app;
  return 0;
}
