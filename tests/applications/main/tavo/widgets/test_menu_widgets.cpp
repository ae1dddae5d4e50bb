// The focus timer's menu and overlay widgets on the front display: the
// animated menu driven by keys, the overview's columns lighting up and the
// cycle counter growing and blinking, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavo/widgets/anim_menu/anim_menu.h"
#include "tavo/widgets/overview_label/overview_label.h"
#include "tavo/widgets/progress_view/progress_view.h"
#include "tavo_assets.h"
#include "widget_fixture.h"

namespace {

using tavo_assets::anim_file;
using tavo_assets::bin_image;
using tavo_assets::put;

constexpr const char* kTickPath = "/ext/apps_assets/tavo/images/tick_red_6x5.bin";

class MenuWidgetsTest : public WidgetStorageTest {
 protected:
  // Images name their files as "C:/ext/...": the library reads them from
  // the card through the storage driver.
  void with_card(std::function<void(Screens)> body) {
    with_displays([&](Screens s) {
      lv_storage_driver_init();
      body(s);
    });
  }
  static void put_tick() {
    EXPECT_TRUE(put(kTickPath, bin_image({"     #", "    # ", "#  #  ", " ##   ", "  #   "}, 0xFF2020)));
  }
};

// ---- Progress view ---------------------------------------------------------

TEST_F(MenuWidgetsTest, OneOfThreeShowsTheCountAndBlinksTheNextSegment) {
  with_card([&](Screens s) {
    put_tick();
    ProgressView* v = progress_view_alloc(s.front);
    progress_view_set_progress(v, 1, 3);
    EXPECT_STREQ(lv_label_get_text(v->progress_label), "1/3");
    int32_t full = lv_obj_get_width(lv_obj_get_parent(v->done_bar));
    EXPECT_EQ(full, 68);  // 72 less the padding of 2 on each side
    int32_t step = full / 3;
    run_for(1100);  // the grow has run
    EXPECT_EQ(lv_obj_get_width(v->done_bar), step - 1);
    EXPECT_EQ(lv_obj_get_width(v->next_bar), step + 1);
    // The next segment's colour keeps changing.
    std::vector<uint32_t> colours;
    for (int i = 0; i < 20; ++i) {
      run_for(100);
      colours.push_back(lv_color_to_u32(lv_obj_get_style_bg_color(v->next_bar, LV_PART_MAIN)));
    }
    std::sort(colours.begin(), colours.end());
    EXPECT_GT(std::unique(colours.begin(), colours.end()) - colours.begin(), 5);
    progress_view_free(v);
  });
}

TEST_F(MenuWidgetsTest, AtTheLastCycleTheDoneBarFillsAndNothingBlinks) {
  with_card([&](Screens s) {
    put_tick();
    ProgressView* v = progress_view_alloc(s.front);
    progress_view_set_progress(v, 1, 3);
    run_for(1000);
    progress_view_set_progress(v, 3, 3);
    EXPECT_STREQ(lv_label_get_text(v->progress_label), "3/3");
    run_for(1100);
    int32_t full = lv_obj_get_width(lv_obj_get_parent(v->done_bar));
    EXPECT_EQ(lv_obj_get_width(v->done_bar), full - 1);
    EXPECT_EQ(lv_obj_get_width(v->next_bar), 0);
    EXPECT_EQ(lv_anim_count_running(), 0u);
    expect_front("progress_view_done_front");
  });
}

TEST_F(MenuWidgetsTest, TheProgressViewMidSession) {
  with_card([&](Screens s) {
    put_tick();
    ProgressView* v = progress_view_alloc(s.front);
    progress_view_set_progress(v, 1, 3);
    run_for(1000);
    expect_front("progress_view_front");
  });
}

// The cycle count lowered below the cycles already done: shown as complete
// with a log line, not a stop of the system.
TEST_F(MenuWidgetsTest, MoreDoneThanTotalShowsComplete) {
  with_card([&](Screens s) {
    put_tick();
    ProgressView* v = progress_view_alloc(s.front);
    progress_view_set_progress(v, 4, 2);
    EXPECT_STREQ(lv_label_get_text(v->progress_label), "2/2");
    EXPECT_NE(log().find("4 done of 2, shown as complete"), std::string::npos);
    run_for(1100);
    EXPECT_EQ(lv_obj_get_width(v->done_bar), lv_obj_get_width(lv_obj_get_parent(v->done_bar)) - 1);
    progress_view_set_progress(v, 0, 0);  // no cycles at all: an empty bar
    EXPECT_STREQ(lv_label_get_text(v->progress_label), "0/0");
    run_for(1100);
    EXPECT_EQ(lv_obj_get_width(v->done_bar), 0);
    EXPECT_EQ(lv_anim_count_running(), 0u);
  });
}

TEST_F(MenuWidgetsTest, AMissingTickLeavesAnEmptyImage) {
  with_card([&](Screens s) {
    ProgressView* v = progress_view_alloc(s.front);
    progress_view_set_progress(v, 1, 3);
    EXPECT_NE(log().find("Failed to load C:/ext/apps_assets/tavo/images/tick_red_6x5.bin"), std::string::npos);
    lv_obj_t* tick = lv_obj_get_child(lv_obj_get_child(&v->base.base, 0), 1);
    EXPECT_EQ(lv_image_get_src(tick), nullptr);
    refresh();
    progress_view_free(v);
  });
}

// ---- Overview label ----------------------------------------------------------

TEST_F(MenuWidgetsTest, MinutesAreShownInMinutesOrHours) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "0m"}, {5, "5m"}, {20, "20m"}, {59, "59m"}, {60, "1h"}, {65, "1:05"}, {90, "1:30"}, {480, "8h"},
      {4294967295u, "71582788:15"},
  };
  for (auto [minutes, text] : cases) {
    char out[24];
    overview_label_format_time(out, sizeof out, minutes);
    EXPECT_STREQ(out, text) << minutes;
  }
}

TEST_F(MenuWidgetsTest, WorkLightsUpFirstThenRest) {
  with_displays([&](Screens s) {
    OverviewLabel* o = overview_label_alloc(s.front);
    overview_label_set_intervals(o, 20, 5);
    EXPECT_STREQ(lv_label_get_text(o->columns[0].bottom_label), "20m");
    EXPECT_STREQ(lv_label_get_text(o->columns[1].bottom_label), "5m");
    auto top = [&](int i) { return lv_color_to_u32(lv_obj_get_style_text_color(o->columns[i].top_label, LV_PART_MAIN)); };
    const uint32_t dim = 0xFF3F444D;
    run_for(500);
    EXPECT_EQ(top(0), 0xFFFF0000u);
    EXPECT_EQ(top(1), dim);
    expect_front("overview_label_front");
    run_for(1000);  // 1500 ms
    EXPECT_EQ(top(0), dim);
    EXPECT_EQ(top(1), 0xFF13F562u);
    run_for(1000);  // 2500 ms
    EXPECT_EQ(top(0), dim);
    EXPECT_EQ(top(1), dim);
    EXPECT_EQ(lv_anim_count_running(), 0u);
    overview_label_set_intervals(o, 480, 65);
    EXPECT_STREQ(lv_label_get_text(o->columns[0].bottom_label), "8h");
    EXPECT_STREQ(lv_label_get_text(o->columns[1].bottom_label), "1:05");
    overview_label_free(o);
  });
}

TEST_F(MenuWidgetsTest, AnOverviewDeletedWhileLitLeavesNoAnimation) {
  with_displays([&](Screens s) {
    OverviewLabel* o = overview_label_alloc(s.front);
    run_for(300);
    overview_label_free(o);
    EXPECT_EQ(lv_anim_count_running(), 0u);
    run_for(2000);
  });
}

// ---- Animated menu -------------------------------------------------------------

constexpr const char* kMenuPath = "/ext/apps_assets/tavo/animations/menu_72x16.anim";

struct Reports {
  std::vector<uint32_t> items;
};
void report(uint32_t index, void* context) { static_cast<Reports*>(context)->items.push_back(index); }

bool press(AnimMenu* m, InputKey key, InputType type = InputTypeShort) {
  InputEvent e{key, type, 0, 0};
  return widget_input(&m->base.base, &e);
}

TEST_F(MenuWidgetsTest, TheFramesOfEachItem) {
  with_displays([&](Screens s) {
    AnimMenu* m = anim_menu_alloc(s.front);
    m->idle_frames = 10;
    m->transition_frames = 5;
    auto idle1 = anim_menu_calc_idle_range(m, 1);
    auto move0 = anim_menu_calc_transition_range(m, 0);
    auto move1 = anim_menu_calc_transition_range(m, 1);
    EXPECT_EQ(anim_menu_calc_idle_range(m, 0).end, 9u);
    EXPECT_EQ(idle1.begin, 15u);
    EXPECT_EQ(idle1.end, 24u);
    EXPECT_EQ(move0.begin, 10u);
    EXPECT_EQ(move0.end, 14u);
    EXPECT_EQ(move1.begin, 25u);
    EXPECT_EQ(move1.end, 29u);
  });
}

TEST_F(MenuWidgetsTest, UpMovesToTheSecondItemThroughItsTransition) {
  with_displays([&](Screens s) {
    // Item 0 idles red, moves white, item 1 idles green, moves back blue.
    std::vector<uint32_t> colours;
    for (uint32_t c : {0xFF0000u, 0xFFFFFFu, 0x00FF00u, 0x0000FFu}) colours.insert(colours.end(), 8, c);
    ASSERT_TRUE(put(kMenuPath, anim_file(32, 50, 72, 16, colours)));
    AnimMenu* m = anim_menu_alloc(s.front);
    Reports reports;
    anim_menu_set_callback(m, report, &reports);
    ASSERT_TRUE(anim_menu_set_source(m, kMenuPath, 8, 8));
    EXPECT_EQ(m->base.current_range.begin_idx, 0u);
    EXPECT_EQ(m->base.current_range.end_idx, 7u);
    EXPECT_TRUE(m->base.current_range.loop);
    EXPECT_TRUE(press(m, InputKeyDown));  // on the first item: nothing
    EXPECT_EQ(m->current_idx, 0u);
    EXPECT_EQ(m->base.current_range.end_idx, 7u);
    EXPECT_TRUE(press(m, InputKeyUp));
    EXPECT_EQ(m->current_idx, 1u);
    EXPECT_EQ(m->base.current_range.begin_idx, 8u);
    EXPECT_EQ(m->base.current_range.end_idx, 15u);
    EXPECT_FALSE(m->base.current_range.loop);
    EXPECT_TRUE(m->base.has_waiting_range);
    EXPECT_EQ(m->base.waiting_range.begin_idx, 16u);
    EXPECT_EQ(m->base.waiting_range.end_idx, 23u);
    run_for(400);
    EXPECT_TRUE(m->base.current_range.loop);
    EXPECT_TRUE(press(m, InputKeyUp));  // on the second item: nothing
    EXPECT_EQ(m->current_idx, 1u);
    EXPECT_TRUE(press(m, InputKeyOk));
    EXPECT_TRUE(press(m, InputKeyDown));
    EXPECT_EQ(m->current_idx, 0u);
    EXPECT_TRUE(press(m, InputKeyStart));
    EXPECT_EQ(reports.items, (std::vector<uint32_t>{1, 0}));
    // Not handled: other keys and other types.
    EXPECT_FALSE(press(m, InputKeyBack));
    EXPECT_FALSE(press(m, InputKeyUp, InputTypeLong));
    EXPECT_FALSE(press(m, InputKeyOk, InputTypeRepeat));
    EXPECT_EQ(m->current_idx, 0u);
    EXPECT_EQ(reports.items.size(), 2u);
  });
}

TEST_F(MenuWidgetsTest, AMenuWithoutItsFileStillMovesAndReports) {
  with_displays([&](Screens s) {
    AnimMenu* m = anim_menu_alloc(s.front);
    Reports reports;
    anim_menu_set_callback(m, report, &reports);
    EXPECT_FALSE(anim_menu_set_source(m, "/ext/apps_assets/tavo/animations/none.anim", 8, 8));
    EXPECT_FALSE(m->is_loaded);
    EXPECT_EQ(m->idle_frames, 0u);
    EXPECT_TRUE(press(m, InputKeyUp));
    EXPECT_EQ(m->current_idx, 1u);
    EXPECT_TRUE(press(m, InputKeyOk));
    EXPECT_EQ(reports.items, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(lv_timer_get_paused(m->base.timer));
  });
}

TEST_F(MenuWidgetsTest, AZeroFrameCountStopsTheSystem) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) { anim_menu_set_source(anim_menu_alloc(s.front), kMenuPath, 0, 8); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

}  // namespace
