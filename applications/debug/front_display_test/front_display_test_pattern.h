// The front display test's patterns and colours, drawn on a canvas.
#pragma once

#include <cstdint>

#include "gui/modules/canvas/canvas.h"

// Numbers the colours and patterns from 0 so that the values serve as indices into the two tables
// below, which pair each entry with its displayed name. The rows of a table must stand in the
// order of its enum, and the last enumerator of each is the number of rows, not a choice.
typedef enum : uint8_t {
  FrontDisplayTestColorRed = 0,
  FrontDisplayTestColorGreen,
  FrontDisplayTestColorBlue,
  FrontDisplayTestColorYellow,
  FrontDisplayTestColorCyan,
  FrontDisplayTestColorPurple,
  FrontDisplayTestColorWhite,
  FrontDisplayTestColorCount,
} FrontDisplayTestColor;

// A new pattern goes before FrontDisplayTestPatternCount and needs its row at the same place in
// front_display_test_pattern.
typedef enum : uint8_t {
  FrontDisplayTestPatternChess = 0,
  FrontDisplayTestPatternHorizontalLines,
  FrontDisplayTestPatternVerticalLines,
  FrontDisplayTestPatternFullFill,
  FrontDisplayTestPatternRectangulars,
  FrontDisplayTestPatternCross,
  FrontDisplayTestPatternFrame,
  FrontDisplayTestPatternGradient,
  FrontDisplayTestPatternGradientLowBrightness,
  FrontDisplayTestPatternAnimatedRectangularsFill,
  FrontDisplayTestPatternAnimatedRectangularsHalfFill,
  FrontDisplayTestPatternNoise10,
  FrontDisplayTestPatternNoise25,
  FrontDisplayTestPatternNoise50,
  FrontDisplayTestPatternCount,
} FrontDisplayTestPattern;

typedef struct {
  const char* name;
  Color color;
} FrontDisplayTestColorData;

// `set` only paints: front_display_test_set has already begun the drawing and cleared the canvas,
// and ends the drawing afterwards.
typedef struct {
  void (*set)(Canvas* canvas, Color color);
  const char* name;
} FrontDisplayTestPatternData;

extern const FrontDisplayTestColorData front_display_test_color[FrontDisplayTestColorCount];
extern const FrontDisplayTestPatternData front_display_test_pattern[FrontDisplayTestPatternCount];

// Draws `pattern` in `color` on the cleared canvas; either out of range is a
// programming error.
void front_display_test_set(Canvas* canvas, uint8_t pattern, uint8_t color);
