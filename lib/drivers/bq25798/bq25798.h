// The Texas Instruments BQ25798 buck-boost battery charger on I2C1 (8-bit
// address 0xD6, 7-bit 0x6B).
//
// Stateless register operations over an I2C handle. They do not take the
// bus: the caller holds it around each group of calls. Every register
// access is one transaction with a 50 ms time-out; 16-bit registers are
// big-endian on the wire. Results are true when the transactions succeeded.
// A null handle or output, an out-of-range limit and a bad power-switch
// mode are programming errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova_hal/kova_hal_i2c.h"

inline constexpr uint8_t kBq25798Address = 0xD6;  // 7-bit 0x6B
inline constexpr uint8_t kBq25798PartNumber = 3;

// Registers used by the driver and its owner.
inline constexpr uint8_t kBq25798RegChargeVoltageLimit = 0x01;  // 16-bit, 10 mV
inline constexpr uint8_t kBq25798RegChargeCurrentLimit = 0x03;  // 16-bit, 10 mA
inline constexpr uint8_t kBq25798RegInputCurrentLimit = 0x06;   // 16-bit, 10 mA
inline constexpr uint8_t kBq25798RegTerminationControl = 0x09;
inline constexpr uint8_t kBq25798RegChargerControl0 = 0x0F;
inline constexpr uint8_t kBq25798RegChargerControl1 = 0x10;
inline constexpr uint8_t kBq25798RegChargerControl2 = 0x11;
inline constexpr uint8_t kBq25798RegChargerControl3 = 0x12;
inline constexpr uint8_t kBq25798RegChargerControl5 = 0x14;
inline constexpr uint8_t kBq25798RegNtcControl0 = 0x17;
inline constexpr uint8_t kBq25798RegNtcControl1 = 0x18;
inline constexpr uint8_t kBq25798RegChargerStatus0 = 0x1B;  // to 0x1F
inline constexpr uint8_t kBq25798RegFaultStatus0 = 0x20;    // and 0x21
inline constexpr uint8_t kBq25798RegChargerFlag0 = 0x22;    // to 0x25, clear on read
inline constexpr uint8_t kBq25798RegFaultFlag0 = 0x26;      // and 0x27, clear on read
inline constexpr uint8_t kBq25798RegChargerMask0 = 0x28;    // to 0x2B
inline constexpr uint8_t kBq25798RegAdcControl = 0x2E;
inline constexpr uint8_t kBq25798RegIbusAdc = 0x31;  // IBUS, IBAT, VBUS: 0x31..0x36
inline constexpr uint8_t kBq25798RegVbatAdc = 0x3B;  // VBAT, VSYS, TS, TDIE: 0x3B..0x42
inline constexpr uint8_t kBq25798RegPartInformation = 0x48;

typedef enum : uint8_t {
  Bq25798ChargerStatusVbusStatNoInput = 0,
  Bq25798ChargerStatusVbusStatSdp = 1,
  Bq25798ChargerStatusVbusStatCdp = 2,
  Bq25798ChargerStatusVbusStatDcp = 3,
  Bq25798ChargerStatusVbusStatHVDCP = 4,
  Bq25798ChargerStatusVbusStatUnknown = 5,
  Bq25798ChargerStatusVbusStatNonStandard = 6,
  Bq25798ChargerStatusVbusStatOtg = 7,
  Bq25798ChargerStatusVbusStatNotQualified = 8,
  Bq25798ChargerStatusVbusStatVbus = 11,
  Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum : uint8_t {
  Bq25798ChargerStatusChargeStatNot = 0,
  Bq25798ChargerStatusChargeStatTrickle = 1,
  Bq25798ChargerStatusChargeStatPre = 2,
  Bq25798ChargerStatusChargeStatFast = 3,
  Bq25798ChargerStatusChargeStatTaper = 4,
  Bq25798ChargerStatusChargeStatTopOff = 6,
  Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum : uint8_t {
  Bq25798ChargerStatusIcoDisabled = 0,
  Bq25798ChargerStatusIcoOptimization = 1,
  Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

// Registers 0x1B..0x1F as read; bit fields from bit 0 up.
typedef union {
  struct {
    // 0x1B
    uint8_t vbus_present : 1;
    uint8_t ac1_present : 1;
    uint8_t ac2_present : 1;
    uint8_t power_good : 1;
    uint8_t reserved_1b : 1;
    uint8_t wd : 1;
    uint8_t vindpm_votg : 1;
    uint8_t iindpm_iotg : 1;
    // 0x1C
    uint8_t bc1_2_done_stat : 1;
    uint8_t vbus_stat : 4;  // Bq25798ChargerStatusVbusStat
    uint8_t chg_stat : 3;   // Bq25798ChargerStatusChargeStat
    // 0x1D
    uint8_t vbat_present : 1;
    uint8_t dpdm_stat : 1;
    uint8_t treg : 1;
    uint8_t reserved_1d : 3;
    uint8_t ico : 2;  // Bq25798ChargerStatusIco
    // 0x1E
    uint8_t topoff_tmr_stat : 1;
    uint8_t prechg_tmr_stat : 1;
    uint8_t trichg_tmr_stat : 1;
    uint8_t chg_tmr_stat : 1;
    uint8_t vsys_stat : 1;
    uint8_t adc_done_stat : 1;
    uint8_t acrb1_stat : 1;
    uint8_t acrb2_stat : 1;
    // 0x1F
    uint8_t ts_hot_stat : 1;
    uint8_t ts_warm_stat : 1;
    uint8_t ts_cool_stat : 1;
    uint8_t ts_cold_stat : 1;
    uint8_t vbatotg_low_stat : 1;
    uint8_t reserved_1f : 3;
  };
  uint8_t raw[5];
} Bq25798ChargerStatus;
static_assert(sizeof(Bq25798ChargerStatus) == 5);

// Registers 0x20 and 0x21 as read; bit fields from bit 0 up.
typedef union {
  struct {
    // 0x20
    uint8_t vac1_ovp : 1;
    uint8_t vac2_ovp : 1;
    uint8_t conv_ocp : 1;
    uint8_t ibat_ocp : 1;
    uint8_t ibus_ocp : 1;
    uint8_t vbat_ovp : 1;
    uint8_t vbus_ovp : 1;
    uint8_t ibat_reg : 1;
    // 0x21
    uint8_t reserved_21a : 2;
    uint8_t therm_shut : 1;
    uint8_t reserved_21b : 1;
    uint8_t otg_uvp : 1;
    uint8_t otg_ovp : 1;
    uint8_t vsys_ovp : 1;
    uint8_t vsys_short : 1;
  };
  uint8_t raw[2];
} Bq25798ChargerFault;
static_assert(sizeof(Bq25798ChargerFault) == 2);

// The charger flag registers 0x22..0x25 as one word (0x22 in the low byte).
typedef enum : uint32_t {
  Bq25798ChargerFlagVbusPresent = 1u << 0,
  Bq25798ChargerFlagAC1Present = 1u << 1,
  Bq25798ChargerFlagAC2Present = 1u << 2,
  Bq25798ChargerFlagPowerGood = 1u << 3,
  Bq25798ChargerFlagPoorSrc = 1u << 4,
  Bq25798ChargerFlagWd = 1u << 5,
  Bq25798ChargerFlagVindpmVotg = 1u << 6,
  Bq25798ChargerFlagIindpmIotg = 1u << 7,
  Bq25798ChargerFlagBC12Done = 1u << 8,
  Bq25798ChargerFlagVbatPresent = 1u << 9,
  Bq25798ChargerFlagThermReg = 1u << 10,
  Bq25798ChargerFlagVbusStatus = 1u << 12,
  Bq25798ChargerFlagICOStatus = 1u << 14,
  Bq25798ChargerFlagChargeStatus = 1u << 15,
  Bq25798ChargerFlagTopOffTmr = 1u << 16,
  Bq25798ChargerFlagPreChgTmr = 1u << 17,
  Bq25798ChargerFlagTrickleChgTmr = 1u << 18,
  Bq25798ChargerFlagFastChgTmr = 1u << 19,
  Bq25798ChargerFlagVsysMinReg = 1u << 20,
  Bq25798ChargerFlagAdcDone = 1u << 21,
  Bq25798ChargerFlagDpDmDone = 1u << 22,
  Bq25798ChargerFlagTsHot = 1u << 24,
  Bq25798ChargerFlagTsWarm = 1u << 25,
  Bq25798ChargerFlagTsCool = 1u << 26,
  Bq25798ChargerFlagTsCold = 1u << 27,
  Bq25798ChargerFlagVbatOtgLow = 1u << 28,
} Bq25798ChargerFlag;

typedef struct {
  uint16_t bat_v;      // mV
  int16_t bat_i;       // mA, negative while discharging
  uint16_t usb_v;      // mV
  uint16_t usb_i;      // mA
  uint16_t sys_v;      // mV
  float temp_bat_pct;  // the TS pin in percent of its reference
  float temp_charger;  // die temperature, degrees Celsius
} Bq25798AdcValues;

typedef enum : uint8_t {
  Bq25798PowerIdle = 0,
  Bq25798PowerShutdown = 1,
  Bq25798PowerOff = 2,    // ship mode
  Bq25798PowerReset = 3,  // system power reset
} Bq25798PowerSwitch;

typedef union {
  struct {
    uint8_t iterm : 5;
    uint8_t stop_wd_chg : 1;
    uint8_t reg_rst : 1;
    uint8_t reserved : 1;
  };
  uint8_t value;
} Bq25798Reg09TerminationControl;

typedef union {
  struct {
    uint8_t en_backup : 1;
    uint8_t en_term : 1;
    uint8_t en_hiz : 1;
    uint8_t force_ico : 1;
    uint8_t en_ico : 1;
    uint8_t en_chg : 1;
    uint8_t force_ibatdis : 1;
    uint8_t en_auto_ibatdis : 1;
  };
  uint8_t value;
} Bq25798Reg0FChargerControl0;

typedef union {
  struct {
    uint8_t watchdog : 3;
    uint8_t wd_rst : 1;
    uint8_t vac_ovp : 2;
    uint8_t vbus_backup : 2;
  };
  uint8_t value;
} Bq25798Reg10ChargerControl1;

typedef union {
  struct {
    uint8_t sdrv_dly : 1;
    uint8_t sdrv_ctrl : 2;
    uint8_t hvdcp_en : 1;
    uint8_t en_9v : 1;
    uint8_t en_12v : 1;
    uint8_t auto_indet_en : 1;
    uint8_t force_indet : 1;
  };
  uint8_t value;
} Bq25798Reg11ChargerControl2;

typedef union {
  struct {
    uint8_t wkup_dly : 1;
    uint8_t dis_ldo : 1;
    uint8_t reserved : 1;
    uint8_t dis_otg_ooa : 1;
    uint8_t pfm_fwd_dis : 1;
    uint8_t pfm_otg_dis : 1;
    uint8_t dis_fwd_ooa : 1;
    uint8_t dis_acdrv : 1;
  };
  uint8_t value;
} Bq25798Reg12ChargerControl3;

typedef union {
  struct {
    uint8_t en_ibus_ocp : 1;
    uint8_t en_extilim : 1;
    uint8_t en_batoc : 1;
    uint8_t ibat_reg : 2;
    uint8_t en_ibat : 1;
    uint8_t reserved : 1;
    uint8_t sfet_present : 1;
  };
  uint8_t value;
} Bq25798Reg14ChargerControl5;

typedef union {
  struct {
    uint8_t reserved : 1;
    uint8_t jeita_iset_l : 2;
    uint8_t jeita_iseth : 2;
    uint8_t jeita_vset : 3;
  };
  uint8_t value;
} Bq25798Reg17NtcControl0;

typedef union {
  struct {
    uint8_t ts_ignore : 1;
    uint8_t bhot : 2;
    uint8_t bcold : 1;
    uint8_t ts_warm : 2;
    uint8_t ts_cool : 2;
  };
  uint8_t value;
} Bq25798Reg18NtcControl1;

typedef union {
  struct {
    uint8_t reserved : 2;
    uint8_t adc_avg_init : 1;
    uint8_t adc_avg : 1;
    uint8_t adc_sample : 2;
    uint8_t adc_rate : 1;
    uint8_t adc_en : 1;
  };
  uint8_t value;
} Bq25798Reg2EADCControl;

typedef union {
  struct {
    uint8_t dev_rev : 3;
    uint8_t pn : 3;
    uint8_t reserved : 2;
  };
  uint8_t value;
} Bq25798Reg48PartInformation;

bool bq25798_read_mem(KovaHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t len);
bool bq25798_read_reg_8(KovaHalI2cBusHandle* handle, uint8_t reg, uint8_t* value);
bool bq25798_write_reg_8(KovaHalI2cBusHandle* handle, uint8_t reg, uint8_t value);
bool bq25798_write_reg_16(KovaHalI2cBusHandle* handle, uint8_t reg, uint16_t value);

// Reads the part information; logs "ret: %u pn: %u rev: %u" under
// "bq25798"; true only for a BQ25798 that answered.
bool bq25798_init(KovaHalI2cBusHandle* handle);
// REG_RST alone: every charger register back to its power-on default.
bool bq25798_reset(KovaHalI2cBusHandle* handle);
// The power service's base configuration: watchdog off, only a change of
// VBUS presence raises the interrupt, ADC on, no input detection, no PFM,
// ILIM pin ignored, discharge sensing on, ship FET fitted, JEITA settings,
// 500 mA input limit. Every step is made even after a failed one; the
// result is false if any transaction failed.
bool bq25798_set_cfg(KovaHalI2cBusHandle* handle);
// Continuous conversion at the default resolution, or off.
bool bq25798_adc_enable(KovaHalI2cBusHandle* handle, bool enabled);
bool bq25798_get_charger_status(KovaHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(KovaHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
// Reading clears the flags in the chip.
bool bq25798_get_charger_irq_flags(KovaHalI2cBusHandle* handle, uint32_t* flags);
// IBUS, IBAT, VBUS first, then VBAT, VSYS, TS, TDIE. A failed first read
// leaves `values` untouched; a failed second one leaves the first three set.
bool bq25798_get_adc_values(KovaHalI2cBusHandle* handle, Bq25798AdcValues* values);
// At most 3300 mA.
bool bq25798_set_input_current_limit(KovaHalI2cBusHandle* handle, uint32_t value_ma);
// At most 5000 mA.
bool bq25798_set_charge_current_limit(KovaHalI2cBusHandle* handle, uint32_t value_ma);
// At most 4200 mV.
bool bq25798_set_charge_voltage_limit(KovaHalI2cBusHandle* handle, uint32_t value_mv);
bool bq25798_charge_enable(KovaHalI2cBusHandle* handle, bool enabled);
// SDRV_CTRL := mode with SDRV_DLY set (no 10 s delay); the other bits kept.
bool bq25798_power_switch(KovaHalI2cBusHandle* handle, Bq25798PowerSwitch mode);
