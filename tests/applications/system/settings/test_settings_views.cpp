// The settings application's views on both displays: the slider as the
// Sound screen sets it up, its keys and limits, and the status view of the
// reboot screen. Pictures are files made by the test on the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/views/slider_view/slider_view.h"
#include "settings/views/status_view/status_view.h"
#include "tavo_assets.h"
#include "widget_fixture.h"

namespace {

using tavo_assets::bin_image;
using tavo_assets::put;

// These are the bare card paths that put takes; the views get the same paths through c_path, so a
// file is written and loaded under one name.
constexpr const char* kOnPath = "/ext/apps_assets/settings/images/sound_on_back_12x12.bin";
constexpr const char* kOffPath = "/ext/apps_assets/settings/images/sound_off_back_12x12.bin";
constexpr const char* kSpinnerFrontPath = "/ext/apps_assets/settings/images/spinner_front_7x7.bin";
constexpr const char* kSpinnerPath = "/ext/apps_assets/settings/images/spinner_back_16x16.bin";

// LVGL picks a file system driver by the letter before the colon, so an image source needs this
// form: "/ext/a.bin" becomes "C:/ext/a.bin".
std::string c_path(const char* path) { return std::string("C:") + path; }

// A speaker with waves, and one crossed out.
// clang-format off
const std::vector<std::string> kOn = {
    "     #      ", "    ##   #  ", "   ###  # # ", "#####  #  # ", "#####    # #",
    "#####  #  ##", "#####  #  ##", "#####    # #", "   ###  #  #", "    ##   # #",
    "     #    # ", "            ",
};
// clang-format on
// clang-format off
const std::vector<std::string> kOff = {
    "     #      ", "    ##      ", "   ###      ", "#####  #   #", "#####   # # ",
    "#####    #  ", "#####   # # ", "#####  #   #", "   ###      ", "    ##      ",
    "     #      ", "            ",
};
// clang-format on

class SettingsViewsTest : public WidgetStorageTest {
 protected:
  // Runs the body with both displays up and the card readable by LVGL, which the tests need before
  // a view can load a picture by its path.
  void with_card(std::function<void(Screens)> body) {
    with_displays([&](Screens s) {
      lv_storage_driver_init();
      body(s);
    });
  }
  // Call this before building a slider with level images, so that the files are there when a view
  // opens them.
  static void put_icons() {
    EXPECT_TRUE(put(kOnPath, bin_image(kOn, 0xFFFFFF)));
    EXPECT_TRUE(put(kOffPath, bin_image(kOff, 0xFFFFFF)));
  }
  // As the Sound screen sets it up.
  static SliderView* sound_slider(Widget* parent, int32_t level) {
    // The range is set before the value because a value is clamped to the range in force when it
    // is set.
    SliderView* slider = slider_view_alloc(parent);
    slider_view_set_range(slider, 0, 100);
    slider_view_set_step(slider, 5);
    slider_view_set_value(slider, level);
    slider_view_set_suffix(slider, "%");
    slider_view_set_bar_gradient(slider, color_hex_to_rgb(0x104224), color_hex_to_rgb(0x16A34A));
    // The number beside an image is the lowest value it is shown for: 5 shows the one added for 1,
    // and 0 falls to the one added for 0.
    slider_view_add_level_image(slider, 1, c_path(kOnPath).c_str());
    slider_view_add_level_image(slider, 0, c_path(kOffPath).c_str());
    return slider;
  }
  static bool key(SliderView* slider, InputKey key, InputType type = InputTypeShort) {
    InputEvent event{key, type, 0, 0};
    // The event goes straight to the slider's base widget, past any focus or routing. The result
    // tells whether the slider consumed it, which the tests use to see a key refused at a limit.
    return widget_input(slider_view_get_base(slider), &event);
  }
  static std::string text(const SliderView* slider) { return lv_label_get_text(slider->value_label); }
  static const void* shown_source(const SliderView* slider) {
    // For a picture loaded from a file, LVGL gives back the path string, so callers may cast the
    // result to const char*. It is null while no image is active, and must then not be made into a
    // std::string.
    return slider->active_image != nullptr ? lv_image_get_src(slider->active_image) : nullptr;
  }
};

// Collects what the slider reports, in order, so that a test can check both the values and how
// often the callback ran. The object is passed as the context pointer and must outlive the key
// presses.
struct Reported {
  std::vector<int32_t> values;
  static void callback(int32_t value, void* context) { static_cast<Reported*>(context)->values.push_back(value); }
};

TEST_F(SettingsViewsTest, TheSoundSliderShowsItsValueIconAndBarOnBothDisplays) {
  with_card([&](Screens s) {
    put_icons();
    SliderView* front = sound_slider(s.front, 50);
    SliderView* back = sound_slider(s.back, 50);
    EXPECT_EQ(text(front), "50%");
    EXPECT_EQ(lv_bar_get_value(back->bar), 50);
    // The pictures are compared while both sliders still exist; the frees have to stay below these
    // two lines.
    expect_front("slider_view_front");
    expect_back("slider_view_back");
    slider_view_free(front);
    slider_view_free(back);
  });
}

// Up at the top is not consumed and changes nothing; Down from 5 gives 0,
// the "off" icon and a disabled left arrow.
TEST_F(SettingsViewsTest, TheKeysStepTheValueAndStopAtTheLimits) {
  with_card([&](Screens s) {
    put_icons();
    SliderView* slider = sound_slider(s.back, 100);
    Reported reported;
    slider_view_set_callback(slider, Reported::callback, &reported);
    // The slider starts at its upper limit, so the right arrow is disabled before any key arrives;
    // the first step down enables it again.
    EXPECT_TRUE(lv_obj_has_state(slider->right_arrow_label, LV_STATE_DISABLED));
    EXPECT_FALSE(key(slider, InputKeyUp));
    EXPECT_EQ(slider_view_get_value(slider), 100);
    EXPECT_TRUE(reported.values.empty());
    EXPECT_TRUE(key(slider, InputKeyDown));
    EXPECT_FALSE(lv_obj_has_state(slider->right_arrow_label, LV_STATE_DISABLED));
    EXPECT_FALSE(key(slider, InputKeyDown, InputTypeLong));  // only Short events step
    EXPECT_FALSE(key(slider, InputKeyOk));
    // One report for four keys: Up at 100, the long Down and Ok leave no entry, and the short Down
    // gives 100 - 5 = 95.
    EXPECT_EQ(reported.values, (std::vector<int32_t>{95}));

    slider_view_set_value(slider, 5);
    EXPECT_EQ(reported.values.size(), 1u);  // a value set from outside is not reported
    // 5 is at or above level 1, so the "on" picture is still shown one step before zero.
    EXPECT_EQ(std::string(static_cast<const char*>(shown_source(slider))), c_path(kOnPath));
    EXPECT_TRUE(key(slider, InputKeyDown));
    EXPECT_EQ(text(slider), "0%");
    EXPECT_EQ(std::string(static_cast<const char*>(shown_source(slider))), c_path(kOffPath));
    EXPECT_TRUE(lv_obj_has_state(slider->left_arrow_label, LV_STATE_DISABLED));
    EXPECT_FALSE(key(slider, InputKeyDown));
    // The second Down at 0 is refused and adds no second 0 to the list.
    EXPECT_EQ(reported.values, (std::vector<int32_t>{95, 0}));
    slider_view_free(slider);
  });
}

// A step that does not divide the range still ends at the limit.
TEST_F(SettingsViewsTest, RangesClampTheValueAndStepsEndAtTheLimits) {
  with_card([&](Screens s) {
    SliderView* slider = slider_view_alloc(s.front);
    slider_view_set_range(slider, 0, 100);
    slider_view_set_value(slider, 80);
    // Narrowing the range moves a value that no longer fits: 80 becomes the new upper limit, 20.
    slider_view_set_range(slider, 10, 20);
    EXPECT_EQ(slider_view_get_value(slider), 20);
    slider_view_set_value(slider, 3);
    EXPECT_EQ(slider_view_get_value(slider), 10);
    EXPECT_EQ(text(slider), "10");             // no suffix
    EXPECT_EQ(shown_source(slider), nullptr);  // no images
    // From 10, the first Up gives 17; the second would give 24 and is cut to 20. It is still
    // consumed, because the value changed.
    slider_view_set_step(slider, 7);
    EXPECT_TRUE(key(slider, InputKeyUp));
    EXPECT_TRUE(key(slider, InputKeyUp));
    EXPECT_EQ(slider_view_get_value(slider), 20);
    // A null suffix is accepted and stands for none, so the label is the bare number.
    slider_view_set_suffix(slider, nullptr);
    EXPECT_EQ(text(slider), "20");
    slider_view_free(slider);
  });
}

TEST_F(SettingsViewsTest, TheRebootStatusShowsItsPictureAndText) {
  with_card([&](Screens s) {
    std::vector<std::string> spinner(16, std::string(16, ' '));
    // Draws a square outline in rows and columns 2 and 13, which leaves a margin of two cells on
    // each side of the 16x16 picture.
    for (int i = 2; i < 14; ++i) spinner[2][i] = spinner[13][i] = spinner[i][2] = spinner[i][13] = '#';
    EXPECT_TRUE(put(kSpinnerPath, bin_image(spinner, 0xFFFFFF)));
    EXPECT_TRUE(
        put(kSpinnerFrontPath,
            bin_image({" ##### ", "#     #", "#  #  #", "#  ## #", "#     #", "#     #", " ##### "}, 0x20FF20)));
    StatusView* front = status_view_alloc(s.front);
    status_view_set_icon(front, c_path(kSpinnerFrontPath).c_str());
    status_view_set_header(front, "Restarting device...");
    StatusView* back = status_view_alloc(s.back);
    status_view_set_icon(back, c_path(kSpinnerPath).c_str());
    status_view_set_header(back, "Restarting device...");
    status_view_set_additional_text(back, "Please wait");
    // The same path again loads the file again (and still shows it).
    status_view_set_icon(back, c_path(kSpinnerPath).c_str());
    // The string passed to status_view_set_icon died at the end of that statement, so this also
    // shows that the path was kept as a copy.
    EXPECT_EQ(std::string(static_cast<const char*>(lv_image_get_src(back->icon))), c_path(kSpinnerPath));
    expect_front("status_view_front");
    expect_back("status_view_back");
    status_view_free(front);
    status_view_free(back);
  });
}

using SettingsViewsDeathTest = SettingsViewsTest;

TEST_F(SettingsViewsDeathTest, AnEmptyRangeOrAZeroStepStopsTheSystem) {
  // EXPECT_EXIT runs its statement in a child process, so the stop does not end the test program.
  // The log goes to stderr because the expected message is matched against the child's stderr. The
  // slider is not freed, since the child ends inside the call. The range 5 to 4 has its minimum
  // above its maximum.
  EXPECT_EXIT(with_card([&](Screens s) {
                log_to_stderr();
                slider_view_set_range(slider_view_alloc(s.front), 5, 4);
              }),
              testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(with_card([&](Screens s) {
                log_to_stderr();
                slider_view_set_step(slider_view_alloc(s.front), 0);
              }),
              testing::ExitedWithCode(86), "kova_check failed");
}

}  // namespace
