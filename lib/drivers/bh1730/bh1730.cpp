/*
 * Sets up an ambient-light sensor over I2C, reads its two 16-bit counts and turns them into lux.
 * bh1730_init must have succeeded before the readings mean anything, and the formula assumes the
 * timing and gain it wrote: a change to kTiming or kGain1 has to be carried into kTimeFactor and
 * kGain. write_reg expects the bus to be held already, while read_mem takes and releases it
 * itself.
 */
#include "drivers/bh1730/bh1730.h"

#include "kova/core/check.h"

namespace {

constexpr uint32_t kTimeoutMs = 50;
constexpr uint8_t kTiming = 218;  // (256 - 218) x 2.7 ms = 102.6 ms nominal
constexpr uint8_t kGain1 = 0;
// Nominal over actual integration time: 2.8 us x 964 x 38 = 102.5696 ms.
constexpr float kTimeFactor = 102.6f / 102.5696f;
constexpr float kGain = 1.0f;

bool write_reg(KovaHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
  return kova_hal_i2c_write_reg_8(handle, kBh1730Address, kBh1730Command | reg, value, kTimeoutMs);
}

bool read_mem(KovaHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
  kova_hal_i2c_acquire(handle);
  bool ok = kova_hal_i2c_read_mem(handle, kBh1730Address, kBh1730Command | reg, data, size, kTimeoutMs);
  kova_hal_i2c_release(handle);
  return ok;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool bh1730_init(KovaHalI2cBusHandle* handle) {
  kova_assert(handle != nullptr);
  Bh1730RegControl control{};
  control.power = 1;
  control.adc_en = 1;
  Bh1730RegGain gain{};
  gain.gain = kGain1;
  kova_hal_i2c_acquire(handle);
  // A failed write skips the ones after it, but the bus is still released below.
  bool ok = write_reg(handle, kBh1730RegControl, control.value) && write_reg(handle, kBh1730RegTiming, kTiming) &&
            write_reg(handle, kBh1730RegGain, gain.value);
  kova_hal_i2c_release(handle);
  return ok;
}

bool bh1730_read_raw_data(KovaHalI2cBusHandle* handle, uint16_t* value, uint8_t reg) {
  kova_assert(handle != nullptr);
  kova_assert(value != nullptr);
  uint8_t data[2];
  if (!read_mem(handle, reg, data, sizeof data)) return false;
  *value = le16(data);
  return true;
}

bool bh1730_read_raw_data0(KovaHalI2cBusHandle* handle, uint16_t* value) {
  return bh1730_read_raw_data(handle, value, kBh1730RegData0);
}

bool bh1730_read_raw_data1(KovaHalI2cBusHandle* handle, uint16_t* value) {
  return bh1730_read_raw_data(handle, value, kBh1730RegData1);
}

// The ratio of the counts picks the line. For d0 = 1000 and d1 = 400 it is 0.4, so the second
// applies: 795 - 343.6 = 451.4, and about 451.5 after the time factor.
float bh1730_lux_from_counts(uint16_t d0, uint16_t d1) {
  if (d0 == 0) return 0.0f;
  // In floating point: an integer ratio would put every d1 < d0 in the first
  // band, and the products of full-scale counts do not fit 16 bits.
  const float c0 = d0;
  const float c1 = d1;
  const float ratio = c1 / c0;
  float level;
  if (ratio < 0.26f) {
    level = 1.290f * c0 - 2.733f * c1;
  } else if (ratio < 0.55f) {
    level = 0.795f * c0 - 0.859f * c1;
  } else if (ratio < 1.09f) {
    level = 0.510f * c0 - 0.345f * c1;
  } else if (ratio < 2.13f) {
    level = 0.276f * c0 - 0.130f * c1;
  } else {
    level = 0.0f;
  }
  // The last band's line crosses zero just below its end.
  if (level < 0.0f) level = 0.0f;
  return level * kTimeFactor / kGain;
}

bool bh1730_read_lux(KovaHalI2cBusHandle* handle, float* lux) {
  kova_assert(handle != nullptr);
  kova_assert(lux != nullptr);
  uint8_t data[4];
  // DATA1 directly follows DATA0, so four bytes from DATA0 hold both counts; `lux` is left
  // untouched on failure.
  if (!read_mem(handle, kBh1730RegData0, data, sizeof data)) return false;
  *lux = bh1730_lux_from_counts(le16(data), le16(data + 2));
  return true;
}
