// The settings application: the screens shown while the slide switch stands
// at Settings: a title, then a menu of the device's settings on both
// displays (the front matrix a compact menu with icons and values, the back
// panel a larger one under a navigation bar), each entry a screen of its own.
#pragma once

#include <cstdint>

// The thread body of the row "Settings"; `args` is ignored.
int32_t settings_app(void* args);
