// The snapshot image: the front display's frame copied, blurred and dimmed.
#include <gtest/gtest.h>

#include <vector>

#include "gui/modules/snap_image/snap_image.h"
#include "widget_fixture.h"

using SnapImageTest = WidgetTest;

// One white pixel in the middle of a 5 x 5 black picture.
std::vector<uint8_t> dot() {
  std::vector<uint8_t> px(5 * 5 * 3, 0);
  for (int c = 0; c < 3; ++c) px[(2 * 5 + 2) * 3 + c] = 225;
  return px;
}

TEST(SnapImageBlur, StrengthGivesTheNumberOfPasses) {
  std::vector<uint8_t> px = dot();
  snap_image_blur(px.data(), 5, 5, 126);
  EXPECT_EQ(px, dot());
  snap_image_blur(px.data(), 5, 5, 127);  // one pass: a ninth on the 3 x 3 around
  EXPECT_EQ(px[(1 * 5 + 1) * 3], 25);
  EXPECT_EQ(px[(2 * 5 + 2) * 3], 25);
  EXPECT_EQ(px[0], 0);
  px = dot();
  snap_image_blur(px.data(), 5, 5, 255);  // two passes: the corner gets 25 / 9
  EXPECT_EQ(px[0], 2);
  EXPECT_EQ(px[(2 * 5 + 2) * 3], 25);
}

TEST(SnapImageDim, FullStrengthIsBlack) {
  std::vector<uint8_t> px(3, 200);
  snap_image_dim(px.data(), 1, 1, 255);
  EXPECT_EQ(px, std::vector<uint8_t>(3, 0));
}

TEST_F(SnapImageTest, ACaptureCopiesTheFrameAndAppliesTheEffects) {
  with_displays([&](Screens s) {
    Widget* box = widget_alloc(s.front);
    widget_set_size(box, 10, 4);
    widget_set_background_color(box, color_hex_to_rgb(0xFFFFFF), 1.0f);
    refresh();
    SnapImage* snap = snap_image_alloc(s.front);
    EXPECT_EQ(snap->canvas_buf_size, 72u * 16u * 3u);
    snap_image_capture_display(snap);
    EXPECT_EQ(std::vector<uint8_t>(snap->canvas_buf, snap->canvas_buf + snap->canvas_buf_size), front_frame());
    snap_image_set_effect(snap, SnapImageEffectDim, 128);
    snap_image_capture_display(snap);
    EXPECT_LT(snap->canvas_buf[0], 0xFF);
    EXPECT_GT(snap->canvas_buf[0], 0);
    // Blurred and dimmed over the box it copied, the box itself hidden.
    snap_image_set_effect(snap, SnapImageEffectBlur, 255);
    snap_image_capture_display(snap);
    widget_set_visible(box, false);
    expect_front("snap_image_front");
    snap_image_free(snap);
    widget_free(box);
  });
}
