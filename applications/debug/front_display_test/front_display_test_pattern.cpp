/*
 * Holds the pattern and colour tables and the functions that paint them. front_display_test_set
 * picks one row of each, clears the canvas and calls the row's function between the begin and end
 * of a drawing. The functions take their size from the canvas and set the colours they need
 * themselves. Two bar patterns also depend on a counter that moves on with each drawing, and the
 * noise patterns on fresh random numbers, so these change from one redraw to the next.
 */
#include "front_display_test/front_display_test_pattern.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_random.h"

namespace {

// Shared by the two animated bar patterns: one step per drawing of either.
uint32_t frame_counter = 0;

// Rectangles filled, without an outline.
void fill_with(Canvas* c, Color k) {
  canvas_set_fill_color(c, k);
  canvas_set_line_width(c, 0);
}

// Cells are 4 by 4 pixels, and one is filled when its column and row numbers are both even or both
// odd. The cell at (0, 0) is lit, the one at (4, 0) is dark and the one at (4, 4) is lit again.
void chess(Canvas* c, Color k) {
  fill_with(c, k);
  for (int32_t y = 0; y < c->height; y += 4) {
    for (int32_t x = 0; x < c->width; x += 4) {
      if ((x / 4) % 2 == (y / 4) % 2) canvas_draw_rect(c, x, y, 4, 4, true);
    }
  }
}

void horizontal_lines(Canvas* c, Color k) {
  canvas_set_line_color(c, k);
  for (int32_t y = 0; y < c->height; y += 2) canvas_draw_line(c, 0, y, c->width - 1, y);
}

void vertical_lines(Canvas* c, Color k) {
  canvas_set_line_color(c, k);
  for (int32_t x = 0; x < c->width; x += 2) canvas_draw_line(c, x, 0, x, c->height - 1);
}

void full_fill(Canvas* c, Color k) {
  fill_with(c, k);
  canvas_draw_rect(c, 0, 0, c->width, c->height, true);
}

// Draws three full-height bars at the left edge of each third of the canvas. A width of 0, which
// the animated patterns reach at the start of each cycle, draws nothing and leaves the canvas
// cleared.
void bars(Canvas* c, Color k, int32_t width) {
  fill_with(c, k);
  if (width <= 0) return;
  for (int32_t i = 0; i < 3; ++i) canvas_draw_rect(c, i * c->width / 3, 0, width, c->height, true);
}

// On a canvas 72 wide each bar is 12 wide, half of its 24 pixel third.
void rectangulars(Canvas* c, Color k) { bars(c, k, c->width / 6); }

void cross(Canvas* c, Color k) {
  canvas_set_line_color(c, k);
  canvas_draw_line(c, 0, 0, c->width - 1, c->height - 1);
  canvas_draw_line(c, 0, c->height - 1, c->width - 1, 0);
}

void frame(Canvas* c, Color k) {
  canvas_set_line_color(c, k);
  const int32_t r = c->width - 1, b = c->height - 1;
  canvas_draw_line(c, 0, 0, r, 0);
  canvas_draw_line(c, 0, b, r, b);
  canvas_draw_line(c, 0, 0, 0, b);
  canvas_draw_line(c, r, 0, r, b);
}

void column(Canvas* c, int32_t x, Color color) {
  for (int32_t y = 0; y < c->height; ++y) canvas_draw_pixel(c, x, y, color);
}

// Brightness rises from left to right although `a` falls, because the product is reduced modulo
// 256. For a channel of 255 and a width of 72, x = 0 gives a = 255 and 65025 % 256 = 1, while x =
// 71 gives a = 4 and 1020 % 256 = 252. A channel of 0 stays 0.
void gradient(Canvas* c, Color k) {
  for (int32_t x = 0; x < c->width; ++x) {
    const uint32_t a = 255 - 255 * uint32_t(x) / uint32_t(c->width);
    column(c, x, Color{uint8_t(k.b * a % 256), uint8_t(k.g * a % 256), uint8_t(k.r * a % 256)});
  }
}

// The column number itself is the brightness, so a canvas 72 wide goes from 0 to 71 of 255. Only
// channels that are not zero in `k` take part.
void gradient_low(Canvas* c, Color k) {
  for (int32_t x = 0; x < c->width; ++x) {
    const auto v = uint8_t(x);
    column(c, x, Color{k.b != 0 ? v : uint8_t(0), k.g != 0 ? v : uint8_t(0), k.r != 0 ? v : uint8_t(0)});
  }
}

// With a width of 72 the bars grow through 0 to 23 and start over; the half variant below steps by
// two, 0, 2 up to 22, and so repeats after 12 drawings. The width must be at least 3, or the
// modulo would divide by zero.
void animated_fill(Canvas* c, Color k) { bars(c, k, int32_t(frame_counter++ % uint32_t(c->width / 3))); }
void animated_half_fill(Canvas* c, Color k) { bars(c, k, int32_t(2 * frame_counter++ % uint32_t(c->width / 3))); }

// Asks `lit` about a new random number for every pixel; pixels it rejects keep the cleared
// background.
void noise(Canvas* c, Color k, bool (*lit)(uint32_t)) {
  for (int32_t y = 0; y < c->height; ++y) {
    for (int32_t x = 0; x < c->width; ++x) {
      if (lit(kova_hal_random_get())) canvas_draw_pixel(c, x, y, k);
    }
  }
}

void noise10(Canvas* c, Color k) {
  noise(c, k, [](uint32_t r) { return r % 10 == 0; });
}
void noise25(Canvas* c, Color k) {
  noise(c, k, [](uint32_t r) { return (r & 3) == 0; });
}
void noise50(Canvas* c, Color k) {
  noise(c, k, [](uint32_t r) { return (r & 1) == 0; });
}

}  // namespace

// clang-format off
const FrontDisplayTestColorData front_display_test_color[FrontDisplayTestColorCount] = {
    {"Red", {0, 0, 255}},      {"Green", {0, 255, 0}},    {"Blue", {255, 0, 0}},      {"Yellow", {0, 255, 255}},
    {"Cyan", {255, 255, 0}},   {"Purple", {255, 0, 255}}, {"White", {255, 255, 255}},
};
// clang-format on

const FrontDisplayTestPatternData front_display_test_pattern[FrontDisplayTestPatternCount] = {
    {chess, "Chess"},
    {horizontal_lines, "Horizontal Lines"},
    {vertical_lines, "Vertical Lines"},
    {full_fill, "Full Fill"},
    {rectangulars, "Rectangulars"},
    {cross, "Cross"},
    {frame, "Frame"},
    {gradient, "Gradient"},
    {gradient_low, "Gradient Low Brightness"},
    {animated_fill, "Animated Rectangulars Fill"},
    {animated_half_fill, "Animated Rectangulars Half Fill"},
    {noise10, "Animated Fill 10% Noise"},
    {noise25, "Animated Fill 25% Noise"},
    {noise50, "Animated Fill 50% Noise"},
};

void front_display_test_set(Canvas* canvas, uint8_t pattern, uint8_t color) {
  // Both checks must stand before the table accesses, as the indices arrive as plain numbers.
  kova_check(pattern < FrontDisplayTestPatternCount);
  kova_check(color < FrontDisplayTestColorCount);
  canvas_draw_begin(canvas);
  canvas_clear(canvas);
  // Line patterns rely on this width of 1; the filled ones set it to 0 through fill_with, so it is
  // set anew for each drawing.
  canvas_set_line_width(canvas, 1);
  front_display_test_pattern[pattern].set(canvas, front_display_test_color[color].color);
  canvas_draw_end(canvas);
}
