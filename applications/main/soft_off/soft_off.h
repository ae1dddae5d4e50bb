// The soft power-off screen: while the slide switch stands at Off the back
// display sleeps and the front display plays the turn-off animation once;
// the loader's Exit signal wakes the back display and ends the screen.
#pragma once

#include <cstdint>

// The thread body (row "Software Power Off" of the system application table).
int32_t soft_off_app(void* args);
