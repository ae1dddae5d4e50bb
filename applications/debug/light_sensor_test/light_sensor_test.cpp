/*
 * Shows live light sensor readings on the back display from two sources. A periodic timer on the
 * event loop polls the raw and lux values, while the light level is published by the sensor
 * service and comes in through a message queue. Publisher and GUI thread only post to that queue;
 * the fields and labels are updated by the loop's callbacks, which run one at a time. A short Back
 * posts the exit event that stops the loop.
 */
#include "light_sensor_test/light_sensor_test.h"

#include "gui/gui.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/label/label.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/record.h"
#include "light_sensor/light_sensor.h"

namespace {

// One reading and redraw every 16 ms, about 62 a second.
constexpr uint32_t kPeriodMs = 16;

typedef enum : uint8_t {
  LightSensorTestAppEventExit = 0,
  LightSensorTestAppEventLightLevelUpdate = 1,
} LightSensorTestAppEventType;

// Copied by value into the queue. `light_level` has a meaning only in an update event; the exit
// event passes 0.
typedef struct {
  LightSensorTestAppEventType type;
  uint8_t light_level;
} LightSensorTestAppEvent;

// Lives on the stack of light_sensor_test_app and is the context of every callback, so all of them
// must be detached before that function returns.
struct LightSensorTestApp {
  KovaEventLoop* event_loop;
  KovaMessageQueue* event_queue;
  KovaEventLoopTimer* timer;
  Gui* gui;
  KovaPubSub* light_sensor_events;
  KovaPubSubSubscription* subscription;
  FlexLayout* flex;
  Label* label_light_raw_600nm;
  Label* label_light_raw_840nm;
  Label* label_lux_instant;
  Label* label_lux_mean;
  Label* label_light_level;
  uint16_t raw_600nm;
  uint16_t raw_840nm;
  float lux_instant;
  float lux_mean;
  uint8_t light_level;
};

// Waits as long as the queue is full, so no event is dropped, but the calling thread stands still
// until the loop has taken one out.
void light_sensor_test_app_post(LightSensorTestApp* app, LightSensorTestAppEvent event) {
  kova_check(kova_message_queue_put(app->event_queue, &event, KovaWaitForever) == KovaStatusOk);
}

// Leaves `light_level` alone: that one changes only through the published events.
void light_sensor_test_app_get_measurements(LightSensorTestApp* app) {
  app->lux_instant = light_sensor_get_lux_instant();
  app->lux_mean = light_sensor_get_lux();
  light_sensor_get_raw_data(LightSensorLightWavelength600nm, &app->raw_600nm);
  light_sensor_get_raw_data(LightSensorLightWavelength840nm, &app->raw_840nm);
}

// Rewrites all five labels, whichever value changed, and takes the GUI lock itself, so the caller
// must not already be inside a locked section of this file.
void light_sensor_test_app_update(LightSensorTestApp* app) {
  gui_lock(app->gui);
  label_set_text_fmt(app->label_light_raw_600nm, "600nm: %d", app->raw_600nm);
  label_set_text_fmt(app->label_light_raw_840nm, "840nm: %d", app->raw_840nm);
  label_set_text_fmt(app->label_lux_instant, "Lux instant: %.2f", double(app->lux_instant));
  label_set_text_fmt(app->label_lux_mean, "Lux mean: %.2f", double(app->lux_mean));
  label_set_text_fmt(app->label_light_level, "Light level: %d", app->light_level);
  gui_unlock(app->gui);
}

void light_sensor_test_app_timer_callback(void* context) {
  auto* app = static_cast<LightSensorTestApp*>(context);
  light_sensor_test_app_get_measurements(app);
  light_sensor_test_app_update(app);
}

// The publisher's thread.
void light_sensor_test_app_light_callback(const void* message, void* context) {
  // Only the level is copied out of the message, so nothing points into the publisher's data once
  // this returns.
  const auto* event = static_cast<const LightSensorEvent*>(message);
  light_sensor_test_app_post(static_cast<LightSensorTestApp*>(context),
                             {LightSensorTestAppEventLightLevelUpdate, event->light_level});
}

// The GUI thread.
bool light_sensor_test_app_input_callback(const InputEvent* event, void* context) {
  if (event->type != InputTypeShort || event->key != InputKeyBack) return false;
  light_sensor_test_app_post(static_cast<LightSensorTestApp*>(context), {LightSensorTestAppEventExit, 0});
  return true;
}

void light_sensor_test_app_queue_callback(void* object, void* context) {
  auto* app = static_cast<LightSensorTestApp*>(context);
  LightSensorTestAppEvent event;
  // The loop reports a waiting message and this is the queue's only reader, hence a get that does
  // not wait and must succeed.
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  if (event.type == LightSensorTestAppEventExit) {
    kova_event_loop_stop(app->event_loop);
  } else {
    // The other values shown by this redraw are those of the last timer reading.
    app->light_level = event.light_level;
    light_sensor_test_app_update(app);
  }
}

}  // namespace

int32_t light_sensor_test_app(void*) {
  LightSensorTestApp app{};
  app.event_loop = kova_event_loop_alloc();
  // Made before the subscription and the input callback, as both post to it from other threads.
  app.event_queue = kova_message_queue_alloc(16, sizeof(LightSensorTestAppEvent));
  kova_event_loop_subscribe_message_queue(app.event_loop, app.event_queue, KovaEventLoopEventIn,
                                          light_sensor_test_app_queue_callback, &app);
  app.timer = kova_event_loop_timer_alloc(app.event_loop, light_sensor_test_app_timer_callback,
                                          KovaEventLoopTimerTypePeriodic, &app);
  app.light_sensor_events = static_cast<KovaPubSub*>(kova_record_open(RECORD_LIGHT_SENSOR_EVENTS));
  // Gives the level label a value to show until the first event is published.
  app.light_level = light_sensor_get_light_level();
  // Events may be posted from here on, before the labels exist. They stay in the queue until the
  // loop runs, and by then the widgets have been built.
  app.subscription = kova_pubsub_subscribe(app.light_sensor_events, light_sensor_test_app_light_callback, &app);
  app.gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app.gui, GuiLayerIdMain);

  gui_lock(app.gui);
  gui_layer_add_input_callback(layer, light_sensor_test_app_input_callback, &app);
  app.flex = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
  Widget* column = flex_layout_get_base(app.flex);
  app.label_light_raw_600nm = label_alloc(column);
  app.label_light_raw_840nm = label_alloc(column);
  app.label_lux_instant = label_alloc(column);
  app.label_lux_mean = label_alloc(column);
  app.label_light_level = label_alloc(column);
  flex_layout_set_child_widget_grow(app.flex, label_get_base(app.label_lux_instant), 2);
  gui_unlock(app.gui);

  // Called directly so that the labels have text at once, without waiting for the first timer
  // period.
  light_sensor_test_app_get_measurements(&app);
  light_sensor_test_app_update(&app);
  kova_event_loop_timer_start(app.timer, kPeriodMs);

  kova_event_loop_run(app.event_loop);

  gui_lock(app.gui);
  // Ends the first of the two sources of events; the unsubscribe further down ends the other. Both
  // have to be gone before the queue is freed.
  gui_layer_remove_input_callback(layer, light_sensor_test_app_input_callback);
  // The five labels were allocated inside the layout's base widget and are not freed separately.
  flex_layout_free(app.flex);
  gui_unlock(app.gui);
  kova_record_close(RECORD_GUI);
  kova_pubsub_unsubscribe(app.light_sensor_events, app.subscription);
  kova_record_close(RECORD_LIGHT_SENSOR_EVENTS);
  kova_event_loop_unsubscribe(app.event_loop, app.event_queue);
  kova_message_queue_free(app.event_queue);
  // The timer was allocated on this loop and is freed before it.
  kova_event_loop_timer_free(app.timer);
  kova_event_loop_free(app.event_loop);
  return 0;
}
