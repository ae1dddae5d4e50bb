// The light sensor service: the room's light level from 0 to 10.
//
// How it works. Once a second the "LightSensorSrv" thread reads the BH1730
// on the shared I2C bus, keeps the last five readings in a ring, maps their
// mean to a level on a logarithmic scale between 10 and 10,000 lux, and
// publishes the level on "light_sensor_events" whenever it changes. The
// window starts filled with the scale's lowest value, so the level climbs
// towards the room's over the first five seconds. The query functions read
// the one running instance through a static pointer.
#pragma once

#include <cstdint>

#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/pubsub.h"

#define RECORD_LIGHT_SENSOR_EVENTS "light_sensor_events"

inline constexpr uint32_t kLightSensorPeriodMs = 1000;

typedef enum : uint8_t {
  LightSensorEventTypeLightLevelChanged = 0,
} LightSensorEventType;

typedef struct {
  LightSensorEventType type;
  uint8_t light_level;  // 0..10
} LightSensorEvent;

typedef struct {
  uint32_t window_size;  // readings averaged
  uint8_t light_level_max;
  float lux_min;
  float lux_max;
  bool use_logarithmic_mapping;
} LightSensorDataConfig;

typedef struct {
  LightSensorDataConfig config;
  float* measurements;  // window_size readings, a ring
  uint32_t measurement_index;
  float lux_mean;
  float lux_instant;
  uint8_t light_level;
} LightSensorData;

typedef struct {
  KovaEventLoop* event_loop;
  KovaEventLoopTimer* timer;
  KovaPubSub* pubsub;
  LightSensorData* data;
  uint8_t light_level_previous;
  uint8_t light_level;
  bool sensor_alive;
} LightSensor;

typedef enum : uint8_t {
  LightSensorLightWavelength600nm = 0,
  LightSensorLightWavelength840nm = 1,
} LightSensorLightWavelength;

int32_t light_sensor_srv(void* context);

// Any thread once the service runs; before that a programming error.
float light_sensor_get_lux(void);
float light_sensor_get_lux_instant(void);
uint8_t light_sensor_get_light_level(void);
// Straight from the sensor in the caller's thread; false for another
// wavelength or a bus error.
bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* value);

// The averaging window and level mapping on their own (the service's
// configuration is light_sensor_data_default_config()). A window of no
// readings is a programming error.
LightSensorDataConfig light_sensor_data_default_config(void);
LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config);
void light_sensor_data_free(LightSensorData* data);
void light_sensor_data_add_measurement(LightSensorData* data, float lux);
// The level of the current mean. A range without width (lux_max not above
// lux_min, or lux_min not above 0 on the logarithmic scale) has no inside:
// the level is 0 up to lux_min and light_level_max above it.
void light_sensor_data_update_light_level(LightSensorData* data);
