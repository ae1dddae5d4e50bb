// The custom status application: row "Custom" (appid "custom") of the
// application table, started by the desktop for slide-switch position 1.
#pragma once

#include <cstdint>

// The entry of the application row.
int32_t custom_app(void* arg);
