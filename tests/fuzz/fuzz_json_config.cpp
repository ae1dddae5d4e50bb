// Settings files through the JSON settings reader: any file opens, every
// reader answers, written values are written back and read again after a
// reload, and the written-back file is one the reader takes as it is.
//
// Input: a key (up to the first NUL), then the settings file's bytes.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "kova/core/record.h"
#include "kova/core/string.h"
#include "support/fuzz_runtime.h"
#include "support/fuzz_storage.h"
#include "toolbox/json_config/json_config.h"

namespace {

const char kPath[] = "/ext/fz/settings.json";

// Results and statuses are ignored here: arbitrary settings may hold any type under these names,
// so the test is only that each reader returns.
void read_everything(JsonConfig* config, const char* key) {
  int i = 0;
  float f = 0;
  bool b = false;
  KovaString* s = kova_string_alloc();
  const int di = 5;
  const float df = 1.5f;
  const bool db = true;
  // The input's key is tried beside four fixed names, and each goes through all four readers, so a
  // value also meets readers of other types. These reads pass no default.
  for (const char* k : {key, "brightness", "name", "enabled", "volume"}) {
    json_config_read_int(config, k, &i, nullptr);
    json_config_read_number(config, k, &f, nullptr);
    json_config_read_bool(config, k, &b, nullptr);
    json_config_read_str(config, k, s, nullptr);
  }
  // These reads pass a default, the path that the loop above leaves out.
  json_config_read_int(config, "missing int", &i, &di);
  json_config_read_number(config, "missing number", &f, &df);
  json_config_read_bool(config, "missing bool", &b, &db);
  json_config_read_str(config, "missing text", s, "default");
  kova_string_free(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input, so all inputs share one booted storage.
  fuzz_storage_boot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  // The input need not end in a NUL, so the search is bounded by size.
  size_t key_length = strnlen(text, size);
  std::string key(text, key_length);
  // cJSON matches keys ignoring case: the key must not name the written ones.
  std::string folded = key;
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // With the key "Written Int", for example, the text written later would replace 42 and the
  // number check would fail.
  if (folded == "written int" || folded == "written bool") key = "k";
  // For the five bytes "ab", NUL, "{}", key_length is 2 and the file is the last two bytes.
  // Without a NUL the min stops at size, leaving an empty file.
  const char* file = text + std::min(size, key_length + 1);
  size_t file_size = size - static_cast<size_t>(file - text);
  fuzz_runtime_run(
      [&] {
        auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
        storage_common_mkdir(storage, "/ext/fz");
        if (!storage_test_put(storage, kPath, std::string(file, file_size))) {
          fuzz_fail("the settings file could not be written");
        }
        // The baseline is taken before the first config exists, so everything allocated from here
        // on must be freed before the comparison below.
        size_t heap = fuzz_runtime_free_heap();

        JsonConfig* config = json_config_alloc();
        // The status is not checked, as the bytes may not be valid settings; the writes below must
        // succeed even so.
        json_config_open(config, kPath);
        read_everything(config, key.c_str());
        json_config_write_int(config, "written int", 42);
        json_config_write_str(config, key.c_str(), "written text");
        json_config_write_bool(config, "written bool", true);
        json_config_delete(config, "to delete");
        if (json_config_free(config) != JsonConfigStatusOk) fuzz_fail("the write-back failed");

        config = json_config_alloc();
        // Unlike the first open, this one must succeed, because the reader now gets its own
        // output.
        if (json_config_open(config, kPath) != JsonConfigStatusOk) fuzz_fail("the written-back file does not load");
        int i = 0;
        bool b = false;
        KovaString* s = kova_string_alloc();
        if (json_config_read_int(config, "written int", &i, nullptr) != JsonConfigStatusOk || i != 42) {
          fuzz_fail("a written number did not come back");
        }
        if (json_config_read_bool(config, "written bool", &b, nullptr) != JsonConfigStatusOk || !b) {
          fuzz_fail("a written flag did not come back");
        }
        if (json_config_read_str(config, key.c_str(), s, nullptr) != JsonConfigStatusOk ||
            std::strcmp(kova_string_get_cstr(s), "written text") != 0) {
          fuzz_fail("a written text did not come back under its key");
        }
        kova_string_free(s);
        read_everything(config, key.c_str());
        json_config_free(config);

        if (fuzz_runtime_free_heap() != heap) fuzz_fail("the settings reader left firmware heap behind");
        // Removal still uses the storage pointer, so it comes before the record is closed.
        storage_simply_remove(storage, kPath);
        kova_record_close(RECORD_STORAGE);
      },
      120'000);
  return 0;
}
