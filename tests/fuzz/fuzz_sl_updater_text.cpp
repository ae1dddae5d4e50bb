// The updater's reader of the boot loader's text: any bytes, in pieces of
// varying size, never stop the system, the kept text stays bounded, and a
// version line taken is one line from its start.
//
// Input: the loader's text.
#include <cstdint>
#include <cstring>

#include "support/fuzz_runtime.h"
#include "updater/sl_updater/sl_updater_text.h"

namespace {

constexpr const char* kPrompts[] = {"Enter 'U'",          "Change UART Baud Rate\r\n",
                                    "5 115200\r\n",       "Baud Rate was updated successfully!",
                                    "Enter Next Command", "Upgradation Successful"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_runtime_run(
      [&] {
        const size_t heap = fuzz_runtime_free_heap();
        KovaString* text = kova_string_alloc();
        KovaString* version = kova_string_alloc();
        size_t at = 0;
        for (size_t piece = 1; at < size; piece = piece % 29 + 1) {
          const size_t n = piece < size - at ? piece : size - at;
          for (size_t i = 0; i < n; ++i) kova_string_push_back(text, static_cast<char>(data[at + i]));
          at += n;
          for (const char* prompt : kPrompts) sl_updater_text_seen(text, prompt);
          if (sl_updater_text_version(text, version)) {
            const char* line = kova_string_get_cstr(version);
            if (std::strncmp(line, "BootLoader Version", 18) != 0 || std::strchr(line, '\r') != nullptr) {
              fuzz_fail("a version that is not one line");
            }
          }
          sl_updater_text_bound(text);
          if (kova_string_size(text) > 512) fuzz_fail("the kept text grew past its bound");
        }
        kova_string_free(version);
        kova_string_free(text);
        if (fuzz_runtime_free_heap() != heap) fuzz_fail("heap left behind");
      },
      10'000);
  return 0;
}
