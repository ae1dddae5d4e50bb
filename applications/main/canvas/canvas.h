// The canvas application (row "Canvas", appid "canvas"): shows the texts and
// images that another program places on the displays, each until its
// time-out, and ends when its last timed element is gone or on Back.
//
// How it works. The application publishes itself as the record "CANVAS";
// callers take it from there and call canvas_show_elements from their own
// thread. That call creates or updates one label or image per element name
// on the Main layer of the element's display, under the widget-list mutex
// and then the GUI lock. Time-outs are timers of the application's own
// loop, so a caller never touches them: it appends its time-out requests
// (owned copies of the names) to a list under the mutex and raises a
// custom event bit, which never blocks and folds any number of requests
// into one wake-up. The application thread takes the list under the mutex
// and arms, restarts or drops each element's timer; a request for an
// element that has gone meanwhile is dropped. Back (in the GUI thread)
// only posts an Exit event. Before it frees itself the application waits
// until nobody holds its record, so a call in progress never reaches freed
// memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "canvas_element/canvas_element.h"

// At most this many elements are shown at once; a request for more fails
// at the first element that would exceed it (the heap is the device's).
constexpr size_t kCanvasMaxElements = 64;

// The application's thread body.
int32_t canvas_app(void* arg);

// Any thread but the application's. The first non-empty `app_id` owns the
// canvas for the rest of its run; another one gets false and changes
// nothing. Otherwise applies the elements in order and stops at the first
// that fails (an existing name of another type, too many elements, or an
// image while the heap is low):
// false, the elements before it stay applied. An empty list gives true.
bool canvas_show_elements(CanvasApp* canvas, const char* app_id, const CanvasElementsArray* elements);
