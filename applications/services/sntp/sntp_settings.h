// The time service's settings file: one key per setting, each checked on
// its own. A key that is absent, of the wrong type or out of range takes its
// default (and the defaults are written back); saving writes only the valid
// values.
#pragma once

#include <cstdint>

#include "sntp/sntp.h"

#define SNTP_SETTINGS_PATH "/data/settings.json"
// The scheme and port stay; the host is the setting.
#define SNTP_DEFAULT_SERVER_ADDRESS "udp://pool.ntp.org:123"

typedef enum : uint8_t {
  SntpSettingTypeInt = 0,
  SntpSettingTypeString = 1,
  SntpSettingTypeBool = 2,
} SntpSettingType;

typedef enum : uint8_t {
  SntpSettingIdxTimezone = 0,
  SntpSettingIdxBackgroundSyncInterval = 1,
  SntpSettingIdxRetrySyncInterval = 2,
  SntpSettingIdxBootDelay = 3,
  SntpSettingIdxServerAddress = 4,
  SntpSettingIdxIsEnabled = 5,
  SntpSettingIdxCount,
} SntpSettingIdx;

// All defaults.
void sntp_settings_init_defaults(SntpSettings* settings);
// False (settings unchanged) when the file cannot be opened or written back.
bool sntp_settings_load(SntpSettings* settings, const char* path = SNTP_SETTINGS_PATH);
// False when the file cannot be opened or written back.
bool sntp_settings_save(const SntpSettings* settings, const char* path = SNTP_SETTINGS_PATH);
