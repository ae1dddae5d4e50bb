// The power-on screen: the first application the desktop runs at each start.
//
// How it works. On a device that has a first-boot marker ("/data/done.txt"
// of this application) it ends at once. Otherwise it shows the welcome
// animation on both displays, swallows every Short and Long key on the Main
// layer and waits on its thread flags: Short Start ends the welcome and
// writes the marker; a Long Back, or 15 minutes without Start, asks the
// power service to power off (refused while USB is connected, and then the
// screen ends without the marker). The loader's Exit signal ends the wait
// too, without the marker, so the desktop can replace the welcome with an
// application asked for meanwhile; the next start shows the welcome again.
#pragma once

#include <cstdint>

#define POWER_ON_DONE_FILE "/data/done.txt"

// The thread body (row "Power On" of the system application table).
int32_t power_on_app(void* args);
