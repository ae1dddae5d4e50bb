// The flex layout: new children stretched across, the gap, and the grow of
// its own children only.
#include <gtest/gtest.h>

#include "gui/modules/flex_layout/flex_layout.h"
#include "widget_fixture.h"

using FlexLayoutTest = WidgetTest;

// Neither child is given a width, so the width read back later can only come from the column.
TEST_F(FlexLayoutTest, AColumnStretchesANewChildToItsWidthAndSpacesRows) {
  with_displays([&](Screens s) {
    FlexLayout* column = flex_layout_alloc(s.back, FlexLayoutTypeColumn);
    Widget* a = widget_alloc(flex_layout_get_base(column));
    Widget* b = widget_alloc(flex_layout_get_base(column));
    widget_set_height(a, 10);
    widget_set_height(b, 10);
    flex_layout_set_spacing(column, 4);
    EXPECT_EQ(lv_obj_get_style_pad_row(&column->base.base, LV_PART_MAIN), 4);
    // LVGL computes positions and sizes lazily, so the layout is forced here before they are read.
    lv_obj_update_layout(&column->base.base);
    EXPECT_EQ(widget_get_width(a), 160);
    // The second row starts after the first row's height and the gap: 10 + 4 = 14.
    EXPECT_EQ(lv_obj_get_y(&b->base) - lv_obj_get_y(&a->base), 14);
    widget_set_background_color(a, color_hex_to_rgb(0xFFFFFF), 1.0f);
    widget_set_background_color(b, color_hex_to_rgb(0x808080), 1.0f);
    expect_back("flex_layout_back");
    flex_layout_free(column);
  });
}

// The stranger hangs on the front screen itself, not on the row, so asking the row to grow it must
// leave its style alone.
TEST_F(FlexLayoutTest, ARowStretchesHeightsAndGrowsOnlyItsOwnChildren) {
  with_displays([&](Screens s) {
    FlexLayout* row = flex_layout_alloc(s.front, FlexLayoutTypeRow);
    Widget* a = widget_alloc(flex_layout_get_base(row));
    Widget* b = widget_alloc(flex_layout_get_base(row));
    Widget* stranger = widget_alloc(s.front);
    widget_set_width(a, 10);
    widget_set_width(b, 10);
    flex_layout_set_spacing(row, 2);
    EXPECT_EQ(lv_obj_get_style_pad_column(&row->base.base, LV_PART_MAIN), 2);
    flex_layout_set_child_widget_grow(row, b, 1);
    flex_layout_set_child_widget_grow(row, stranger, 1);
    // The request for a foreign child is dropped without stopping the system, and its grow factor
    // stays at 0.
    EXPECT_EQ(lv_obj_get_style_flex_grow(&stranger->base, LV_PART_MAIN), 0);
    lv_obj_update_layout(&row->base.base);
    EXPECT_EQ(widget_get_height(a), 16);
    // Growing replaces the width of 10 set above: b gets what the fixed child and the gap leave of
    // the 72 pixels, which is 60.
    EXPECT_EQ(widget_get_width(b), 72 - 10 - 2);
    flex_layout_free(row);
  });
}

TEST_F(FlexLayoutTest, AnUnknownTypeStopsTheSystem) {
  // The body runs in a child process of the test, which must end with code 86 and this message.
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) { flex_layout_alloc(s.front, FlexLayoutTypeMax); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}
