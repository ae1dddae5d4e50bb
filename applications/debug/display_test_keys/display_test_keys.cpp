#include "display_test_keys/display_test_keys.h"

#include "kova/core/check.h"

namespace {

uint8_t next(uint8_t value, uint8_t count) { return uint8_t((value + 1) % count); }
uint8_t previous(uint8_t value, uint8_t count) { return value == 0 ? uint8_t(count - 1) : uint8_t(value - 1); }

}  // namespace

DisplayTestStep display_test_key_step(const InputEvent* event) {
  kova_assert(event != nullptr);
  if (event->type != InputTypeShort) return DisplayTestStepNone;
  switch (event->key) {
    case InputKeyUp: return DisplayTestStepPrevColor;
    case InputKeyDown: return DisplayTestStepNextColor;
    case InputKeyOk:
    case InputKeyStart: return DisplayTestStepNextPattern;
    case InputKeyBack: return DisplayTestStepExit;
    default: return DisplayTestStepNone;
  }
}

void display_test_apply_step(DisplayTestStep step, uint8_t* pattern, uint8_t pattern_count, uint8_t* color,
                             uint8_t color_count) {
  switch (step) {
    case DisplayTestStepNextPattern: *pattern = next(*pattern, pattern_count); break;
    case DisplayTestStepPrevPattern: *pattern = previous(*pattern, pattern_count); break;
    case DisplayTestStepNextColor: *color = next(*color, color_count); break;
    case DisplayTestStepPrevColor: *color = previous(*color, color_count); break;
    default: break;
  }
}
