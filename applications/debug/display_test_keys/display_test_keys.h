// The keys the front and back display tests share: Short Up and Down step
// the colour back and forth, Short Ok and Start the pattern, Short Back
// ends; both wrap round their tables.
#pragma once

#include <cstdint>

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
