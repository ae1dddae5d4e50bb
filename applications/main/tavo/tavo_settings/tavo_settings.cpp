/*
 * Converts the timer configuration to and from JSON text and keeps it in one file. Loading reads
 * the file, parses it into a tree, copies the fields out and then repairs numbers outside their
 * ranges, saving again if any changed. Saving builds a tree, prints it and replaces the file. One
 * table of number fields drives reading, writing and repair, so the three stay in step.
 */
#include "tavo/tavo_settings/tavo_settings.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "storage/client/storage.h"

#define TAG "Tavo"

namespace {

// A file with any other version is refused, and the application then writes defaults over it.
constexpr int kVersion = 0;
// A settings file is a few hundred bytes; a huge one is no settings file
// (and must not be read into the heap whole).
constexpr uint64_t kMaxFileSize = 16 * 1024;
// The position is the TavoTimerMode value: parsing casts the matching index to the enum and
// serialising indexes with the mode.
constexpr const char* kModeWords[TavoTimerModeMax] = {"infinite", "simple", "interval"};

struct JsonDeleter {
  // Deletes the whole tree, so item pointers obtained from it are valid only while the root is
  // held.
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The integer value of a number item; false when the item is none.
bool read_number(const cJSON* object, const char* key, uint32_t* out) {
  // A missing key gives a null item, which the type check refuses. A fraction is cut off: 25.7 is
  // read as 25.
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsNumber(item)) return false;
  // cJSON's integer value: saturated at the int range, so a negative or
  // huge number stays one and the range check below refuses it.
  *out = static_cast<uint32_t>(item->valueint);
  return true;
}

bool read_bool(const cJSON* object, const char* key, bool* out) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  // Only JSON true and false count; 0 and 1 are numbers and make the load fail.
  if (!cJSON_IsBool(item)) return false;
  *out = cJSON_IsTrue(item);
  return true;
}

// Pairs a JSON key with a pointer to the member it fills and the range allowed for it.
struct NumberField {
  const char* key;
  uint32_t TavoTimerConfig::*field;
  TavoSettingsRange range;
};

constexpr NumberField kNumberFields[] = {
    {"time", &TavoTimerConfig::time_mn, kTavoSettingsTimeRange},
    {"work_time", &TavoTimerConfig::work_time_mn, kTavoSettingsPhaseRange},
    {"rest_time", &TavoTimerConfig::rest_time_mn, kTavoSettingsPhaseRange},
    {"cycle_count", &TavoTimerConfig::cycle_count, kTavoSettingsCycleRange},
};

}  // namespace

bool tavo_settings_range_holds(const TavoSettingsRange& range, uint32_t value) {
  // The minimum is tested first so the subtraction cannot wrap. With 5..480 step 5, 25 passes (20
  // % 5 is 0) and 22 fails (17 % 5 is 2). A -5 from the file arrives as 4294967291 and fails the
  // maximum.
  return value >= range.min && value <= range.max && (value - range.min) % range.step == 0;
}

// Writes fields as it goes, so false can leave the configuration partly overwritten. Ranges are
// not checked here; tavo_settings_repair_timer_config does that after a successful parse.
bool tavo_settings_parse_timer_config(const cJSON* json, TavoTimerConfig* config) {
  kova_check(config != nullptr);
  if (!cJSON_IsObject(json)) return false;
  const cJSON* mode = cJSON_GetObjectItem(json, "mode");
  if (!cJSON_IsString(mode)) return false;
  // Letter case is ignored, so "Simple" matches "simple"; an unknown word ends the loop at
  // TavoTimerModeMax.
  size_t m = 0;
  while (m < TavoTimerModeMax && strcasecmp(mode->valuestring, kModeWords[m]) != 0) m++;
  if (m == TavoTimerModeMax) return false;
  config->mode = static_cast<TavoTimerMode>(m);
  for (const NumberField& number : kNumberFields) {
    if (!read_number(json, number.key, &(config->*number.field))) return false;
  }
  return read_bool(json, "enable_autostart", &config->enable_autostart) &&
         read_bool(json, "enable_demo_mode", &config->enable_demo_mode);
}

bool tavo_settings_parse(const cJSON* json, TavoSettings* settings) {
  kova_check(settings != nullptr);
  // Text that failed to parse arrives as null and is refused here; an absent "timer" is refused
  // the same way one level down.
  if (!cJSON_IsObject(json)) return false;
  const cJSON* version = cJSON_GetObjectItem(json, "version");
  if (!cJSON_IsNumber(version) || version->valueint != kVersion) return false;
  return tavo_settings_parse_timer_config(cJSON_GetObjectItem(json, "timer"), &settings->timer_config);
}

void tavo_settings_serialize_timer_config(cJSON* json, const TavoTimerConfig* config) {
  kova_check(json != nullptr && config != nullptr);
  // The mode indexes kModeWords below, so a value past its end must stop here.
  if (config->mode >= TavoTimerModeMax) kova_crash("Fatal Error");
  cJSON* timer = cJSON_AddObjectToObject(json, "timer");
  cJSON_AddStringToObject(timer, "mode", kModeWords[config->mode]);
  for (const NumberField& number : kNumberFields) {
    cJSON_AddNumberToObject(timer, number.key, config->*number.field);
  }
  cJSON_AddBoolToObject(timer, "enable_autostart", config->enable_autostart);
  cJSON_AddBoolToObject(timer, "enable_demo_mode", config->enable_demo_mode);
}

char* tavo_settings_print(const TavoSettings* settings) {
  kova_check(settings != nullptr);
  Json root(cJSON_CreateObject());
  cJSON_AddNumberToObject(root.get(), "version", kVersion);
  tavo_settings_serialize_timer_config(root.get(), &settings->timer_config);
  // The printed text is a separate allocation and outlives the tree, which is deleted on return.
  return cJSON_Print(root.get());
}

bool tavo_settings_repair_timer_config(TavoTimerConfig* config) {
  kova_check(config != nullptr);
  bool repaired = false;
  for (const NumberField& number : kNumberFields) {
    // A reference, so the assignment below changes the caller's configuration.
    uint32_t& value = config->*number.field;
    if (tavo_settings_range_holds(number.range, value)) continue;
    const uint32_t fallback = tavo_timer_config_default.*number.field;
    // The value is logged as signed, so a negative number from the file shows as it was written
    // there.
    KOVA_LOG_W(TAG, "Setting %s %ld is not one of %lu..%lu (step %lu), %lu taken", number.key,
               static_cast<long>(static_cast<int32_t>(value)), static_cast<unsigned long>(number.range.min),
               static_cast<unsigned long>(number.range.max), static_cast<unsigned long>(number.range.step),
               static_cast<unsigned long>(fallback));
    value = fallback;
    repaired = true;
  }
  return repaired;
}

bool tavo_settings_load(TavoSettings* settings) {
  kova_check(settings != nullptr);
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  bool ok = false;
  {
    // The inner block releases the file before the storage record is closed.
    StorageFilePtr file(storage_file_alloc(storage));
    if (storage_file_open(file.get(), TAVO_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
      const uint64_t size = storage_file_size(file.get());
      // Checked before the allocation, which is sized by the file.
      if (size > 0 && size <= kMaxFileSize) {
        // One extra zeroed byte ends the text for cJSON_Parse, as the file holds no terminator.
        std::unique_ptr<char[]> text(new char[size + 1]());
        if (storage_file_read(file.get(), text.get(), size) == size) {
          Json root(cJSON_Parse(text.get()));
          ok = tavo_settings_parse(root.get(), settings);
        }
      }
    }
  }
  kova_record_close(RECORD_STORAGE);
  // The file is closed by now: a repaired one can be written back.
  if (ok && tavo_settings_repair_timer_config(&settings->timer_config)) tavo_settings_save(settings);
  return ok;
}

bool tavo_settings_save(const TavoSettings* settings) {
  kova_check(settings != nullptr);
  // Printed before the file is opened, since FSOM_CREATE_ALWAYS discards the old contents.
  std::unique_ptr<char, decltype(&free)> text(tavo_settings_print(settings), free);
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  bool ok = false;
  {
    StorageFilePtr file(storage_file_alloc(storage));
    if (storage_file_open(file.get(), TAVO_SETTINGS_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
      const size_t length = strlen(text.get());
      // A short write counts as failure.
      ok = storage_file_write(file.get(), text.get(), length) == length;
    }
  }
  kova_record_close(RECORD_STORAGE);
  return ok;
}
