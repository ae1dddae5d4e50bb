// The status lights service: light presets and brightness for the lights
// that the radio co-processor drives, sent as 8-byte commands on link
// channel 3.
//
// How it works. Callers only queue a message; the "StatusLightsSrv" thread
// sends each command on the link, waiting for its transmit slot. The
// brightness setting is 0..100 per cent or 255, automatic: then every
// change of the light level (from the light sensor service) sends a new
// brightness. The setting lives in "/data/config.json" under "brightness".
#pragma once

#include <cstddef>
#include <cstdint>

#include "intercom/intercom.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/message_queue.h"
#include "kova/core/pubsub.h"
#include "toolbox/color/color.h"

#define RECORD_STATUS_LIGHTS "status_lights"

inline constexpr uint8_t kStatusLightsBrightnessAuto = 255;
inline constexpr uint8_t kStatusLightsBrightnessMax = 100;

typedef enum : uint8_t {
  StatusLightsPresetOff = 0,
  StatusLightsPresetStaticColor = 1,
  StatusLightsPresetFade = 2,
  StatusLightsPresetRainbowGradient = 3,
  StatusLightsPresetBlink = 4,
  StatusLightsPresetsCount = 5,
} StatusLightsPreset;

typedef enum : uint8_t {
  StatusLightsCommandIdRunPreset = 0,
  StatusLightsCommandIdSetBrightness = 1,
} StatusLightsCommandId;

// The record on the link, little-endian; bytes 0..3 are selected by id.
#pragma pack(push, 1)
typedef struct {
  union {
    struct {
      uint8_t preset;  // StatusLightsPreset
      Color color;
    } as_run_preset;
    struct {
      float brightness;  // 0.0 .. 1.0
    } as_set_brightness;
  };
  uint8_t id;  // StatusLightsCommandId
  uint8_t padding[3];
} StatusLightsCommand;
#pragma pack(pop)
static_assert(sizeof(StatusLightsCommand) == 8);

typedef enum : uint8_t {
  StatusLightsMessageTypeSetBrightness = 0,
  StatusLightsMessageTypeGetBrightness = 1,
  StatusLightsMessageTypeSetRunPreset = 2,
  StatusLightsMessageTypeLightSensorUpdate = 3,
} StatusLightsMessageType;

typedef struct {
  KovaApiLock api_lock;
  StatusLightsMessageType type;
  union {
    struct {
      uint8_t brightness;
      bool do_save;
    } as_set_brightness;
    struct {
      uint8_t* brightness;
    } as_get_brightness;
    struct {
      StatusLightsPreset preset;
      Color color;
    } as_run_preset;
    struct {
      uint8_t light_level;
    } as_light_sensor_update;
  };
} StatusLightsMessage;

typedef struct {
  KovaEventLoop* event_loop;
  KovaMessageQueue* message_queue;
  IntercomChannel* intercom;
  uint8_t light_level;  // last level, 0 at start
  uint8_t brightness;   // the setting: 0..100, or 255 automatic
  // Until the light sensor's channel exists, a look for it every second.
  KovaEventLoopTimer* light_sensor_timer;
} StatusLights;

int32_t status_lights_srv(void* context);

// A preset above 4 is a programming error; returns at once.
void status_lights_run_preset(StatusLights* service, StatusLightsPreset preset, Color color);
// 0..100 or 255 (a value from 101 to 254 is a programming error); stored
// and sent; returns at once.
void status_lights_set_brightness(StatusLights* service, uint8_t brightness);
// The setting; waits for the service.
uint8_t status_lights_get_brightness(StatusLights* service);

// For values from outside (a console, a request, a settings file), which
// must be refused before they reach the calls above.
bool status_lights_preset_is_valid(uint32_t preset);
bool status_lights_brightness_is_valid(uint32_t brightness);

// The lights' brightness in per cent for a light level 0..10: 5 to 90.
uint8_t status_lights_light_sensor_level_to_brightness(uint8_t level);
