/*
 * Drives the LED matrix from one event loop. Callers, the light sensor and the interrupts only
 * queue messages; the loop's callback handles one, releases a waiting caller, catches up on marks
 * left by interrupts and then sends the frame if one is due. The frame and the transfer flags are
 * used in the service's thread alone and so need no lock, while atomics carry what other threads
 * and interrupts leave outside the queue. A new transfer starts only while the matrix is on and no
 * other is in flight.
 */
#include "front_display/front_display.h"

#include <cstdlib>
#include <cstring>

#include "display_brightness/display_brightness.h"
#include "drivers/front_display/front_display_scan.h"
#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_display.h"
#include "light_sensor/light_sensor.h"
#include "power/power.h"
#include "toolbox/json_config/json_config.h"

#define TAG "FrontDisplaySrv"

namespace {

constexpr const char* kConfigPath = "/data/config.json";
constexpr const char* kConfigKey = "brightness";
constexpr uint32_t kQueueSize = 8;
constexpr uint32_t kPowerSettleMs = 50;
constexpr uint32_t kWarmUpEndMs = 5;
constexpr uint32_t kMaxLevel = 10;

uint8_t current_brightness(const FrontDisplaySrv* s) {
  return front_display_get_brightness(s->brightness_override, s->sensor_level);
}

// Waits for room without limit, so it must not be called in an interrupt, nor in the service's own
// thread, which is the one that empties the queue.
void put(FrontDisplaySrv* s, const FrontDisplayMessage& message) {
  kova_check(kova_message_queue_put(s->message_queue, &message, KovaWaitForever) == KovaStatusOk);
}

// Interrupt context: never waits. The queue may be full while the service
// is held (light levels wait for room); what finds no room is kept as a
// mark and handled after the next message, so nothing stops the device.
void put_from_interrupt(FrontDisplaySrv* s, FrontDisplayMessageType type) {
  FrontDisplayMessage message{};
  message.type = type;
  if (kova_message_queue_put(s->message_queue, &message, 0) == KovaStatusOk) return;
  ++s->interrupt_queue_full;
  // If this were lost, send_in_progress would stay set and hold back frames until the timeout
  // restarted the display.
  if (type == FrontDisplayMessageTypeDrawEnd) s->draw_end_missed.store(true);
  if (type == FrontDisplayMessageTypeOff) s->power_off_missed.store(true);
  if (type == FrontDisplayMessageTypeOn) s->power_on_missed.store(true);
}

void front_display_update_done_callback(void* context) {
  put_from_interrupt(static_cast<FrontDisplaySrv*>(context), FrontDisplayMessageTypeDrawEnd);
}

// In the light sensor's thread: only queue.
void front_display_light_sensor_event(const void* message, void* context) {
  const auto* event = static_cast<const LightSensorEvent*>(message);
  if (event->type != LightSensorEventTypeLightLevelChanged) return;
  FrontDisplayMessage m{};
  m.type = FrontDisplayMessageTypeLightSensor;
  // For this message type the field carries the raw light level, not a per cent value.
  m.brightness = event->light_level;
  put(static_cast<FrontDisplaySrv*>(context), m);
}

void front_display_power_irq_callback(void* context) {
  // The line is read now, so the message tells its present level rather than which edge raised the
  // interrupt.
  put_from_interrupt(static_cast<FrontDisplaySrv*>(context),
                     kova_hal_display_power_pin_read() ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff);
}

void front_display_power_pin_init(FrontDisplaySrv* s) {
  kova_hal_display_power_pin_init();
  kova_hal_display_power_enable();
  // Driving the line ourselves left an edge pending; taken as the power
  // circuit's On it would start the matrix without a ready battery.
  kova_hal_display_power_pin_interrupt_disable();
  kova_hal_display_power_pin_attach_callback(front_display_power_irq_callback, s);
  kova_delay_ms(kPowerSettleMs);
}

void front_display_power_reset() {
  // The line is driven low and high below. With the interrupt on, these edges would queue an Off
  // and an On of our own making.
  kova_hal_display_power_pin_interrupt_disable();
  kova_hal_display_power_disable();
  kova_delay_ms(kPowerSettleMs);
  kova_hal_display_power_enable();
  kova_delay_ms(kPowerSettleMs);
  kova_hal_display_power_pin_interrupt_enable();
}

void front_display_start(FrontDisplaySrv* s) {
  front_display_scan_init();
  front_display_driver_init(current_brightness(s));
  // Set before the driver starts, so that the end of the first transfer is reported.
  front_display_driver_set_update_callback(front_display_update_done_callback, s);
  front_display_scan_start();
  front_display_driver_start();
  kova_delay_ms(kWarmUpEndMs);
}

void front_display_stop() {
  front_display_scan_deinit();
  front_display_driver_deinit();
}

void send(FrontDisplaySrv* s) {
  // Whatever sets this again from here on asks for another transfer after this one.
  s->need_update = false;
  s->send_in_progress = true;
  front_display_driver_send_frame(s->last_frame);
  kova_event_loop_timer_start(s->transfer_timer, kova_ms_to_ticks(kFrontDisplayTransferTimeoutMs));
}

// A transfer that never reported its end would hold every later frame back
// for good: start the display again and resend.
void front_display_transfer_timeout(void* context) {
  auto* s = static_cast<FrontDisplaySrv*>(context);
  // The transfer may have ended, or the matrix gone off, by the time the expiry is handled; then
  // there is nothing to restart.
  if (!s->send_in_progress || !s->enabled) return;
  ++s->transfer_timeouts;
  KOVA_LOG_W(TAG, "Frame transfer did not end in %lu ms, restarting the display",
             static_cast<unsigned long>(kFrontDisplayTransferTimeoutMs));
  front_display_stop();
  front_display_start(s);
  s->send_in_progress = false;
  send(s);
}

// The drivers encode the next transfer with it, so the frame goes out again.
void apply_brightness(FrontDisplaySrv* s) {
  const uint8_t brightness = current_brightness(s);
  KOVA_LOG_D(TAG, "Brightness %u (setting %ld, light level %lu)", brightness, static_cast<long>(s->brightness_override),
             static_cast<unsigned long>(s->sensor_level));
  front_display_driver_set_brightness(brightness);
  // Only a mark: the message callback sends the frame at its end, or, while the matrix is off or
  // busy, after a later message.
  s->need_update = true;
}

void handle(FrontDisplaySrv* s, const FrontDisplayMessage& m) {
  switch (m.type) {
    case FrontDisplayMessageTypeDraw:
      kova_check(m.frame_buffer != nullptr);
      // The picture the matrix has or is about to get: nothing to encode or send.
      if (s->has_frame && std::memcmp(s->last_frame, m.frame_buffer, kFrontDisplayFrameSize) == 0) break;
      std::memcpy(s->last_frame, m.frame_buffer, kFrontDisplayFrameSize);
      // The service starts with last_frame zeroed, so without this flag a first frame of all zeros
      // would count as already shown and be dropped.
      s->has_frame = true;
      if (s->enabled && !s->send_in_progress) {
        send(s);
      } else {
        s->need_update = true;
      }
      break;
    case FrontDisplayMessageTypeDrawEnd:
      // The next frame is not sent here: the message callback does that right after, if
      // need_update is set.
      s->send_in_progress = false;
      kova_event_loop_timer_stop(s->transfer_timer);
      break;
    case FrontDisplayMessageTypeBrightness: {
      // Clear the mark before reading the value: a newer request queues its own message.
      s->brightness_queued.store(false);
      // Say 60 replaces 30 just before the mark is cleared: no second message is queued, but this
      // load already sees 60. If 60 comes after the clear, its own message applies it.
      uint8_t value = s->brightness_wanted.load();
      s->brightness_override = value;
      // A failed write is only logged, and the new brightness still applies until the service
      // starts again.
      if (json_config_write_single_int(kConfigPath, kConfigKey, value) != JsonConfigStatusOk) {
        KOVA_LOG_W(TAG, "Failed to store the brightness");
      }
      apply_brightness(s);
      break;
    }
    case FrontDisplayMessageTypeLightSensor:
      // Kept even under a fixed setting, so that a change to automatic starts from the latest
      // level.
      s->sensor_level = m.brightness;
      apply_brightness(s);
      break;
    case FrontDisplayMessageTypeOn:
      // An On while the matrix already runs is ignored, since a power reset would interrupt the
      // picture.
      if (!s->enabled) {
        front_display_power_reset();
        front_display_start(s);
        s->enabled = true;
        // The matrix has lost its picture with the power, so last_frame goes out again.
        s->need_update = true;
      }
      break;
    case FrontDisplayMessageTypeOff:
      if (s->enabled) front_display_stop();
      s->enabled = false;
      // The stopped driver is not waited for. With the flag left set and the timer stopped,
      // nothing would be sent after the next On.
      s->send_in_progress = false;
      kova_event_loop_timer_stop(s->transfer_timer);
      break;
  }
}

// The interrupts' messages that found the queue full. The power line may
// have gone low and high again meanwhile: off first, then on while it is
// high, as the two edges would have done.
void handle_missed(FrontDisplaySrv* s) {
  FrontDisplayMessage message{};
  if (s->draw_end_missed.exchange(false)) {
    message.type = FrontDisplayMessageTypeDrawEnd;
    handle(s, message);
  }
  if (s->power_off_missed.exchange(false)) {
    message.type = FrontDisplayMessageTypeOff;
    handle(s, message);
  }
  // With the line low by now the mark is dropped; the next rise of the line raises a new
  // interrupt.
  if (s->power_on_missed.exchange(false) && kova_hal_display_power_pin_read()) {
    message.type = FrontDisplayMessageTypeOn;
    handle(s, message);
  }
}

void front_display_message_queue_callback(void*, void* context) {
  auto* s = static_cast<FrontDisplaySrv*>(context);
  FrontDisplayMessage message;
  // The loop calls this because a message is there, so it does not wait, and an empty queue stops
  // the device.
  if (kova_message_queue_get(s->message_queue, &message, 0) != KovaStatusOk) {
    kova_crash("FrontDisplaySrv: Failed to get message from queue");
  }
  handle(s, message);
  // Not before handle, which reads the caller's frame buffer, and not after the missed marks,
  // whose work can include a display restart that the caller need not wait for.
  if (message.api_lock != nullptr) api_lock_unlock(message.api_lock);
  // A mark is left only when the queue is full, so messages are waiting and this point is sure to
  // be reached again.
  handle_missed(s);
  if (s->enabled && !s->send_in_progress && s->need_update) send(s);
}

FrontDisplaySrv* front_display_alloc() {
  auto* s = new FrontDisplaySrv{};
  s->brightness_override = display_brightness_read_setting(kConfigPath, kConfigKey, kFrontDisplayBrightnessAuto, TAG);
  s->sensor_level = 0;
  s->event_loop = kova_event_loop_alloc();
  s->message_queue = kova_message_queue_alloc(kQueueSize, sizeof(FrontDisplayMessage));
  kova_event_loop_subscribe_message_queue(s->event_loop, s->message_queue, KovaEventLoopEventIn,
                                          front_display_message_queue_callback, s);
  s->transfer_timer =
      kova_event_loop_timer_alloc(s->event_loop, front_display_transfer_timeout, KovaEventLoopTimerTypeOnce, s);
  s->power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  // The queue must exist by now: the interrupt attached here puts messages into it, as does the
  // light sensor's callback subscribed below.
  front_display_power_pin_init(s);
  if (power_is_battery_ready(s->power)) {
    front_display_start(s);
    s->enabled = true;
  } else {
    KOVA_LOG_D(TAG, "No battery ready: the matrix stays off");
  }
  s->light_sensor_pubsub = static_cast<KovaPubSub*>(kova_record_open(RECORD_LIGHT_SENSOR_EVENTS));
  kova_pubsub_subscribe(s->light_sensor_pubsub, front_display_light_sensor_event, s);
  return s;
}

}  // namespace

uint8_t front_display_light_sensor_level_to_brightness(uint32_t level) {
  uint32_t l = level < kMaxLevel ? level : kMaxLevel;
  // Rises with the square of the level, in whole numbers: level 0 gives 25, level 5 gives 25 +
  // 1875 / 100 = 43, level 10 gives 100. Higher levels count as 10.
  uint32_t brightness = 25 + 75 * l * l / 100;
  return static_cast<uint8_t>(brightness > 100 ? 100 : brightness);
}

uint8_t front_display_get_brightness(int32_t setting, uint32_t level) {
  if (setting != kFrontDisplayBrightnessAuto) return static_cast<uint8_t>(setting);
  return front_display_light_sensor_level_to_brightness(level);
}

// Only the pointer is queued, so the buffer must stay unchanged until this returns. Called in the
// service's thread it would wait for itself.
void front_display_draw(FrontDisplaySrv* service, const uint8_t* frame) {
  kova_check(service != nullptr && frame != nullptr);
  FrontDisplayMessage message{};
  message.type = FrontDisplayMessageTypeDraw;
  message.frame_buffer = frame;
  kova_api_call(service->message_queue, &message, &FrontDisplayMessage::api_lock);
}

void front_display_set_brightness(FrontDisplaySrv* service, uint8_t value) {
  kova_check(service != nullptr);
  // Stored before the mark is tested. The other way round, the service could clear the mark and
  // read the old value in between, and the new one would wait with no message to apply it.
  service->brightness_wanted.store(value);
  if (service->brightness_queued.exchange(true)) return;  // the queued one takes the new value
  FrontDisplayMessage message{};
  message.type = FrontDisplayMessageTypeBrightness;
  message.brightness = value;
  put(service, message);
}

// Gives 255 for automatic, and the previous setting as long as a new request is still queued.
uint8_t front_display_get_brightness_setting(FrontDisplaySrv* service) {
  kova_check(service != nullptr);
  return static_cast<uint8_t>(service->brightness_override);
}

int32_t front_display_srv(void*) {
  FrontDisplaySrv* s = front_display_alloc();
  // Created only once the service is complete, so whoever opens the record can draw at once.
  kova_record_create(RECORD_FRONT_DISPLAY, s);
  KOVA_LOG_I(TAG, "Front Display Service started");
  for (;;) kova_event_loop_run(s->event_loop);
}
