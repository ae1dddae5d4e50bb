/*
 * Implements the console's power command: it reports battery, charger and USB PD state and asks
 * the power service to shut down, reboot or change charging. power_cli_command takes the first
 * word off the argument string, opens the power service's record and passes the rest to
 * power_cli_dispatch, which picks a handler by that word. The handlers consume the same argument
 * string as they parse, so a text that must appear in an error message is copied first. Strings
 * allocated here are freed here, and the record is closed after the handler returns.
 */
#include <cstdio>

#include "cli/args.h"
#include "cli/cli_command.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "power/power.h"
#include "toolbox/property/property.h"

namespace {

constexpr uint32_t kOffFirstWaitMs = 100;
constexpr uint32_t kOffRetryMs = 1000;
constexpr int32_t kChargeCurrentMaxMa = 1500;
constexpr int32_t kPdVoltageMaxMv = 20000;

void power_cli_print_usage() {
  printf("Usage:\r\n");
  printf("power <cmd> <args>\r\n");
  printf("Cmd list:\r\n");
  printf("\tinfo\t - power information\r\n");
  printf("\toff\t - shutdown power\r\n");
  printf("\treboot\t - reboot\r\n");
  printf("\tboot\t - reboot to DFU bootloader\r\n");
  printf("\tch\t - charge on/off\r\n");
  printf("\tch_current\t - charge current limit\r\n");
  printf("\tpd_info\t - USB PD info\r\n");
  printf("\tpd_set\t - Request USB PD profile\r\n");
}

void usage_error(const char* command, KovaString* args, const char* usage) {
  cli_print_usage(command, kova_string_get_cstr(args), usage);
  printf("\r\n");
}

// The key is padded to 30 columns so that the values line up.
void print_property(const char* key, const char* value, bool, void*) { printf("%-30s: %s\r\n", key, value); }

// Owns the two strings that the property context works with and frees them when the scope ends.
// Copying is deleted because two copies would free the same strings twice.
struct Properties {
  PropertyValueContext ctx{kova_string_alloc(), kova_string_alloc(), print_property, '.', false, nullptr};
  Properties() = default;
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;
  ~Properties() {
    kova_string_free(ctx.key);
    kova_string_free(ctx.value);
  }
};

// Shifts the wanted bit to position 0 and masks the rest: bit(0x20, 5) gives 1, bit(0x20, 4) gives
// 0.
unsigned bit(uint8_t byte, unsigned n) { return (byte >> n) & 1u; }

void power_cli_info(Power* power) {
  PowerInfo info{};
  power_get_info(power, &info);
  Properties p;
  PropertyValueContext* c = &p.ctx;
  // Full charge is tested before charging, so a battery with both flags set reads "charged".
  const char* state = info.is_full_charged ? "charged" : info.is_charging ? "charging" : "discharging";
  // The number after the format counts the key parts that follow it; the remaining arguments are
  // the values. A wrong count would make key parts and values change places.
  property_value_out(c, "%s", 1, "state", state);
  property_value_out(c, "%u%%", 2, "BAT", "level", static_cast<unsigned>(info.charge));
  property_value_out(c, "%u mV", 2, "BAT", "voltage", static_cast<unsigned>(info.voltage_battery));
  property_value_out(c, "%d mA", 2, "BAT", "current", static_cast<int>(info.current_battery));
  property_value_out(c, "%.1f%%", 2, "BAT", "NTC", static_cast<double>(info.temperature_battery));
  property_value_out(c, "%u mV", 2, "USB", "voltage", static_cast<unsigned>(info.voltage_usb));
  property_value_out(c, "%u mA", 2, "USB", "current", static_cast<unsigned>(info.current_usb));
  property_value_out(c, "%u mA", 2, "USB", "current_limit", static_cast<unsigned>(info.charge_ilim_usb));
  property_value_out(c, "%u", 2, "charger", "enabled", static_cast<unsigned>(info.charge_enabled));
  property_value_out(c, "%u mA", 2, "charger", "current_limit", static_cast<unsigned>(info.charge_ilim_battery));
  property_value_out(c, "%.1fC", 2, "charger", "temperature", static_cast<double>(info.temperature_charger));
  const uint8_t* s = info.debug.charger_status.raw;
  property_value_out(c, "%02X, %02X, %02X, %02X, %02X", 2, "charger", "status_raw", s[0], s[1], s[2], s[3], s[4]);
  const uint8_t* f = info.debug.charger_fault.raw;
  property_value_out(c, "%02X, %02X", 2, "charger", "fault_raw", f[0], f[1]);
  static constexpr struct {
    const char* name;
    uint8_t byte;
    uint8_t bit;
    // clang-format off
  } kFaults[] = {
      {"IBAT_REG", 0, 7},  {"VBUS_OVP", 0, 6}, {"VBAT_OVP", 0, 5}, {"IBUS_OCP", 0, 4},   {"IBAT_OCP", 0, 3},
      {"CONV_OCP", 0, 2},  {"VAC2_OVP", 0, 1}, {"VAC1_OVP", 0, 0}, {"VSYS_SHORT", 1, 7}, {"VSYS_OVP", 1, 6},
      {"OTG_OVP", 1, 5},   {"OTG_UVP", 1, 4},  {"THERM_SHUT", 1, 2},
  };
  // clang-format on
  for (const auto& fault : kFaults) {
    // Three key parts here. With a first fault byte of 0x20, VBAT_OVP (byte 0, bit 5) prints 1 and
    // the other names print 0, provided the second byte is 0.
    property_value_out(c, "%u", 3, "charger", "fault", fault.name, bit(f[fault.byte], fault.bit));
  }
}

void power_cli_pd_info(Power* power) {
  PowerPdInfo pd{};
  power_get_pd_info(power, &pd);
  Properties p;
  PropertyValueContext* c = &p.ctx;
  property_value_out(c, "%u", 2, "PD", "cc_line", static_cast<unsigned>(pd.cc_line));
  property_value_out(c, "%u mA", 2, "PD", "passive_current_limit", static_cast<unsigned>(pd.passive_mode_current));
  property_value_out(c, "%u mV", 2, "PD", "voltage", static_cast<unsigned>(pd.voltage_set));
  property_value_out(c, "%u mA", 2, "PD", "current", static_cast<unsigned>(pd.current_max));
  property_value_out(c, "%u", 2, "PD", "mode_id", static_cast<unsigned>(pd.cap_id));
  property_value_out(c, "%u", 2, "PD", "capabilities_number", static_cast<unsigned>(pd.cap_number));
  // Bounded by the array size as well as the reported count, so a larger count can't read past
  // pd.cap.
  for (size_t i = 0; i < pd.cap_number && i < POWER_PD_CAP_MAX; i++) {
    const PowerPdCap& cap = pd.cap[i];
    // Room for "cap_", three digits and the terminator; snprintf would cut anything longer.
    char name[8];
    snprintf(name, sizeof name, "cap_%u", static_cast<unsigned>(cap.pdo_id));
    // A fixed supply has a single voltage, taken from voltage_min; a PPS supply prints its range.
    if (cap.is_fixed) {
      property_value_out(c, "FIX %u mV %u mA", 2, "PD", name, static_cast<unsigned>(cap.voltage_min),
                         static_cast<unsigned>(cap.current_max));
    } else {
      property_value_out(c, "PPS %u-%u mV %u mA", 2, "PD", name, static_cast<unsigned>(cap.voltage_min),
                         static_cast<unsigned>(cap.voltage_max), static_cast<unsigned>(cap.current_max));
    }
  }
}

void power_cli_off(PipeSide* pipe, Power* power) {
  printf("Disconnect USB for shutdown\r\n");
  // Pushes the prompt out now, since the loop below may wait a long time for the user to act on
  // it.
  fflush(stdout);
  kova_delay_ms(kOffFirstWaitMs);
  // Asks again about once a second until power_off returns true. A broken pipe or Ctrl+C (ETX) on
  // the console ends the wait, and is looked at only after a refusal.
  while (!power_off(power)) {
    if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) return;
    kova_delay_ms(kOffRetryMs);
  }
}

// A number within [min, max] and nothing after it.
bool read_number(KovaString* args, int32_t min, int32_t max, int32_t* value) {
  // The number is taken off args first, so whatever remains is trailing text and makes the result
  // false: "500 x" fails although 500 is in range. *value may already be written when this returns
  // false.
  return args_read_int_and_trim(args, value) && *value >= min && *value <= max && kova_string_empty(args);
}

void power_cli_reboot(Power* power, KovaString* args) {
  KovaString* word = kova_string_alloc();
  // The result isn't needed: a missing word leaves the string empty, which selects the normal
  // reboot below.
  args_read_string_and_trim(args, word);
  if (kova_string_empty(word) || kova_string_equal_str(word, "sw")) {
    power_reboot(power, PowerRebootNormal);
  } else if (kova_string_equal_str(word, "hw")) {
    power_reboot(power, PowerRebootHardware);
  } else if (kova_string_equal_str(word, "u5")) {
    power_reboot(power, PowerRebootNormalU5);
  } else if (kova_string_equal_str(word, "917")) {
    power_reboot(power, PowerRebootNormal917);
  } else {
    usage_error("power reboot", word, "<sw|hw|u5|917>");
  }
  kova_string_free(word);
}

void power_cli_boot(Power* power, KovaString* args) {
  KovaString* word = kova_string_alloc();
  args_read_string_and_trim(args, word);
  // Unlike reboot, there is no default target, so an empty word ends in the usage text.
  if (kova_string_equal_str(word, "u5")) {
    power_reboot(power, PowerRebootDfuU5);
  } else if (kova_string_equal_str(word, "917")) {
    power_reboot(power, PowerRebootDfu917);
  } else {
    usage_error("power boot", word, "<u5|917>");
  }
  kova_string_free(word);
}

void power_cli_dispatch(PipeSide* pipe, Power* power, KovaString* cmd, KovaString* args) {
  int32_t value = 0;
  if (kova_string_equal_str(cmd, "info")) {
    power_cli_info(power);
  } else if (kova_string_equal_str(cmd, "off")) {
    power_cli_off(pipe, power);
  } else if (kova_string_equal_str(cmd, "reboot")) {
    power_cli_reboot(power, args);
  } else if (kova_string_equal_str(cmd, "boot")) {
    power_cli_boot(power, args);
  } else if (kova_string_equal_str(cmd, "ch")) {
    // Copied before read_number consumes args, so the usage error can still show what was typed.
    KovaString* rest = kova_string_alloc_set(args);
    if (read_number(args, 0, 1, &value)) {
      power_charge_enable(power, value == 1);
    } else {
      usage_error("power ch", rest, "<1|0>");
    }
    kova_string_free(rest);
  } else if (kova_string_equal_str(cmd, "ch_current")) {
    KovaString* rest = kova_string_alloc_set(args);
    // Zero is refused, as is anything above the limit: 1500 passes, 1501 prints the usage text.
    if (read_number(args, 1, kChargeCurrentMaxMa, &value)) {
      power_set_charge_current(power, value);
    } else {
      usage_error("power ch_current", rest, "<ma>");
    }
    kova_string_free(rest);
  } else if (kova_string_equal_str(cmd, "pd_info")) {
    power_cli_pd_info(power);
  } else if (kova_string_equal_str(cmd, "pd_set")) {
    KovaString* rest = kova_string_alloc_set(args);
    // Accepts 1 to 20000 mV; whether a source offers that voltage isn't checked here.
    if (read_number(args, 1, kPdVoltageMaxMv, &value)) {
      power_set_pd_mode(power, value);
    } else {
      usage_error("power pd_set", rest, "<mv>");
    }
    kova_string_free(rest);
  } else {
    power_cli_print_usage();
  }
}

}  // namespace

void power_cli_command(PipeSide* pipe, KovaString* args, void*) {
  KovaString* cmd = kova_string_alloc();
  // Without a command word the usage text is enough, and the record is never opened.
  if (!args_read_string_and_trim(args, cmd)) {
    power_cli_print_usage();
    kova_string_free(cmd);
    return;
  }
  auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  power_cli_dispatch(pipe, power, cmd, args);
  // Pairs with the open above. Handlers return to this point even when they give up early, so the
  // record stays open throughout the wait in power_cli_off.
  kova_record_close(RECORD_POWER);
  kova_string_free(cmd);
}
