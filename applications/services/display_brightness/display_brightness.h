// The brightness setting a display service keeps in its own settings file:
// a per cent value from 0 to 100, or the service's value for automatic.
#pragma once

#include <cstdint>

// The integer under `key` of the file `path`, read in the calling service's
// thread. The file is outside input: a missing or broken file gives
// `automatic`, and a value the setting cannot hold (which would be taken for
// another brightness, 300 as 44) counts as missing, is logged under `tag`
// and is replaced in the file by `automatic`.
int32_t display_brightness_read_setting(const char* path, const char* key, uint8_t automatic, const char* tag);
