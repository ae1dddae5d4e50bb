// The device name file as the name's reader takes it, and the name's JSON
// form: a name read is at most 20 bytes, holds no zero byte and is the
// file's beginning; its JSON form parses back (cJSON) to the same name.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "device_name/device_name.h"
#include "support/fuzz_runtime.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_runtime_run(
      [&] {
        KovaString* name = kova_string_alloc();
        if (device_name_parse(data, size, name)) {
          const size_t length = kova_string_size(name);
          if (length == 0 || length > kDeviceNameMaxSize) fuzz_fail("a name of the wrong size");
          if (std::memcmp(kova_string_get_cstr(name), data, length) != 0)
            fuzz_fail("a name that is not the file's start");
          if (std::memchr(kova_string_get_cstr(name), 0, length) != nullptr) fuzz_fail("a zero byte in the name");
          KovaString* json = kova_string_alloc_set_str("\"");
          device_name_escape_json(kova_string_get_cstr(name), json);
          kova_string_cat_str(json, "\"");
          cJSON* parsed = cJSON_Parse(kova_string_get_cstr(json));
          if (parsed == nullptr || !cJSON_IsString(parsed)) fuzz_fail("a JSON form that does not parse");
          if (std::strcmp(parsed->valuestring, kova_string_get_cstr(name)) != 0)
            fuzz_fail("a JSON form of another name");
          cJSON_Delete(parsed);
          kova_string_free(json);
        }
        kova_string_free(name);
      },
      10'000);
  return 0;
}
