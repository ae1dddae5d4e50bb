/*
 * Runs the charger and the USB-PD sink from one event loop, so the state in `Power` is written by
 * a single thread and needs no lock. The synchronous calls put pointers to their own variables in
 * a message and sleep until `power_message_callback` has served it. A tick refreshes the snapshot
 * and feeds the battery model, and the charger's interrupt only releases a semaphore that the same
 * loop serves. Start-up order matters: allocation, interrupt, charger, first state, and only then
 * the record that lets clients in.
 */
#include "power/power.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_i2c_config.h"
#include "kova_hal/kova_hal_power.h"
#include "kova_hal/kova_hal_resources.h"
#include "power/power_i.h"
#include "toolbox/dsp/dsp.h"

#define TAG "Power"

namespace {

// Each charger access below sits between `bus_acquire` and `bus_release`, and related accesses
// share one hold so that no other user of the bus comes in between.
KovaHalI2cBusHandle* const kBus = &kova_hal_i2c_handle_1;

constexpr float kVoltageFilter = 0.9f;
// Smoothing needs a plausible old value: while the stored voltage is below this floor, the next
// reading is taken as it is.
constexpr float kVoltageFilterFloorMv = 2500.0f;
constexpr uint32_t kHardwareResetWaitMs = 100;

// Battery model thresholds, whole mV.
constexpr uint32_t kCriticalMaxMv = 3099;
// The bands leave gaps so that a voltage near a limit does not flip the state back and forth: 3299
// mV enters Low, but leaving it for Normal takes 3501 mV.
constexpr uint32_t kLowMaxMv = 3299;
constexpr uint32_t kNormalAboveMv = 3500;
// Leaving Critical takes at least 3301 mV, 202 mV above the highest voltage that enters it.
constexpr uint32_t kLowFromCriticalMinMv = 3301;

// Battery voltage per 5 percent of charge, at 300 mA ("low") and 2500 mA
// ("high") of battery current.
using ChargeTable = uint16_t[21];
// Entry i is the voltage at 5 * i percent, so 21 entries span 0 to 100. `get_percent` needs values
// that never fall from one entry to the next.
constexpr ChargeTable vbat_load_low = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                                       3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
constexpr ChargeTable vbat_load_high = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
                                        3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
constexpr ChargeTable vbat_charge_low = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
                                         3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};
// The last three entries are equal, so this table reads just under 90 percent at 4299 mV and 100
// percent from 4300 mV on.
constexpr ChargeTable vbat_charge_high = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
                                          3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};
constexpr float kLowCurrentMa = 300.0f;
// 2500 - 300 mA, the distance between the two currents the tables stand for; it scales the blend
// in `power_get_battery_charge`.
constexpr float kCurrentSpanMa = 2200.0f;

// Thermistor network: 10 kOhm at 25 C, B 3380, 5230 Ohm upper leg, 31600
// Ohm in parallel.
constexpr float kNtcUpperOhm = 5230.0f;
constexpr float kNtcParallelOhm = 31600.0f;
constexpr float kNtcNominalOhm = 10000.0f;
constexpr float kNtcBeta = 3380.0f;
constexpr float kNtcNominalKelvin = 298.15f;
constexpr float kZeroCelsiusKelvin = 273.15f;

// Finds the first entry above `v` and interpolates linearly from the one before it. For 3300 mV in
// `vbat_load_low` that is i = 3, between 3213 and 3309: 15 + 5 * 87 / 96, about 19.5 percent.
float get_percent(const ChargeTable& table, float v) {
  if (table[0] >= v) return 0.0f;
  for (int i = 0; i < 20; i++) {
    // The earlier entries are at or below `v` here, so table[i] <= v < table[i + 1] and the
    // divisor is positive even where a table repeats a value.
    if (table[i + 1] > v) return 5.0f * i + 5.0f * (v - table[i]) / (table[i + 1] - table[i]);
  }
  return 100.0f;
}

// Termination counts as not charging: `power_update` reports it as full instead, and the battery
// model then goes by the voltage.
bool charging_state(uint8_t chg_stat) {
  switch (chg_stat) {
    case Bq25798ChargerStatusChargeStatTrickle:
    case Bq25798ChargerStatusChargeStatPre:
    case Bq25798ChargerStatusChargeStatFast:
    case Bq25798ChargerStatusChargeStatTaper:
    case Bq25798ChargerStatusChargeStatTopOff: return true;
    default: return false;
  }
}

// Unlike `charging_state`, this leaves out Trickle and Pre and accepts Termination, so USB-PD can
// start with a full battery but not during the early charge phases.
bool pd_start_state(uint8_t chg_stat) {
  return chg_stat == Bq25798ChargerStatusChargeStatFast || chg_stat == Bq25798ChargerStatusChargeStatTaper ||
         chg_stat == Bq25798ChargerStatusChargeStatTopOff || chg_stat == Bq25798ChargerStatusChargeStatTermination;
}

void publish(Power* power, PowerEventType type) {
  PowerEvent event{type};
  kova_pubsub_publish(power->event_pubsub, &event);
}

void bus_acquire() { kova_hal_i2c_acquire(kBus); }
void bus_release() { kova_hal_i2c_release(kBus); }

void charger_interrupt_callback(void* context) {
  // Interrupt context: only the release; a second edge before the service
  // ran finds the semaphore full, which is the same news.
  kova_semaphore_release(static_cast<Power*>(context)->gpio_semaphore);
}

// From the service's own thread this would wait for an answer that only the waiting thread can
// give.
void send(Power* power, PowerMessage* message) {
  kova_check(power != nullptr);
  kova_api_call(power->message_queue, message, &PowerMessage::lock);
}

// ---- periodic update ----

void power_update(void* context) {
  auto* power = static_cast<Power*>(context);
  PowerInfo& info = power->info;
  Bq25798ChargerStatus status{};
  Bq25798ChargerFault fault{};
  Bq25798AdcValues adc{};
  bus_acquire();
  // The reads go to locals and stop at the first failure, so the snapshot never mixes fields of a
  // partly failed round with older ones.
  const bool ok = bq25798_get_charger_status(kBus, &status) && bq25798_get_charger_fault(kBus, &fault) &&
                  bq25798_get_adc_values(kBus, &adc);
  bus_release();
  if (!ok) {
    // The snapshot keeps the last good read-out.
    if (!power->read_failed && power->state.charger_alive) KOVA_LOG_W(TAG, "Charger read failed");
    // Remembers the failure so that a run of failed rounds logs once; the next good round rearms
    // the warning.
    power->read_failed = true;
    return;
  }
  power->read_failed = false;
  info.debug.charger_status = status;
  info.debug.charger_fault = fault;

  // Only a change publishes. `power_run` has already set the flag from its first status, so a
  // battery present since the start causes no second event here.
  if (!power->state.battery_ready && status.vbat_present) {
    power->state.battery_ready = true;
    publish(power, PowerEventBatteryPresent);
    KOVA_LOG_I(TAG, "Battery is ready");
  } else if (power->state.battery_ready && !status.vbat_present) {
    power->state.battery_ready = false;
    publish(power, PowerEventBatteryNotPresent);
    KOVA_LOG_I(TAG, "Battery is not present");
  }
  power->state.usb_connected = status.vbus_present;

  // The first round finds 0 here and takes the raw voltage; filtering up from 0 would start far
  // too low and distort both the charge and the battery state.
  if (info.voltage_battery < kVoltageFilterFloorMv) {
    info.voltage_battery = adc.bat_v;
  } else {
    info.voltage_battery = dsp_low_pass(adc.bat_v, info.voltage_battery, kVoltageFilter);
  }

  // Kept before the snapshot is overwritten, because the two events below depend on the
  // difference.
  const bool was_charging = info.is_charging;
  const uint8_t old_charge = info.charge;
  info.is_charging = charging_state(status.chg_stat);
  info.is_full_charged = status.chg_stat == Bq25798ChargerStatusChargeStatTermination;
  info.current_battery = adc.bat_i;
  info.current_usb = adc.usb_i;
  info.voltage_usb = adc.usb_v;
  info.temperature_charger = adc.temp_charger;
  info.temperature_battery = adc.temp_bat_pct;
  // Readers see the estimate from the filtered voltage, and the event says
  // when that figure changed (not the raw one, which jitters every second).
  info.charge = power_get_battery_charge(static_cast<uint32_t>(info.voltage_battery), adc.bat_i, info.is_charging);
  // These three echo the settings held in `Power`; they are not read back from the charger.
  info.charge_ilim_usb = power->input_current_limit;
  info.charge_ilim_battery = power->charger_current_limit;
  info.charge_enabled = power->charger_enabled;
  // Published once the measurements are all stored, so a client that asks for the snapshot on this
  // news gets the new figures.
  if (info.is_charging != was_charging) publish(power, PowerEventChargingStateUpdate);
  if (info.charge != old_charge) publish(power, PowerEventChargeAmountUpdate);

  // `pd_initialized` latches: the sink starts once, in the first round with a suitable charge
  // status, and requests for a PD voltage are dropped before that.
  if (pd_start_state(status.chg_stat) && !power->state.pd_initialized) {
    KOVA_LOG_I(TAG, "Initializing USB PD");
    power->state.pd_initialized = true;
    power_usb_pd_start(power->usb_pd);
  }
  // The cast drops the fraction to suit thresholds in whole mV: 3099.8 becomes 3099 and, when not
  // charging, counts as Critical.
  power_process_battery_state(power, static_cast<uint32_t>(info.voltage_battery), info.is_charging);
}

// ---- charger interrupt ----

constexpr struct {
  // A mask tested against the flag word; the names serve the debug log and decide nothing.
  uint32_t flag;
  const char* text;
} kFlagNames[] = {
    {Bq25798ChargerFlagVbusPresent, "\tVbus present"},
    {Bq25798ChargerFlagAC1Present, "\tAC1 present"},
    {Bq25798ChargerFlagAC2Present, "\tAC2 present"},
    {Bq25798ChargerFlagPowerGood, "\tPower good"},
    {Bq25798ChargerFlagPoorSrc, "\tPoor source"},
    {Bq25798ChargerFlagWd, "\tWatchdog"},
    {Bq25798ChargerFlagVindpmVotg, "\tVindpm Votg"},
    {Bq25798ChargerFlagIindpmIotg, "\tIindpm Iotg"},
    {Bq25798ChargerFlagBC12Done, "\tBC1.2 done"},
    {Bq25798ChargerFlagVbatPresent, "\tVbat present"},
    {Bq25798ChargerFlagThermReg, "\tThermal regulation"},
    {Bq25798ChargerFlagVbusStatus, "\tVbus status"},
    {Bq25798ChargerFlagICOStatus, "\tICO status"},
    {Bq25798ChargerFlagChargeStatus, "\tCharge status"},
    {Bq25798ChargerFlagTopOffTmr, "\tTop off timer"},
    {Bq25798ChargerFlagPreChgTmr, "\tPre charge timer"},
    {Bq25798ChargerFlagTrickleChgTmr, "\tTrickle charge timer"},
    {Bq25798ChargerFlagFastChgTmr, "\tFast charge timer"},
    {Bq25798ChargerFlagVsysMinReg, "\tVsys min regulation"},
    {Bq25798ChargerFlagAdcDone, "\tADC done"},
    {Bq25798ChargerFlagDpDmDone, "\tDP DM done"},
    {Bq25798ChargerFlagTsHot, "\tThermal shutdown"},
    {Bq25798ChargerFlagTsWarm, "\tThermal warm"},
    {Bq25798ChargerFlagTsCool, "\tThermal cool"},
    {Bq25798ChargerFlagTsCold, "\tThermal cold"},
    {Bq25798ChargerFlagVbatOtgLow, "\tVbat OTG low"},
};

// The thread side of `charger_interrupt_callback`. The loop calls it when the semaphore is
// available, so taking it without waiting must succeed. One call may stand for several edges,
// hence it reads the present status instead of counting them.
void power_charger_interrupt(void* object, void* context) {
  auto* power = static_cast<Power*>(context);
  kova_check(kova_semaphore_acquire(static_cast<KovaSemaphore*>(object), 0) == KovaStatusOk);
  uint32_t flags = 0;
  Bq25798ChargerStatus status{};
  bus_acquire();
  const bool flags_ok = bq25798_get_charger_irq_flags(kBus, &flags);
  const bool status_ok = bq25798_get_charger_status(kBus, &status);
  if (flags_ok) {
    KOVA_LOG_D(TAG, "Charger Interrupt flags: %08lX", static_cast<unsigned long>(flags));
    for (const auto& name : kFlagNames) {
      if (flags & name.flag) KOVA_LOG_D(TAG, "%s", name.text);
    }
  }
  // The flag tells that VBUS is concerned and the status tells which way, so both reads must have
  // worked before the stored state is touched.
  if (flags_ok && status_ok && (flags & Bq25798ChargerFlagVbusPresent)) {
    const bool present = status.vbus_present;
    if (present) bq25798_set_input_current_limit(kBus, power->input_current_limit);
    // A quick unplug and replug that ends in the known state publishes nothing.
    if (present != power->state.usb_connected) {
      power->state.usb_connected = present;
      publish(power, PowerEventUsbConnectionStateUpdate);
    }
  }
  bq25798_adc_enable(kBus, true);
  bus_release();
}

// ---- reboot ----

void power_handle_reboot(Power* power, PowerRebootMode mode) {
  // Cases without a `return` rely on their last call not coming back. The co-processor modes and
  // an unknown value do return, and the caller's lock is then released as for other requests.
  switch (mode) {
    case PowerRebootHardware:
      bus_acquire();
      bq25798_power_switch(kBus, Bq25798PowerReset);
      bus_release();
      kova_delay_ms(kHardwareResetWaitMs);
      // The power cut should end execution during the delay. Getting here means the charger did
      // not act, and returning would break the promise made to the caller of `power_reboot`.
      kova_crash("Should never happen");
    // The co-processor goes first, because nothing more runs here once this processor resets.
    case PowerRebootNormal: kova_hal_power_reset_917(false); kova_hal_power_reset();
    case PowerRebootNormalU5: kova_hal_power_reset();
    case PowerRebootNormal917: kova_hal_power_reset_917(false); return;
    case PowerRebootDfuU5: kova_hal_deinit_early(); kova_hal_cortex_jump(KovaHalCortexJumpDFU);
    case PowerRebootDfu917: kova_hal_power_reset_917(true); return;
    default: (void)power; return;
  }
}

// ---- USB-PD contract ----

void power_handle_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
  // Runs in the service thread whether the report came directly or through the queue, so it may
  // write `pd_info` and the limits without a lock.
  KOVA_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", voltage_mv / 1000.0, current_ma / 1000.0);
  PowerUsbPdCapability caps{};
  power_usb_pd_get_capabilities(power->usb_pd, &caps);
  KOVA_LOG_I(TAG, "PD Capabilities: %u (default %.3fA)", static_cast<unsigned>(caps.cap_number),
             caps.passive_mode_current / 1000.0);
  PowerPdInfo& pd = power->pd_info;
  pd.voltage_set = voltage_mv;
  pd.current_max = current_ma;
  pd.cc_line = caps.cc_line;
  pd.cap_id = caps.cap_id_current;
  pd.passive_mode_current = caps.passive_mode_current;
  pd.cap_number = static_cast<uint8_t>(caps.cap_number);
  for (size_t i = 0; i < POWER_PD_CAP_MAX; i++) {
    // Slots past the source's list are cleared, so that offers of an earlier source do not linger.
    pd.cap[i] = i < caps.cap_number ? caps.cap[i] : PowerPdCap{};
    if (i >= caps.cap_number) continue;
    const PowerPdCap& cap = caps.cap[i];
    if (cap.is_fixed) {
      KOVA_LOG_I(TAG, "[%u] fixed %.3fV %.3fA", static_cast<unsigned>(cap.pdo_id), cap.voltage_min / 1000.0,
                 cap.current_max / 1000.0);
    } else {
      KOVA_LOG_I(TAG, "[%u] PPS %.3f-%.3fV %.3fA", static_cast<unsigned>(cap.pdo_id), cap.voltage_min / 1000.0,
                 cap.voltage_max / 1000.0, cap.current_max / 1000.0);
    }
  }
  // A 5 V contract from a source with several offers leads to a request for the default voltage. A
  // source with one offer has no alternative, and before the sink has started no request is made.
  if (voltage_mv == 5000 && caps.cap_number > 1 && power->state.pd_initialized) {
    power_usb_pd_request_power(power->usb_pd, POWER_PD_DEFAULT_VOLTAGE_MV, 0);
  }
  // The charger's input limit tops out below what some sources offer.
  power->input_current_limit = current_ma;
  bus_acquire();
  // A 5000 mA contract programs 3300 mA here, while `pd_info` keeps the full figure.
  bq25798_set_input_current_limit(kBus, current_ma > 3300 ? 3300 : current_ma);
  bus_release();
}

// Without a charger nothing here can cut the power, so the answer is false and the bus stays
// untouched.
bool power_handle_off(Power* power) {
  if (!power->state.charger_alive) return false;
  bus_acquire();
  const bool ok = bq25798_power_switch(kBus, Bq25798PowerOff);
  bus_release();
  return ok;
}

// Serves one request per call. The message points into the sender's stack, which stays valid
// because the sender sleeps until the unlock at the end; the pointers must not be kept beyond it.
void power_message_callback(void* object, void* context) {
  auto* power = static_cast<Power*>(context);
  PowerMessage message{};
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &message, 0) == KovaStatusOk);
  switch (message.type) {
    case PowerMessageTypeOff: {
      const bool ok = power_handle_off(power);
      if (message.param_bool != nullptr) *message.param_bool = ok;
      break;
    }
    case PowerMessageTypeReboot: power_handle_reboot(power, message.reboot_mode); break;
    case PowerMessageTypeGetInfo:
      // The caller gets a copy, so later rounds do not change the figures under it.
      kova_check(message.power_info != nullptr);
      *message.power_info = power->info;
      break;
    case PowerMessageTypePdGetInfo:
      kova_check(message.pd_info != nullptr);
      *message.pd_info = power->pd_info;
      break;
    case PowerMessageTypeIsUsbConnected: *message.param_bool = power->state.usb_connected; break;
    case PowerMessageTypeIsBatteryReady: *message.param_bool = power->state.battery_ready; break;
    case PowerMessageTypeChargeEnable:
      // The tick copies this setting into the snapshot, so `PowerInfo` shows it from the next good
      // read-out on, not at once.
      power->charger_enabled = *message.param_bool;
      bus_acquire();
      bq25798_charge_enable(kBus, power->charger_enabled);
      bus_release();
      break;
    case PowerMessageTypeSetChargeCurrent:
      power->charger_current_limit = static_cast<uint32_t>(*message.param_int);
      bus_acquire();
      bq25798_set_charge_current_limit(kBus, power->charger_current_limit);
      bus_release();
      break;
    case PowerMessageTypePdRequest:
      // Without a battery or a started sink the request is dropped; the caller still returns, but
      // is not told.
      if (power->state.battery_ready && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, static_cast<uint32_t>(*message.param_int), 0);
      }
      break;
    case PowerMessageTypeUsbPdUpdate:
      power_handle_usb_pd_update(power, message.pd_mode.voltage, message.pd_mode.current);
      break;
    default: kova_crash(nullptr);
  }
  // The waiter sleeps on the completion bit the lock defines.
  if (message.lock != nullptr) api_lock_unlock(message.lock);
}

// Must run in the service thread: it records the current thread, by which `power_on_usb_pd_update`
// tells a direct report from one to queue. No callback runs before the loop does, so the channel
// can be allocated last.
Power* power_alloc() {
  auto* power = static_cast<Power*>(calloc(1, sizeof(Power)));
  power->thread = kova_thread_get_current_id();
  power->event_loop = kova_event_loop_alloc();
  // Starts empty and holds one release, so several edges collapse into one pending wake-up.
  power->gpio_semaphore = kova_semaphore_alloc(1, 0);
  power->message_queue = kova_message_queue_alloc(POWER_MESSAGE_QUEUE_SIZE, sizeof(PowerMessage));
  kova_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, KovaEventLoopEventIn,
                                          power_message_callback, power);
  power->input_current_limit = POWER_INPUT_CURRENT_LIMIT_MA;
  power->charger_current_limit = POWER_CHARGE_CURRENT_LIMIT_MA;
  power->charger_enabled = true;
  power->battery_state = PowerBatteryStateNormal;
  // Readers before the first read-out still see the settings.
  power->info.charge_enabled = power->charger_enabled;
  power->info.charge_ilim_usb = power->input_current_limit;
  power->info.charge_ilim_battery = power->charger_current_limit;
  // The sink brings its own queue; serving it from the same loop keeps sink and charger handling
  // in one thread.
  KovaMessageQueue* pd_queue = nullptr;
  power->usb_pd = power_usb_pd_alloc(&pd_queue);
  kova_event_loop_subscribe_message_queue(power->event_loop, pd_queue, KovaEventLoopEventIn, power_usb_pd_msg_handler,
                                          power->usb_pd);
  kova_event_loop_tick_set(power->event_loop, kova_ms_to_ticks(POWER_UPDATE_INTERVAL_MS), power_update, power);
  power->event_pubsub = kova_pubsub_alloc();
  return power;
}

void power_run(Power* power) {
  KOVA_LOG_I(TAG, "Configuring interrupt source");
  // The semaphore is subscribed before the pin can interrupt, so an early edge waits in it until
  // the loop runs.
  kova_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, KovaEventLoopEventIn,
                                      power_charger_interrupt, power);
  kova_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
  kova_hal_gpio_add_int_callback(&gpio_bq25798_irq, charger_interrupt_callback, power);

  KOVA_LOG_I(TAG, "Initializing charger");
  bus_acquire();
  // A missing charger does not stop the service: requests are still answered, and `power_off` then
  // reports false.
  power->state.charger_alive = bq25798_init(kBus);
  if (power->state.charger_alive) {
    KOVA_LOG_I(TAG, "Charger is ready");
    // The reset has to come before the configuration, which it would otherwise undo.
    bq25798_reset(kBus);
    if (!bq25798_set_cfg(kBus)) KOVA_LOG_W(TAG, "Charger configuration failed");
  } else {
    KOVA_LOG_E(TAG, "Charger is absent");
  }
  // Zeroed, which stands for no USB and no battery if the read brings nothing.
  Bq25798ChargerStatus status{};
  bq25798_get_charger_status(kBus, &status);
  power->state.usb_connected = status.vbus_present;
  power->state.battery_ready = status.vbat_present;
  if (power->state.battery_ready) {
    publish(power, PowerEventBatteryPresent);
    KOVA_LOG_I(TAG, "Battery is present");
  } else {
    publish(power, PowerEventBatteryNotPresent);
    KOVA_LOG_I(TAG, "Battery is not present");
  }
  power->state.pd_initialized = false;
  // Puts the filter below its floor, so that the first reading is taken unfiltered.
  power->info.voltage_battery = 0;
  // Written after `bq25798_set_cfg` so that the service's own limits have the last word.
  bq25798_set_charge_current_limit(kBus, power->charger_current_limit);
  bq25798_set_charge_voltage_limit(kBus, POWER_CHARGE_VOLTAGE_LIMIT_MV);
  bus_release();

  // Clients can find the service from here on, so the first state must be complete by now. Their
  // requests wait in the queue until the loop starts.
  kova_record_create(RECORD_POWER, power);
  KOVA_LOG_I(TAG, "Running event loop");
  for (;;) kova_event_loop_run(power->event_loop);
}

}  // namespace

// ---- public calls ----

int32_t power_srv_app(void*) {
  power_run(power_alloc());
  return 0;
}

void power_get_info(Power* power, PowerInfo* info) {
  PowerMessage message{};
  message.type = PowerMessageTypeGetInfo;
  message.power_info = info;
  send(power, &message);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
  PowerMessage message{};
  message.type = PowerMessageTypePdGetInfo;
  message.pd_info = info;
  send(power, &message);
}

bool power_is_usb_connected(Power* power) {
  bool answer = false;
  PowerMessage message{};
  message.type = PowerMessageTypeIsUsbConnected;
  message.param_bool = &answer;
  send(power, &message);
  return answer;
}

bool power_is_battery_ready(Power* power) {
  bool answer = false;
  PowerMessage message{};
  message.type = PowerMessageTypeIsBatteryReady;
  message.param_bool = &answer;
  send(power, &message);
  return answer;
}

void power_charge_enable(Power* power, bool enable) {
  PowerMessage message{};
  message.type = PowerMessageTypeChargeEnable;
  // Pointing at a parameter works because `send` keeps this frame alive until the service has read
  // it.
  message.param_bool = &enable;
  send(power, &message);
}

void power_set_charge_current(Power* power, int32_t current_ma) {
  PowerMessage message{};
  message.type = PowerMessageTypeSetChargeCurrent;
  message.param_int = &current_ma;
  send(power, &message);
}

void power_set_pd_mode(Power* power, int32_t voltage_mv) {
  PowerMessage message{};
  message.type = PowerMessageTypePdRequest;
  message.param_int = &voltage_mv;
  send(power, &message);
}

void power_reboot(Power* power, PowerRebootMode mode) {
  // Without the service (too early, or it is gone) there is still a way
  // out: this processor resets on its own for the modes that reset it.
  if (power == nullptr) {
    // The other modes return without any effect when there is no service.
    if (mode == PowerRebootNormal || mode == PowerRebootNormalU5 || mode == PowerRebootHardware) {
      kova_hal_power_reset();
    }
    return;
  }
  PowerMessage message{};
  message.type = PowerMessageTypeReboot;
  message.reboot_mode = mode;
  send(power, &message);
}

bool power_off(Power* power) {
  // Asked in a request of its own; with USB connected no power-off message is sent at all.
  if (power_is_usb_connected(power)) return false;
  // Waits for the answer: an absent charger or a failed write leaves the
  // power on, and the caller must hear so.
  bool ok = false;
  PowerMessage message{};
  message.type = PowerMessageTypeOff;
  message.param_bool = &ok;
  send(power, &message);
  return ok;
}

KovaPubSub* power_get_pubsub(Power* power) {
  // Needs no request: the channel exists before the record does and is not replaced, so even the
  // service's own thread may call this.
  kova_check(power != nullptr);
  return power->event_pubsub;
}

// Undoes the divider: `q` is the lower leg's share of the reference, `r_low` that leg's
// resistance, `r` the thermistor without its parallel resistor, and the last line applies the B
// equation. 59.2 percent gives `r_low` of about 7589 Ohm, `r` of about 9987 Ohm and so 25 C. It
// holds while `r_low` is above 0 and below 31600 Ohm, that is up to about 85.8 percent.
float power_get_temperature_battery_celsius(float percent) {
  const float q = percent / 100.0f;
  const float r_low = kNtcUpperOhm * q / (1.0f - q);
  const float r = 1.0f / (1.0f / r_low - 1.0f / kNtcParallelOhm);
  return 1.0f / (std::log(r / kNtcNominalOhm) / kNtcBeta + 1.0f / kNtcNominalKelvin) - kZeroCelsiusKelvin;
}

uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging) {
  // While charging, the current can still be zero or negative when the load takes more than the
  // source gives; the load tables then fit better.
  const bool charge_pair = is_charging && current_ma > 0;
  const ChargeTable& low = charge_pair ? vbat_charge_low : vbat_load_low;
  const ChargeTable& high = charge_pair ? vbat_charge_high : vbat_load_high;
  const float v = static_cast<float>(voltage_mv);
  const float p_low = get_percent(low, v);
  const float p_high = get_percent(high, v);
  // The sign of the current is dropped, since the choice of tables already covers direction. At
  // 3300 mV and -1400 mA the load tables give 19.5 and 26.4 percent, the weight is (1400 - 300) /
  // 2200 = 0.5, and the blend is about 22.96.
  const float p =
      p_low + (p_high - p_low) * (std::fabs(static_cast<float>(current_ma)) - kLowCurrentMa) / kCurrentSpanMa;
  // The blend extrapolates outside 300..2500 mA; the result never leaves
  // 0..100, which every reader of the figure relies on.
  if (!(p > 0.0f)) return 0;
  if (p >= 100.0f) return 100;
  // Rounds down, so 22.96 is reported as 22, and 100 appears only when the blend really reaches
  // it.
  return static_cast<uint8_t>(p);
}

const char* power_battery_state_name(PowerBatteryState state) {
  switch (state) {
    case PowerBatteryStateNormal: return "Normal";
    case PowerBatteryStateLow: return "Low";
    case PowerBatteryStateCritical: return "Critical";
    default: return "Unknown";
  }
}

// Charging forces Normal at once; otherwise the next state depends on the old one as well as on
// the voltage. At 3400 mV Normal stays Normal and Low stays Low, while Critical rises to Low. A
// drop from Normal to 3099 mV goes straight to Critical without passing Low.
void power_process_battery_state(Power* power, uint32_t voltage_mv, bool charging) {
  const PowerBatteryState old_state = power->battery_state;
  PowerBatteryState new_state = old_state;
  if (charging) {
    new_state = PowerBatteryStateNormal;
  } else if (old_state == PowerBatteryStateNormal) {
    if (voltage_mv <= kCriticalMaxMv) {
      new_state = PowerBatteryStateCritical;
    } else if (voltage_mv <= kLowMaxMv) {
      new_state = PowerBatteryStateLow;
    }
  } else if (old_state == PowerBatteryStateLow) {
    if (voltage_mv > kNormalAboveMv) {
      new_state = PowerBatteryStateNormal;
    } else if (voltage_mv <= kCriticalMaxMv) {
      new_state = PowerBatteryStateCritical;
    }
  } else if (old_state == PowerBatteryStateCritical) {
    if (voltage_mv > kNormalAboveMv) {
      new_state = PowerBatteryStateNormal;
    } else if (voltage_mv >= kLowFromCriticalMinMv) {
      new_state = PowerBatteryStateLow;
    }
  }
  if (new_state == old_state) return;
  KOVA_LOG_D(TAG, "Battery state transition: %s -> %s", power_battery_state_name(old_state),
             power_battery_state_name(new_state));
  // Both tables are indexed by the state's value, so their order must follow `PowerBatteryState`.
  static constexpr PowerEventType kStop[] = {PowerEventBatteryNormalStop, PowerEventBatteryLowStop,
                                             PowerEventBatteryCriticalStop};
  static constexpr PowerEventType kStart[] = {PowerEventBatteryNormalStart, PowerEventBatteryLowStart,
                                              PowerEventBatteryCriticalStart};
  // Stop of the old state goes out before Start of the new one, so subscribers never see two
  // states active together.
  publish(power, kStop[old_state]);
  power->battery_state = new_state;
  publish(power, kStart[new_state]);
}

void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
  kova_check(power != nullptr);
  // The sink reports from this service's own thread: queueing there could
  // wait for a slot that only this thread frees.
  if (kova_thread_get_current_id() == power->thread) {
    power_handle_usb_pd_update(power, voltage_mv, current_ma);
    return;
  }
  // The lock stays null: a reporter on another thread waits for a free slot at most, not for the
  // handling, and the callback then has nobody to wake.
  PowerMessage message{};
  message.type = PowerMessageTypeUsbPdUpdate;
  message.pd_mode.voltage = voltage_mv;
  message.pd_mode.current = current_ma;
  kova_check(kova_message_queue_put(power->message_queue, &message, KovaWaitForever) == KovaStatusOk);
}
