/*
 * Keeps a settings file in memory as a cJSON object and saves it when the instance is freed. The
 * order is alloc, one open, any reads, writes and deletes, then free; only open and free touch the
 * card. Changes go into the tree and set a pending flag, and so does a default stored for a key
 * that could not be read. The single-key functions wrap that whole cycle into one call, with
 * shared templates for reading and writing.
 */
#include "toolbox/json_config/json_config.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "kova/core/check.h"
#include "kova/core/record.h"
#include "storage/client/storage.h"

struct JsonConfig {
  // Own copy of the path, set by open; a value here also marks the instance as used, as open
  // accepts it only once.
  char* file_path;
  // Null before open and after an open that returned Error; otherwise an object, possibly empty.
  cJSON* root;
  // Makes json_config_free save the tree; set by writes, deletes, stored defaults and an open that
  // had to start from an empty tree.
  bool write_pending;
  bool on_card;  // the file held something when it was opened
};

namespace {

void* cjson_malloc(size_t size) { return malloc(size); }
void cjson_free(void* p) { free(p); }

// cJSON keeps its allocators process-wide; route them to the system heap.
void json_hooks() {
  cJSON_Hooks hooks{cjson_malloc, cjson_free};
  cJSON_InitHooks(&hooks);
}

// The tree must exist, so a caller has to stop using the instance for keys once open has returned
// Error.
void check_ready(JsonConfig* inst, const char* key) { kova_assert(inst && inst->root && key); }

// Removes the key in every letter case, as the readers' lookup would find
// any of them.
void remove_key(JsonConfig* inst, const char* key) {
  while (cJSON_GetObjectItem(inst->root, key) != nullptr) cJSON_DeleteItemFromObject(inst->root, key);
}

// The tree takes over the item and frees it later. The old key goes first because a cJSON object
// can hold duplicates and lookup returns the first: with "Volume" stored, writing "volume" leaves
// just the new spelling.
JsonConfigStatus write_item(JsonConfig* inst, const char* key, cJSON* item) {
  remove_key(inst, key);
  cJSON_AddItemToObject(inst->root, key, item);
  inst->write_pending = true;
  return JsonConfigStatusOk;
}

// A file that held something gets the text in a temporary file beside it,
// which then takes its place in one step: a power cut at any moment leaves
// the old settings or the new ones. A temporary left by a cut is never read
// and is written over by the next write-back. An empty file is written in
// place: what a cut leaves of it reads as empty, as the file was.
JsonConfigStatus write_back(JsonConfig* inst) {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  // For example "a.json" is written as "a.json.tmp" when the file held something, and directly as
  // "a.json" when it was empty.
  const std::string written = inst->on_card ? std::string(inst->file_path) + ".tmp" : std::string(inst->file_path);
  File* file = storage_file_alloc(storage);
  JsonConfigStatus status = JsonConfigStatusError;
  if (storage_file_open(file, written.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
    char* text = cJSON_Print(inst->root);
    status = JsonConfigStatusOk;
    if (text) {
      size_t length = strlen(text);
      // A short write is an error, so on a full card a cut-off text does not replace the old
      // settings.
      if (storage_file_write(file, text, length) < length) status = JsonConfigStatusError;
      cJSON_free(text);
    }
    if (inst->on_card && !storage_file_close(file)) status = JsonConfigStatusError;  // before its move
  }
  storage_file_free(file);
  if (inst->on_card) {
    // The rename happens only after a full write and a good close; with any earlier failure the
    // old file is left as it was.
    if (status == JsonConfigStatusOk && storage_common_rename(storage, written.c_str(), inst->file_path) != FSE_OK) {
      status = JsonConfigStatusError;
    }
    // Removes the temporary after a failure at any step, the rename included.
    if (status != JsonConfigStatusOk) storage_simply_remove(storage, written.c_str());
  }
  kova_record_close(RECORD_STORAGE);
  return status;
}

}  // namespace

JsonConfig* json_config_alloc(void) {
  // The hooks must be in place before the first cJSON call, so that memory is taken and released
  // by the same pair of functions.
  json_hooks();
  return static_cast<JsonConfig*>(calloc(1, sizeof(JsonConfig)));
}

// Saves first, as write_back needs both the path and the tree. The instance is gone even when
// saving fails, so the status is the caller's only sign of lost changes. After a failed open the
// tree is null and the file is not touched.
JsonConfigStatus json_config_free(JsonConfig* inst) {
  kova_assert(inst);
  JsonConfigStatus status = JsonConfigStatusOk;
  if (inst->write_pending && inst->root) status = write_back(inst);
  free(inst->file_path);
  cJSON_Delete(inst->root);
  free(inst);
  return status;
}

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
  kova_assert(inst && file_path);
  kova_assert(!inst->file_path);
  inst->file_path = strdup(file_path);
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  File* file = storage_file_alloc(storage);
  JsonConfigStatus status = JsonConfigStatusError;
  // This mode creates a missing file, which then shows up as size 0 and takes the same path as an
  // empty one.
  if (storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
    const uint64_t size = storage_file_size(file);
    inst->on_card = size > 0;
    // 16384 bytes are still read, 16385 are not. The empty tree is marked pending, so free
    // replaces an oversized file even if the caller writes nothing.
    if (size == 0 || size > JSON_CONFIG_MAX_FILE_SIZE) {
      inst->root = cJSON_CreateObject();
      inst->write_pending = true;
      status = JsonConfigStatusMissing;
    } else {
      // The extra zeroed byte ends the text for cJSON_Parse, which expects a C string.
      auto* text = static_cast<char*>(calloc(size + 1, 1));
      // A short read leaves the status at Error and the tree null, so a file that could not be
      // read is not overwritten at free.
      if (storage_file_read(file, text, size) == size) {
        inst->root = cJSON_Parse(text);
        // Only an object can hold keys; any other JSON counts as broken.
        if (inst->root && !cJSON_IsObject(inst->root)) {
          cJSON_Delete(inst->root);
          inst->root = nullptr;
        }
        status = JsonConfigStatusOk;
        // Text that does not parse is treated like an empty file: a new object, to be saved at
        // free.
        if (!inst->root) {
          inst->root = cJSON_CreateObject();
          inst->write_pending = true;
          status = JsonConfigStatusMissing;
        }
      }
      free(text);
    }
  }
  storage_file_free(file);
  kova_record_close(RECORD_STORAGE);
  return status;
}

namespace {

// One reader for every type: the stored value when the key holds that type,
// else the default (written back) when one is given.
template <typename Out, typename Default, typename IsType, typename Get, typename Store>
JsonConfigStatus read_typed(JsonConfig* inst, const char* key, Out* out, Default default_value, IsType is_type, Get get,
                            Store store_default) {
  check_ready(inst, key);
  kova_assert(out);
  cJSON* item = cJSON_GetObjectItem(inst->root, key);
  // cJSON's type tests are false for null, so an absent key and one of the wrong type take the
  // same way on.
  if (is_type(item)) {
    get(item, out);
    return JsonConfigStatusOk;
  }
  // Tests the pointer, not the value: a default of 0 or false still counts. The status is Missing
  // even when a default was filled in; without one, out keeps its old value.
  if (default_value) store_default(out, default_value);
  return JsonConfigStatusMissing;
}

}  // namespace

// valueint drops a fraction, so a stored 2.9 reads as 2.
JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* out, const int* default_value) {
  return read_typed(
      inst, key, out, default_value, cJSON_IsNumber, [](cJSON* item, int* o) { *o = item->valueint; },
      [&](int* o, const int* d) { json_config_write_int(inst, key, *o = *d); });
}

JsonConfigStatus json_config_read_number(JsonConfig* inst, const char* key, float* out, const float* default_value) {
  return read_typed(
      inst, key, out, default_value, cJSON_IsNumber,
      [](cJSON* item, float* o) { *o = static_cast<float>(item->valuedouble); },
      [&](float* o, const float* d) { json_config_write_number(inst, key, *o = *d); });
}

// Only JSON true and false count; a stored 1 is the wrong type and gives way to the default.
JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* out, const bool* default_value) {
  return read_typed(
      inst, key, out, default_value, cJSON_IsBool, [](cJSON* item, bool* o) { *o = cJSON_IsTrue(item); },
      [&](bool* o, const bool* d) { json_config_write_bool(inst, key, *o = *d); });
}

JsonConfigStatus json_config_read_str(JsonConfig* inst, const char* key, KovaString* out, const char* default_value) {
  return read_typed(
      inst, key, out, default_value, cJSON_IsString,
      [](cJSON* item, KovaString* o) { kova_string_set_str(o, item->valuestring); },
      [&](KovaString* o, const char* d) {
        json_config_write_str(inst, key, d);
        kova_string_set_str(o, d);
      });
}

// cJSON keeps numbers as doubles, which hold every 32-bit integer exactly.
JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int value) {
  check_ready(inst, key);
  return write_item(inst, key, cJSON_CreateNumber(value));
}

// The float is widened to a double, so 0.1f is stored as about 0.1000000015; reading narrows it
// back.
JsonConfigStatus json_config_write_number(JsonConfig* inst, const char* key, float value) {
  check_ready(inst, key);
  return write_item(inst, key, cJSON_CreateNumber(value));
}

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool value) {
  check_ready(inst, key);
  return write_item(inst, key, cJSON_CreateBool(value));
}

// cJSON copies the text, so the caller keeps its own buffer.
JsonConfigStatus json_config_write_str(JsonConfig* inst, const char* key, const char* value) {
  check_ready(inst, key);
  kova_assert(value);
  return write_item(inst, key, cJSON_CreateString(value));
}

// An absent key is no error, and the file is still marked for saving.
JsonConfigStatus json_config_delete(JsonConfig* inst, const char* key) {
  check_ready(inst, key);
  remove_key(inst, key);
  inst->write_pending = true;
  return JsonConfigStatusOk;
}

namespace {

// When the file cannot be opened there is no tree to store a default in, so it goes straight to
// out and Error is returned. Otherwise the typed reader decides the status. The free may save a
// default just stored, but its own status is not passed on.
template <typename Out, typename Default, typename Reader>
JsonConfigStatus read_single(const char* file_path, const char* key, Out* out, Default def, Reader reader) {
  JsonConfig* inst = json_config_alloc();
  JsonConfigStatus status = json_config_open(inst, file_path);
  if (status == JsonConfigStatusError) {
    kova_assert(out);
    // A KovaString is filled through its own function from plain text; the other types get their
    // default through a pointer.
    if constexpr (std::is_same_v<Out, KovaString>) {
      if (def) kova_string_set_str(out, def);
    } else {
      if (def) *out = *def;
    }
  } else {
    status = reader(inst, key, out, def);
  }
  json_config_free(inst);
  return status;
}

template <typename Writer>
JsonConfigStatus write_single(const char* file_path, Writer writer) {
  JsonConfig* inst = json_config_alloc();
  if (json_config_open(inst, file_path) == JsonConfigStatusError) {
    json_config_free(inst);
    return JsonConfigStatusError;
  }
  writer(inst);
  // The writers change only the tree, so the result that counts is that of the save inside free.
  return json_config_free(inst);
}

}  // namespace

// Each single-key call loads the file anew; for several keys, one opened instance saves the
// repeated parsing and writing.
JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int* out,
                                             const int* default_value) {
  return read_single(file_path, key, out, default_value, json_config_read_int);
}

JsonConfigStatus json_config_read_single_number(const char* file_path, const char* key, float* out,
                                                const float* default_value) {
  return read_single(file_path, key, out, default_value, json_config_read_number);
}

JsonConfigStatus json_config_read_single_str(const char* file_path, const char* key, KovaString* out,
                                             const char* default_value) {
  return read_single(file_path, key, out, default_value, json_config_read_str);
}

JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int value) {
  return write_single(file_path, [&](JsonConfig* i) { json_config_write_int(i, key, value); });
}

JsonConfigStatus json_config_write_single_number(const char* file_path, const char* key, float value) {
  return write_single(file_path, [&](JsonConfig* i) { json_config_write_number(i, key, value); });
}

JsonConfigStatus json_config_write_single_str(const char* file_path, const char* key, const char* value) {
  return write_single(file_path, [&](JsonConfig* i) { json_config_write_str(i, key, value); });
}
