// The update checker "UpdateCheckerSrv": from time to time and on request it
// fetches the update directory named by its settings file and reports
// whether the configured channel lists a package for this target whose
// version differs from the running one. It downloads and installs nothing.
#pragma once

#include <cstdint>

#include "kova/core/pubsub.h"
#include "kova/core/string.h"

#define RECORD_UPDATE_CHECKER "update_checker"
#define UPDATE_CHECKER_CONFIG_PATH "/data/config.json"
#define UPDATE_CHECKER_DIRECTORY_PATH "/ext/update/directory.json"
// The host is a setting; the path binds any server used.
#ifndef UPDATE_CHECKER_DEFAULT_URL
#define UPDATE_CHECKER_DEFAULT_URL "https://updates.tavobar.io/tavobar-firmware/directory.json"
#endif

typedef struct UpdateChecker UpdateChecker;

typedef enum : uint8_t {
  UpdateCheckerEventNewVersion = 0,
  UpdateCheckerEventNoNewVersion = 1,
  UpdateCheckerEventNoWifiConnection = 2,
  UpdateCheckerEventError = 3,
} UpdateCheckerEventType;

typedef struct {
  UpdateCheckerEventType type;
} UpdateCheckerEvent;

// Asks for a check now; returns at once.
void update_checker_check_update(UpdateChecker* checker);
bool update_checker_is_new_version(UpdateChecker* checker);
void update_checker_get_current_version(UpdateChecker* checker, KovaString* out);
// "unknown" before any find.
void update_checker_get_new_version(UpdateChecker* checker, KovaString* out);
void update_checker_get_new_firmware_url(UpdateChecker* checker, KovaString* out);
void update_checker_get_new_firmware_sha256(UpdateChecker* checker, KovaString* out);
KovaPubSub* update_checker_get_pubsub(UpdateChecker* checker);

int32_t update_checker_srv(void* p);
