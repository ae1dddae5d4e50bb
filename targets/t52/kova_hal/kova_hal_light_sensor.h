// The light sensor's entry points: the BH1730 driver behind a wavelength
// choice. Each call takes and gives the I2C bus itself; no state is kept.
#pragma once

#include <cstdint>

#include "kova_hal/kova_hal_i2c_types.h"

typedef enum : uint8_t {
  KovaHalLightSensorLightWavelength600nm = 0,  // visible channel, DATA0
  KovaHalLightSensorLightWavelength840nm = 1,  // infrared channel, DATA1
} KovaHalLightSensorLightWavelength;

bool kova_hal_light_sensor_init(KovaHalI2cBusHandle* handle);
// The channel's 16-bit count; any other wavelength is false without bus
// traffic.
bool kova_hal_light_sensor_read_raw(KovaHalI2cBusHandle* handle, KovaHalLightSensorLightWavelength wavelength,
                                    uint16_t* value);
bool kova_hal_light_sensor_read_lux(KovaHalI2cBusHandle* handle, float* lux);
