// The back display test: one of 13 patterns at one of 16 grey levels over
// the whole back display (above every layer), redrawn every 16 ms, with the
// level and the pattern's name on the front display. Start or Ok: next
// pattern; the encoder: the level; Back ends.
#pragma once

#include <cstdint>

// The thread body (row "BackDisplayTest" of the debug application table).
int32_t back_display_test(void* args);
