// The front display service: owns the 72 x 16 LED matrix.
//
// How it works. Every request becomes a message in the service's queue and
// is handled in the "FrontDisplaySrv" thread: a drawn frame is copied into
// last_frame and sent when no transfer is in flight (frames arriving
// meanwhile merge into one that goes out after the next transfer ends; a
// frame equal to last_frame is dropped, nothing on the matrix changes); a
// brightness or light level change rebuilds the drivers' gamma table and
// resends the frame; edges of the power-enable line switch the matrix off
// and on. At start the service waits for the records "power" and
// "light_sensor_events"; the matrix starts only when the power service
// reports a ready battery. Brightness requests are merged: at most one waits in the queue,
// carrying the newest value, so a burst of them never fills the queue that
// the transfer-done interrupt needs. Light levels wait for room and may
// still fill it while the service is held (a slow card under a settings
// write): an interrupt that finds it full leaves a mark instead, handled
// after the next message. A transfer that has not ended after
// kFrontDisplayTransferTimeoutMs restarts the display and is logged.
#pragma once

#include <atomic>
#include <cstdint>

#include "drivers/front_display/front_display_driver.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/message_queue.h"
#include "kova/core/pubsub.h"

typedef struct Power Power;

#define RECORD_FRONT_DISPLAY "front_display"

inline constexpr uint8_t kFrontDisplayBrightnessAuto = 255;
inline constexpr uint32_t kFrontDisplayTransferTimeoutMs = 100;

typedef enum : uint8_t {
  FrontDisplayMessageTypeDraw = 0,
  FrontDisplayMessageTypeDrawEnd = 1,
  FrontDisplayMessageTypeBrightness = 2,
  FrontDisplayMessageTypeLightSensor = 3,
  FrontDisplayMessageTypeOn = 4,
  FrontDisplayMessageTypeOff = 5,
} FrontDisplayMessageType;

typedef struct {
  KovaApiLock api_lock;
  FrontDisplayMessageType type;
  union {
    const uint8_t* frame_buffer;
    uint8_t brightness;
  };
} FrontDisplayMessage;

typedef struct {
  uint32_t sensor_level;
  int32_t brightness_override;
  Power* power;
  KovaEventLoop* event_loop;
  KovaMessageQueue* message_queue;
  KovaPubSub* light_sensor_pubsub;
  bool enabled;
  bool send_in_progress;
  bool need_update;
  bool has_frame;  // last_frame holds a drawn frame
  uint8_t last_frame[kFrontDisplayFrameSize];
  // A Brightness message waits in the queue; the value it will apply.
  std::atomic<bool> brightness_queued;
  std::atomic<uint8_t> brightness_wanted;
  KovaEventLoopTimer* transfer_timer;
  uint32_t transfer_timeouts;
  // An interrupt's message that found the queue full, handled after the
  // next message; how often that happened.
  std::atomic<bool> draw_end_missed;
  std::atomic<bool> power_off_missed;
  std::atomic<bool> power_on_missed;
  uint32_t interrupt_queue_full;
} FrontDisplaySrv;

int32_t front_display_srv(void* context);

// Waits until the service has copied the frame (kFrontDisplayFrameSize bytes).
void front_display_draw(FrontDisplaySrv* service, const uint8_t* frame);
// 0..100 per cent, 255 automatic; returns at once.
void front_display_set_brightness(FrontDisplaySrv* service, uint8_t value);
uint8_t front_display_get_brightness_setting(FrontDisplaySrv* service);

// The brightness for a setting and a light level (0..10).
uint8_t front_display_get_brightness(int32_t setting, uint32_t level);
uint8_t front_display_light_sensor_level_to_brightness(uint32_t level);
