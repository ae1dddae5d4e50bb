// The time service "SntpSrv" (record "sntp"): while Wi-Fi is up a periodic
// timer starts a short-lived thread that asks an NTP server for the time and
// writes it to the RTC as local time (UTC plus the time-zone offset). A
// success moves the timer to the long background interval, a failure to the
// shorter retry interval. The settings live in "/data/settings.json" of the
// application "sntp" and are read and changed through the two calls below,
// from any thread but the service's own.
#pragma once

#include <cstdint>

#define RECORD_SNTP "sntp"
#define SNTP_SERVER_ADDRESS_SIZE 64
// The time-zone offset of a new device, in minutes east of UTC.
#define SNTP_TIMEZONE_DEFAULT_MINUTES 240

typedef struct Sntp Sntp;

typedef struct {
  int timezone_offset;           // minutes
  int background_sync_interval;  // seconds
  int retry_sync_interval;       // seconds
  int boot_delay;                // seconds
  char server_address[SNTP_SERVER_ADDRESS_SIZE];
  bool is_enabled;
} SntpSettings;

// Copies the current settings.
void sntp_get_settings(Sntp* sntp, SntpSettings* settings);
// Saves the valid values (an invalid one is refused and the file keeps its
// value), reloads the file and plans the timer again: an update at once and
// then the retry interval, or no timer when disabled. True when saving and
// reloading succeeded.
bool sntp_set_settings(Sntp* sntp, const SntpSettings* settings);

int32_t sntp_srv(void* arg);
