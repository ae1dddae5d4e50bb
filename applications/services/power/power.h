// The power service: the battery charger, the battery's charge and states,
// USB Power Delivery, power-off and the kinds of reboot.
//
// How it works. The thread "PowerSrv" owns the charger on the shared I2C
// bus and the USB-PD sink. Once a second it reads the charger's status,
// faults and measurements into a snapshot (`PowerInfo`), estimates the
// charge from voltage and current, and runs the battery model (Normal, Low,
// Critical), publishing every change on the channel of the record "power".
// The charger's interrupt line (USB plugged or unplugged) wakes it too.
// Other threads reach it only through the synchronous calls below, which
// queue a request and wait for its answer; subscribers of the channel run
// in "PowerSrv" and must not call back into the service.
#pragma once

#include <cstdint>

#include "containers/pipe.h"
#include "drivers/bq25798/bq25798.h"
#include "kova/core/pubsub.h"
#include "kova/core/string.h"

#define RECORD_POWER "power"

typedef enum : uint8_t {
  PowerEventBatteryNormalStart = 0,
  PowerEventBatteryNormalStop = 1,
  PowerEventBatteryLowStart = 2,
  PowerEventBatteryLowStop = 3,
  PowerEventBatteryCriticalStart = 4,
  PowerEventBatteryCriticalStop = 5,
  PowerEventBatteryNotPresent = 6,
  PowerEventBatteryPresent = 7,
  PowerEventChargingStateUpdate = 8,
  PowerEventChargeAmountUpdate = 9,
  PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

typedef struct {
  PowerEventType type;
} PowerEvent;

typedef enum : uint8_t {
  PowerBatteryStateNormal = 0,
  PowerBatteryStateLow = 1,
  PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum : uint8_t {
  PowerRebootHardware = 0,   // the charger cycles the system's power
  PowerRebootNormal = 1,     // both processors
  PowerRebootNormalU5 = 2,   // this processor only
  PowerRebootNormal917 = 3,  // the radio co-processor only; returns
  PowerRebootDfuU5 = 4,      // this processor's built-in boot loader
  PowerRebootDfu917 = 5,     // the co-processor's boot loader; returns
} PowerRebootMode;

typedef struct {
  bool is_charging;      // Trickle, Pre, Fast, Taper or TopOff
  bool is_full_charged;  // Termination
  bool charge_enabled;
  uint8_t charge;                // 0..100 percent
  int32_t current_battery;       // mA, positive while charging
  uint32_t current_usb;          // mA
  float voltage_battery;         // mV, filtered
  float voltage_usb;             // mV
  float temperature_charger;     // degrees Celsius
  float temperature_battery;     // thermistor pin, percent of its reference
  uint32_t charge_ilim_usb;      // mA
  uint32_t charge_ilim_battery;  // mA
  struct {
    Bq25798ChargerStatus charger_status;
    Bq25798ChargerFault charger_fault;
  } debug;
} PowerInfo;

inline constexpr uint8_t POWER_PD_CAP_MAX = 7;

typedef struct {
  uint32_t voltage_min;  // mV
  uint32_t voltage_max;  // mV
  uint32_t current_max;  // mA
  uint8_t pdo_id;        // object position in the source's message, 1..7
  bool is_fixed;
} PowerPdCap;

typedef struct {
  uint8_t cap_number;
  uint8_t cc_line;                // 0 none, 1 CC1, 2 CC2
  uint8_t cap_id;                 // object position of the contract, 0 none
  uint32_t voltage_set;           // mV
  uint32_t current_max;           // mA
  uint32_t passive_mode_current;  // mA, advertised on the CC line
  PowerPdCap cap[POWER_PD_CAP_MAX];
} PowerPdInfo;

typedef struct Power Power;

// The service thread "PowerSrv"; never returns.
int32_t power_srv_app(void* context);

// Synchronous: each waits for the service's answer. Never from "PowerSrv"
// itself (nor from a subscriber of its channel).
void power_get_info(Power* power, PowerInfo* info);
void power_get_pd_info(Power* power, PowerPdInfo* info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
void power_set_charge_current(Power* power, int32_t current_ma);
void power_set_pd_mode(Power* power, int32_t voltage_mv);
// Returns only for the modes that leave this processor running (and for an
// unknown one).
void power_reboot(Power* power, PowerRebootMode mode);
// False while USB is connected, and when the charger cannot cut the power
// (absent, or the bus failed); otherwise the power goes off.
bool power_off(Power* power);
// The channel of `PowerEvent`.
KovaPubSub* power_get_pubsub(Power* power);

// The thermistor reading (percent of its reference) in degrees Celsius.
float power_get_temperature_battery_celsius(float percent);
// The charge in percent from a battery voltage and current.
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging);

// The console command "power".
void power_cli_command(PipeSide* pipe, KovaString* args, void* context);
