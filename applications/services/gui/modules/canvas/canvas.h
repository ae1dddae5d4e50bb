// The canvas widget: an RGB888 pixel buffer of its own to draw on. Pixels
// and lines go straight into the buffer; rectangles are queued on a layer
// between canvas_draw_begin and canvas_draw_end and rendered at the
// outermost end, over what was written in between. The canvas shows its
// buffer after an end.
//
// Sizes come from the canvas application's requests: a canvas with a side
// of 0 or less, or larger than kCanvasMaxPixels, is logged and stays empty
// (no buffer, nothing drawn), and canvas_is_valid says so.
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"
#include "toolbox/color/color.h"

inline constexpr uint32_t kCanvasMaxPixels = 160 * 80 * 4;

typedef struct {
  Widget base;
  lv_obj_t* canvas;
  uint8_t* draw_buf;  // width x height x 3 bytes; null: an empty canvas
  int32_t width;
  int32_t height;
  Color fill_color;
  Color line_color;
  int32_t line_width;
  uint8_t fill_opacity;
  uint8_t line_opacity;
  lv_layer_t layer;
  uint32_t draw_nested;
  lv_display_t* refreshing_before;
} Canvas;

extern const lv_obj_class_t canvas_lvgl_class;

Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height);
void canvas_free(Canvas* canvas);
Widget* canvas_get_base(Canvas* canvas);
// false for a canvas left empty by a size it could not take.
bool canvas_is_valid(const Canvas* canvas);

void canvas_draw_begin(Canvas* canvas);
// An end without a begin is a programming error.
void canvas_draw_end(Canvas* canvas);
void canvas_clear(Canvas* canvas);
void canvas_set_fill_color(Canvas* canvas, Color color);
void canvas_set_line_color(Canvas* canvas, Color color);
void canvas_set_line_width(Canvas* canvas, int32_t width);
void canvas_fill(Canvas* canvas);
// Outside the canvas: ignored.
void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color);
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// Only between begin and end.
void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill);
