// The power test: a menu (Off, Reboot, Info); Info shows the battery and
// charger figures of the power service on both displays, refreshed every
// 500 ms; Ok there turns the front display white at brightness 100 for
// measuring the highest draw, and leaving it puts the user's brightness
// setting back. Back steps back; from the menu it ends.
#pragma once

#include <cstdint>

// The thread body (row "Power" of the debug application table).
int32_t power_test_app(void* args);
