// The front display test: one of 14 patterns in one of 7 colours on the LED
// matrix, redrawn every 16 ms, named on the back display. Start or Ok: next
// pattern; the encoder: the colour; a long Start switches the matrix's
// power off (it is switched on again when the application ends); Back ends.
#pragma once

#include <cstdint>

// The thread body (row "FrontDisplayTest" of the debug application table).
int32_t front_display_test_app(void* args);
