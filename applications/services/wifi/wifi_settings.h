// The Wi-Fi service's settings file "/data/settings.json" (the folder of the
// service's application "wifi"): the network to join at start and its IP
// configuration. The passphrase is kept in the clear under "psk", as the
// co-processor needs it at every join; nothing here logs it.
#pragma once

#include <cstddef>

#include "wifi/wifi.h"

#define WIFI_SETTINGS_PATH "/data/settings.json"

typedef struct {
  WifiCredentials credentials;
  WifiIpConfig ip_config;
} WifiSettings;

// All zero: no SSID, open, static IPv4 with 0.0.0.0.
void wifi_settings_init_defaults(WifiSettings* settings);
// True when the file exists, is not empty, is read whole and is valid.
bool wifi_settings_load(WifiSettings* settings);
// False only when the file cannot be written.
bool wifi_settings_save(const WifiSettings* settings);

// The file's text, validated; fields may be filled before a failure.
bool wifi_settings_parse(const char* json, WifiSettings* settings);
// The file's text (formatted), in memory of the heap that the caller frees
// with free().
char* wifi_settings_print(const WifiSettings* settings);

// "%u.%u.%u.%u", each at most 255.
bool wifi_settings_read_ipv4(WifiIpv4* ip, const char* text);
void wifi_settings_print_ipv4(const WifiIpv4* ip, char* buf, size_t size);
// The index of `needle` in `table` regardless of case, or `size` when absent.
size_t wifi_settings_find_str_by_id(const char* needle, const char* const* table, size_t size);
