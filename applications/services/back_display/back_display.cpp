/*
 * Runs the panel from one service thread, which alone talks to the display driver; the public
 * setters change shared state under a mutex and raise an event for that thread. One mutex guards
 * the frame buffers and their swap, the other the contrast and sleep state. The events carry no
 * data: the loop acts on the state it finds when it wakes, not on the request that raised the
 * event.
 */
#include "back_display/back_display.h"

#include <cmath>
#include <cstring>

#include "display_brightness/display_brightness.h"
#include "drivers/ssd1320/ssd1320.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_resources.h"
#include "light_sensor/light_sensor.h"
#include "toolbox/json_config/json_config.h"

#define TAG "BackDisplaySrv"

namespace {

constexpr const char* kConfigPath = "/data/config.json";
constexpr const char* kConfigKey = "brightness";
constexpr uint32_t kMaxLevel = 10;
constexpr uint8_t kMaxContrast = 118;

void lock(KovaMutex* mutex) { kova_check(kova_mutex_acquire(mutex, KovaWaitForever) == KovaStatusOk); }
void unlock(KovaMutex* mutex) { kova_check(kova_mutex_release(mutex) == KovaStatusOk); }

// Under property_mutex.
void back_display_update_brightness(BackDisplaySrv* s) {
  // Automatic is 255, outside the 0..100 of a manual setting, so one field can hold both.
  uint8_t contrast = s->brightness_override == kBackDisplayBrightnessAuto
                         ? s->sensor_contrast
                         : back_display_brightness_to_contrast(s->brightness_override);
  ssd1320_set_contrast(contrast);
}

void back_display_tearing_callback(void* context) {
  kova_event_loop_set_custom_event(static_cast<BackDisplaySrv*>(context)->event_loop, BackDisplayEventTearing);
}

// In the light sensor's thread.
void back_display_light_sensor_event(const void* message, void* context) {
  const auto* event = static_cast<const LightSensorEvent*>(message);
  if (event->type != LightSensorEventTypeLightLevelChanged) return;
  auto* s = static_cast<BackDisplaySrv*>(context);
  lock(s->property_mutex);
  // Kept up to date under a manual setting too, so a switch to automatic finds the latest level at
  // once.
  s->sensor_contrast = back_display_sensor_level_to_contrast(event->light_level);
  unlock(s->property_mutex);
  kova_event_loop_set_custom_event(s->event_loop, BackDisplayEventLightLevelUpdate);
}

// An edge latched while the interrupt was off is an old frame's start:
// cleared, so the send waits for the next one.
void listen_fr(BackDisplaySrv* s, bool on) {
  if (on == s->fr_listening) return;
  kova_hal_gpio_disable_int_callback(&gpio_back_display_fr);
  if (on) kova_hal_gpio_enable_int_callback(&gpio_back_display_fr);
  s->fr_listening = on;
}

void back_display_event_callback(uint32_t events, void* context) {
  auto* s = static_cast<BackDisplaySrv*>(context);
  if (events & BackDisplayEventDraw) {
    lock(s->buffers_mutex);
    uint8_t* swap = s->send_buffer;
    s->send_buffer = s->draw_buffer;
    s->draw_buffer = swap;
    s->dirty = true;
    unlock(s->buffers_mutex);
    listen_fr(s, true);
  }
  if (events & BackDisplayEventTearing) {
    if (s->dirty) {
      // Read without buffers_mutex: only this thread swaps the pointers or touches dirty, and
      // back_display_draw merely reads send_buffer.
      ssd1320_draw(s->send_buffer);
      s->dirty = false;
    } else {
      // After a send, one more edge arrives with nothing dirty, and that one turns the interrupt
      // off. Frames drawn in quick succession keep it on.
      listen_fr(s, false);
    }
  }
  lock(s->property_mutex);
  if (events & BackDisplayEventLightLevelUpdate) back_display_update_brightness(s);
  // The count decides, so a request and its release handled in one pass leave the panel awake if
  // no holder remains.
  if (events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(s->sleep_holders != 0);
  if (events & BackDisplayEventSaveConfig) {
    if (json_config_write_single_int(kConfigPath, kConfigKey, s->brightness_override) != JsonConfigStatusOk) {
      KOVA_LOG_W(TAG, "Failed to store the brightness");
    }
  }
  unlock(s->property_mutex);
}

BackDisplaySrv* back_display_alloc() {
  auto* s = new BackDisplaySrv{};
  s->event_loop = kova_event_loop_alloc();
  s->buffers_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  s->property_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  s->send_buffer = s->data[0];
  s->draw_buffer = s->data[1];
  s->dirty = false;
  s->brightness_override = display_brightness_read_setting(kConfigPath, kConfigKey, kBackDisplayBrightnessAuto, TAG);
  // Level 0 gives contrast 7 until the sensor first reports. It is set before subscribing, or it
  // could overwrite a level the sensor's thread has just stored.
  s->sensor_contrast = back_display_sensor_level_to_contrast(0);
  s->light_sensor_events = static_cast<KovaPubSub*>(kova_record_open(RECORD_LIGHT_SENSOR_EVENTS));
  kova_pubsub_subscribe(s->light_sensor_events, back_display_light_sensor_event, s);
  kova_event_loop_set_custom_event_callback(s->event_loop, back_display_event_callback, s);
  ssd1320_init();
  // The loop is not running yet, but the sensor's thread may already be writing sensor_contrast.
  lock(s->property_mutex);
  back_display_update_brightness(s);
  unlock(s->property_mutex);
  kova_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
  kova_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_tearing_callback, s);
  s->fr_listening = true;
  return s;
}

}  // namespace

// Reads 2 x out_size bytes of source. The first pixel of a pair goes to the low nibble and the
// second to the high one, each keeping its upper four bits: 0xAB, 0xCD become 0xCA.
void buffer_l8_to_l4(const uint8_t* source, uint8_t* out, uint32_t out_size) {
  for (uint32_t i = 0; i < out_size; ++i) {
    out[i] = static_cast<uint8_t>((source[2 * i + 1] & 0xF0) | (source[2 * i] >> 4));
  }
}

// Maps to 1..118, never 0: a setting of 0 gives 1, 50 gives 50 x 117 / 100 + 1 = 59 with the
// fraction dropped, and 100 gives 118. Values from 101 up count as 100.
uint8_t back_display_brightness_to_contrast(int32_t setting) {
  int32_t clamped = setting < 0 ? 0 : (setting > 100 ? 100 : setting);
  return static_cast<uint8_t>(clamped * 117 / 100 + 1);
}

// Each level multiplies the contrast by about 1.32: level 0 gives 7, level 5 gives 29, and 10 or
// more gives 118, the same top as the manual setting.
uint8_t back_display_sensor_level_to_contrast(uint32_t level) {
  uint32_t l = level < kMaxLevel ? level : kMaxLevel;
  float v = std::pow(1.3242648f, static_cast<float>(l)) * 7.1433773f;
  uint8_t contrast = static_cast<uint8_t>(static_cast<uint32_t>(v) % 256);
  if (contrast == 0) return 1;
  return contrast > kMaxContrast ? kMaxContrast : contrast;
}

void back_display_draw(BackDisplaySrv* service, const uint8_t* frame) {
  kova_check(service != nullptr && frame != nullptr);
  lock(service->buffers_mutex);
  buffer_l8_to_l4(frame, service->draw_buffer, kBackDisplayFrameSize);
  // A Draw still on its way takes this frame with it.
  const bool changed =
      !service->has_frame || std::memcmp(service->draw_buffer, service->send_buffer, kBackDisplayFrameSize) != 0;
  // Before the first frame send_buffer is only zeroed memory, so without this flag a black first
  // frame would compare equal and not be sent.
  service->has_frame = true;
  unlock(service->buffers_mutex);
  if (changed) kova_event_loop_set_custom_event(service->event_loop, BackDisplayEventDraw);
}

void back_display_set_brightness(BackDisplaySrv* service, uint8_t value) {
  kova_check(service != nullptr);
  lock(service->property_mutex);
  service->brightness_override = value;
  unlock(service->property_mutex);
  kova_event_loop_set_custom_event(service->event_loop, BackDisplayEventLightLevelUpdate | BackDisplayEventSaveConfig);
}

uint8_t back_display_get_brightness(BackDisplaySrv* service) {
  kova_check(service != nullptr);
  return static_cast<uint8_t>(service->brightness_override);
}

// Holders are counted: after true, true, false the count is 1 and the panel stays asleep, and the
// next false wakes it.
void back_display_sleep_mode(BackDisplaySrv* service, bool sleep) {
  kova_check(service != nullptr);
  lock(service->property_mutex);
  bool unmatched = !sleep && service->sleep_holders == 0;
  // A release without its request would wrap the count and keep the panel
  // asleep for good.
  if (sleep) {
    ++service->sleep_holders;
  } else if (!unmatched) {
    --service->sleep_holders;
  }
  unlock(service->property_mutex);
  if (unmatched) {
    KOVA_LOG_W(TAG, "Sleep released without a request");
    return;
  }
  kova_event_loop_set_custom_event(service->event_loop, BackDisplayEventUpdateSleep);
}

uint32_t back_display_get_width(void) { return kBackDisplayWidth; }
uint32_t back_display_get_height(void) { return kBackDisplayHeight; }

int32_t back_display_srv(void*) {
  BackDisplaySrv* s = back_display_alloc();
  kova_thread_set_current_priority(KovaThreadPriorityHigh);
  // Created last, so whoever opens the record gets a service whose buffers and mutexes exist.
  kova_record_create(RECORD_BACK_DISPLAY, s);
  for (;;) kova_event_loop_run(s->event_loop);
}
