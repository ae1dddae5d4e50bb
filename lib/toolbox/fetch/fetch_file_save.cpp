/*
 * Creates, fills and removes the one file a download goes into. The allocator judges the path by
 * its text first, then prepares the directory, clears an old file and opens a new one, so a sink
 * handed out starts with an open, empty file. Writes append through that handle, and removal
 * closes it and deletes the file by its stored path. The storage record stays open for the sink's
 * whole life and is closed when the sink is freed.
 */
#include "toolbox/fetch/fetch_file_save.h"

#include <cstdlib>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "storage/client/storage.h"
#include "toolbox/path/path.h"
#include "toolbox/path/path_storage.h"

#define TAG "FetchFileSave"

struct FetchFileSave {
  Storage* storage;
  KovaString* file_path;
  File* file_handle;
};

namespace {

constexpr const char* kRootExt = "/ext";
constexpr const char* kRootBkp = "/bkp";

// The root must match a whole component: "/ext/a" passes because dir[4] is '/', "/extra" fails on
// 'r'. The prefix test comes first, so dir[n] is read only when dir has at least n characters.
bool is_below(const char* dir, const char* root) {
  const size_t n = strlen(root);
  return strncmp(dir, root, n) == 0 && (dir[n] == '\0' || dir[n] == '/');
}

// Looks at each part between slashes, so "/ext/../x" is caught while "/ext/a..b" is not.
bool has_dot_dot(const char* path) {
  for (const char* p = path; *p != '\0';) {
    const char* end = strchr(p, '/');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    p += len;
    if (*p == '/') p++;
  }
  return false;
}

}  // namespace

FetchFileSave* fetch_file_save_alloc(const char* path) {
  kova_check(path != nullptr);
  KovaStringPtr dir(kova_string_alloc());
  path_extract_dirname(path, dir.get());
  const char* dir_text = kova_string_get_cstr(dir.get());
  // The root test sees text only and would pass "/ext/../x", hence the second test; it takes the
  // full path so that the last component is covered too.
  if (!(is_below(dir_text, kRootExt) || is_below(dir_text, kRootBkp)) || has_dot_dot(path)) {
    KOVA_LOG_E(TAG, "File path must be within %s or %s: %s", kRootExt, kRootBkp, dir_text);
    return nullptr;
  }
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  if (path_recursive_create_dir(storage, dir_text) != FSE_OK) {
    KOVA_LOG_E(TAG, "Failed to create directory: %s", dir_text);
    kova_record_close(RECORD_STORAGE);
    return nullptr;
  }
  if (storage_file_exists(storage, path) && storage_common_remove(storage, path) != FSE_OK) {
    KOVA_LOG_E(TAG, "Failed to remove existing temporary file: %s", path);
    kova_record_close(RECORD_STORAGE);
    return nullptr;
  }
  File* file = storage_file_alloc(storage);
  if (!storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
    KOVA_LOG_E(TAG, "Failed to open file for writing: %s", path);
    storage_file_free(file);
    kova_record_close(RECORD_STORAGE);
    return nullptr;
  }
  KOVA_LOG_D(TAG, "Created file at: %s", path);
  auto* sink = static_cast<FetchFileSave*>(calloc(1, sizeof(FetchFileSave)));
  kova_check(sink != nullptr);
  sink->storage = storage;
  sink->file_path = kova_string_alloc_set_str(path);
  sink->file_handle = file;
  return sink;
}

bool fetch_file_save_write(FetchFileSave* sink, const uint8_t* data, size_t size) {
  kova_check(sink != nullptr);
  if (!storage_file_is_open(sink->file_handle)) {
    KOVA_LOG_E(TAG, "File is not open for writing");
    return false;
  }
  const size_t written = storage_file_write(sink->file_handle, data, size);
  // A short write fails the chunk, but the bytes already written stay in the file until the caller
  // removes it.
  if (written != size) {
    KOVA_LOG_E(TAG, "Failed to write all data to file. Wrote %zu of %zu", written, size);
    return false;
  }
  return true;
}

void fetch_file_save_remove(FetchFileSave* sink) {
  kova_check(sink != nullptr);
  // Only the open file is closed here; the handle and the sink still need fetch_file_save_free.
  if (storage_file_is_open(sink->file_handle)) storage_file_close(sink->file_handle);
  const char* path = kova_string_get_cstr(sink->file_path);
  if (!storage_file_exists(sink->storage, path)) return;
  if (storage_common_remove(sink->storage, path) == FSE_OK) {
    KOVA_LOG_D(TAG, "Removed file: %s", path);
  } else {
    KOVA_LOG_E(TAG, "Failed to remove file: %s", path);
  }
}

void fetch_file_save_free(FetchFileSave* sink) {
  // Null is accepted, so a caller can free the result of a failed allocation.
  if (sink == nullptr) return;
  if (storage_file_is_open(sink->file_handle)) storage_file_close(sink->file_handle);
  storage_file_free(sink->file_handle);
  kova_string_free(sink->file_path);
  kova_record_close(RECORD_STORAGE);
  free(sink);
}
