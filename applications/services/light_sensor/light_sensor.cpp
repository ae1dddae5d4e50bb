/*
 * Turns periodic illuminance readings into a coarse level and tells subscribers when that level
 * moves. A timer on the service's event loop hands each good reading to the averaging functions,
 * which update the ring, the mean and the level; the tick then compares the result with the level
 * last published. The averaging functions touch just the LightSensorData they are given, so they
 * also work without the service.
 */
#include "light_sensor/light_sensor.h"

#include <algorithm>
#include <cmath>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_i2c_config.h"
#include "kova_hal/kova_hal_light_sensor.h"

#define TAG "LightSensor"
#define TAG_DATA "LightSensorData"

namespace {

// Differs from the starting level of 0, so the first good reading is published even if it maps to
// level 0; a first level of 10 goes out without an event.
constexpr uint8_t kLevelPreviousAtStart = 10;

// The one running instance, for the query functions.
LightSensor* light_sensor = nullptr;

LightSensor* instance() {
  kova_check(light_sensor != nullptr);
  return light_sensor;
}

// Halves away from zero, as lroundf.
uint8_t round_level(float v, uint8_t max) {
  v = std::clamp(v, 0.0f, static_cast<float>(max));
  return static_cast<uint8_t>(std::lround(v));
}

// A failed read leaves the window, mean and level as they were, so a bus error neither shifts the
// average nor causes an event.
void light_sensor_timer_callback(void* context) {
  auto* s = static_cast<LightSensor*>(context);
  if (!s->sensor_alive) return;
  float lux = 0;
  if (!kova_hal_light_sensor_read_lux(&kova_hal_i2c_handle_1, &lux)) {
    KOVA_LOG_E(TAG, "Failed to read light sensor");
    return;
  }
  KOVA_LOG_T(TAG, "Light sensor: %.2f lux", static_cast<double>(lux));
  light_sensor_data_add_measurement(s->data, lux);
  s->light_level = s->data->light_level;
  if (s->light_level != s->light_level_previous) {
    KOVA_LOG_D(TAG, "Light level changed: %u -> %u", s->light_level_previous, s->light_level);
    LightSensorEvent event{LightSensorEventTypeLightLevelChanged, s->light_level};
    // s->light_level is already updated here, so a subscriber that queries it sees the value the
    // event carries.
    kova_pubsub_publish(s->pubsub, &event);
    s->light_level_previous = s->light_level;
  }
}

LightSensor* light_sensor_alloc() {
  auto* s = new LightSensor{};
  const LightSensorDataConfig config = light_sensor_data_default_config();
  s->data = light_sensor_data_alloc(&config);
  s->light_level_previous = kLevelPreviousAtStart;
  s->light_level = 0;
  s->event_loop = kova_event_loop_alloc();
  s->timer = kova_event_loop_timer_alloc(s->event_loop, light_sensor_timer_callback, KovaEventLoopTimerTypePeriodic, s);
  s->pubsub = kova_pubsub_alloc();
  kova_record_create(RECORD_LIGHT_SENSOR_EVENTS, s->pubsub);
  kova_event_loop_timer_start(s->timer, kova_ms_to_ticks(kLightSensorPeriodMs));
  return s;
}

}  // namespace

LightSensorDataConfig light_sensor_data_default_config(void) { return {5, 10, 10.0f, 10000.0f, true}; }

LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config) {
  kova_check(config != nullptr && config->window_size > 0);
  auto* data = new LightSensorData{};
  data->config = *config;
  data->measurements = new float[config->window_size];
  // With the default configuration a first reading of 1000 lux gives a mean of (4 * 10 + 1000) / 5
  // = 208 lux, hence level 4 and not yet 7.
  std::fill_n(data->measurements, config->window_size, config->lux_min);
  data->measurement_index = 0;
  data->lux_mean = data->lux_instant = config->lux_min;
  data->light_level = 0;
  return data;
}

void light_sensor_data_free(LightSensorData* data) {
  kova_check(data != nullptr);
  delete[] data->measurements;
  delete data;
}

void light_sensor_data_add_measurement(LightSensorData* data, float lux) {
  kova_check(data != nullptr);
  const uint32_t n = data->config.window_size;
  data->lux_instant = lux;
  data->measurements[data->measurement_index] = lux;
  data->measurement_index = (data->measurement_index + 1) % n;
  // The whole window is summed again each time, so float rounding does not build up as it would in
  // a running total.
  float sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += data->measurements[i];
  data->lux_mean = sum / static_cast<float>(n);
  light_sensor_data_update_light_level(data);
  KOVA_LOG_T(TAG_DATA, "new Lux: %.2f. New sum: %.2f. New mean: %.2f. level: %d", static_cast<double>(lux),
             static_cast<double>(sum), static_cast<double>(data->lux_mean), data->light_level);
}

void light_sensor_data_update_light_level(LightSensorData* data) {
  kova_check(data != nullptr);
  const LightSensorDataConfig& c = data->config;
  const bool log_scale = c.use_logarithmic_mapping;
  // std::clamp needs an upper bound no lower than its lower one; std::max keeps that true for a
  // reversed range.
  const float x = std::clamp(data->lux_mean, c.lux_min, std::max(c.lux_min, c.lux_max));
  float v = 0;
  // A range without width would divide by zero (or take the logarithm of
  // nothing): it only tells below from above.
  if (!(c.lux_max > c.lux_min) || (log_scale && !(c.lux_min > 0))) {
    v = data->lux_mean > c.lux_min ? c.light_level_max : 0;
  } else if (log_scale) {
    // The ratio of logarithms is the same in any base: with the defaults, 100 lux gives 10 * (2 -
    // 1) / (4 - 1) = 3.33, level 3.
    v = c.light_level_max * (std::log(x) - std::log(c.lux_min)) / (std::log(c.lux_max) - std::log(c.lux_min));
  } else {
    v = c.light_level_max * (x - c.lux_min) / (c.lux_max - c.lux_min);
  }
  // NaN readings (none come from the driver) must not reach the cast.
  if (std::isnan(v)) v = 0;
  // The clamp inside round_level would let a NaN through, because comparisons with NaN are false;
  // hence the separate test before it.
  data->light_level = round_level(v, c.light_level_max);
  KOVA_LOG_T(TAG_DATA, "Light mapping: lux=%.2f -> level=%d (mode=%s)", static_cast<double>(x), data->light_level,
             log_scale ? "logarithmic" : "linear");
}

float light_sensor_get_lux(void) { return instance()->data->lux_mean; }
float light_sensor_get_lux_instant(void) { return instance()->data->lux_instant; }
uint8_t light_sensor_get_light_level(void) { return instance()->light_level; }

bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* value) {
  instance();
  kova_check(value != nullptr);
  if (wavelength != LightSensorLightWavelength600nm && wavelength != LightSensorLightWavelength840nm) return false;
  return kova_hal_light_sensor_read_raw(&kova_hal_i2c_handle_1,
                                        static_cast<KovaHalLightSensorLightWavelength>(wavelength), value);
}

int32_t light_sensor_srv(void*) {
  kova_record_open("power");
  LightSensor* s = light_sensor_alloc();
  s->sensor_alive = kova_hal_light_sensor_init(&kova_hal_i2c_handle_1);
  if (!s->sensor_alive) KOVA_LOG_E(TAG, "Failed to initialize light sensor");
  // Set after the data and the sensor are set up; until then instance() stops callers of the query
  // functions.
  light_sensor = s;
  for (;;) kova_event_loop_run(s->event_loop);
}
