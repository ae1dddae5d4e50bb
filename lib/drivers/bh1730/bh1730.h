// The ROHM BH1730FVC ambient-light sensor on I2C1 (8-bit address 0x52).
//
// Every register is reached through a command byte with its top bit set
// (0x80 | register). Each call takes the bus itself, makes its transfers
// with a 50 ms time-out each and gives the bus back, so it must not be
// called with the bus already held. Results are false on a bus error.
#pragma once

#include <cstdint>

#include "kova_hal/kova_hal_i2c.h"

inline constexpr uint8_t kBh1730Address = 0x52;  // 7-bit 0x29
inline constexpr uint8_t kBh1730Command = 0x80;
inline constexpr uint8_t kBh1730RegControl = 0x00;
inline constexpr uint8_t kBh1730RegTiming = 0x01;
inline constexpr uint8_t kBh1730RegGain = 0x07;
inline constexpr uint8_t kBh1730RegData0 = 0x14;  // visible, little-endian
inline constexpr uint8_t kBh1730RegData1 = 0x16;  // infrared, little-endian

typedef union {
  struct {
    uint8_t power : 1;
    uint8_t adc_en : 1;
    uint8_t data_sel : 1;
    uint8_t one_time : 1;
    uint8_t adc_valid : 1;
    uint8_t adc_intr : 1;
    uint8_t reserved : 2;
  };
  uint8_t value;
} Bh1730RegControl;

typedef union {
  struct {
    uint8_t gain : 3;  // 0: x1
    uint8_t reserved : 5;
  };
  uint8_t value;
} Bh1730RegGain;

// Power and ADC on, 102.6 ms nominal integration, gain 1; false at the first
// failed write.
bool bh1730_init(KovaHalI2cBusHandle* handle);
// The 16-bit count at `reg` (DATA0 or DATA1).
bool bh1730_read_raw_data(KovaHalI2cBusHandle* handle, uint16_t* value, uint8_t reg);
bool bh1730_read_raw_data0(KovaHalI2cBusHandle* handle, uint16_t* value);
bool bh1730_read_raw_data1(KovaHalI2cBusHandle* handle, uint16_t* value);
// Both channels in one read, then bh1730_lux_from_counts.
bool bh1730_read_lux(KovaHalI2cBusHandle* handle, float* lux);
// The sensor's piecewise formula for gain 1 and the init timing; never
// negative, and defined for every pair of counts (d0 = 0 gives 0).
float bh1730_lux_from_counts(uint16_t d0, uint16_t d1);
