// The input test: counts Ok and Start, sums the encoder's steps and names
// the slide switch's last position on the back display; the desktop is
// pinned meanwhile, so moving the switch does not change the application.
// Short Back resets the counts; a long Back ends it.
#pragma once

#include <cstdint>

// The thread body (row "Input Test" of the debug application table).
int32_t input_test_app(void* args);
