// The about screen: the firmware's version, git branch, commit and build
// date on both displays (the back one scrolls with the encoder when the text
// is taller than the panel) until Short Back.
#pragma once

#include <cstdint>

// The thread body (row "About" of the debug application table).
int32_t about_app(void* args);
