// A service's own settings file "/data/config.json", as the service's
// application sees it through the storage service. Call from a firmware
// thread with the storage service running.
#pragma once

#include <cstring>

#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "storage/client/storage.h"
#include "toolbox/json_config/json_config.h"

// Runs `body` to its end in a thread of application `appid`, whose "/data"
// is that application's folder.
inline void service_settings_file_run(const char* appid, int32_t (*body)(void*)) {
  KovaThread* t = kova_thread_alloc_ex("settings", 4096, body, nullptr);
  kova_thread_set_appid(t, appid);
  kova_thread_start(t);
  kova_thread_join(t);
  kova_thread_free(t);
}

// The same for a body without the thread's signature.
inline void service_settings_file_call(const char* appid, void (*body)()) {
  static void (*saved)();
  saved = body;
  service_settings_file_run(appid, [](void*) -> int32_t {
    saved();
    return 0;
  });
}

// Writes `text` as the whole file of application `appid`; false when the
// file could not be written.
inline bool service_settings_file_write(const char* appid, const char* text) {
  static const char* saved;
  static bool written;
  saved = text;
  written = false;
  service_settings_file_run(appid, [](void*) -> int32_t {
    auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, "/data/config.json", FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
      written = storage_file_write(file, saved, std::strlen(saved)) == std::strlen(saved);
    }
    written = storage_file_close(file) && written;
    storage_file_free(file);
    kova_record_close(RECORD_STORAGE);
    return 0;
  });
  return written;
}

// The integer `key` of application `appid`'s file; -1 when it has none.
inline int service_settings_file_read_int(const char* appid, const char* key) {
  static int stored;
  static const char* saved;
  stored = -1;
  saved = key;
  service_settings_file_run(appid, [](void*) -> int32_t {
    const int fallback = -1;
    json_config_read_single_int("/data/config.json", saved, &stored, &fallback);
    return 0;
  });
  return stored;
}
