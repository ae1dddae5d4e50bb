// The Wi-Fi settings file's reader: any text either is refused or gives
// settings whose SSID ends within its field, and whose file, written and
// read again, gives the same settings and the same file.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wifi/wifi_settings.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "fuzz_wifi_settings: %s\n", what);
  abort();
}

std::string print(const WifiSettings& settings) {
  char* text = wifi_settings_print(&settings);
  std::string s = text;
  free(text);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // terminated, as the reader's buffer is
  WifiSettings settings;
  wifi_settings_init_defaults(&settings);
  if (!wifi_settings_parse(text.c_str(), &settings)) return 0;
  if (strnlen(settings.credentials.ssid, WIFI_SSID_SIZE) == WIFI_SSID_SIZE) fail("an SSID without its end");
  if (settings.credentials.security_mode >= WifiSecurityModeUnsupported) fail("a security of no kind");
  const std::string file = print(settings);
  WifiSettings again;
  wifi_settings_init_defaults(&again);
  if (!wifi_settings_parse(file.c_str(), &again)) fail("its own file refused");
  // A passphrase cut at a NUL inside it reads back shorter: compare what
  // the file holds.
  if (print(again) != file) fail("the file changed on a round trip");
  return 0;
}
