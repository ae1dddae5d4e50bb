/*
 * Hands each light sensor call straight to the BH1730 driver and returns its result; the raw read
 * alone makes a choice, mapping the wavelength to data register 0 or 1.
 */
#include "kova_hal/kova_hal_light_sensor.h"

#include "drivers/bh1730/bh1730.h"

bool kova_hal_light_sensor_init(KovaHalI2cBusHandle* handle) { return bh1730_init(handle); }

bool kova_hal_light_sensor_read_raw(KovaHalI2cBusHandle* handle, KovaHalLightSensorLightWavelength wavelength,
                                    uint16_t* value) {
  switch (wavelength) {
    case KovaHalLightSensorLightWavelength600nm: return bh1730_read_raw_data0(handle, value);
    case KovaHalLightSensorLightWavelength840nm: return bh1730_read_raw_data1(handle, value);
    // `*value` stays unwritten here, so test the result first.
    default: return false;
  }
}

bool kova_hal_light_sensor_read_lux(KovaHalI2cBusHandle* handle, float* lux) { return bh1730_read_lux(handle, lux); }
