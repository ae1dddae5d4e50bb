/*
 * Moves the time service's settings between SntpSettings and a JSON file, driven by one table of
 * key names, defaults, checks and types. Loading, saving and setting defaults all walk that table
 * by index, with value_of and store translating between a struct field and a common value type. A
 * bad value costs only its own key: loading replaces it with the default and saving leaves it out.
 * Failure to open or close the file fails the whole call.
 */
#include "sntp/sntp_settings.h"

#include <cstring>

#include "kova/core/log.h"
#include "kova/core/string.h"
#include "toolbox/json_config/json_config.h"

#define TAG "SntpSettings"

namespace {

// Only one member carries the value, depending on the row's type. The text is borrowed, so it must
// outlive the use of this struct.
struct SntpSettingValue {
  int number;  // ints and bools
  const char* text;
};

struct SntpSetting {
  const char* name;
  SntpSettingValue default_value;
  bool (*is_value_valid)(const SntpSettingValue& value);
  SntpSettingType type;
};

template <int Min, int Max>
bool in_range(const SntpSettingValue& v) {
  return v.number >= Min && v.number <= Max;
}

bool any(const SntpSettingValue&) { return true; }

bool address_fits(const SntpSettingValue& v) {
  // A null text counts as empty and is refused. At most 63 characters pass, which leaves room for
  // the terminator in the 64-byte field.
  const size_t length = v.text != nullptr ? strnlen(v.text, SNTP_SERVER_ADDRESS_SIZE) : 0;
  return length >= 1 && length < SNTP_SERVER_ADDRESS_SIZE;
}

// Row order must match SntpSettingIdx, because the same index picks the row here and the field in
// int_field. The ranges also keep every retry interval (at most 3600 s) shorter than every
// background interval (at least 7200 s).
constexpr SntpSetting settings[SntpSettingIdxCount] = {
    {"timezone", {SNTP_TIMEZONE_DEFAULT_MINUTES, nullptr}, in_range<-720, 840>, SntpSettingTypeInt},
    {"background_sync_interval", {10800, nullptr}, in_range<7200, 172800>, SntpSettingTypeInt},
    {"retry_sync_interval", {600, nullptr}, in_range<300, 3600>, SntpSettingTypeInt},
    {"boot_delay", {300, nullptr}, in_range<60, 600>, SntpSettingTypeInt},
    {"server_address", {0, SNTP_DEFAULT_SERVER_ADDRESS}, address_fits, SntpSettingTypeString},
    {"is_enabled", {1, nullptr}, any, SntpSettingTypeBool},
};

// Null for rows that are not ints; value_of and store dereference the result only when the row's
// type is Int, so a new int row needs a case here.
int* int_field(SntpSettings* s, size_t index) {
  switch (index) {
    case SntpSettingIdxTimezone: return &s->timezone_offset;
    case SntpSettingIdxBackgroundSyncInterval: return &s->background_sync_interval;
    case SntpSettingIdxRetrySyncInterval: return &s->retry_sync_interval;
    case SntpSettingIdxBootDelay: return &s->boot_delay;
    default: return nullptr;
  }
}

SntpSettingValue value_of(const SntpSettings* s, size_t index) {
  switch (settings[index].type) {
    // The const_cast lets reading share int_field with store; nothing is written through it.
    case SntpSettingTypeInt: return {*int_field(const_cast<SntpSettings*>(s), index), nullptr};
    case SntpSettingTypeBool: return {s->is_enabled ? 1 : 0, nullptr};
    case SntpSettingTypeString: return {0, s->server_address};
  }
  return {};
}

void store(SntpSettings* s, size_t index, const SntpSettingValue& v) {
  switch (settings[index].type) {
    case SntpSettingTypeInt: *int_field(s, index) = v.number; break;
    case SntpSettingTypeBool: s->is_enabled = v.number != 0; break;
    case SntpSettingTypeString:
      // Clearing first and copying at most 63 bytes keeps the address terminated and leaves no
      // remains of a longer one behind it.
      memset(s->server_address, 0, sizeof s->server_address);
      strncpy(s->server_address, v.text, sizeof s->server_address - 1);
      break;
  }
}

// Reads one key; the default when it is absent, of the wrong type or invalid.
void load_one(JsonConfig* config, SntpSettings* s, size_t index) {
  const SntpSetting& row = settings[index];
  KovaStringPtr text(kova_string_alloc());
  SntpSettingValue v{};
  JsonConfigStatus status = JsonConfigStatusOk;
  switch (row.type) {
    case SntpSettingTypeInt:
      status = json_config_read_int(config, row.name, &v.number, &row.default_value.number);
      break;
    case SntpSettingTypeBool: {
      bool flag = false;
      const bool fallback = row.default_value.number != 0;
      status = json_config_read_bool(config, row.name, &flag, &fallback);
      v.number = flag ? 1 : 0;
      break;
    }
    case SntpSettingTypeString:
      status = json_config_read_str(config, row.name, text.get(), row.default_value.text);
      // Points into the local string, which lives until the function returns; store copies the
      // characters before that.
      v.text = kova_string_get_cstr(text.get());
      // A text with a zero inside would pass as a shorter one.
      if (strlen(v.text) != kova_string_size(text.get())) v.text = nullptr;
      break;
  }
  // The status is tested first because v may hold no usable value after a failed read. A retry
  // interval of 100 reads well but is below 300, so the second branch gives 600.
  if (status != JsonConfigStatusOk) {
    KOVA_LOG_W(TAG, "Failed to load %s setting, using default", row.name);
    v = row.default_value;
  } else if (!row.is_value_valid(v)) {
    KOVA_LOG_W(TAG, "Invalid %s setting, loading default", row.name);
    v = row.default_value;
  }
  store(s, index, v);
}

}  // namespace

void sntp_settings_init_defaults(SntpSettings* s) {
  *s = SntpSettings{};
  for (size_t i = 0; i < SntpSettingIdxCount; ++i) store(s, i, settings[i].default_value);
}

bool sntp_settings_load(SntpSettings* s, const char* path) {
  JsonConfig* config = json_config_alloc();
  if (json_config_open(config, path) == JsonConfigStatusError) {
    json_config_free(config);
    KOVA_LOG_E(TAG, "Failed to open %s", path);
    return false;
  }
  // Filled aside and copied at the end, so a failure on closing leaves the caller's settings
  // whole.
  SntpSettings loaded{};
  for (size_t i = 0; i < SntpSettingIdxCount; ++i) load_one(config, &loaded, i);
  // Closing the config is also where a failed write shows, so its status decides the result.
  if (json_config_free(config) != JsonConfigStatusOk) {
    KOVA_LOG_E(TAG, "Failed to write %s", path);
    return false;
  }
  *s = loaded;
  return true;
}

bool sntp_settings_save(const SntpSettings* s, const char* path) {
  JsonConfig* config = json_config_alloc();
  if (json_config_open(config, path) == JsonConfigStatusError) {
    json_config_free(config);
    KOVA_LOG_E(TAG, "Failed to open %s", path);
    return false;
  }
  for (size_t i = 0; i < SntpSettingIdxCount; ++i) {
    const SntpSetting& row = settings[i];
    const SntpSettingValue v = value_of(s, i);
    // A refused value does not fail the save: with a retry interval of 100 the other keys are
    // written, that key is skipped, and the call can still return true. A caller that needs the
    // effective values has to load them again.
    if (!row.is_value_valid(v)) {
      KOVA_LOG_W(TAG, "Invalid %s setting save attempt", row.name);
      continue;
    }
    switch (row.type) {
      case SntpSettingTypeInt: json_config_write_int(config, row.name, v.number); break;
      case SntpSettingTypeBool: json_config_write_bool(config, row.name, v.number != 0); break;
      case SntpSettingTypeString: json_config_write_str(config, row.name, v.text); break;
    }
  }
  if (json_config_free(config) != JsonConfigStatusOk) {
    KOVA_LOG_E(TAG, "Failed to write %s", path);
    return false;
  }
  return true;
}
