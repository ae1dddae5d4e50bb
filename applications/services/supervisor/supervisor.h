// The supervisor: full-screen warnings on both displays, above every
// application, for what the user must act on (no battery, a critical
// battery with its count-down to power-off, a card that needs formatting,
// a low battery for 5 seconds, a failed link to the co-processor).
//
// How it works. The thread "Supervisor" turns the power service's events,
// the link's errors and an Ok press on the System layer into events of its
// own queue. Each warning is one bit of a set; the lowest set bit is shown,
// as a label covering each display, and while it is shown input is
// swallowed or its repair runs on Ok. A card that fails its check at start
// is checked again (started anew) every second: only a failure seen three
// times in a row offers to format, and a card that comes good clears the
// warning.
#pragma once

#include <cstdint>

// The service's thread body (row "Supervisor" of the service table).
int32_t supervisor_start(void* context);
