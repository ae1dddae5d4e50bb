// The back display's card of a running session on the GUI service: the
// time row, the header and the copy of the front display at twice its size.
#include <gtest/gtest.h>

#include "gfx_test_support.h"
#include "gui/modules/widget/widget.h"
#include "gui_fixture.h"
#include "status_app/widgets/timer_card/timer_card.h"
#include "tavo_assets.h"

namespace {

using tavo_assets::bin_image;
using tavo_assets::put;

class TimerCardTest : public GuiTest {
 protected:
  static Widget* root(Gui* gui, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display);
  }
  static void put_signs() {
    const std::vector<std::string> left(7, std::string(24, ' ') + "####");
    const std::vector<std::string> right(7, "####" + std::string(24, ' '));
    EXPECT_TRUE(put("/ext/apps_assets/tavo/images/active_indicator_left_28x7.bin", bin_image(left, 0x000000)));
    EXPECT_TRUE(put("/ext/apps_assets/tavo/images/active_indicator_right_28x7.bin", bin_image(right, 0x000000)));
  }
  // Lets the GUI render both displays a few times.
  static void settle() { kova_delay_ms(8 + 3 * 16 + 10); }

  static void expect_back(Gui* gui, const std::string& name) {
    gfx_test::TestDisplay shown;
    shown.w = kGuiBackWidth;
    shown.h = kGuiBackHeight;
    shown.cf = LV_COLOR_FORMAT_L8;
    gui_lock(gui);
    const uint8_t* frame = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
    shown.frame.assign(frame, frame + kGuiBackFrameSize);
    gui_unlock(gui);
    gfx_test::expect_golden(name, shown);
  }

  // A white screen for the card's black text, as the session's scene has.
  static TimerCard* make(Gui* gui) {
    Widget* screen = widget_alloc(root(gui, GuiDisplayIdBack));
    widget_set_background_color(screen, Color{0xFF, 0xFF, 0xFF}, 1.0f);
    return timer_card_alloc(screen);
  }
};

TEST_F(TimerCardTest, TheTimeRowShowsMinutesBelowAnHourAndHoursFromIt) {
  with_gui([&](Gui* gui, Input*) {
    gui_lock(gui);
    TimerCard* card = make(gui);
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "00:00"}, {3599, "59:59"}, {3600, "1:00:00"}, {36000, "10:00:00"}, {4294967295u, "1193046:28:15"}};
    for (auto [time_s, text] : cases) {
      timer_card_set_time(card, time_s);
      EXPECT_STREQ(lv_label_get_text(card->bottom_timer_text), text);
    }
    EXPECT_STREQ(lv_obj_get_class(&card->base.base)->name, "widget-timer-card");
    widget_free(reinterpret_cast<Widget*>(lv_obj_get_parent(&card->base.base)));
    gui_unlock(gui);
  });
}

TEST_F(TimerCardTest, TheCardMirrorsTheFrontAtTwiceItsSize) {
  with_gui([&](Gui* gui, Input*) {
    put_signs();
    gui_lock(gui);
    Widget* box = widget_alloc(root(gui, GuiDisplayIdFront));
    widget_set_size(box, 10, 4);
    widget_set_pos(box, 2, 2);
    widget_set_background_color(box, Color{0xFF, 0xFF, 0xFF}, 1.0f);
    TimerCard* card = make(gui);
    timer_card_set_time(card, 3599);
    EXPECT_NE(lv_image_get_src(card->left_image), nullptr);
    EXPECT_EQ(card->mirror_image_dsc.data, gui_display_get_frame_buffer(gui, GuiDisplayIdFront));
    EXPECT_EQ(card->mirror_image_dsc.data_size, 3456u);
    EXPECT_EQ(card->mirror_image_dsc.header.stride, 216u);
    gui_unlock(gui);
    settle();
    expect_back(gui, "timer_card_back");

    // The box moves on the front; the copy follows within two front
    // refreshes (the library reports a refresh only when it drew).
    gui_lock(gui);
    uint32_t refreshes = card->refresh_count;
    EXPECT_GT(refreshes, 0u);
    widget_set_pos(box, 40, 8);
    gui_unlock(gui);
    settle();
    gui_lock(gui);
    lv_obj_invalidate(&box->base);
    gui_unlock(gui);
    settle();
    gui_lock(gui);
    EXPECT_EQ(card->refresh_count, refreshes + 2);
    const uint8_t* back = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
    lv_area_t at;
    lv_obj_get_coords(card->mirror_image, &at);
    EXPECT_EQ(back[(at.y1 + 2 * 9) * kGuiBackWidth + at.x1 + 2 * 41], 0xFF);  // the box, twice as far
    EXPECT_NE(back[(at.y1 + 2 * 3) * kGuiBackWidth + at.x1 + 2 * 3], 0xFF);   // where it was
    gui_unlock(gui);
  });
}

TEST_F(TimerCardTest, HidingTheRowsKeepsTheCardsHeight) {
  with_gui([&](Gui* gui, Input*) {
    put_signs();
    gui_lock(gui);
    TimerCard* card = make(gui);
    timer_card_set_time(card, 1200);
    lv_obj_update_layout(&card->base.base);
    int32_t height = lv_obj_get_height(&card->base.base);
    EXPECT_GT(height, 32);
    timer_card_show_header(card, false);
    timer_card_show_time(card, false);
    lv_obj_update_layout(&card->base.base);
    EXPECT_EQ(lv_obj_get_height(&card->base.base), height);
    EXPECT_EQ(lv_obj_get_style_text_opa(card->top_static_text, LV_PART_MAIN), LV_OPA_TRANSP);
    EXPECT_EQ(lv_obj_get_style_image_opa(card->right_image, LV_PART_MAIN), LV_OPA_TRANSP);
    EXPECT_EQ(lv_obj_get_style_text_opa(card->bottom_static_text, LV_PART_MAIN), LV_OPA_TRANSP);
    gui_unlock(gui);
    settle();
    expect_back(gui, "timer_card_hidden_back");
    gui_lock(gui);
    timer_card_show_header(card, true);
    EXPECT_EQ(lv_obj_get_style_text_opa(card->top_static_text, LV_PART_MAIN), LV_OPA_COVER);
    gui_unlock(gui);
  });
}

void count_refresh(lv_event_t* e) { ++*static_cast<uint32_t*>(lv_event_get_user_data(e)); }

// A white 4 x 4 box on the front (lock held).
Widget* front_box(Widget* front_root) {
  Widget* box = widget_alloc(front_root);
  widget_set_size(box, 4, 4);
  widget_set_background_color(box, Color{0xFF, 0xFF, 0xFF}, 1.0f);
  return box;
}

// The back display, its refreshes counted in `count` (lock held).
lv_display_t* count_back_refreshes(Widget* back_root, uint32_t* count) {
  lv_display_t* back = lv_obj_get_display(&back_root->base);
  lv_display_add_event_cb(back, count_refresh, LV_EVENT_REFR_READY, count);
  return back;
}

// A hidden card draws nothing: the front refreshing on does not make the
// back display draw (and send) its unchanged picture again.
TEST_F(TimerCardTest, AHiddenCardLeavesTheBackDisplayAlone) {
  with_gui([&](Gui* gui, Input*) {
    gui_lock(gui);
    Widget* box = front_box(root(gui, GuiDisplayIdFront));
    TimerCard* card = make(gui);
    widget_set_visible(timer_card_get_base(card), false);
    uint32_t back_refreshes = 0;
    lv_display_t* back = count_back_refreshes(root(gui, GuiDisplayIdBack), &back_refreshes);
    gui_unlock(gui);
    settle();
    gui_lock(gui);
    const uint32_t back_before = back_refreshes, front_before = card->refresh_count;
    gui_unlock(gui);
    for (int step = 1; step <= 4; ++step) {
      gui_lock(gui);
      widget_set_pos(box, 10 * step, 2);
      gui_unlock(gui);
      settle();
    }
    gui_lock(gui);
    EXPECT_GE(card->refresh_count, front_before + 4);
    EXPECT_EQ(back_refreshes, back_before);
    lv_display_remove_event_cb_with_user_data(back, count_refresh, &back_refreshes);
    gui_unlock(gui);
  });
}

// Front refreshes that leave the front as the copy shows it draw nothing on
// the back display; the next change of the front is copied.
TEST_F(TimerCardTest, AnUnchangedFrontDrawsTheCopyNoMore) {
  with_gui([&](Gui* gui, Input*) {
    gui_lock(gui);
    Widget* box = front_box(root(gui, GuiDisplayIdFront));
    TimerCard* card = make(gui);
    uint32_t back_refreshes = 0;
    lv_display_t* back = count_back_refreshes(root(gui, GuiDisplayIdBack), &back_refreshes);
    gui_unlock(gui);
    settle();
    // Two front refreshes a step: the copy is due at one of them.
    for (bool change : {false, false, true, false}) {
      gui_lock(gui);
      const uint32_t back_before = back_refreshes, front_before = card->refresh_count;
      gui_unlock(gui);
      for (int refresh = 0; refresh < 2; ++refresh) {
        gui_lock(gui);
        if (change && refresh == 0) widget_set_background_color(box, Color{0x00, 0x00, 0xFF}, 1.0f);
        lv_obj_invalidate(&box->base);
        gui_unlock(gui);
        settle();
      }
      gui_lock(gui);
      EXPECT_EQ(card->refresh_count, front_before + 2);
      EXPECT_EQ(back_refreshes, back_before + (change ? 1 : 0)) << change;
      gui_unlock(gui);
    }
    gui_lock(gui);
    lv_display_remove_event_cb_with_user_data(back, count_refresh, &back_refreshes);
    gui_unlock(gui);
  });
}

// Freed with its screen: the front refreshes on without the card.
TEST_F(TimerCardTest, AFreedCardLeavesTheFrontAlone) {
  with_gui([&](Gui* gui, Input*) {
    gui_lock(gui);
    TimerCard* card = make(gui);
    EXPECT_NE(log().find("Failed to load C:/ext/apps_assets/tavo/images/active_indicator_left_28x7.bin"),
              std::string::npos);
    EXPECT_EQ(lv_image_get_src(card->left_image), nullptr);
    widget_free(reinterpret_cast<Widget*>(lv_obj_get_parent(&card->base.base)));
    Widget* box = widget_alloc(root(gui, GuiDisplayIdFront));
    widget_set_size(box, 4, 4);
    gui_unlock(gui);
    settle();
  });
}

}  // namespace
