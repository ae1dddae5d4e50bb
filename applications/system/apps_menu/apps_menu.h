// The applications menu: a title screen "APPS" and a menu of the
// applications started from it (the clock), on both displays; choosing an
// entry asks the desktop to replace this application with it.
//
// How it works. The application's thread runs an event loop with two
// one-slot queues: Short Back from the Main layer, and custom events (the
// title's Ok, the menu's choice, AboutToExit). The callbacks that fill them
// from the GUI thread run with the GUI's lock held, while the handlers in
// this thread take that lock to change the screens; so those callbacks
// never wait for a slot: an event that finds the slot taken is dropped (an
// earlier one is still waiting to be handled), and the GUI thread never
// waits on this one.
#pragma once

#include <cstdint>

typedef struct AppsMenu AppsMenu;

// The thread body (row "AppsMenu" of the system application table); `args`
// is ignored.
int32_t apps_menu_app(void* args);

// Puts a custom event into the event queue, waiting for the slot without
// limit: for threads that never hold the GUI's lock.
void apps_menu_send_custom_event(AppsMenu* app, uint32_t event);
