/*
 * Shows the state of an MQTT client on a display and turns keys into requests to that client.
 * Client events and key presses arrive on other threads and become small queue entries; the event
 * loop on the application's thread handles them, calls the client and redraws the labels under the
 * GUI lock. A status entry makes the loop read the client's status, and the stored copy then
 * decides whether a PIN may be shown or asked for. An entry can own a string, which passes from
 * the poster to the queue handler or, at the end, to the clean-up that drains the queue.
 */
#include "mqtt_test/mqtt_test.h"

#include "gui/gui.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/label/label.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "kova/core/record.h"
#include "mqtt_client/mqtt_client.h"

namespace {

constexpr uint32_t kEventQueueSize = 16;

typedef enum : uint8_t {
  MqttTestAppEventExit = 0,
  MqttTestAppEventStatusUpdate = 1,
  MqttTestAppEventPinCode = 2,
  MqttTestAppEventLink = 3,
  MqttTestAppEventUnlink = 4,
} MqttTestAppEventType;

// The queue copies the struct, so only the pointer travels: whoever takes an entry out must free
// the string, which is null for the types without text.
typedef struct {
  MqttTestAppEventType type;
  KovaString* str_param;  // PinCode: the PIN, owned by the event
} MqttTestAppEvent;

struct MqttTestApp {
  KovaEventLoop* event_loop;
  KovaMessageQueue* event_queue;
  Gui* gui;
  Label* front_label;
  FlexLayout* flex;
  Label* label_status;
  Label* label_id;
  Label* label_message;
  MqttClient* mqtt;
  KovaPubSubSubscription* mqtt_event_sub;
  // Used on the application's thread alone: what the last update saw, which may lag behind the
  // client while an entry waits in the queue.
  MqttClientStatus status;
  // Empty unless the last update found the client linked.
  KovaString* session_id;
};

// From the client's or the GUI's thread; an event that finds the queue
// full is dropped (a status change is read afresh with the next one).
void mqtt_test_post(MqttTestApp* app, MqttTestAppEventType type, const char* text = nullptr) {
  // The text is copied, so the entry does not depend on the client's buffer after the callback
  // returns.
  MqttTestAppEvent event{type, text != nullptr ? kova_string_alloc_set_str(text) : nullptr};
  // With a timeout of 0 neither the client's nor the GUI's thread is held up by a full queue. A
  // failed put leaves the string with this function, which must free it.
  if (kova_message_queue_put(app->event_queue, &event, 0) != KovaStatusOk && event.str_param != nullptr) {
    kova_string_free(event.str_param);
  }
}

// The client's thread.
void mqtt_test_events_callback(const void* message, void* context) {
  auto* app = static_cast<MqttTestApp*>(context);
  const auto* event = static_cast<const MqttClientEvent*>(message);
  if (event->type == MqttClientEventStatusChange) mqtt_test_post(app, MqttTestAppEventStatusUpdate);
  if (event->type == MqttClientEventLinkPin && event->link.pin != nullptr) {
    mqtt_test_post(app, MqttTestAppEventPinCode, event->link.pin);
  }
}

// The GUI thread, its lock held.
bool mqtt_test_input_callback(const InputEvent* event, void* context) {
  auto* app = static_cast<MqttTestApp*>(context);
  if (event->key == InputKeyBack && event->type == InputTypeShort) {
    mqtt_test_post(app, MqttTestAppEventExit);
  } else if (event->key == InputKeyStart && event->type == InputTypeShort) {
    mqtt_test_post(app, MqttTestAppEventLink);
  } else if (event->key == InputKeyStart && event->type == InputTypeLong) {
    mqtt_test_post(app, MqttTestAppEventUnlink);
  } else {
    return false;
  }
  return true;
}

// Reads the client before taking the GUI lock, then sets the three labels under one lock, so that
// no mixture of old and new state is drawn.
void mqtt_test_update_status(MqttTestApp* app) {
  app->status = mqtt_client_get_status(app->mqtt);
  // Cleared first, or the ID of an earlier session would still be shown after unlinking.
  kova_string_reset(app->session_id);
  if (app->status == MqttClientStatusConnectedLinked) mqtt_client_get_session_id(app->mqtt, app->session_id);
  // These defaults serve the not-connected state, whose case below sets nothing.
  const char* status = "Not connected";
  const char* message = "";
  switch (app->status) {
    case MqttClientStatusError:
      status = "Error";
      message = "Certs missing";
      break;
    case MqttClientStatusNotConnected: break;
    case MqttClientStatusConnectedNotLinked:
      status = "Connected, not linked";
      message = "Press start to request link pin";
      break;
    case MqttClientStatusConnectedLinked:
      status = "Connected, linked";
      message = "Hold start to unlink";
      break;
  }
  gui_lock(app->gui);
  label_set_text(app->label_status, status);
  // This also takes a PIN shown before off the screen: it was for the state that has just ended.
  if (kova_string_empty(app->session_id)) {
    label_set_text(app->label_id, "");
  } else {
    label_set_text_fmt(app->label_id, "ID: %s", kova_string_get_cstr(app->session_id));
  }
  label_set_text(app->label_message, message);
  gui_unlock(app->gui);
}

void mqtt_test_app_event_queue_callback(void* object, void* context) {
  auto* app = static_cast<MqttTestApp*>(context);
  MqttTestAppEvent event;
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  switch (event.type) {
    case MqttTestAppEventExit: kova_event_loop_stop(app->event_loop); break;
    case MqttTestAppEventStatusUpdate: mqtt_test_update_status(app); break;
    case MqttTestAppEventPinCode:
      // The PIN is for the user to read and type in on the cloud's side: on
      // the screen while it can still link, never in the log.
      if (app->status == MqttClientStatusConnectedNotLinked) {
        gui_lock(app->gui);
        label_set_text_fmt(app->label_id, "Link PIN: %s", kova_string_get_cstr(event.str_param));
        gui_unlock(app->gui);
      }
      break;
    // The state is tested here, not in the input callback, because `status` belongs to this
    // thread. In the other states the key has no effect.
    case MqttTestAppEventLink:
      if (app->status == MqttClientStatusConnectedNotLinked) mqtt_client_request_link_pin(app->mqtt);
      break;
    // Passed on in any state. The labels do not change here but when the client reports a new
    // status.
    case MqttTestAppEventUnlink: mqtt_client_unlink(app->mqtt); break;
  }
  // Reached for each type, so a PIN that came too late to be shown is freed as well.
  if (event.str_param != nullptr) kova_string_free(event.str_param);
}

// The queue and both records come first, since the callbacks registered further down post to the
// queue and the first update needs the client.
MqttTestApp* mqtt_test_alloc() {
  auto* app = new MqttTestApp{};
  app->event_loop = kova_event_loop_alloc();
  app->event_queue = kova_message_queue_alloc(kEventQueueSize, sizeof(MqttTestAppEvent));
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn,
                                          mqtt_test_app_event_queue_callback, app);
  app->session_id = kova_string_alloc();
  app->status = MqttClientStatusNotConnected;
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  app->mqtt = static_cast<MqttClient*>(kova_record_open(RECORD_MQTT));

  gui_lock(app->gui);
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
  app->front_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
  widget_set_align(label_get_base(app->front_label), AlignCenter);
  label_set_text(app->front_label, "Look at back display");
  app->flex = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
  Widget* column = flex_layout_get_base(app->flex);
  app->label_status = label_alloc(column);
  app->label_id = label_alloc(column);
  app->label_message = label_alloc(column);
  gui_layer_add_input_callback(layer, mqtt_test_input_callback, app);
  gui_unlock(app->gui);

  // Subscribing comes before the first read of the status. A change between the two is queued and
  // costs one more redraw; the other way round it could be missed.
  app->mqtt_event_sub = kova_pubsub_subscribe(mqtt_client_get_pubsub(app->mqtt), mqtt_test_events_callback, app);
  mqtt_test_update_status(app);
  return app;
}

void mqtt_test_free(MqttTestApp* app) {
  // Both sources of entries, this subscription and the input callback, are cut off before the
  // queue is drained, so nothing can be added to it afterwards.
  kova_pubsub_unsubscribe(mqtt_client_get_pubsub(app->mqtt), app->mqtt_event_sub);
  gui_lock(app->gui);
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), mqtt_test_input_callback);
  // These three labels are children of the column and go before it.
  label_free(app->label_status);
  label_free(app->label_id);
  label_free(app->label_message);
  flex_layout_free(app->flex);
  label_free(app->front_label);
  gui_unlock(app->gui);
  kova_record_close(RECORD_MQTT);
  kova_record_close(RECORD_GUI);
  kova_event_loop_unsubscribe(app->event_loop, app->event_queue);
  // Events still queued may hold a PIN.
  MqttTestAppEvent event;
  while (kova_message_queue_get(app->event_queue, &event, 0) == KovaStatusOk) {
    if (event.str_param != nullptr) kova_string_free(event.str_param);
  }
  kova_message_queue_free(app->event_queue);
  kova_event_loop_free(app->event_loop);
  kova_string_free(app->session_id);
  delete app;
}

}  // namespace

int32_t mqtt_test_app(void*) {
  MqttTestApp* app = mqtt_test_alloc();
  kova_event_loop_run(app->event_loop);
  mqtt_test_free(app);
  return 0;
}
