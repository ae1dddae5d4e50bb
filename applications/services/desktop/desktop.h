// The desktop: the service that decides which application runs.
//
// How it works. Every change of application is serialised in the thread
// "DesktopSrv": a move of the slide switch (after it has rested 100 ms at
// one position), a request from another subsystem through
// desktop_replace_current_app, or an application that ended by itself.
// A change covers the front display with a black fade, sends the running
// application AboutToExit, waits 100 ms, stops it through the loader and,
// once the loader's Stopped event has arrived, starts the next one and
// uncovers the display with a mask animation. The loader's thread hands
// the Stopped event over by taking the desktop's exit semaphore; the
// desktop's loop sees the semaphore taken, runs the change on, and gives it
// back, so a second Stopped waits until the first has been handled.
#pragma once

#include <cstdint>

#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

// Queues a change to the application `name` (name or appid) with `args`
// (null or empty: none) and returns at once; false when three requests
// wait already (this one is dropped). Of several waiting requests only the
// newest runs.
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);
// While pinned, the slide switch changes nothing.
void desktop_pin_current_app(Desktop* desktop, bool pin);

// The service's thread body (row "DesktopSrv" of the service table).
int32_t desktop_srv(void* context);
