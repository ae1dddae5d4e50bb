/*
 * Serves the Wi-Fi routes from a table that the area dispatcher walks. Each handler refuses a
 * longer path, opens the Wi-Fi record just for its service call, closes it and answers either with
 * JSON built by the companion functions or with a status mapped through one table. Disconnecting
 * is split in two: the request is answered first, and the link is dropped from the connection's
 * close callback.
 */
#include "web_server/http_api/http_api_wifi.h"

#include <iterator>
#include <memory>

#include "kova/core/log.h"
#include "kova/core/record.h"
#include "web_server/http_api/http_api_area.h"
#include "web_server/http_api/http_api_text.h"
#include "web_server/web_server.h"

#define TAG "HttpWiFi"

namespace {

// The most networks one scan returns; it sizes the array and is passed to the service as the
// limit.
constexpr uint8_t kScanMax = 20;

struct ApiWifiResponseData {
  int code;
  const char* message;
};

// Indexed by WifiStatus.
constexpr ApiWifiResponseData wifi_response_data[] = {
    {200, "OK"},
    {500, "Generic error"},
    {400, "Not initialized"},
    {400, "Already initialized"},
    {503, "Failed to initialize"},
    {400, "Already connected"},
    {400, "Access point not found"},
    {400, "Improper command for current state"},
};

// A status beyond the table is replaced before it is used as an index: with eight rows, 8 and
// above become the generic error and answer 500.
void reply_status(mg_connection* c, WifiStatus status) {
  if (status >= std::size(wifi_response_data)) {
    KOVA_LOG_W(TAG, "Unknown wifi status: %d, return generic error", static_cast<int>(status));
    status = WifiStatusError;
  }
  if (status == WifiStatusOk) {
    http_reply_ok(c);
  } else {
    http_reply_error(c, wifi_response_data[status].code, wifi_response_data[status].message);
  }
}

// The message can quote the client's own text, and http_reply_error puts it between quotes as it
// is. A security mode containing a quotation mark would break the JSON without the escaping.
void reply_bad(mg_connection* c, const std::string& message) {
  http_reply_error(c, 400, http_api_json_escape(mg_str_n(message.data(), message.size())).c_str());
}

bool api_wifi_get_networks_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  if (rest.len != 0) return false;
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  auto results = std::make_unique<WifiScanResult[]>(kScanMax);
  uint8_t count = 0;
  const WifiStatus status = wifi_scan(wifi, results.get(), &count, kScanMax);
  kova_record_close(RECORD_WIFI);
  if (status != WifiStatusOk) {
    reply_status(c, status);
    return true;
  }
  const std::string body = http_api_wifi_networks_json(results.get(), count);
  // The body goes in as an argument, not as the format, since an SSID may contain a percent sign.
  http_reply_raw(c, 200, "%s", body.c_str());
  return true;
}

bool api_wifi_connect_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  WifiCredentials credentials{};
  WifiIpConfig ip_config{};
  std::string error;
  // The parser copies the passphrase as its last step, so after a failure the credentials are
  // still zero and need no wiping.
  if (!http_api_wifi_parse_connect(hm->body, &credentials, &ip_config, &error)) {
    reply_bad(c, error);
    return true;
  }
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  const WifiStatus status = wifi_connect(wifi, &credentials, &ip_config);
  kova_record_close(RECORD_WIFI);
  // The passphrase lives no longer than the call.
  volatile char* passphrase = credentials.passphrase;
  // The writes go through a volatile pointer because the compiler may drop plain stores to a local
  // that is not read again.
  for (size_t i = 0; i < sizeof credentials.passphrase; i++) passphrase[i] = 0;
  reply_status(c, status);
  return true;
}

// Leaving the network drops every connection that came over it, this one
// too: the answer goes first, and the link once it has been handed to the
// stack (the connection closing after its reply).
void disconnect_on_close(mg_connection* c) {
  // Cleared first, so that the callback runs once for this connection.
  http_connection_context(c)->on_close = nullptr;
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  const WifiStatus status = wifi_disconnect(wifi);
  kova_record_close(RECORD_WIFI);
  if (status == WifiStatusOk) {
    KOVA_LOG_I(TAG, "Disconnected");
  } else {
    KOVA_LOG_E(TAG, "Disconnect failed: %d", static_cast<int>(status));
  }
}

bool api_wifi_disconnect_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  if (rest.len != 0) return false;
  // A service that cannot answer is reported as before; once it answers,
  // leaving is what it does.
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  // Asks for the state only to learn whether the service answers; the content of info is not used.
  WifiInfo info{};
  const WifiStatus status = wifi_get_info(wifi, &info);
  kova_record_close(RECORD_WIFI);
  reply_status(c, status);
  if (status == WifiStatusOk) {
    // Set after the reply is queued. Draining sends what is queued and then closes, and the close
    // event calls disconnect_on_close; leaving the network here would cut off the answer.
    http_connection_context(c)->on_close = disconnect_on_close;
    c->is_draining = 1;
  }
  return true;
}

bool api_wifi_get_status_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  if (rest.len != 0) return false;
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  WifiInfo info{};
  const WifiStatus status = wifi_get_info(wifi, &info);
  kova_record_close(RECORD_WIFI);
  if (status != WifiStatusOk) {
    reply_status(c, status);
    return true;
  }
  const std::string body = http_api_wifi_status_json(&info);
  http_reply_raw(c, 200, "%s", body.c_str());
  return true;
}

// clang-format off
const HttpHandler handlers_wifi[] = {
    {"networks", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_wifi_get_networks_callback, nullptr},
    {"connect", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_wifi_connect_callback, nullptr},
    {"disconnect", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_wifi_disconnect_callback, nullptr},
    {"status", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_wifi_get_status_callback, nullptr},
};
// clang-format on

}  // namespace

// The context holds the route table of this area, for the dispatcher to search.
void* http_api_wifi_alloc(void) { return http_api_area_alloc(handlers_wifi, std::size(handlers_wifi)); }
