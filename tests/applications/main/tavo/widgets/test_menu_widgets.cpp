// The focus timer's menu and overlay widgets on the front display: the
// animated menu driven by keys, the overview's columns lighting up and the
// cycle counter growing and blinking, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status_app/widgets/anim_menu/anim_menu.h"
#include "tavo/widgets/overview_label/overview_label.h"
#include "tavo/widgets/pause_overlay/pause_overlay.h"
#include "tavo/widgets/progress_view/progress_view.h"
#include "tavo_assets.h"
#include "widget_fixture.h"

namespace {

using tavo_assets::anim_file;
using tavo_assets::bin_image;
using tavo_assets::put;

// Drives the progress view, overview label, pause overlay and animated menu through their own
// calls and then checks their LVGL objects, logs and pictures. A test first puts the assets it
// needs on the card, then allocates the widget, sets a value or sends a key, and lets virtual time
// pass with run_for before it looks again. The order matters, as images and animations are looked
// for when the widget or its source is set up, and a missing file is a case of its own. Tests with
// ".bin" images run in with_card, the others in with_displays.
constexpr const char* kTickPath = "/ext/apps_assets/tavo/images/tick_red_6x5.bin";

// Adds the storage driver to the displays of the base fixture. Only the ".bin" images need it: the
// logs of missing files show them named as "C:/ext/...", while an ".anim" file is opened by its
// plain "/ext/..." path.
class MenuWidgetsTest : public WidgetStorageTest {
 protected:
  // Images name their files as "C:/ext/...": the library reads them from
  // the card through the storage driver.
  void with_card(std::function<void(Screens)> body) {
    // The driver is set up before the body runs, so a widget allocated in the body can already
    // load its images.
    with_displays([&](Screens s) {
      lv_storage_driver_init();
      body(s);
    });
  }
  static void put_tick() {
    // The strings must be equally long, since bin_image takes the width from the first one: 6
    // characters by 5 rows here, as in the file name.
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
    // The parent of the done bar is the track, whose width is the room that the segments share.
    int32_t full = lv_obj_get_width(lv_obj_get_parent(v->done_bar));
    EXPECT_EQ(full, 68);  // 72 less the padding of 2 on each side
    // Whole-number division: 68 / 3 = 22, so the done bar must end at 21 and the next one at 23.
    // Together they still cover two steps, 44.
    int32_t step = full / 3;
    run_for(1100);  // the grow has run
    EXPECT_EQ(lv_obj_get_width(v->done_bar), step - 1);
    EXPECT_EQ(lv_obj_get_width(v->next_bar), step + 1);
    // The next segment's colour keeps changing.
    std::vector<uint32_t> colours;
    // Twenty samples over 2 seconds. They are sorted first because std::unique drops only
    // neighbouring duplicates, and at least six different colours must remain.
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
    // Starting from 1 of 3 sets the blink going, so the count of 0 animations further down proves
    // that the last cycle stops it.
    progress_view_set_progress(v, 1, 3);
    run_for(1000);
    progress_view_set_progress(v, 3, 3);
    EXPECT_STREQ(lv_label_get_text(v->progress_label), "3/3");
    run_for(1100);
    int32_t full = lv_obj_get_width(lv_obj_get_parent(v->done_bar));
    // With all three cycles done the bar takes the whole track less one pixel: 68 - 1 = 67.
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
    // The done count is cut to the total, so 4 of 2 reads "2/2" and the bar fills as it does for 2
    // of 2.
    progress_view_set_progress(v, 4, 2);
    EXPECT_STREQ(lv_label_get_text(v->progress_label), "2/2");
    EXPECT_NE(log().find("4 done of 2, shown as complete"), std::string::npos);
    run_for(1100);
    EXPECT_EQ(lv_obj_get_width(v->done_bar), lv_obj_get_width(lv_obj_get_parent(v->done_bar)) - 1);
    progress_view_set_progress(v, 0, 0);  // no cycles at all: an empty bar
    EXPECT_STREQ(lv_label_get_text(v->progress_label), "0/0");
    // The bar was full from the call before, so it needs time to shrink to 0. A total of 0 also
    // leaves no next segment to blink.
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
    // The tick is reached by its place in the tree, the second child of the widget's first child.
    // Adding or reordering children in the progress view means changing these indices.
    lv_obj_t* tick = lv_obj_get_child(lv_obj_get_child(&v->base.base, 0), 1);
    EXPECT_EQ(lv_image_get_src(tick), nullptr);
    // Draws once with the image that has no source, as drawing must also get through this state.
    refresh();
    progress_view_free(v);
  });
}

// ---- Overview label ----------------------------------------------------------

TEST_F(MenuWidgetsTest, MinutesAreShownInMinutesOrHours) {
  // clang-format off
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "0m"}, {5, "5m"}, {20, "20m"}, {59, "59m"}, {60, "1h"}, {65, "1:05"}, {90, "1:30"}, {480, "8h"},
      {4294967295u, "71582788:15"},
  };
  // clang-format on
  for (auto [minutes, text] : cases) {
    // The longest text, "71582788:15", needs 12 bytes with its terminator. It comes from the
    // largest 32-bit value: 71582788 * 60 = 4294967280, which leaves 15 minutes.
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
    // Column 0 is work and column 1 is rest. lv_color_to_u32 puts 0xFF in the top byte, hence the
    // leading FF in the colours expected below.
    auto top = [&](int i) {
      return lv_color_to_u32(lv_obj_get_style_text_color(o->columns[i].top_label, LV_PART_MAIN));
    };
    const uint32_t dim = 0xFF3F444D;
    // The samples at 500, 1500 and 2500 ms find work lit, then rest lit, then neither. They lie a
    // second apart, so small changes of the animation step do not matter.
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
    // New intervals replace the texts after the light has run its course: 480 minutes are whole
    // hours, 65 are not.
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
    // Time runs on after the free, so an animation or timer left behind would get its turn here
    // and touch deleted objects.
    run_for(2000);
  });
}

// ---- Pause overlay -----------------------------------------------------------

constexpr const char* kPauseImagePath = "/ext/apps_assets/tavo/images/pause_5x5.bin";

class PauseOverlayTest : public MenuWidgetsTest {
 protected:
  // A screen to freeze, the sign and a sweep of dark then faint frames.
  static void put_assets(Widget* screen) {
    EXPECT_TRUE(put(kPauseImagePath, bin_image({"## ##", "## ##", "## ##", "## ##", "## ##"}, 0xFFFFFF)));
    // Ten frames at 30 a second last about 333 ms. Even frames are black and odd ones 0x101010, as
    // anim_file repeats the two colours in turn.
    EXPECT_TRUE(put(PAUSE_OVERLAY_MASK, anim_file(10, 30, 72, 16, {0x000000, 0x101010})));
    Widget* box = widget_alloc(screen);
    // The box covers only the left 30 of the 72 columns, so the picture has both a coloured and an
    // empty part under the overlay.
    widget_set_size(box, 30, 16);
    widget_set_background_color(box, color_hex_to_rgb(0xFF8000), 1.0f);
  }
};

TEST_F(PauseOverlayTest, ShowingFreezesTheScreenAndDropsTheSignIn) {
  with_card([&](Screens s) {
    put_assets(s.front);
    // Draws the box before the overlay comes, so that there is a picture on the display to freeze.
    refresh();
    PauseOverlay* p = pause_overlay_alloc(s.front);
    // Allocation already loads the sign and the mask but leaves the overlay hidden until it is
    // shown.
    EXPECT_FALSE(widget_is_visible(&p->base));
    EXPECT_NE(lv_image_get_src(p->pause_img), nullptr);
    EXPECT_TRUE(p->mask->is_loaded);
    pause_overlay_show(p, true);
    EXPECT_TRUE(widget_is_visible(&p->base));
    EXPECT_TRUE(lv_obj_has_flag(p->layout, LV_OBJ_FLAG_HIDDEN));  // until the entry starts
    run_for(100);
    EXPECT_FALSE(lv_obj_has_flag(p->layout, LV_OBJ_FLAG_HIDDEN));
    run_for(350);  // the entry ends at 416 ms, as the blink begins
    EXPECT_EQ(lv_obj_get_style_y(p->layout, LV_PART_MAIN), -1);
    // At 450 ms the blink is only some 34 ms old, so the sign must still be nearly opaque.
    EXPECT_GT(lv_obj_get_style_image_opa(p->pause_img, LV_PART_MAIN), 240);
    expect_front("pause_overlay_front");
    // The sign blinks without end.
    std::vector<lv_opa_t> opas;
    for (int i = 0; i < 40; ++i) {
      run_for(100);
      opas.push_back(lv_obj_get_style_image_opa(p->pause_img, LV_PART_MAIN));
    }
    // Within 4 seconds at least one sample must catch the sign fully transparent.
    EXPECT_NE(std::find(opas.begin(), opas.end(), LV_OPA_TRANSP), opas.end());
    // Of the two animations started by showing, the entry has ended and the blink is left.
    EXPECT_EQ(lv_anim_count_running(), 1u);
  });
}

TEST_F(PauseOverlayTest, ShowingTwiceRestartsWithoutStacking) {
  with_card([&](Screens s) {
    put_assets(s.front);
    PauseOverlay* p = pause_overlay_alloc(s.front);
    pause_overlay_show(p, true);
    uint16_t running = lv_anim_count_running();
    EXPECT_EQ(running, 2u);  // blink and entry
    // The entry ends at 416 ms, so the second call comes while both animations are still running.
    run_for(300);
    pause_overlay_show(p, true);
    // The count must stay at 2. Animations added on top of the old ones would make it larger.
    EXPECT_EQ(lv_anim_count_running(), running);
    EXPECT_TRUE(lv_obj_has_flag(p->layout, LV_OBJ_FLAG_HIDDEN));
    // The mask goes back to the first frame of its range, so the sweep plays again together with
    // the entry.
    EXPECT_EQ(p->mask->current_idx, p->mask->current_range.begin_idx);
  });
}

TEST_F(PauseOverlayTest, HidingFadesOutIn200ms) {
  with_card([&](Screens s) {
    put_assets(s.front);
    PauseOverlay* p = pause_overlay_alloc(s.front);
    pause_overlay_show(p, true);
    run_for(1000);
    pause_overlay_show(p, false);
    // Checked before any time passes: hiding sets the sign opaque at once, and from there the fade
    // works on the opacity of the whole overlay.
    EXPECT_EQ(lv_obj_get_style_image_opa(p->pause_img, LV_PART_MAIN), LV_OPA_COVER);  // blink stopped
    run_for(100);
    lv_opa_t mid = lv_obj_get_style_opa(&p->base.base, LV_PART_MAIN);
    EXPECT_GT(mid, 0);
    EXPECT_LT(mid, 255);
    EXPECT_TRUE(widget_is_visible(&p->base));
    // Now 220 ms after hiding, which leaves a 16 ms animation step of room beyond the 200 ms fade.
    run_for(120);
    EXPECT_FALSE(widget_is_visible(&p->base));
    EXPECT_EQ(lv_anim_count_running(), 0u);
    pause_overlay_free(p);
  });
}

TEST_F(PauseOverlayTest, MissingFilesLeaveTheirPartsOut) {
  with_card([&](Screens s) {
    PauseOverlay* p = pause_overlay_alloc(s.front);
    EXPECT_NE(log().find("Failed to load C:/ext/apps_assets/tavo/images/pause_5x5.bin"), std::string::npos);
    EXPECT_NE(log().find("Failed to open file /ext/apps_assets/tavo/animations/transition_pause_72x16.anim"),
              std::string::npos);
    EXPECT_EQ(lv_image_get_src(p->pause_img), nullptr);
    EXPECT_FALSE(widget_is_visible(anim_image_get_base(p->mask)));
    // Showing and hiding must also work with neither file loaded. The 500 ms outlast the entry and
    // the 300 ms outlast the fade.
    pause_overlay_show(p, true);
    run_for(500);
    refresh();
    pause_overlay_show(p, false);
    run_for(300);
    pause_overlay_free(p);
  });
}

// ---- Animated menu -------------------------------------------------------------

constexpr const char* kMenuPath = "/ext/apps_assets/tavo/animations/menu_72x16.anim";

struct Reports {
  std::vector<uint32_t> items;
};
// The menu's callback. The context must point to a Reports that outlives the key presses; the
// indices are kept in order of arrival, so a test can check both their order and their number.
void report(uint32_t index, void* context) { static_cast<Reports*>(context)->items.push_back(index); }

// Sends one key straight to the menu and returns whether the menu handled it, which is not the
// same as whether anything moved.
bool press(AnimMenu* m, InputKey key, InputType type = InputTypeShort) {
  InputEvent e{key, type, 0, 0};
  return widget_input(&m->base.base, &e);
}

TEST_F(MenuWidgetsTest, TheFramesOfEachItem) {
  with_displays([&](Screens s) {
    AnimMenu* m = anim_menu_alloc(s.front);
    // The counts are set by hand, so the sums are checked without a file. Each item takes 10 idle
    // and then 5 transition frames: item 0 has 0 to 9 and 10 to 14, item 1 starts at 15. Both ends
    // are inclusive.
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
    // Eight entries of each colour give one colour to each block of eight frames, matching the
    // counts of 8 and 8 passed to anim_menu_set_source.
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
    // The index changes at once, while the picture first plays frames 8 to 15 a single time and
    // keeps the idle loop 16 to 23 waiting.
    EXPECT_TRUE(press(m, InputKeyUp));
    EXPECT_EQ(m->current_idx, 1u);
    EXPECT_EQ(m->base.current_range.begin_idx, 8u);
    EXPECT_EQ(m->base.current_range.end_idx, 15u);
    EXPECT_FALSE(m->base.current_range.loop);
    EXPECT_TRUE(m->base.has_waiting_range);
    EXPECT_EQ(m->base.waiting_range.begin_idx, 16u);
    EXPECT_EQ(m->base.waiting_range.end_idx, 23u);
    // Eight frames at 50 a second take 160 ms, so by now the waiting range has become the current
    // one and loops.
    run_for(400);
    EXPECT_TRUE(m->base.current_range.loop);
    EXPECT_TRUE(press(m, InputKeyUp));  // on the second item: nothing
    EXPECT_EQ(m->current_idx, 1u);
    EXPECT_TRUE(press(m, InputKeyOk));
    EXPECT_TRUE(press(m, InputKeyDown));
    EXPECT_EQ(m->current_idx, 0u);
    // Start reports like Ok. No time has passed since Down, so a choice made during the transition
    // counts for the new item.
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
    // A failed load leaves the frame counts at 0, yet the index and the callback go on working
    // without them.
    EXPECT_EQ(m->idle_frames, 0u);
    EXPECT_TRUE(press(m, InputKeyUp));
    EXPECT_EQ(m->current_idx, 1u);
    EXPECT_TRUE(press(m, InputKeyOk));
    EXPECT_EQ(reports.items, (std::vector<uint32_t>{1}));
    // With no frames to play the timer must rest.
    EXPECT_TRUE(lv_timer_get_paused(m->base.timer));
  });
}

TEST_F(MenuWidgetsTest, AZeroFrameCountStopsTheSystem) {
  // The body runs in a child process, since a failed check ends the process. The log goes to
  // stderr first because that is where EXPECT_EXIT looks for the text. A missing file alone only
  // returns false, so the stop comes from the count of 0.
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) { anim_menu_set_source(anim_menu_alloc(s.front), kMenuPath, 0, 8); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

}  // namespace
