// The canvas widget on the front display: pixels straight into the buffer,
// lines by Bresenham, rectangles at the outermost end, and sizes it cannot
// take left empty.
#include <gtest/gtest.h>

#include <vector>

#include "gui/modules/canvas/canvas.h"
#include "widget_fixture.h"

namespace {

using CanvasTest = WidgetTest;

Color rgb(uint32_t hex) { return color_hex_to_rgb(hex); }

// The pixels set (non-black) in the canvas buffer.
std::vector<std::pair<int, int>> lit(const Canvas* c) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < c->height; ++y) {
    for (int x = 0; x < c->width; ++x) {
      const uint8_t* p = &c->draw_buf[(size_t(y) * c->width + x) * 3];
      if (p[0] | p[1] | p[2]) out.emplace_back(x, y);
    }
  }
  return out;
}

}  // namespace

TEST_F(CanvasTest, PixelsGoStraightIntoTheBufferInsideItsBounds) {
  with_displays([&](Screens s) {
    Canvas* c = canvas_alloc(s.front, 8, 4);
    EXPECT_TRUE(canvas_is_valid(c));
    canvas_draw_pixel(c, 0, 0, rgb(0x102030));
    EXPECT_EQ(c->draw_buf[0], 0x30);  // blue, green, red
    EXPECT_EQ(c->draw_buf[1], 0x20);
    EXPECT_EQ(c->draw_buf[2], 0x10);
    canvas_draw_pixel(c, 8, 0, rgb(0xFFFFFF));
    canvas_draw_pixel(c, -1, 2, rgb(0xFFFFFF));
    canvas_draw_pixel(c, 0, 4, rgb(0xFFFFFF));
    EXPECT_EQ(lit(c).size(), 1u);
    canvas_clear(c);
    EXPECT_TRUE(lit(c).empty());
    canvas_free(c);
  });
}

TEST_F(CanvasTest, ALineFromTheOriginToThreeOneTakesFourPixels) {
  with_displays([&](Screens s) {
    Canvas* c = canvas_alloc(s.front, 8, 4);
    canvas_draw_line(c, 0, 0, 3, 1);
    EXPECT_EQ(lit(c), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    canvas_clear(c);
    canvas_draw_line(c, 7, 3, -100000, 3);  // clipped pixel by pixel
    EXPECT_EQ(lit(c).size(), 8u);
    canvas_free(c);
  });
}

// Nested: nothing reaches the buffer until the outermost end.
TEST_F(CanvasTest, RectanglesAreRenderedAtTheOutermostEnd) {
  with_displays([&](Screens s) {
    Canvas* c = canvas_alloc(s.front, 72, 16);
    canvas_draw_begin(c);
    canvas_draw_begin(c);
    canvas_set_line_color(c, rgb(0xFF0000));
    canvas_set_fill_color(c, rgb(0x0000FF));
    canvas_draw_rect(c, 2, 2, 10, 6, true);
    canvas_draw_end(c);
    EXPECT_TRUE(lit(c).empty());
    canvas_draw_end(c);
    EXPECT_EQ(lit(c).size(), 60u);
    canvas_set_line_color(c, rgb(0x00FF00));
    canvas_draw_line(c, 20, 0, 40, 15);
    canvas_set_fill_color(c, rgb(0x202020));
    canvas_draw_begin(c);
    canvas_draw_rect(c, 50, 4, 8, 8, false);
    canvas_draw_end(c);
    expect_front("canvas_front");
    canvas_free(c);
  });
}

// A canvas of size 0 (from a request) would allocate 0 bytes, which stops
// the system: it is logged and stays empty, drawing on it does nothing.
TEST_F(CanvasTest, ACanvasOfSizeZeroIsEmptyAndSaysSo) {
  with_displays([&](Screens s) {
    for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-3, 4}, {100000, 100000}}) {
      Canvas* c = canvas_alloc(s.front, w, h);
      EXPECT_FALSE(canvas_is_valid(c));
      canvas_draw_begin(c);
      canvas_draw_rect(c, 0, 0, 4, 4, true);
      canvas_draw_end(c);
      canvas_draw_pixel(c, 0, 0, rgb(0xFFFFFF));
      canvas_draw_line(c, 0, 0, 3, 3);
      canvas_fill(c);
      canvas_clear(c);
      canvas_free(c);
    }
    EXPECT_NE(log().find("Unsupported canvas size: 0 x 4"), std::string::npos);
  });
}

TEST_F(CanvasTest, AnEndWithoutABeginStopsTheSystem) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) { canvas_draw_end(canvas_alloc(s.front, 2, 2)); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}
