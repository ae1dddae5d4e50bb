/*
 * Turns the simulator's power options into a SimPower and hands it to the host board. Options fill
 * the struct one by one, and a separate check judges their combination once all are in. Applying
 * passes the supply, the charger flag and the USB source to the board in one call. Later changes
 * come from a script, whose lines a background reader passes to power_line.
 */
#include "sim_power.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/host_board.h"
#include "sim_script.h"

namespace {

bool power_line(std::string_view line) {
  // The two USB lines are settled here; any other line is the charger model's to accept or refuse,
  // and a false makes the script reader report it as unknown.
  if (line == "usb plug" || line == "usb unplug") {
    host_board_set_usb(line == "usb plug");
    return true;
  }
  return bq25798_model_line(host_board_charger(), line);
}

}  // namespace

bool sim_power_option(const char* name, const char* value, SimPower* power) {
  if (std::strcmp(name, "battery") == 0) {
    char* end = nullptr;
    errno = 0;
    const long percent = std::strtol(value, &end, 10);
    // strtol would accept leading blanks, a sign or no digits at all; testing the first character
    // shuts these out, so percent cannot be negative. "85" is stored as 850 permille.
    if (*value < '0' || *value > '9' || *end != 0 || errno != 0 || percent > 100) {
      std::fprintf(stderr, "tavobar-sim: bad --battery '%s' (0 to 100 percent)\n", value);
      return false;
    }
    power->supply.charge_permille = static_cast<uint32_t>(percent * 10);
  } else if (std::strcmp(name, "no-usb") == 0) {
    power->supply.usb_present = false;
  } else if (std::strcmp(name, "no-battery") == 0) {
    power->supply.battery_present = false;
  } else if (std::strcmp(name, "no-charger") == 0) {
    power->charger = false;
  } else if (std::strcmp(name, "usb-pd") == 0) {
    // The index found here is cast straight to UsbPdSourceKind, so the names must stay in the
    // enum's order: "5v" becomes kind 2. A new name also needs the loop's bound raised.
    static constexpr const char* kKinds[] = {"none", "typec", "5v", "5-9-15", "5-9-pps", "5-pps", "mute"};
    int kind = -1;
    for (int i = 0; i < 7; i++) {
      if (std::strcmp(value, kKinds[i]) == 0) kind = i;
    }
    if (kind < 0) {
      std::fprintf(stderr, "tavobar-sim: unknown --usb-pd '%s' (none, typec, 5v, 5-9-15, 5-9-pps, 5-pps, mute)\n",
                   value);
      return false;
    }
    power->source.kind = static_cast<UsbPdSourceKind>(kind);
  } else if (std::strcmp(name, "power-input") == 0) {
    // Tested while the option is read, since sim_script_start fails without a message of its own.
    if (access(value, R_OK) != 0) {
      std::fprintf(stderr, "tavobar-sim: cannot read --power-input '%s': %s\n", value, std::strerror(errno));
      return false;
    }
    power->script = value;
  } else {
    return false;
  }
  return true;
}

bool sim_power_check(const SimPower& power) {
  if (!power.supply.usb_present && !power.supply.battery_present) {
    std::fprintf(stderr, "tavobar-sim: --no-usb with --no-battery leaves nothing to power the device\n");
    return false;
  }
  return true;
}

void sim_power_apply(const SimPower& power) { host_board_set_power(power.supply, power.charger, power.source); }

bool sim_power_start_script(const SimPower& power) {
  return power.script.empty() || sim_script_start(power.script, "power", power_line);
}
