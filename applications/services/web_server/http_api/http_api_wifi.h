// The Wi-Fi area of the API (/api/wifi: networks, connect, disconnect,
// status), a thin layer over the Wi-Fi service: each handler makes one
// blocking call and turns its WifiStatus into an answer. The passphrase of
// a connect request goes to the service only: it is never logged and never
// part of an answer.
#pragma once

#include <cstdint>
#include <string>

#include "mongoose.h"
#include "wifi/wifi.h"

// Context: the Wi-Fi routes (dispatched with http_api_area.h).
void* http_api_wifi_alloc(void);

// The connect body: true with both records filled, else false with the
// message to answer 400 with (it may hold the client's own text, unescaped).
bool http_api_wifi_parse_connect(struct mg_str body, WifiCredentials* credentials, WifiIpConfig* ip_config,
                                 std::string* error);
// The answers' JSON texts (cJSON's formatted printer).
std::string http_api_wifi_networks_json(const WifiScanResult* results, uint8_t count);
std::string http_api_wifi_status_json(const WifiInfo* info);
// The status's IPv6 form: the eight groups in hexadecimal, joined by ":".
std::string http_api_wifi_ipv6_text(const WifiIpv6* ip);
// Whether text reads as an IPv6 address (hexadecimal groups, one "::" at most).
bool http_api_wifi_is_ipv6(const char* text);
