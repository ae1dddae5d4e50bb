// The back display test's patterns and grey levels, drawn on a canvas.
#pragma once

#include <cstdint>

#include "gui/modules/canvas/canvas.h"

inline constexpr uint8_t kBackDisplayTestColorCount = 16;  // BackDisplayTestColor15 (white) .. Color0 (black)

typedef enum : uint8_t {
  BackDisplayTestPatternFill = 0,
  BackDisplayTestPatternFillInverted,
  BackDisplayTestPatternChecker,
  BackDisplayTestPatternGradientH,
  BackDisplayTestPatternGradientV,
  BackDisplayTestPatternGradientHR,
  BackDisplayTestPatternGradientVR,
  BackDisplayTestPatternRand,
  BackDisplayTestPatternRandGr,
  BackDisplayTestPatternRandLines,
  BackDisplayTestPatternRandSquares,
  BackDisplayTestPatternTearingV,
  BackDisplayTestPatternTearingH,
  BackDisplayTestPatternCount,
} BackDisplayTestPattern;

typedef struct {
  Color color;
  const char* name;
} BackDisplayTestColorData;

typedef struct {
  void (*set)(Canvas* canvas, uint8_t level);
  const char* name;
} BackDisplayTestPatternData;

extern const BackDisplayTestColorData back_display_test_colors[kBackDisplayTestColorCount];
extern const BackDisplayTestPatternData back_display_test_patterns[BackDisplayTestPatternCount];

// Draws `pattern` at the level index `level` on the cleared canvas; either
// out of range is a programming error.
void back_display_test_canvas_update(Canvas* canvas, uint8_t pattern, uint8_t level);
