// The board's I2C bus (I2C1 on PB8 SCL, PB9 SDA) and its one handle, which
// the battery charger (0xD6) and the light sensor (0x52) share.
#pragma once

#include "kova/core/mutex.h"
#include "kova_hal/kova_hal_i2c_types.h"

extern KovaMutex* kova_hal_i2c_bus_1_mutex;
extern KovaHalI2cBus kova_hal_i2c_bus_1;
extern KovaHalI2cBusHandle kova_hal_i2c_handle_1;

void kova_hal_i2c_bus_1_event(KovaHalI2cBus* bus, KovaHalI2cBusEvent event);
void kova_hal_i2c_bus_handle_1_event(KovaHalI2cBusHandle* handle, KovaHalI2cBusHandleEvent event);
