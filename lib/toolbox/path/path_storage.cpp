/*
 * Makes a directory by recursing up to the nearest existing ancestor, then creating the missing
 * levels on the way back: with only "/ext" there, "/ext/a/b" makes "/ext/a" first.
 */
#include "toolbox/path/path_storage.h"

#include <cstring>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "toolbox/path/path.h"

#define TAG "Path"

FS_Error path_recursive_create_dir(Storage* storage, const char* path) {
  kova_check(storage && path);
  if (storage_dir_exists(storage, path)) return FSE_OK;
  KovaString* dirname = kova_string_alloc();
  path_extract_dirname(path, dirname);
  FS_Error result = FSE_OK;
  if (kova_string_size(dirname) > 0) result = path_recursive_create_dir(storage, kova_string_get_cstr(dirname));
  kova_string_free(dirname);
  if (result != FSE_OK) {
    KOVA_LOG_E(TAG, "Failed to create directory: %s", path);
    return result;
  }
  // A root counts as done even when storage reports it missing.
  if (strcmp(path, "/ext") == 0 || strcmp(path, "/bkp") == 0) return FSE_OK;
  KOVA_LOG_D(TAG, "Created directory: %s", path);
  return storage_common_mkdir(storage, path);
}
