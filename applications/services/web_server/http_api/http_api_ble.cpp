/*
 * Switches Bluetooth through one shared helper: each route passes the service call to run and its
 * refusal text, and the helper holds the BLE record just for that call before it replies.
 */
#include "web_server/http_api/http_api_ble.h"

#include <iterator>

#include "ble/ble.h"
#include "kova/core/record.h"
#include "web_server/http_api/http_api_area.h"
#include "web_server/web_server.h"

namespace {

// Runs `call` on the service; 404 with `refusal` when it did not answer.
bool switch_ble(struct mg_str rest, mg_connection* c, bool (*call)(Ble*), const char* refusal) {
  // Checked before the service is touched, so a longer path such as "enable/x" never switches
  // anything.
  if (rest.len != 0) return false;
  Ble* ble = static_cast<Ble*>(kova_record_open(RECORD_BLE));
  // The reply is chosen from this result, so it reports the outcome and not merely that a request
  // was made.
  const bool ok = call(ble);
  kova_record_close(RECORD_BLE);
  if (ok) {
    http_reply_ok(c);
  } else {
    http_reply_error(c, 404, refusal);
  }
  return true;
}

bool api_ble_enable_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  return switch_ble(rest, c, ble_start, "Unable to start BLE");
}

bool api_ble_disable_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  return switch_ble(rest, c, ble_stop, "Unable to stop BLE");
}

// clang-format off
const HttpHandler handlers_ble[] = {
    {"enable", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_ble_enable_callback, nullptr},
    {"disable", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_ble_disable_callback, nullptr},
};
// clang-format on

}  // namespace

void* http_api_ble_alloc(void) { return http_api_area_alloc(handlers_ble, std::size(handlers_ble)); }
