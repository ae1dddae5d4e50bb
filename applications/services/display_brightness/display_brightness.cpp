/*
 * Reads one brightness integer from a JSON settings file and falls back to the automatic value
 * when it cannot be read or used.
 */
#include "display_brightness/display_brightness.h"

#include "kova/core/log.h"
#include "toolbox/json_config/json_config.h"

int32_t display_brightness_read_setting(const char* path, const char* key, uint8_t automatic, const char* tag) {
  int brightness = automatic;
  const int fallback = automatic;
  if (json_config_read_single_int(path, key, &brightness, &fallback) != JsonConfigStatusOk) {
    brightness = automatic;
  }
  // With 255 as automatic, 0, 100 and 255 pass, while -1 and 101 are replaced.
  if ((brightness < 0 || brightness > 100) && brightness != automatic) {
    KOVA_LOG_W(tag, "Stored brightness %d is out of range, automatic instead", brightness);
    brightness = automatic;
    if (json_config_write_single_int(path, key, brightness) != JsonConfigStatusOk) {
      KOVA_LOG_W(tag, "Failed to store the brightness");
    }
  }
  return brightness;
}
