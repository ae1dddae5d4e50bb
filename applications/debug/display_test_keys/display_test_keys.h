// What the front and back display tests share: their keys (Short Up and
// Down step the colour back and forth, Short Ok and Start the pattern,
// Short Back ends; both wrap round their tables) and their application's
// loop (display_test_run).
//
// How it works. The GUI thread turns a key into a step and posts it to the
// application's queue of 16 (a burst that fills it loses its last steps, as
// keys pressed while the system is busy would). The application's thread
// applies each step to the chosen pattern and colour and redraws; a timer
// redraws every 16 ms as well. Each test gives its widgets and drawing as a
// table of functions, and may take one key of its own.
#pragma once

#include <cstdint>

#include "gui/gui.h"
#include "input/input.h"

// Numbered as the first events of both tests.
typedef enum : uint8_t {
  DisplayTestStepNextPattern = 0,
  DisplayTestStepPrevPattern = 1,
  DisplayTestStepNextColor = 2,
  DisplayTestStepPrevColor = 3,
  DisplayTestStepExit = 4,
  DisplayTestStepNone = 5,  // not a shared key
} DisplayTestStep;

DisplayTestStep display_test_key_step(const InputEvent* event);

// A pattern or colour step applied to the chosen pair; other steps change
// nothing.
void display_test_apply_step(DisplayTestStep step, uint8_t* pattern, uint8_t pattern_count, uint8_t* color,
                             uint8_t color_count);

// One display test. alloc, draw and remove run under the GUI lock.
typedef struct {
  const char* tag;  // the log's
  uint8_t pattern_count;
  uint8_t color_count;
  // Its widgets on the main layer; the view the other calls get.
  void* (*alloc)(Gui* gui, GuiLayer* layer);
  void (*draw)(void* view, uint8_t pattern, uint8_t color);
  // Its widgets go; then, outside the lock, the view.
  void (*remove)(void* view);
  void (*free)(void* view);
  // Optional: a key of its own (in the GUI thread), and what it does (in
  // the application's thread, before the redraw).
  bool (*is_own_key)(const InputEvent* event);
  void (*own_key)(void* view);
} DisplayTestOps;

// The application's thread body: runs until Back.
int32_t display_test_run(const DisplayTestOps* ops);
