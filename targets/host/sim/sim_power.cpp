#include "sim_power.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "chip/host_board.h"
#include "console/host_input_script.h"

namespace {

constexpr size_t kMaxLine = 256;

struct LineState {
  std::string line;
};

void script_line(void* context, std::string_view text, bool line_end) {
  auto* state = static_cast<LineState*>(context);
  if (state->line.size() < kMaxLine) state->line.append(text.substr(0, kMaxLine - state->line.size()));
  if (!line_end) return;
  std::string_view line = state->line;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line == "usb plug" || line == "usb unplug") {
    host_board_set_usb(line == "usb plug");
  } else if (!line.empty() && !bq25798_model_line(host_board_charger(), line)) {
    std::fprintf(stderr, "tavobar-sim: unknown power input line '%.*s'\n", static_cast<int>(line.size()), line.data());
  }
  state->line.clear();
}

void script_end(void* context) { delete static_cast<LineState*>(context); }

}  // namespace

bool sim_power_option(const char* name, const char* value, SimPower* power) {
  if (std::strcmp(name, "battery") == 0) {
    char* end = nullptr;
    errno = 0;
    const long percent = std::strtol(value, &end, 10);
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
  if (power.script.empty()) return true;
  const int fd = ::open(power.script.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  HostScript* script = host_script_open("power", true, HostScriptSink{script_line, script_end, new LineState});
  std::thread(host_script_read, script, fd).detach();
  return true;
}
