/*
 * Configures a battery charger chip over I2C and reads back its status, faults, interrupt flags
 * and measurements. Transfers pass through bq25798_read_mem and the two register writers, and a
 * failed one is reported as false. Register values are built in bit-field unions, whose `value`
 * serves either as the byte to write or as a mask for update_reg_8. Nothing here acquires the I2C
 * bus, so that is left to the caller, also for calls that make several transfers.
 */
#include "drivers/bq25798/bq25798.h"

#include "kova/core/check.h"
#include "kova/core/log.h"

#define TAG "bq25798"

namespace {

constexpr uint32_t kTimeoutMs = 50;
constexpr uint32_t kInputCurrentMaxMa = 3300;
constexpr uint32_t kChargeCurrentMaxMa = 5000;
constexpr uint32_t kChargeVoltageMaxMv = 4200;
constexpr uint32_t kBaseInputCurrentMa = 500;
// 100 percent spread over 1024 counts.
constexpr float kTsPercentPerCount = 0.0976563f;
constexpr float kDieCelsiusPerCount = 0.5f;

// High byte first, unlike the light sensor's counts: 0x0B, 0xB8 gives 3000.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Changes only the named bits and keeps the rest as read. Bits in both masks end up set, since
// `set` is applied last. When the read fails nothing is written, so a made-up value never reaches
// the register.
bool update_reg_8(KovaHalI2cBusHandle* handle, uint8_t reg, uint8_t clear, uint8_t set) {
  uint8_t value = 0;
  if (!bq25798_read_reg_8(handle, reg, &value)) return false;
  return bq25798_write_reg_8(handle, reg, static_cast<uint8_t>((value & ~clear) | set));
}

}  // namespace

bool bq25798_read_mem(KovaHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t len) {
  kova_assert(handle != nullptr);
  kova_assert(data != nullptr);
  return kova_hal_i2c_read_mem(handle, kBq25798Address, reg, data, len, kTimeoutMs);
}

bool bq25798_read_reg_8(KovaHalI2cBusHandle* handle, uint8_t reg, uint8_t* value) {
  return bq25798_read_mem(handle, reg, value, 1);
}

bool bq25798_write_reg_8(KovaHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
  kova_assert(handle != nullptr);
  return kova_hal_i2c_write_reg_8(handle, kBq25798Address, reg, value, kTimeoutMs);
}

bool bq25798_write_reg_16(KovaHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
  kova_assert(handle != nullptr);
  return kova_hal_i2c_write_reg_16(handle, kBq25798Address, reg, value, kTimeoutMs);
}

// Only identifies the chip and changes no setting. `info` starts at zero, so the log line has
// defined values to print even when the read fails.
bool bq25798_init(KovaHalI2cBusHandle* handle) {
  kova_assert(handle != nullptr);
  Bq25798Reg48PartInformation info{};
  const bool ok = bq25798_read_reg_8(handle, kBq25798RegPartInformation, &info.value);
  KOVA_LOG_I(TAG, "ret: %u pn: %u rev: %u", static_cast<unsigned>(ok), static_cast<unsigned>(info.pn),
             static_cast<unsigned>(info.dev_rev));
  return ok && info.pn == kBq25798PartNumber;
}

bool bq25798_reset(KovaHalI2cBusHandle* handle) {
  kova_assert(handle != nullptr);
  Bq25798Reg09TerminationControl reg{};
  reg.reg_rst = 1;
  return bq25798_write_reg_8(handle, kBq25798RegTerminationControl, reg.value);
}

// Every step is tried even after one has failed, because `ok &=` does not short-circuit; false
// therefore means that at least one setting was not applied, not that the rest were skipped.
bool bq25798_set_cfg(KovaHalI2cBusHandle* handle) {
  kova_assert(handle != nullptr);
  bool ok = true;
  // Watchdog off (after a kick, so it cannot bite meanwhile).
  Bq25798Reg10ChargerControl1 wd{};
  wd.wd_rst = 1;
  Bq25798Reg10ChargerControl1 wd_field{};
  wd_field.watchdog = 7;
  // wd_field marks the watchdog bits to clear and wd supplies the reset bit, so the kick and the
  // switch-off travel in one write.
  ok &= update_reg_8(handle, kBq25798RegChargerControl1, wd_field.value, wd.value);
  // Only a change of VBUS presence pulls the interrupt line.
  ok &= bq25798_write_reg_8(handle, kBq25798RegChargerMask0, 0xFE);
  for (uint8_t reg = kBq25798RegChargerMask0 + 1; reg <= kBq25798RegChargerMask0 + 3; reg++) {
    ok &= bq25798_write_reg_8(handle, reg, 0xFF);
  }
  ok &= bq25798_adc_enable(handle, true);
  // Written whole rather than updated, so sdrv_ctrl and sdrv_dly start from 0 until
  // bq25798_power_switch changes them.
  ok &= bq25798_write_reg_8(handle, kBq25798RegChargerControl2, 0);
  Bq25798Reg12ChargerControl3 pfm{};
  pfm.pfm_fwd_dis = 1;
  ok &= update_reg_8(handle, kBq25798RegChargerControl3, 0, pfm.value);
  Bq25798Reg14ChargerControl5 clear5{};
  clear5.en_extilim = 1;
  Bq25798Reg14ChargerControl5 set5{};
  set5.en_ibat = 1;
  set5.sfet_present = 1;
  ok &= update_reg_8(handle, kBq25798RegChargerControl5, clear5.value, set5.value);
  ok &= bq25798_write_reg_8(handle, kBq25798RegNtcControl0, 0x72);
  ok &= bq25798_write_reg_8(handle, kBq25798RegNtcControl1, 0x34);
  ok &= bq25798_set_input_current_limit(handle, kBaseInputCurrentMa);
  return ok;
}

// Replaces the whole register, so its other fields go to 0 on enabling as well as on disabling.
bool bq25798_adc_enable(KovaHalI2cBusHandle* handle, bool enabled) {
  Bq25798Reg2EADCControl reg{};
  reg.adc_en = enabled ? 1 : 0;
  return bq25798_write_reg_8(handle, kBq25798RegAdcControl, reg.value);
}

bool bq25798_get_charger_status(KovaHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
  kova_assert(status != nullptr);
  return bq25798_read_mem(handle, kBq25798RegChargerStatus0, status->raw, sizeof status->raw);
}

bool bq25798_get_charger_fault(KovaHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
  kova_assert(fault != nullptr);
  return bq25798_read_mem(handle, kBq25798RegFaultStatus0, fault->raw, sizeof fault->raw);
}

// Packs the four flag registers with the first in the lowest byte: 0x01, 0x00, 0x80, 0x00 becomes
// 0x00800001. The casts come before the shifts so that the top byte is not shifted into the sign
// bit of an int.
bool bq25798_get_charger_irq_flags(KovaHalI2cBusHandle* handle, uint32_t* flags) {
  kova_assert(flags != nullptr);
  uint8_t data[4];
  if (!bq25798_read_mem(handle, kBq25798RegChargerFlag0, data, sizeof data)) return false;
  *flags = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 | static_cast<uint32_t>(data[2]) << 16 |
           static_cast<uint32_t>(data[3]) << 24;
  return true;
}

// Reads two separate register blocks. When the second read fails, the three values from the first
// have already been stored, so `values` must not be used after false.
bool bq25798_get_adc_values(KovaHalI2cBusHandle* handle, Bq25798AdcValues* values) {
  kova_assert(values != nullptr);
  uint8_t first[6];
  if (!bq25798_read_mem(handle, kBq25798RegIbusAdc, first, sizeof first)) return false;
  values->usb_i = be16(first);
  // Signed, as the battery current has a direction: 0xFF9C reads as -100.
  values->bat_i = static_cast<int16_t>(be16(first + 2));
  values->usb_v = be16(first + 4);
  uint8_t second[8];
  if (!bq25798_read_mem(handle, kBq25798RegVbatAdc, second, sizeof second)) return false;
  values->bat_v = be16(second);
  values->sys_v = be16(second + 2);
  // A count of 512 gives 50 percent.
  values->temp_bat_pct = static_cast<float>(be16(second + 4)) * kTsPercentPerCount;
  // TDIE is two's complement: a cold charger reads below zero.
  values->temp_charger = static_cast<float>(static_cast<int16_t>(be16(second + 6))) * kDieCelsiusPerCount;
  return true;
}

// The register counts in steps of 10 mA and the division rounds down: 500 is written as 50, and
// 1234 as 123, which means 1230 mA.
bool bq25798_set_input_current_limit(KovaHalI2cBusHandle* handle, uint32_t value_ma) {
  kova_assert(value_ma <= kInputCurrentMaxMa);
  return bq25798_write_reg_16(handle, kBq25798RegInputCurrentLimit, static_cast<uint16_t>(value_ma / 10));
}

bool bq25798_set_charge_current_limit(KovaHalI2cBusHandle* handle, uint32_t value_ma) {
  kova_assert(value_ma <= kChargeCurrentMaxMa);
  // The highest accepted value, 5000 mA, becomes 500 and fits the 9-bit mask, so the mask does not
  // alter a value that passed the assertion.
  return bq25798_write_reg_16(handle, kBq25798RegChargeCurrentLimit, static_cast<uint16_t>((value_ma / 10) & 0x1FF));
}

// Steps of 10 mV: the 4200 mV maximum is written as 420, well inside the 11-bit mask.
bool bq25798_set_charge_voltage_limit(KovaHalI2cBusHandle* handle, uint32_t value_mv) {
  kova_assert(value_mv <= kChargeVoltageMaxMv);
  return bq25798_write_reg_16(handle, kBq25798RegChargeVoltageLimit, static_cast<uint16_t>((value_mv / 10) & 0x7FF));
}

bool bq25798_charge_enable(KovaHalI2cBusHandle* handle, bool enabled) {
  kova_assert(handle != nullptr);
  Bq25798Reg0FChargerControl0 field{};
  field.en_chg = 1;
  // The same one-bit value is the clear mask in both cases and the set mask only when enabling, so
  // the other control bits survive.
  return update_reg_8(handle, kBq25798RegChargerControl0, field.value, enabled ? field.value : 0);
}

// The 3 in `field` covers both bits of sdrv_ctrl, so the old mode is removed before the new one is
// put in; without it two modes could merge. The assertion keeps `mode` within the known modes, and
// sdrv_dly is set on every call.
bool bq25798_power_switch(KovaHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
  kova_assert(handle != nullptr);
  kova_assert(mode <= Bq25798PowerReset);
  Bq25798Reg11ChargerControl2 field{};
  field.sdrv_dly = 1;
  field.sdrv_ctrl = 3;
  Bq25798Reg11ChargerControl2 set{};
  set.sdrv_dly = 1;
  set.sdrv_ctrl = mode;
  return update_reg_8(handle, kBq25798RegChargerControl2, field.value, set.value);
}
