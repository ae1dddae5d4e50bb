// JsonConfig: a settings file on the card held as a cJSON tree. Open loads
// the file (a missing, empty or broken file gives an empty tree and
// Missing); readers fill in absent or wrong-typed keys with their default;
// free writes the tree back, as cJSON's formatted text, when it changed.
// A file larger than JSON_CONFIG_MAX_FILE_SIZE counts as broken, so a
// damaged or foreign file on the card cannot take the heap. Keys are matched
// ignoring letter case, by readers and writers alike: a write replaces every
// spelling of its key, so what was written is what reads back.
#pragma once
#include <cstdint>
#include "kova/core/string.h"

// Settings files are a few hundred bytes; this leaves them ample room.
#define JSON_CONFIG_MAX_FILE_SIZE 16384u

typedef struct JsonConfig JsonConfig;

typedef enum : uint8_t {
  JsonConfigStatusOk = 0,
  JsonConfigStatusMissing = 1,  // empty/unparsable file, or key absent or of the wrong type
  JsonConfigStatusError = 2,    // storage failure
} JsonConfigStatus;

JsonConfig* json_config_alloc(void);
// Returns the write-back's status.
JsonConfigStatus json_config_free(JsonConfig* inst);
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);

// Defaults may be null.
JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* out, const int* default_value);
JsonConfigStatus json_config_read_number(JsonConfig* inst, const char* key, float* out, const float* default_value);
JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* out, const bool* default_value);
JsonConfigStatus json_config_read_str(JsonConfig* inst, const char* key, KovaString* out, const char* default_value);

JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int value);
JsonConfigStatus json_config_write_number(JsonConfig* inst, const char* key, float value);
JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool value);
JsonConfigStatus json_config_write_str(JsonConfig* inst, const char* key, const char* value);
JsonConfigStatus json_config_delete(JsonConfig* inst, const char* key);

JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int* out,
                                             const int* default_value);
JsonConfigStatus json_config_read_single_number(const char* file_path, const char* key, float* out,
                                                const float* default_value);
JsonConfigStatus json_config_read_single_str(const char* file_path, const char* key, KovaString* out,
                                             const char* default_value);
JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int value);
JsonConfigStatus json_config_write_single_number(const char* file_path, const char* key, float value);
JsonConfigStatus json_config_write_single_str(const char* file_path, const char* key, const char* value);
