/*
 * Draws the pictures of the back display test. back_display_test_canvas_update checks both
 * indices, clears the canvas and calls the chosen pattern through the table, so a pattern draws
 * only its own shapes and leaves the rest as cleared. Level indices run from the brightest grey to
 * black. The two tearing patterns remember their position in file-level variables, so each call
 * moves the bar on.
 */
#include "back_display_test/back_display_test_canvas.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_random.h"

namespace {

// One band for each grey level, so a band's number is also its index into
// back_display_test_colors.
constexpr int32_t kBands = 16;
constexpr int32_t kTearingWidth = 10;
// Half the bar's width, so that one position overlaps the next by 5 pixels.
constexpr int32_t kTearingStep = 5;

// Carried from one drawing to the next.
int32_t tearing_x = 0;
int32_t tearing_y = 0;

Color grey(uint8_t index) { return back_display_test_colors[index].color; }

// Line and fill get the same colour, so the result does not depend on what an earlier shape left
// set.
void filled(Canvas* c, int32_t x, int32_t y, int32_t w, int32_t h, Color color) {
  canvas_set_fill_color(c, color);
  canvas_set_line_color(c, color);
  canvas_draw_rect(c, x, y, w, h, true);
}

void fill(Canvas* c, uint8_t l) { filled(c, 0, 0, c->width, c->height, grey(l)); }
// Mirrors the index within the table: level index 3 is painted with index 12.
void fill_inverted(Canvas* c, uint8_t l) { filled(c, 0, 0, c->width, c->height, grey(uint8_t(15 - l))); }

// Squares whose column and row add up to an even number are drawn; the others keep the cleared
// background.
void checker(Canvas* c, uint8_t l) {
  for (int32_t y = 0; y < c->height; y += 16) {
    for (int32_t x = 0; x < c->width; x += 16) {
      if ((x / 16 + y / 16) % 2 == 0) filled(c, x, y, 16, 16, grey(l));
    }
  }
}

// Multiplying before dividing spreads the starting points over the whole canvas: at a width of
// 160, band 3 starts at 30 and is 10 wide.
void bands(Canvas* c, bool vertical, bool (*shown)(int32_t i, uint8_t l), uint8_t l) {
  for (int32_t i = 0; i < kBands; ++i) {
    if (!shown(i, l)) continue;
    if (vertical) {
      filled(c, i * c->width / kBands, 0, c->width / kBands, c->height, grey(uint8_t(i)));
    } else {
      filled(c, 0, i * c->height / kBands, c->width, c->height / kBands, grey(uint8_t(i)));
    }
  }
}

// Level index 4 keeps bands 4 to 15, so a higher index removes bands from the bright end.
bool from_level(int32_t i, uint8_t l) { return i >= l; }
// Level index 4 keeps bands 0 to 10, removing them from the dark end; the bands keep their places
// and shades. Index 15 draws nothing.
bool reversed(int32_t i, uint8_t l) { return 15 - i > l; }

void gradient_h(Canvas* c, uint8_t l) { bands(c, true, from_level, l); }
void gradient_v(Canvas* c, uint8_t l) { bands(c, false, from_level, l); }
void gradient_hr(Canvas* c, uint8_t l) { bands(c, true, reversed, l); }
void gradient_vr(Canvas* c, uint8_t l) { bands(c, false, reversed, l); }

// The remainder is taken unsigned so that the result lies in 0 to n - 1 and is not negative; n
// must be above zero.
int32_t random_below(int32_t n) { return int32_t(kova_hal_random_get() % uint32_t(n)); }

void rand_pixels(Canvas* c, uint8_t l) {
  for (int32_t i = 0; i < c->width * c->height / 10; ++i) {
    canvas_draw_pixel(c, random_below(c->width), random_below(c->height), grey(l));
  }
}

void rand_grey_pixels(Canvas* c, uint8_t l) {
  const uint8_t channel = grey(l).r;
  for (int32_t i = 0; i < c->width * c->height / 10; ++i) {
    const uint32_t r = kova_hal_random_get();
    // The level's channel is an exclusive upper limit: index 10 has channel 85 and gives 0 to 84.
    // Black has channel 0, which cannot be a divisor, so it takes the full range 0 to 255.
    const auto v = uint8_t(channel != 0 ? r % channel : r & 0xFF);
    canvas_draw_pixel(c, random_below(c->width), random_below(c->height), Color{v, v, v});
  }
}

void rand_lines(Canvas* c, uint8_t l) {
  canvas_set_line_color(c, grey(l));
  for (int i = 0; i < 30; ++i) {
    canvas_draw_line(c, random_below(c->width), random_below(c->height), random_below(c->width),
                     random_below(c->height));
  }
}

void rand_squares(Canvas* c, uint8_t l) {
  for (int i = 0; i < 10; ++i) {
    // The side is 0 to 19, and a zero is skipped, so a frame may hold fewer than ten squares.
    const int32_t side = random_below(20);
    if (side > 0) filled(c, random_below(c->width), random_below(c->height), side, side, grey(l));
  }
}

void tearing_bar(Canvas* c, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t l) {
  canvas_set_line_color(c, grey(l));
  canvas_draw_rect(c, x, y, w, h, true);
}

void tearing_v(Canvas* c, uint8_t l) {
  tearing_bar(c, tearing_x, 0, kTearingWidth, c->height, l);
  // Moved after drawing, so each pass begins at 0; at a width of 160 the last bar starts at 155
  // and reaches past the edge.
  tearing_x += kTearingStep;
  if (tearing_x >= c->width) tearing_x = 0;
}

void tearing_h(Canvas* c, uint8_t l) {
  tearing_bar(c, 0, tearing_y, c->width, kTearingWidth, l);
  tearing_y += kTearingStep;
  if (tearing_y >= c->height) tearing_y = 0;
}

// 17 * 15 is 255, so the sixteen indices divide the range evenly: 0 gives 255, 1 gives 238 and 15
// gives 0.
constexpr Color level(uint8_t index) {
  const auto v = uint8_t(17 * (15 - index));
  return Color{v, v, v};
}

}  // namespace

// clang-format off
const BackDisplayTestColorData back_display_test_colors[kBackDisplayTestColorCount] = {
    {level(0), "15"}, {level(1), "14"}, {level(2), "13"},  {level(3), "12"},  {level(4), "11"},  {level(5), "10"},
    {level(6), "9"},  {level(7), "8"},  {level(8), "7"},   {level(9), "6"},   {level(10), "5"},  {level(11), "4"},
    {level(12), "3"}, {level(13), "2"}, {level(14), "1"},  {level(15), "0"},
};
// clang-format on

const BackDisplayTestPatternData back_display_test_patterns[BackDisplayTestPatternCount] = {
    {fill, "Fill"},
    {fill_inverted, "Fill inverted"},
    {checker, "Checker"},
    {gradient_h, "Gradient H"},
    {gradient_v, "Gradient V"},
    {gradient_hr, "Gradient HR"},
    {gradient_vr, "Gradient VR"},
    {rand_pixels, "Rand"},
    {rand_grey_pixels, "Rand Gr"},
    {rand_lines, "Rand Lines"},
    {rand_squares, "Rand Squares"},
    {tearing_v, "Tearing V"},
    {tearing_h, "Tearing H"},
};

void back_display_test_canvas_update(Canvas* canvas, uint8_t pattern, uint8_t level_index) {
  kova_check(level_index < kBackDisplayTestColorCount);
  kova_check(pattern < BackDisplayTestPatternCount);
  canvas_draw_begin(canvas);
  canvas_clear(canvas);
  canvas_set_line_width(canvas, 1);
  back_display_test_patterns[pattern].set(canvas, level_index);
  canvas_draw_end(canvas);
}
