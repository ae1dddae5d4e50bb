// The widgets of a running session: the time left, the progress line and
// the phase sign on the front display, in virtual time, with animation
// files of our own on the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lv_font_tavo.h"
#include "status_app/widgets/timer_indicator/timer_indicator.h"
#include "tavo/widgets/timer_bar/timer_bar.h"
#include "tavo/widgets/timer_label/timer_label.h"
#include "tavo_assets.h"
#include "widget_fixture.h"

namespace {

using tavo_assets::anim_file;
using tavo_assets::put;

using TimerWidgetsTest = WidgetStorageTest;

// ---- Timer label ---------------------------------------------------------

struct LabelCase {
  // The whole unsigned 32-bit range is allowed. The largest value gives 1193046 hours, 28 minutes
  // and 15 seconds.
  uint32_t time_s;
  // Minutes and seconds below an hour, hours and minutes from it on.
  const char* main;
  const char* seconds;  // null: hidden
  // The condensed font takes over at 36000 seconds, where the hours need a second digit.
  const lv_font_t* font;
};

// The cases sit on both sides of each change: 3599 and 3600 for the layout, 35999 and 36000 for
// the font.
TEST_F(TimerWidgetsTest, TheLabelShowsMinutesBelowAnHourAndHoursFromIt) {
  const LabelCase cases[] = {
      {59, "00:59", nullptr, &lv_font_ark_numerals_regular_10},
      {3599, "59:59", nullptr, &lv_font_ark_numerals_regular_10},
      {3600, "1:00", "00", &lv_font_ark_numerals_regular_10},
      {35999, "9:59", "59", &lv_font_ark_numerals_regular_10},
      {36000, "10:00", "00", &lv_font_ark_numerals_condensed_10},
      {4294967295u, "1193046:28", "15", &lv_font_ark_numerals_condensed_10},
  };
  with_displays([&](Screens s) {
    TimerLabel* label = timer_label_alloc(s.front);
    EXPECT_STREQ(lv_obj_get_class(&label->base.base)->name, "widget-timer-label");
    EXPECT_STREQ(lv_label_get_text(label->bottom_label), "LEFT");
    // One label goes through all the cases, so each call must also undo what the one before set,
    // such as hidden seconds or the font.
    for (const LabelCase& c : cases) {
      SCOPED_TRACE(c.time_s);
      timer_label_set_time(label, c.time_s);
      EXPECT_STREQ(lv_label_get_text(label->main_label), c.main);
      EXPECT_EQ(lv_obj_get_style_text_font(label->main_label, LV_PART_MAIN), c.font);
      EXPECT_EQ(lv_obj_has_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN), c.seconds == nullptr);
      // The text of the seconds is compared only where they are shown; while they are hidden it
      // does not matter.
      if (c.seconds != nullptr) {
        EXPECT_STREQ(lv_label_get_text(label->seconds_label), c.seconds);
      }
    }
    // None of the cases is 0, the value that starts the blink, so nothing may be animating.
    EXPECT_EQ(lv_anim_count_running(), 0u);
  });
}

TEST_F(TimerWidgetsTest, TheLabelLooksRightUnderAndOverAnHour) {
  with_displays([&](Screens s) {
    TimerLabel* under = timer_label_alloc(s.front);
    timer_label_set_time(under, 3599);
    TimerLabel* over = timer_label_alloc(s.front);
    timer_label_set_time(over, 3600);
    // Moves the second label 36 pixels to the right, half of the 72 pixel front, so that one
    // picture holds both layouts.
    widget_set_pos(timer_label_get_base(over), 36, 0);
    expect_front("timer_label_front");
  });
}

// At 0 the label fades out and in three times after half a second, and
// stays shown.
TEST_F(TimerWidgetsTest, TheLabelBlinksThreeTimesAtZero) {
  // Samples the label's opacity for 3 seconds and notes when it turns fully transparent, then
  // checks the number of those moments and the gaps between them.
  with_displays([&](Screens s) {
    TimerLabel* label = timer_label_alloc(s.front);
    timer_label_set_time(label, 0);
    EXPECT_STREQ(lv_label_get_text(label->main_label), "00:00");
    // Sampled every millisecond of device time; the animations run every
    // 16 ms, hence the margins.
    std::vector<uint32_t> dark_at;
    bool dark = false;
    uint32_t start = kova_get_tick();
    // The time comes from the device clock and not from a count of the passes, so it stays right
    // even if a pass takes more than 1 ms.
    for (uint32_t ms = 0; ms < 3000; ms = kova_get_tick() - start) {
      run_for(1);
      lv_opa_t opa = lv_obj_get_style_opa(&label->base.base, LV_PART_MAIN);
      if (ms < 500) {
        EXPECT_EQ(opa, LV_OPA_COVER) << ms;
      }
      // Only the change into the dark is noted. The flag holds the state of the last sample, so
      // several transparent samples in a row count as one blink.
      if (opa == LV_OPA_TRANSP && !dark) dark_at.push_back(ms);
      dark = opa == LV_OPA_TRANSP;
    }
    // An ASSERT, as the lines below index the three entries and must not run with fewer.
    ASSERT_EQ(dark_at.size(), 3u);
    // Each blink takes 332 ms: out over 166, back over 166.
    EXPECT_NEAR(dark_at[0], 500 + 166, 17);
    // (each pass ends on an animation step: 166 ms become up to 176)
    EXPECT_NEAR(dark_at[1] - dark_at[0], 332, 24);
    EXPECT_NEAR(dark_at[2] - dark_at[1], 332, 24);
    // Three blinks of 332 ms after the first 500 ms end at about 1496 ms, well before sampling
    // stops, so the label must be at rest and opaque.
    EXPECT_EQ(lv_obj_get_style_opa(&label->base.base, LV_PART_MAIN), LV_OPA_COVER);
    EXPECT_EQ(lv_anim_count_running(), 0u);
  });
}

// ---- Timer bar -----------------------------------------------------------

constexpr const char* kBarPath = "/ext/apps_assets/tavo/animations/bar_70x1.anim";

// The image's columns that lie over the bar.
int32_t visible_columns(TimerBar* bar) {
  // LVGL works out positions lazily, so without this the x and width below could be from before
  // the last change.
  lv_obj_update_layout(&bar->base.base);
  lv_obj_t* image = &bar->bar->base.base;
  // The image slides in from the left with a negative x. At half its value x is -35, and -35 + 70
  // leaves 35 columns; an image wholly outside counts as 0.
  return std::max(lv_obj_get_x(image) + lv_obj_get_width(image), int32_t{0});
}

TEST_F(TimerWidgetsTest, TheBarSlidesInAsTheValueGrows) {
  with_displays([&](Screens s) {
    ASSERT_TRUE(put(kBarPath, anim_file(60, 30, 70, 1, {0xFF2020, 0xFFA0A0})));
    TimerBar* bar = timer_bar_alloc(s.front);
    lv_obj_update_layout(&bar->base.base);
    EXPECT_EQ(widget_get_width(timer_bar_get_base(bar)), 70);
    EXPECT_EQ(widget_get_height(timer_bar_get_base(bar)), 1);
    TimerBarPreset preset{kBarPath, color_hex_to_rgb(0x303030)};
    timer_bar_set_preset(bar, &preset);
    EXPECT_TRUE(bar->bar->is_loaded);
    // The preset loads the file but plays nothing yet; the shimmer starts only with a value.
    EXPECT_TRUE(lv_timer_get_paused(bar->bar->timer));
    EXPECT_EQ(visible_columns(bar), 1);
    // One column stays visible even at 0. A quarter of 70 is 17.5 and rounds to 18, and values
    // outside 0 to 1 act like the nearer end. The steps back from 1 to 0.25 and from there to -1
    // check that the bar also shrinks.
    const std::pair<float, int32_t> cases[] = {{0.0f, 1}, {0.5f, 35}, {1.0f, 70}, {0.25f, 18}, {-1.0f, 1}, {2.0f, 70}};
    for (auto [value, columns] : cases) {
      SCOPED_TRACE(value);
      timer_bar_set_value(bar, value);
      EXPECT_EQ(visible_columns(bar), columns);
    }
    timer_bar_set_value(bar, 0.5f);
    widget_set_pos(timer_bar_get_base(bar), 1, 7);
    expect_front("timer_bar_front");
  });
}

TEST_F(TimerWidgetsTest, ARepeatedValueRestartsTheShimmerWithoutMovingTheBar) {
  with_displays([&](Screens s) {
    // At 100 frames a second the 60 frames take 600 ms, which the waits below depend on.
    ASSERT_TRUE(put(kBarPath, anim_file(60, 100, 70, 1, {0xFF2020})));
    TimerBar* bar = timer_bar_alloc(s.front);
    TimerBarPreset preset{kBarPath, color_hex_to_rgb(0x303030)};
    timer_bar_set_preset(bar, &preset);
    timer_bar_set_value(bar, 0.5f);  // on a bar not laid out yet
    EXPECT_EQ(visible_columns(bar), 35);
    run_for(200);
    // About 20 frames have passed after 200 ms. Being well past frame 1 is what makes the restart
    // below visible.
    EXPECT_GT(bar->bar->current_idx, 10u);
    // The position is kept from before the repeated call, which must rewind the animation and
    // leave the image where it is.
    int32_t x = lv_obj_get_x(&bar->bar->base.base);
    timer_bar_set_value(bar, 0.5f);
    EXPECT_LE(bar->bar->current_idx, 1u);  // frame 0 shown, 1 next
    EXPECT_EQ(lv_obj_get_x(&bar->bar->base.base), x);
    EXPECT_FALSE(lv_timer_get_paused(bar->bar->timer));
    // One pass of the 60 frames, then it rests.
    run_for(1000);
    // The wait of 1000 ms is longer than the 600 ms pass, so a range that does not loop has
    // reached frame 59 and stopped its timer.
    EXPECT_TRUE(lv_timer_get_paused(bar->bar->timer));
    EXPECT_EQ(bar->bar->current_range.end_idx, 59u);
    EXPECT_FALSE(bar->bar->current_range.loop);
    timer_bar_free(bar);
  });
}

TEST_F(TimerWidgetsTest, ABarWhoseAnimationIsMissingShowsTheTroughOnly) {
  with_displays([&](Screens s) {
    TimerBar* bar = timer_bar_alloc(s.front);
    TimerBarPreset preset{"/ext/apps_assets/tavo/animations/none.anim", color_hex_to_rgb(0x303030)};
    timer_bar_set_preset(bar, &preset);
    // Setting a value must also work when no animation has been loaded.
    timer_bar_set_value(bar, 0.5f);
    EXPECT_FALSE(bar->bar->is_loaded);
    EXPECT_NE(log().find("Failed to open file /ext/apps_assets/tavo/animations/none.anim"), std::string::npos);
    timer_bar_free(bar);
  });
}

// ---- Timer indicator -------------------------------------------------------

constexpr const char* kWork = "/ext/apps_assets/tavo/animations/work_40x8.anim";
constexpr const char* kRest = "/ext/apps_assets/tavo/animations/rest_40x8.anim";
constexpr const char* kWorkBig = "/ext/apps_assets/tavo/animations/work_big_70x8.anim";
constexpr const char* kRestBig = "/ext/apps_assets/tavo/animations/rest_big_70x8.anim";
constexpr const char* kOffToSimple = "/ext/apps_assets/tavo/animations/off_to_simple_70x8.anim";

// The plain signs are 40 pixels wide and the big ones 70. The width therefore tells how far the
// change from big to plain has come, and the file path tells which animation is playing.
class TimerIndicatorTest : public TimerWidgetsTest {
 protected:
  // Puts the five animations on the card (in a firmware thread) and makes
  // an indicator that plays them.
  TimerIndicator* make(Widget* parent) {
    EXPECT_TRUE(put(kWork, anim_file(8, 30, 40, 8, {0xFF0000})));
    EXPECT_TRUE(put(kRest, anim_file(8, 30, 40, 8, {0x00FF00})));
    EXPECT_TRUE(put(kWorkBig, anim_file(8, 30, 70, 8, {0xFF8080})));
    EXPECT_TRUE(put(kRestBig, anim_file(8, 30, 70, 8, {0x80FF80})));
    // Twenty frames at 30 a second last about 666 ms, which is also how long the sign takes to
    // shrink.
    EXPECT_TRUE(put(kOffToSimple, anim_file(20, 30, 70, 8, {0xFFFFFF})));
    TimerIndicator* t = timer_indicator_alloc(parent);
    // The first four paths stand in the order of the states: work, rest, big work, big rest. The
    // last one is the animation played between big work and work.
    TimerIndicatorAnimSources sources{{kWork, kRest, kWorkBig, kRestBig}, {kOffToSimple}};
    timer_indicator_set_anim_sources(t, &sources);
    return t;
  }
  // Returns a std::string so that EXPECT_EQ compares the text of the paths and not their
  // addresses.
  static std::string shown(TimerIndicator* t) { return timer_indicator_get_anim_image(t)->file_path; }
};

TEST_F(TimerIndicatorTest, FromWorkBigToWorkTheSignShrinksThenLoopsWork) {
  with_displays([&](Screens s) {
    TimerIndicator* t = make(s.front);
    // Max stands for no state set yet; as a value to set it is out of range.
    EXPECT_EQ(t->state, TimerIndicatorStateMax);
    EXPECT_STREQ(lv_obj_get_class(&t->base.base.base)->name, "widget-timer-indicator");
    timer_indicator_set_state(t, TimerIndicatorStateWorkBig);
    EXPECT_EQ(shown(t), kWorkBig);
    timer_indicator_set_state(t, TimerIndicatorStateWork);
    // The state is the new one at once, although the shrinking animation is still on show.
    EXPECT_EQ(t->state, TimerIndicatorStateWork);
    EXPECT_EQ(shown(t), kOffToSimple);
    EXPECT_FALSE(t->base.current_range.loop);
    lv_obj_t* obj = &t->base.base.base;
    std::vector<int32_t> widths;
    uint32_t start = kova_get_tick();
    // Takes the width every 10 ms until the work file replaces the shrinking one. The limit of 700
    // ms keeps the loop finite if that never happens.
    while (kova_get_tick() - start < 700) {
      run_for(10);
      if (shown(t) != kOffToSimple) break;
      widths.push_back(lv_obj_get_width(obj));
    }
    // A shrink of 666 ms sampled every 10 ms gives about 66 widths, so these bounds check how long
    // it lasts.
    ASSERT_GE(widths.size(), 60u);
    EXPECT_LE(widths.size(), 67u);
    EXPECT_GE(widths.front(), 60);
    EXPECT_LE(widths.back(), 41);
    // The width may stand still between two samples but never grow.
    for (size_t i = 1; i < widths.size(); ++i) EXPECT_LE(widths[i], widths[i - 1]);
    // After 666 ms: the work loop at its own width.
    EXPECT_EQ(shown(t), kWork);
    EXPECT_TRUE(t->base.current_range.loop);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_width(obj), 40);
    // The shrink sets a width of its own. Afterwards it must be back to following the content, or
    // the next sign of another width would not fit.
    EXPECT_EQ(lv_obj_get_style_width(obj, LV_PART_MAIN), LV_SIZE_CONTENT);
  });
}

TEST_F(TimerIndicatorTest, OtherChangesSwitchAtOnce) {
  const std::pair<TimerIndicatorState, TimerIndicatorState> cases[] = {
      {TimerIndicatorStateWorkBig, TimerIndicatorStateRest},
      {TimerIndicatorStateMax, TimerIndicatorStateWork},
      {TimerIndicatorStateRest, TimerIndicatorStateWork},
      {TimerIndicatorStateWork, TimerIndicatorStateRestBig},
  };
  const char* paths[] = {kWork, kRest, kWorkBig, kRestBig};
  for (auto [from, to] : cases) {
    SCOPED_TRACE(int(to));
    // Each pair gets new displays and a new indicator, so nothing carries over from the pair
    // before.
    with_displays([&](Screens s) {
      TimerIndicator* t = make(s.front);
      // Max means starting with no state. It is not passed on, as setting it stops the system.
      if (from != TimerIndicatorStateMax) timer_indicator_set_state(t, from);
      timer_indicator_set_state(t, to);
      // The state itself is the index, so the paths above must keep the order of the enum.
      EXPECT_EQ(shown(t), paths[to]);
      EXPECT_TRUE(t->base.current_range.loop);
      EXPECT_EQ(lv_anim_count_running(), 0u);
    });
  }
}

TEST_F(TimerIndicatorTest, TheWorkSignOnTheFront) {
  with_displays([&](Screens s) {
    TimerIndicator* t = make(s.front);
    timer_indicator_set_state(t, TimerIndicatorStateRest);
    // Centres the 40 x 8 sign on the 72 x 16 front: (72 - 40) / 2 = 16 and (16 - 8) / 2 = 4.
    widget_set_pos(&t->base.base, 16, 4);
    run_for(50);
    expect_front("timer_indicator_front");
  });
}

TEST_F(TimerIndicatorTest, DeletedWhileShrinkingLeavesNoAnimation) {
  with_displays([&](Screens s) {
    TimerIndicator* t = make(s.front);
    timer_indicator_set_state(t, TimerIndicatorStateWorkBig);
    timer_indicator_set_state(t, TimerIndicatorStateWork);
    // The shrink takes about 666 ms, so after 100 ms it is still under way when the widget is
    // freed.
    run_for(100);
    anim_image_free(timer_indicator_get_anim_image(t));
    EXPECT_EQ(lv_anim_count_running(), 0u);
    // Runs past the moment the shrink would have ended, so anything left to act on the freed
    // widget would do so here.
    run_for(700);
  });
}

TEST_F(TimerIndicatorTest, AStateOutOfRangeStopsTheSystem) {
  // A failed check ends the process, so the body runs in a child and its stderr is searched for
  // the condition that failed.
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) { timer_indicator_set_state(make(s.front), TimerIndicatorStateMax); });
      },
      ::testing::ExitedWithCode(86), failed_check("state < TimerIndicatorStateMax"));
}

TEST_F(TimerWidgetsTest, NullSourcesStopTheSystem) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) {
          // The rest path is null. Setting the sources must stop already, before any state asks
          // for that file, so no animations are put on the card.
          TimerIndicatorAnimSources sources{{kWork, nullptr, kWorkBig, kRestBig}, {kOffToSimple}};
          timer_indicator_set_anim_sources(timer_indicator_alloc(s.front), &sources);
        });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

}  // namespace
