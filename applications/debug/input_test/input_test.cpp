/*
 * Counts key presses and shows the totals on the back display. The input callback runs on the GUI
 * thread and only posts small events to a queue; the event loop's callback takes them out, changes
 * the model and redraws the label. The model is thus changed on the application's side alone and
 * needs no lock, while widgets are touched under the GUI lock. A long Back travels through the
 * same queue, so it takes effect after the keys posted before it.
 */
#include "input_test/input_test.h"

#include "desktop/desktop.h"
#include "gui/gui.h"
#include "gui/modules/label/label.h"
#include "input/input.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/log.h"
#include "kova/core/record.h"

#define TAG "InputTest"

namespace {

typedef enum : uint8_t {
  InputTestAppEventExit = 0,
  InputTestAppEventKeyStateChanged = 1,
} InputTestAppEventType;

// Copied by value into the queue, whose element size is taken from this type. `input_key` matters
// only for a key event; the exit event carries Back merely to fill it.
typedef struct {
  InputTestAppEventType type;
  InputKey input_key;
} InputTestAppEvent;

typedef struct {
  uint32_t ok;
  uint32_t start;
  int32_t encoder;
  int32_t switch_pos;  // an InputKey, -1 for none yet
} InputTestAppModel;

struct InputTestApp {
  KovaEventLoop* event_loop;
  KovaMessageQueue* event_queue;
  Gui* gui;
  Desktop* desktop;
  InputTestAppModel input_model;
  Label* front_label;
  Widget* back_window;
  Label* header_label;
  Label* content_label;
  Label* footer_label;
};

// The switch position goes back to -1 as well, so after a reset it reads "--" until the switch is
// moved again.
void input_test_app_reset(InputTestAppModel* model) { *model = InputTestAppModel{0, 0, 0, -1}; }

// Takes the GUI lock itself and is therefore called with the lock released, both from the queue
// callback and once before the loop runs.
void input_test_app_update(InputTestApp* app) {
  const InputTestAppModel& m = app->input_model;
  gui_lock(app->gui);
  label_set_text_fmt(app->content_label, "OK: %lu   Start: %lu\nEncoder: %ld\nSwitch: %s", (unsigned long)m.ok,
                     (unsigned long)m.start, (long)m.encoder,
                     m.switch_pos < 0 ? "--" : input_get_key_name(InputKey(m.switch_pos)));
  gui_unlock(app->gui);
}

// The GUI thread: a burst of keys that fills the queue loses its last
// events, as a key pressed while the system is busy would.
void input_test_app_post(InputTestApp* app, InputTestAppEvent event) {
  // The timeout of 0 keeps the GUI thread from waiting for room in the queue.
  if (kova_message_queue_put(app->event_queue, &event, 0) != KovaStatusOk) {
    KOVA_LOG_D(TAG, "Event %u dropped, queue full", unsigned(event.type));
  }
}

// The GUI thread.
bool input_test_app_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  auto* app = static_cast<InputTestApp*>(context);
  // Long Back is tested apart from the short presses: it ends the test, whereas a short Back is
  // posted as an ordinary key and resets the model.
  if (event->type == InputTypeLong && event->key == InputKeyBack) {
    input_test_app_post(app, {InputTestAppEventExit, InputKeyBack});
    return true;
  }
  if (event->type == InputTypeShort) {
    input_test_app_post(app, {InputTestAppEventKeyStateChanged, event->key});
    return true;
  }
  return false;
}

void input_test_app_queue_callback(void* object, void* context) {
  auto* app = static_cast<InputTestApp*>(context);
  InputTestAppEvent event;
  // The loop calls this when the queue has a message and nothing else reads from it, so a get
  // without waiting has to succeed.
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  if (event.type == InputTestAppEventExit) {
    kova_event_loop_stop(app->event_loop);
    return;
  }
  InputTestAppModel& m = app->input_model;
  switch (event.input_key) {
    // The encoder arrives as Up and Down keys; three Up and one Down leave the sum at 2, and it
    // may go below zero.
    case InputKeyUp: ++m.encoder; break;
    case InputKeyDown: --m.encoder; break;
    case InputKeyOk: ++m.ok; break;
    case InputKeyStart: ++m.start; break;
    case InputKeyBack: input_test_app_reset(&m); break;
    case InputKeyRight:
    case InputKeyLeft: break;
    default:
      // The comparison relies on the switch positions being consecutive values in InputKey, from
      // InputKeyTavo to InputKeySettings. Other keys leave the last position as it was.
      if (event.input_key >= InputKeyTavo && event.input_key <= InputKeySettings) m.switch_pos = event.input_key;
      break;
  }
  input_test_app_update(app);
}

}  // namespace

int32_t input_test_app(void*) {
  auto* app = new InputTestApp{};
  input_test_app_reset(&app->input_model);
  app->event_loop = kova_event_loop_alloc();
  // Room for 16 events; beyond that input_test_app_post drops the newest.
  app->event_queue = kova_message_queue_alloc(16, sizeof(InputTestAppEvent));
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn,
                                          input_test_app_queue_callback, app);
  app->desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
  // Pinned before the input callback is added, so the switch can already be moved when the test
  // starts to listen.
  desktop_pin_current_app(app->desktop, true);
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

  gui_lock(app->gui);
  gui_layer_add_input_callback(layer, input_test_app_input_callback, app);
  app->front_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
  widget_set_align(label_get_base(app->front_label), AlignCenter);
  label_set_text(app->front_label, "Look at back display");
  Widget* back = gui_layer_get_root_widget(layer, GuiDisplayIdBack);
  app->back_window = widget_alloc(back);
  widget_set_size(app->back_window, widget_get_width(back), widget_get_height(back));
  app->header_label = label_alloc(app->back_window);
  widget_set_align(label_get_base(app->header_label), AlignTopMid);
  label_set_text(app->header_label, "Input Test");
  app->content_label = label_alloc(app->back_window);
  label_set_line_spacing(app->content_label, 2);
  widget_set_align(label_get_base(app->content_label), AlignLeftMid);
  app->footer_label = label_alloc(app->back_window);
  widget_set_align(label_get_base(app->footer_label), AlignBottomRight);
  label_set_text(app->footer_label, "Hold 'Back' to exit");
  gui_unlock(app->gui);
  // Fills the content label, which has no text yet, with zero counts and "--" for the switch.
  input_test_app_update(app);

  kova_event_loop_run(app->event_loop);

  gui_lock(app->gui);
  // No new events can be posted once this is gone, which must hold before the queue and `app` are
  // freed below.
  gui_layer_remove_input_callback(layer, input_test_app_input_callback);
  label_free(app->front_label);
  // The header, content and footer labels were allocated inside this window and are not freed
  // separately.
  widget_free(app->back_window);
  gui_unlock(app->gui);
  kova_record_close(RECORD_GUI);
  // The pin is lifted while the desktop record is still open.
  desktop_pin_current_app(app->desktop, false);
  kova_record_close(RECORD_DESKTOP);
  // The queue is detached from the loop before it is freed, and the loop itself goes last.
  kova_event_loop_unsubscribe(app->event_loop, app->event_queue);
  kova_message_queue_free(app->event_queue);
  kova_event_loop_free(app->event_loop);
  delete app;
  return 0;
}
