// The label widget on both displays: its own copy of the text, wrapping in
// a fixed width, content size otherwise, and the theme's fonts.
#include <gtest/gtest.h>

#include <string>

#include "gui/modules/label/label.h"
#include "lv_font_tavo.h"
#include "widget_fixture.h"

using LabelTest = WidgetTest;

// The first label has its width set and the second does not; that is the only difference between
// the two modes.
TEST_F(LabelTest, AFixedWidthWrapsAndContentWidthFollowsTheText) {
  with_displays([&](Screens s) {
    Label* wrapped = label_alloc(s.back);
    label_set_text(wrapped, "A long line of text that cannot fit in one hundred pixels");
    widget_set_width(label_get_base(wrapped), 100);
    Label* content = label_alloc(s.back);
    label_set_text(content, "Short");
    // Moves the short label down, clear of the wrapped lines, for the picture.
    widget_set_pos_y(label_get_base(content), 60);
    lv_obj_update_layout(&s.back->base);
    EXPECT_EQ(widget_get_width(label_get_base(wrapped)), 100);
    EXPECT_EQ(lv_obj_get_width(wrapped->label), 100);
    // Taller than a single line of its font, which shows that the text wrapped and was not cut.
    EXPECT_GT(lv_obj_get_height(wrapped->label), lv_font_get_line_height(lv_theme_get_font_normal(wrapped->label)));
    EXPECT_LT(widget_get_width(label_get_base(content)), 50);
    // Without a set width, the widget and the LVGL label inside it both shrink to the text.
    EXPECT_EQ(lv_obj_get_width(content->label), widget_get_width(label_get_base(content)));
    expect_back("label_back");
    label_free(wrapped);
    label_free(content);
  });
}

TEST_F(LabelTest, TheLabelShowsItsOwnCopy) {
  with_displays([&](Screens s) {
    Label* label = label_alloc(s.front);
    std::string text = "WORK";
    label_set_text(label, text.c_str());
    // The longer text overwrites or moves the string's buffer, so a label that had kept the
    // caller's pointer would no longer read "WORK".
    text = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
    EXPECT_STREQ(lv_label_get_text(label->label), "WORK");
    // Formatting replaces the earlier text, and the padding turns 4 and 5 into 04:05.
    label_set_text_fmt(label, "%02d:%02d", 4, 5);
    EXPECT_STREQ(lv_label_get_text(label->label), "04:05");
    label_set_text_font_size(label, LabelFontSizeLarge);
    EXPECT_EQ(lv_obj_get_style_text_font(label->label, LV_PART_MAIN), &lv_font_ark_numerals_regular_10);
    label_set_text_align(label, LV_TEXT_ALIGN_CENTER);
    label_set_line_spacing(label, 2);
    EXPECT_EQ(lv_obj_get_style_text_line_space(label->label, LV_PART_MAIN), 2);
    expect_front("label_front");
    label_free(label);
  });
}

TEST_F(LabelTest, AnUnknownFontSizeStopsTheSystem) {
  // The cast passes a value outside the known sizes; the label stops the system with its own
  // message rather than falling back to a default font.
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) { label_set_text_font_size(label_alloc(s.front), LabelFontSize(3)); });
      },
      ::testing::ExitedWithCode(86), "Label: unknown font size");
}
