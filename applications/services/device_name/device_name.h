// The device's user-visible name, kept in "/ext/apps_data/settings/name.txt"
// on the card (its bytes only, at most 20) and guarded by a mutex, so that
// the file is never read while it is being rewritten. There is no thread:
// the start hook device_name_startup creates the record and the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/string.h"

#define RECORD_DEVICE_NAME "device_name"
#define DEVICE_NAME_PATH "/ext/apps_data/settings/name.txt"
#define DEVICE_NAME_DEFAULT "TAVO Bar"

inline constexpr size_t kDeviceNameMaxSize = 20;  // bytes, not characters

typedef struct DeviceName DeviceName;

// The stored name, or the default (then written to the card).
void device_name_get(DeviceName* device_name, KovaString* name);
// False with the reason in `error` (may be null): empty, longer than 20
// bytes, a control character (the name goes into JSON, log lines and
// announcements), or the card failed.
bool device_name_set(DeviceName* device_name, const char* name, KovaString* error);

// Start hook: the record "device_name" and the file.
void device_name_startup(void);

// The name as read from the file's first bytes: up to 20 bytes, cut at the
// first zero byte. False when nothing is left (the default is used).
bool device_name_parse(const uint8_t* bytes, size_t size, KovaString* name);
// Appends `name` as the body of a JSON string (without the quotes): quote,
// backslash and control characters escaped.
void device_name_escape_json(const char* name, KovaString* out);
