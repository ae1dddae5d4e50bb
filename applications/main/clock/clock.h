// The clock application: the time and date of the real-time clock on both
// displays, refreshed twice a second, until Short Back or the loader's Exit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/string.h"

// The thread body (row "Clock" of the application table); `args` unused.
int32_t clock_app(void* args);

// "   HH:MM:SS\nDD-MM-YYYY" of the clock now into `out`.
void clock_get_time_string(KovaString* out);
