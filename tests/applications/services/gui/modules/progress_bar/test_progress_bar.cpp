// The progress bar: the fill's width is the value's share of the bar.
#include <gtest/gtest.h>

#include "gui/modules/progress_bar/progress_bar.h"
#include "widget_fixture.h"

using ProgressBarTest = WidgetTest;

TEST_F(ProgressBarTest, FiftyPercentFillsHalfTheBar) {
  with_displays([&](Screens s) {
    ProgressBar* bar = progress_bar_alloc(s.front);
    widget_set_size(progress_bar_get_base(bar), 40, 4);
    // LVGL settles sizes lazily, so the layout is brought up to date before each width is read;
    // without that, lv_obj_get_width could still return the size from before the change.
    lv_obj_update_layout(&bar->base.base);
    EXPECT_EQ(lv_obj_get_width(bar->bar), 0);
    progress_bar_set_value(bar, 50);
    lv_obj_update_layout(&bar->base.base);
    // 50 percent of the 40 pixel bar is 20.
    EXPECT_EQ(lv_obj_get_width(bar->bar), 20);
    EXPECT_EQ(lv_obj_get_height(bar->bar), 4);
    EXPECT_STREQ(lv_obj_get_class(bar->bar)->name, "widget-progress-bar-fill");
    expect_front("progress_bar_front");
    progress_bar_free(bar);
  });
}
