// The focus timer application: row "Tavo" (appid "tavo") of the
// application table, started by the desktop for slide-switch position 0.
#pragma once

#include <cstdint>

// The entry of the application row.
int32_t tavo_app(void* arg);
