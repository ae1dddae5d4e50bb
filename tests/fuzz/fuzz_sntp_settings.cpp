// The time service's settings file, as the service reads it at start: any
// file gives settings that are each within their range (or the default),
// a server address that ends within its field, and a written-back file that
// reads again to the same settings; no firmware heap is left behind.
//
// Input: the settings file's bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "kova/core/record.h"
#include "sntp/sntp_settings.h"
#include "support/fuzz_runtime.h"
#include "support/fuzz_storage.h"

namespace {

const char kPath[] = "/ext/fz/settings.json";

bool same(const SntpSettings& a, const SntpSettings& b) {
  return a.timezone_offset == b.timezone_offset && a.background_sync_interval == b.background_sync_interval &&
         a.retry_sync_interval == b.retry_sync_interval && a.boot_delay == b.boot_delay &&
         a.is_enabled == b.is_enabled && std::strcmp(a.server_address, b.server_address) == 0;
}

void check_ranges(const SntpSettings& s) {
  if (s.timezone_offset < -720 || s.timezone_offset > 840) fuzz_fail("a time-zone offset out of range");
  if (s.background_sync_interval < 7200 || s.background_sync_interval > 172800) {
    fuzz_fail("a background interval out of range");
  }
  if (s.retry_sync_interval < 300 || s.retry_sync_interval > 3600) fuzz_fail("a retry interval out of range");
  if (s.boot_delay < 60 || s.boot_delay > 600) fuzz_fail("a boot delay out of range");
  const size_t length = strnlen(s.server_address, SNTP_SERVER_ADDRESS_SIZE);
  if (length == 0 || length == SNTP_SERVER_ADDRESS_SIZE) fuzz_fail("a server address without its end or empty");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_storage_boot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  fuzz_runtime_run(
      [&] {
        auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
        storage_common_mkdir(storage, "/ext/fz");
        if (!storage_test_put(storage, kPath, file)) fuzz_fail("the settings file could not be written");
        const size_t heap = fuzz_runtime_free_heap();

        SntpSettings settings;
        sntp_settings_init_defaults(&settings);
        if (sntp_settings_load(&settings, kPath)) {
          check_ranges(settings);
          if (!sntp_settings_save(&settings, kPath)) fuzz_fail("valid settings could not be saved");
          SntpSettings again;
          sntp_settings_init_defaults(&again);
          if (!sntp_settings_load(&again, kPath)) fuzz_fail("the saved file does not load");
          if (!same(settings, again)) fuzz_fail("the settings changed on a round trip");
        } else {
          SntpSettings defaults;
          sntp_settings_init_defaults(&defaults);
          if (!same(settings, defaults)) fuzz_fail("a refused file changed the settings");
        }

        if (fuzz_runtime_free_heap() != heap) fuzz_fail("the settings reader left firmware heap behind");
        storage_simply_remove(storage, kPath);
        kova_record_close(RECORD_STORAGE);
      },
      120'000);
  return 0;
}
