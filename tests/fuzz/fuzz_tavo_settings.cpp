// The focus timer's settings file reader: any text either is refused or,
// once its numbers are repaired, gives a configuration that the setup
// screen can show, whose file read again gives the same configuration.
//
// Input: the file's bytes.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/fuzz_runtime.h"
#include "tavo/tavo_settings/tavo_settings.h"

namespace {

bool parse(const std::string& text, TavoSettings* settings) {
  cJSON* root = cJSON_Parse(text.c_str());
  const bool ok = tavo_settings_parse(root, settings);
  cJSON_Delete(root);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

// In a firmware thread: the repair logs its warnings.
static void check(const std::string& text) {
  TavoSettings settings{tavo_timer_config_default};
  if (!parse(text, &settings)) return;
  if (settings.timer_config.mode >= TavoTimerModeMax) fuzz_fail("a mode of no kind");
  tavo_settings_repair_timer_config(&settings.timer_config);
  const TavoTimerConfig& c = settings.timer_config;
  if (!tavo_settings_range_holds(kTavoSettingsTimeRange, c.time_mn) ||
      !tavo_settings_range_holds(kTavoSettingsPhaseRange, c.work_time_mn) ||
      !tavo_settings_range_holds(kTavoSettingsPhaseRange, c.rest_time_mn) ||
      !tavo_settings_range_holds(kTavoSettingsCycleRange, c.cycle_count)) {
    fuzz_fail("a repaired number still out of range");
  }
  char* printed = tavo_settings_print(&settings);
  const std::string file = printed;
  free(printed);
  TavoSettings again{};
  if (!parse(file, &again)) fuzz_fail("its own file refused");
  if (tavo_settings_repair_timer_config(&again.timer_config)) fuzz_fail("its own file repaired");
  const TavoTimerConfig& a = again.timer_config;
  if (a.mode != c.mode || a.time_mn != c.time_mn || a.work_time_mn != c.work_time_mn ||
      a.rest_time_mn != c.rest_time_mn || a.cycle_count != c.cycle_count || a.enable_autostart != c.enable_autostart ||
      a.enable_demo_mode != c.enable_demo_mode) {
    fuzz_fail("the configuration changed on a round trip");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // terminated, as the reader's buffer is
  fuzz_runtime_run([&] { check(text); }, 10'000);
  return 0;
}
