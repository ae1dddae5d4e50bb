/*
 * Builds the status JSON from a table of sections, each a name and a function that appends one
 * complete object to the text it is given. Without a further path the callback walks the table and
 * joins the sections under their names; with one it runs the matching section alone. The text is
 * finished before a reply is sent, so a section that fails turns the whole answer into a 500.
 */
#include "web_server/http_api/http_api_status.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "power/power.h"
#include "version/version.h"
#include "web_server/http_api/http_api_text.h"
#include "web_server/web_server.h"

namespace {

std::string json_text(const char* text) { return http_api_json_escape(mg_str(text)); }

void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* fmt, ...) {
  // One call adds at most 511 characters and cuts off the rest, so longer output is built from
  // several calls; the string itself can grow past that.
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  *out += buffer;
}

bool status_get_system(std::string* out) {
  const Version* v = version_get();
  const uint32_t seconds = kova_get_tick() / kova_kernel_get_tick_frequency();
  appendf(out, "{\"version\":\"%s\",", json_text(version_get_version(v)).c_str());
  appendf(out, "\"branch\":\"%s\",\"build_date\":\"%s\",", json_text(version_get_gitbranch(v)).c_str(),
          json_text(version_get_builddate(v)).c_str());
  appendf(out, "\"commit_hash\":\"%s%s\",", json_text(version_get_githash(v)).c_str(),
          version_get_dirty_flag(v) ? "-dirty" : "");
  appendf(out, "\"uptime\":\"%s\"}", http_api_status_uptime(seconds).c_str());
  return true;
}

// "charged" once the charger has ended a full charge (the power service
// then no longer counts it as charging), "charging" while it charges.
const char* power_state_text(const PowerInfo& info) {
  if (info.is_full_charged) return "charged";
  return info.is_charging ? "charging" : "discharging";
}

bool status_get_power(std::string* out) {
  PowerInfo info{};
  power_get_info(static_cast<Power*>(kova_record_open(RECORD_POWER)), &info);
  kova_record_close(RECORD_POWER);
  // Negative readings become 0, since casting a float of -1 or less to an unsigned type is
  // undefined, and the fraction is dropped: 4123.7 gives 4123. The current is printed signed
  // instead.
  const auto millivolts = [](float v) { return static_cast<unsigned long>(v > 0 ? v : 0); };
  appendf(out, "{\"%s\":\"%s\",", "state", power_state_text(info));
  appendf(out, "\"%s\":%u,", "battery_charge", static_cast<unsigned>(info.charge));
  appendf(out, "\"%s\":%lu,", "battery_voltage", millivolts(info.voltage_battery));
  appendf(out, "\"%s\":%ld,", "battery_current", static_cast<long>(info.current_battery));
  appendf(out, "\"%s\":%lu}", "usb_voltage", millivolts(info.voltage_usb));
  return true;
}

bool status_get_ble(std::string* out) {
  appendf(out, "{\"%s\":\"%s\"}", "state", "not implemented");
  return true;
}

struct StatusSection {
  const char* name;
  bool (*get)(std::string* out);
};

// Table order is the order in the combined answer, and a name serves both as the JSON key and as
// the path under /api/status/.
constexpr StatusSection status_handlers[] = {
    {"system", status_get_system},
    {"power", status_get_power},
    {"ble", status_get_ble},
};

}  // namespace

// 93784 seconds gives "01d 02h 03m 04s": 93784 / 86400 is 1, 26 % 24 is 2, 1563 % 60 is 3 and
// 93784 % 60 is 4.
std::string http_api_status_uptime(uint32_t seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%02lud %02luh %02lum %02lus", static_cast<unsigned long>(seconds / 86400),
                static_cast<unsigned long>(seconds / 3600 % 24), static_cast<unsigned long>(seconds / 60 % 60),
                static_cast<unsigned long>(seconds % 60));
  return text;
}

bool http_api_status_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  std::string body;
  if (rest.len == 0) {
    for (const StatusSection& section : status_handlers) {
      if (!body.empty()) body += ",";
      appendf(&body, "\"%s\":", section.name);
      if (!section.get(&body)) {
        http_reply_error(c, 500, "Failed to get status");
        return true;
      }
    }
    // The body goes in as an argument, not as the format, so a percent sign in a version text
    // stays literal.
    http_reply_data(c, "%s", body.c_str());
    return true;
  }
  for (const StatusSection& section : status_handlers) {
    if (mg_strcmp(rest, mg_str(section.name)) != 0) continue;
    if (!section.get(&body)) {
      http_reply_error(c, 500, "Failed to get status");
    } else {
      http_reply_raw(c, 200, "%s\n", body.c_str());
    }
    return true;
  }
  return false;
}
