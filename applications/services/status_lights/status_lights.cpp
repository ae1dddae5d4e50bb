/*
 * Runs the status lights from one event loop, which is the place where the setting and the light
 * level are used after start-up. Public calls and the light sensor callback each fill a
 * StatusLightsMessage and queue it; status_lights_message_callback takes one at a time and picks a
 * handler by type. Handlers update the state and send commands over the intercom channel. Reading
 * the setting goes through the same queue, so it sees the effect of calls queued before it.
 */
#include "status_lights/status_lights.h"

#include <algorithm>
#include <cstring>

#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "light_sensor/light_sensor.h"
#include "toolbox/json_config/json_config.h"

#define TAG "StatusLights"

namespace {

constexpr const char* kConfigPath = "/data/config.json";
constexpr const char* kConfigKey = "brightness";
constexpr uint32_t kQueueSize = 8;
constexpr uint8_t kBrightnessLow = 5;
constexpr uint8_t kBrightnessHigh = 90;
constexpr uint32_t kLightSensorLookMs = 1000;

// Waits without limit while 8 messages are pending. A handler must not call this: it runs in the
// thread that empties the queue and could wait for itself.
void put(StatusLights* s, const StatusLightsMessage& message) {
  kova_check(kova_message_queue_put(s->message_queue, &message, KovaWaitForever) == KovaStatusOk);
}

void status_lights_send_command(StatusLights* s, const StatusLightsCommand& command) {
  // Anything but a complete command fails the check, so the receiver is not left with part of a
  // record.
  kova_check(intercom_tx(s->intercom, &command, sizeof command, KovaWaitForever) == sizeof command);
}

void send_brightness(StatusLights* s, uint8_t percent) {
  // Zeroed first, so the padding bytes that go over the link have a fixed value.
  StatusLightsCommand command{};
  command.id = StatusLightsCommandIdSetBrightness;
  // The link takes a fraction: 50 per cent is sent as about 0.5.
  command.as_set_brightness.brightness = static_cast<float>(percent) * 0.01f;
  status_lights_send_command(s, command);
}

// Resolves automatic to a real percentage. Before the first sensor event the level is 0, which
// gives 5 per cent.
uint8_t effective_brightness(const StatusLights* s) {
  return s->brightness == kStatusLightsBrightnessAuto ? status_lights_light_sensor_level_to_brightness(s->light_level)
                                                      : s->brightness;
}

void status_lights_do_set_brightness(StatusLights* s, const StatusLightsMessage& m) {
  s->brightness = m.as_set_brightness.brightness;
  // The setting itself is stored, so automatic is saved as 255 and not as the percentage of the
  // moment. A failed write only costs persistence; the new value still applies until the restart.
  if (m.as_set_brightness.do_save &&
      json_config_write_single_int(kConfigPath, kConfigKey, s->brightness) != JsonConfigStatusOk) {
    KOVA_LOG_W(TAG, "Failed to store the brightness");
  }
  send_brightness(s, effective_brightness(s));
}

void status_lights_do_get_brightness(StatusLights* s, const StatusLightsMessage& m) {
  // The pointer leads into the stack of the caller, which stays blocked until the lock is released
  // after this handler.
  kova_check(m.as_get_brightness.brightness != nullptr);
  *m.as_get_brightness.brightness = s->brightness;
}

void status_lights_do_run_preset(StatusLights* s, const StatusLightsMessage& m) {
  StatusLightsCommand command{};
  command.id = StatusLightsCommandIdRunPreset;
  command.as_run_preset.preset = m.as_run_preset.preset;
  command.as_run_preset.color = m.as_run_preset.color;
  status_lights_send_command(s, command);
}

void status_lights_on_light_sensor_event(StatusLights* s, const StatusLightsMessage& m) {
  // Remembered under a fixed brightness too, so that a later switch to automatic starts from the
  // latest level.
  s->light_level = m.as_light_sensor_update.light_level;
  if (s->brightness == kStatusLightsBrightnessAuto) {
    send_brightness(s, status_lights_light_sensor_level_to_brightness(s->light_level));
  }
}

using Handler = void (*)(StatusLights*, const StatusLightsMessage&);
// clang-format off
constexpr Handler message_handlers[] = {
    status_lights_do_set_brightness,   // SetBrightness
    status_lights_do_get_brightness,   // GetBrightness
    status_lights_do_run_preset,       // SetRunPreset
    status_lights_on_light_sensor_event,  // LightSensorUpdate
};
// clang-format on

void status_lights_message_callback(void*, void* context) {
  auto* s = static_cast<StatusLights*>(context);
  StatusLightsMessage message;
  kova_check(kova_message_queue_get(s->message_queue, &message, KovaWaitForever) == KovaStatusOk);
  // The type is used directly as an index, so the table must keep the order of
  // StatusLightsMessageType; a new type needs its handler at the matching position.
  kova_check(message.type < std::size(message_handlers));
  message_handlers[message.type](s, message);
  // Released only after the handler, because the waiting caller reads the result as soon as it
  // wakes. Messages that nobody waits for carry a null lock.
  if (message.api_lock != nullptr) api_lock_unlock(message.api_lock);
}

// In the light sensor's thread: only queue.
void status_lights_light_sensor_event(const void* message, void* context) {
  const auto* event = static_cast<const LightSensorEvent*>(message);
  if (event->type != LightSensorEventTypeLightLevelChanged) return;
  StatusLightsMessage m{};
  m.type = StatusLightsMessageTypeLightSensorUpdate;
  m.as_light_sensor_update.light_level = event->light_level;
  put(static_cast<StatusLights*>(context), m);
}

// Returns false, with nothing subscribed, while the sensor's record does not exist; the timer then
// tries again.
bool subscribe_light_sensor(StatusLights* s) {
  if (!kova_record_exists(RECORD_LIGHT_SENSOR_EVENTS)) return false;
  auto* pubsub = static_cast<KovaPubSub*>(kova_record_open(RECORD_LIGHT_SENSOR_EVENTS));
  kova_pubsub_subscribe(pubsub, status_lights_light_sensor_event, s);
  return true;
}

// The light sensor starts only once the power service runs, which may be
// long after this service (or never, in a build without one); the lights
// work meanwhile at the level 0 brightness.
void status_lights_light_sensor_look(void* context) {
  auto* s = static_cast<StatusLights*>(context);
  // Stopping after the first success keeps the service from subscribing twice and handling each
  // event twice.
  if (subscribe_light_sensor(s)) kova_event_loop_timer_stop(s->light_sensor_timer);
}

// The queue is created before the sensor subscription, since the sensor's thread may deliver an
// event at once and put needs the queue by then.
StatusLights* status_lights_alloc() {
  auto* s = new StatusLights{};
  s->brightness = kStatusLightsBrightnessAuto;
  s->light_level = 0;
  s->event_loop = kova_event_loop_alloc();
  s->message_queue = kova_message_queue_alloc(kQueueSize, sizeof(StatusLightsMessage));
  kova_event_loop_subscribe_message_queue(s->event_loop, s->message_queue, KovaEventLoopEventIn,
                                          status_lights_message_callback, s);
  auto* intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  s->intercom = intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
  if (!subscribe_light_sensor(s)) {
    s->light_sensor_timer =
        kova_event_loop_timer_alloc(s->event_loop, status_lights_light_sensor_look, KovaEventLoopTimerTypePeriodic, s);
    kova_event_loop_timer_start(s->light_sensor_timer, kova_ms_to_ticks(kLightSensorLookMs));
  }
  int stored = kStatusLightsBrightnessAuto;
  const int fallback = kStatusLightsBrightnessAuto;
  json_config_read_single_int(kConfigPath, kConfigKey, &stored, &fallback);
  // The file is outside input: a value the setting cannot hold would stop
  // the system in the call below at every start.
  if (stored < 0 || !status_lights_brightness_is_valid(static_cast<uint32_t>(stored))) {
    KOVA_LOG_W(TAG, "Stored brightness %d is out of range, using automatic", stored);
    stored = kStatusLightsBrightnessAuto;
  }
  // Only queues the value; it is applied when the loop runs. As this call also saves, a rejected
  // value in the file is replaced by 255.
  status_lights_set_brightness(s, static_cast<uint8_t>(stored));
  return s;
}

}  // namespace

// Takes a wide integer so that outside values can be tested before they are narrowed to the enum.
bool status_lights_preset_is_valid(uint32_t preset) { return preset < StatusLightsPresetsCount; }

bool status_lights_brightness_is_valid(uint32_t brightness) {
  return brightness <= kStatusLightsBrightnessMax || brightness == kStatusLightsBrightnessAuto;
}

uint8_t status_lights_light_sensor_level_to_brightness(uint8_t level) {
  // Integer arithmetic drops the fraction: level 0 gives 5, level 5 gives 42 + 5 = 47, level 10
  // gives 90. Level 11 would give 98 and is clamped to 90.
  const auto brightness = static_cast<uint8_t>(level * 85u / 10u + 5u);
  const uint8_t clamped = std::clamp(brightness, kBrightnessLow, kBrightnessHigh);
  KOVA_LOG_D(TAG, "Light level: %d (clamped %d), brightness: %u", level, clamped, brightness);
  return clamped;
}

void status_lights_run_preset(StatusLights* service, StatusLightsPreset preset, Color color) {
  kova_check(service != nullptr);
  kova_check(status_lights_preset_is_valid(preset));
  StatusLightsMessage m{};
  m.type = StatusLightsMessageTypeSetRunPreset;
  m.as_run_preset.preset = preset;
  m.as_run_preset.color = color;
  put(service, m);
}

void status_lights_set_brightness(StatusLights* service, uint8_t brightness) {
  kova_check(service != nullptr);
  kova_check(status_lights_brightness_is_valid(brightness));
  StatusLightsMessage m{};
  m.type = StatusLightsMessageTypeSetBrightness;
  m.as_set_brightness.brightness = brightness;
  // Each call through here writes the settings file, so it suits a final choice better than a
  // rapid series of steps.
  m.as_set_brightness.do_save = true;
  put(service, m);
}

// Must not be called from the service's own thread, which would wait for an answer only it can
// give.
uint8_t status_lights_get_brightness(StatusLights* service) {
  kova_check(service != nullptr);
  uint8_t brightness = 0;
  StatusLightsMessage m{};
  m.type = StatusLightsMessageTypeGetBrightness;
  m.as_get_brightness.brightness = &brightness;
  kova_api_call(service->message_queue, &m, &StatusLightsMessage::api_lock);
  return brightness;
}

int32_t status_lights_srv(void*) {
  StatusLights* s = status_lights_alloc();
  // Published after the setup, so clients find a working queue, with the stored brightness already
  // ahead of their own messages.
  kova_record_create(RECORD_STATUS_LIGHTS, s);
  for (;;) kova_event_loop_run(s->event_loop);
}
