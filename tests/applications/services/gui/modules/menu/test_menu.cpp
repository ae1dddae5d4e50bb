// Menu, submenu and navigation bar on the back display: the keys, what the
// rows show, and breadcrumbs that keep their own copies of the names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/menu/menu.h"
#include "gui/modules/nav_bar/nav_bar.h"
#include "gui/modules/submenu/submenu.h"
#include "widget_fixture.h"

namespace {

// Hands one event straight to the widget, without going through the GUI. The result tells whether
// the widget took the key.
bool press(Widget* w, InputKey key, InputType type = InputTypeShort) {
  InputEvent e{key, type, 0, 1};
  return widget_input(w, &e);
}

// The item callback is a plain function pointer, so the calls are collected in a global, in order.
std::vector<uint32_t> g_called;
void record(uint32_t index, void*) { g_called.push_back(index); }

class MenuTest : public WidgetTest {
 protected:
  // The list outlives a single test, so it is emptied before each one.
  void SetUp() override {
    WidgetTest::SetUp();
    g_called.clear();
  }
};

// Group order is the order in which the rows were added. The cast relies on the LVGL object being
// the first member of MenuItem.
MenuItem* row(Menu* menu, uint32_t i) { return reinterpret_cast<MenuItem*>(lv_group_get_obj_by_index(menu->group, i)); }

}  // namespace

TEST_F(MenuTest, UpAtTheLastRowStaysAndOkCallsTheFocusedRow) {
  with_displays([&](Screens s) {
    Menu* menu = menu_alloc(s.back);
    // An empty menu still takes the key.
    EXPECT_TRUE(press(menu_get_base(menu), InputKeyOk));  // no rows: nothing called
    menu_add_item(menu, "Wi-Fi", "On", &I_load_error_9x9, 7, record, nullptr);
    menu_add_item(menu, "Sound", "", &I_load_error_9x9, 8, record, nullptr);
    menu_add_item(menu, "About", nullptr, &I_load_error_9x9, 9, record, nullptr);
    // Up moves towards the later rows: of three presses on three rows, two go from row 0 to row 2
    // and the third finds no further row and does not wrap round.
    EXPECT_TRUE(press(menu_get_base(menu), InputKeyUp));
    EXPECT_TRUE(press(menu_get_base(menu), InputKeyUp));
    EXPECT_TRUE(press(menu_get_base(menu), InputKeyUp));
    EXPECT_EQ(lv_group_get_focused(menu->group), &row(menu, 2)->base);
    // A long Ok is neither taken nor treated as a selection.
    EXPECT_FALSE(press(menu_get_base(menu), InputKeyOk, InputTypeLong));
    EXPECT_TRUE(g_called.empty());
    EXPECT_TRUE(press(menu_get_base(menu), InputKeyDown));
    // Start selects just as Ok does. Down went from row 2 to row 1, and the callback gets the
    // number given with that item, 8, not its position.
    EXPECT_TRUE(press(menu_get_base(menu), InputKeyStart));
    EXPECT_EQ(g_called, (std::vector<uint32_t>{8}));
    // Back is not taken, so whoever owns the menu can use it to leave.
    EXPECT_FALSE(press(menu_get_base(menu), InputKeyBack));
    // An empty sub-title shows the arrow alone; none shows neither.
    EXPECT_FALSE(lv_obj_has_flag(row(menu, 0)->sub_label, LV_OBJ_FLAG_HIDDEN));
    EXPECT_TRUE(lv_obj_has_flag(row(menu, 1)->sub_label, LV_OBJ_FLAG_HIDDEN));
    EXPECT_FALSE(lv_obj_has_flag(row(menu, 1)->arrow, LV_OBJ_FLAG_HIDDEN));
    EXPECT_STREQ(lv_label_get_text(row(menu, 1)->arrow), ">");
    EXPECT_TRUE(lv_obj_has_flag(row(menu, 2)->arrow, LV_OBJ_FLAG_HIDDEN));
    // The focus reaches the parts inside the row, so the arrow can be styled along with it.
    EXPECT_TRUE(lv_obj_has_state(row(menu, 1)->arrow, LV_STATE_FOCUSED));
    EXPECT_FALSE(lv_obj_has_state(row(menu, 0)->arrow, LV_STATE_FOCUSED));
    // Back to the first row, so the picture has its focus in a known place.
    menu_set_selected_item_index(menu, 0);
    expect_back("menu_back");
    menu_free(menu);
  });
}

TEST_F(MenuTest, SelectingARowPastTheEndStopsTheSystem) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) {
          Menu* menu = menu_alloc(s.back);
          menu_add_item(menu, "One", nullptr, &I_load_error_9x9, 0, nullptr, nullptr);
          // With one row the only valid index is 0, so 1 is the first one past the end.
          menu_set_selected_item_index(menu, 1);
        });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

TEST_F(MenuTest, ASubmenuFocusesOnlyTheCursorOfItsRow) {
  with_displays([&](Screens s) {
    Submenu* sub = submenu_alloc(s.back);
    submenu_add_item(sub, "Reboot", 1, record, nullptr);
    submenu_add_item(sub, "A long text that wraps onto a second line of the row", 2, record, nullptr);
    // As with the menu rows, the cast needs the LVGL object at the start of SubmenuItem.
    auto* first = reinterpret_cast<SubmenuItem*>(lv_group_get_obj_by_index(sub->group, 0));
    auto* second = reinterpret_cast<SubmenuItem*>(lv_group_get_obj_by_index(sub->group, 1));
    EXPECT_TRUE(lv_obj_has_state(first->cursor, LV_STATE_FOCUSED));
    EXPECT_TRUE(press(submenu_get_base(sub), InputKeyUp));
    EXPECT_FALSE(lv_obj_has_state(first->cursor, LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(second->cursor, LV_STATE_FOCUSED));
    // The row's label is left out: unlike in the menu, only the cursor marks the focus.
    EXPECT_FALSE(lv_obj_has_state(second->label, LV_STATE_FOCUSED));
    EXPECT_TRUE(press(submenu_get_base(sub), InputKeyOk));
    EXPECT_EQ(g_called, (std::vector<uint32_t>{2}));
    expect_back("submenu_back");
    submenu_free(sub);
  });
}

// The names are the bar's own: the caller's buffer changes, the trail not.
TEST_F(MenuTest, BreadcrumbsShowCopiesOfTheNamesPushed) {
  with_displays([&](Screens s) {
    NavBar* bar = nav_bar_alloc(s.back);
    // With no location pushed there is no trail to show, so its label is hidden.
    EXPECT_TRUE(lv_obj_has_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN));
    std::string name = "one";
    nav_bar_push_location(bar, name.c_str());
    name = "two";
    nav_bar_push_location(bar, name.c_str());
    name = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";  // a reused (and reallocated) buffer
    // The #FFFFFF ... # pair is LVGL's recolour markup: only the last location, the current one,
    // is set in white.
    EXPECT_STREQ(lv_label_get_text(bar->breadcrumbs_label), ">  one  >  #FFFFFF two #");
    nav_bar_set_header_text(bar, "Settings");
    expect_back("nav_bar_back");
    nav_bar_pop_location(bar);
    // The trail is built anew after a pop, and the white moves to the name that is now last.
    EXPECT_STREQ(lv_label_get_text(bar->breadcrumbs_label), ">  #FFFFFF one #");
    nav_bar_pop_location(bar);
    EXPECT_TRUE(lv_obj_has_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN));
    // A null text both hides the header and empties it, so the old title cannot linger.
    nav_bar_set_header_text(bar, nullptr);
    EXPECT_TRUE(lv_obj_has_flag(bar->header_label, LV_OBJ_FLAG_HIDDEN));
    EXPECT_STREQ(lv_label_get_text(bar->header_label), "");
    nav_bar_set_header_image(bar, &I_load_error_9x9);
    EXPECT_FALSE(lv_obj_has_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN));
    nav_bar_set_header_image(bar, nullptr);
    EXPECT_TRUE(lv_obj_has_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN));
    // The bar only displays and takes no keys, so Ok is free for the widgets beside it.
    EXPECT_FALSE(press(nav_bar_get_base(bar), InputKeyOk));
    nav_bar_free(bar);
  });
}

// Pops must be paired with pushes: a surplus one stops the system and is not ignored.
TEST_F(MenuTest, PoppingAnEmptyTrailStopsTheSystem) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_displays([&](Screens s) { nav_bar_pop_location(nav_bar_alloc(s.back)); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}
