// The variable item list on the back display: texts of each editor kind,
// the keys in and out of edit mode, and values from outside that do not fit.
#include <gtest/gtest.h>

#include <string>

#include "gui/modules/var_item_list/var_item_list.h"
#include "widget_fixture.h"

namespace {

bool press(VarItemList* list, InputKey key, InputType type = InputTypeShort) {
  InputEvent e{key, type, 0, 1};
  return widget_input(var_item_list_get_base(list), &e);
}

std::string text(VarItem* item) { return lv_label_get_text(item->editor->text); }

int g_calls = 0;
void count(VarItem*, void*) { ++g_calls; }

class VarItemListTest : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    g_calls = 0;
  }
};

}  // namespace

TEST_F(VarItemListTest, ATimeBoxShowsMinutesHoursOrBoth) {
  with_displays([&](Screens s) {
    VarItemList* list = var_item_list_alloc(s.back);
    VarItem* t = var_item_list_add_timebox(list, "Work", 5, 1440, 5, nullptr, nullptr);
    EXPECT_EQ(text(t), "5 m");
    const std::pair<int32_t, const char*> cases[] = {{60, "1 h"}, {95, "1:35"}, {1440, "24 h"}};
    for (auto [value, shown] : cases) {
      var_item_set_value(t, value);
      EXPECT_EQ(text(t), shown) << value;
    }
    var_item_list_free(list);
  });
}

TEST_F(VarItemListTest, ASpinBoxStopsAtItsMaximumWithTheRightArrowDisabled) {
  with_displays([&](Screens s) {
    VarItemList* list = var_item_list_alloc(s.back);
    VarItem* v = var_item_list_add_spinbox(list, "Volume", "%", 0, 100, 5, count, nullptr);
    EXPECT_TRUE(lv_obj_has_state(v->editor->arrow_left, LV_STATE_DISABLED));
    var_item_set_value(v, 100);
    EXPECT_EQ(text(v), "100 %");
    EXPECT_TRUE(lv_obj_has_state(v->editor->arrow_right, LV_STATE_DISABLED));
    EXPECT_FALSE(lv_obj_has_state(v->editor->arrow_left, LV_STATE_DISABLED));
    EXPECT_TRUE(press(list, InputKeyOk));
    EXPECT_TRUE(press(list, InputKeyUp));
    EXPECT_EQ(var_item_get_value(v), 100);
    EXPECT_EQ(g_calls, 0);
    EXPECT_TRUE(press(list, InputKeyDown));
    EXPECT_EQ(text(v), "95 %");
    EXPECT_EQ(g_calls, 1);
    var_item_list_free(list);
  });
}

TEST_F(VarItemListTest, ASwitchReadsOnOrOff) {
  with_displays([&](Screens s) {
    VarItemList* list = var_item_list_alloc(s.back);
    VarItem* sw = var_item_list_add_switch(list, "Sound", nullptr, nullptr);
    EXPECT_EQ(text(sw), "Off");
    var_item_set_value(sw, 1);
    EXPECT_EQ(text(sw), "On");
    var_item_set_flags(sw, VarItemFlagMaxIsInf);
    EXPECT_EQ(text(sw), "\xE2\x88\x9E");
    var_item_list_free(list);
  });
}

// Back outside edit mode belongs to the screen; in edit mode it ends the
// edit and reports once. Ok ends it without a report; only Short acts.
TEST_F(VarItemListTest, TheKeysInAndOutOfEditMode) {
  with_displays([&](Screens s) {
    VarItemList* list = var_item_list_alloc(s.back);
    VarItem* a = var_item_list_add_spinbox(list, "A", nullptr, 0, 10, 1, count, nullptr);
    VarItem* b = var_item_list_add_spinbox(list, "B", nullptr, 0, 10, 1, count, nullptr);
    EXPECT_EQ(lv_group_get_focused(list->group), &a->base);
    EXPECT_FALSE(press(list, InputKeyBack));
    EXPECT_FALSE(press(list, InputKeyUp, InputTypeLong));
    EXPECT_TRUE(press(list, InputKeyUp));
    EXPECT_EQ(lv_group_get_focused(list->group), &b->base);
    EXPECT_TRUE(press(list, InputKeyUp));  // no wrap
    EXPECT_EQ(lv_group_get_focused(list->group), &b->base);
    EXPECT_TRUE(press(list, InputKeyStart));
    EXPECT_EQ(list->edited, b->editor);
    EXPECT_TRUE(lv_obj_has_state(&b->editor->base, LV_STATE_EDITED));
    EXPECT_FALSE(lv_obj_has_state(&b->base, LV_STATE_FOCUSED));
    EXPECT_TRUE(press(list, InputKeyUp));
    EXPECT_TRUE(press(list, InputKeyUp));
    EXPECT_EQ(g_calls, 2);
    EXPECT_TRUE(press(list, InputKeyBack));
    EXPECT_EQ(g_calls, 3);
    EXPECT_EQ(list->edited, nullptr);
    EXPECT_TRUE(lv_obj_has_state(&b->base, LV_STATE_FOCUSED));
    EXPECT_TRUE(press(list, InputKeyOk));
    EXPECT_TRUE(press(list, InputKeyOk));
    EXPECT_EQ(g_calls, 3);
    EXPECT_EQ(var_item_get_value(b), 2);
    EXPECT_FALSE(press(list, InputKeyLeft));
    expect_back("var_item_list_back");
    var_item_list_free(list);
  });
}

TEST_F(VarItemListTest, SelectorsShowTheirChoiceAndSuffix) {
  with_displays([&](Screens s) {
    VarItemList* list = var_item_list_alloc(s.back);
    const char* texts[] = {"Low", "High"};
    VarItem* sel = var_item_list_add_selector(list, "Level", "!", texts, 2, nullptr, nullptr);
    EXPECT_EQ(text(sel), "Low !");
    texts[1] = "changed";  // the row keeps its own copies
    var_item_set_value(sel, 1);
    EXPECT_EQ(text(sel), "High !");
    const VarItemKeyValue entries[] = {{"1 min", 60}, {"5 min", 300}, {"Never", -1}};
    VarItem* kv = var_item_list_add_selector_key_value(list, "Sleep", nullptr, entries, 3, nullptr, nullptr);
    EXPECT_TRUE(var_item_set_value_key_value(kv, entries, -1));
    EXPECT_EQ(var_item_get_value(kv), 2);
    EXPECT_EQ(text(kv), "Never");
    var_item_list_free(list);
  });
}

// A value read from a settings file that is none of the entries leaves the
// row as it was and says so, instead of stopping the system.
TEST_F(VarItemListTest, ASelectorValueNotInItsListIsLoggedAndIgnored) {
  with_displays([&](Screens s) {
    VarItemList* list = var_item_list_alloc(s.back);
    const VarItemKeyValue entries[] = {{"1 min", 60}, {"5 min", 300}};
    VarItem* kv = var_item_list_add_selector_key_value(list, "Sleep", nullptr, entries, 2, nullptr, nullptr);
    var_item_set_value(kv, 1);
    EXPECT_FALSE(var_item_set_value_key_value(kv, entries, 120));
    EXPECT_EQ(var_item_get_value(kv), 1);
    EXPECT_EQ(text(kv), "5 min");
    EXPECT_NE(log().find("Value 120 is none of the choices of Sleep"), std::string::npos);
    var_item_list_free(list);
  });
}

// A step of 0 would divide by zero in the checks: the row stays at its
// minimum and the keys leave it there.
TEST_F(VarItemListTest, AStepOfZeroKeepsTheValueAtItsMinimum) {
  with_displays([&](Screens s) {
    VarItemList* list = var_item_list_alloc(s.back);
    VarItem* v = var_item_list_add_spinbox(list, "Fixed", nullptr, 3, 9, 0, count, nullptr);
    EXPECT_EQ(text(v), "3");
    var_item_set_value(v, 3);
    EXPECT_TRUE(press(list, InputKeyOk));
    EXPECT_TRUE(press(list, InputKeyUp));
    EXPECT_EQ(var_item_get_value(v), 3);
    EXPECT_EQ(g_calls, 0);
    var_item_list_free(list);
  });
}

// The grid starts at the minimum: 5, 15, 25 with step 10. A value that is a
// multiple of the step but off that grid (20) would step past the end (30).
TEST_F(VarItemListTest, ValuesStayOnTheGridFromTheMinimum) {
  with_displays([&](Screens s) {
    VarItemList* list = var_item_list_alloc(s.back);
    VarItem* v = var_item_list_add_spinbox(list, "Odd", nullptr, 5, 25, 10, nullptr, nullptr);
    var_item_set_value(v, 15);
    EXPECT_TRUE(press(list, InputKeyOk));
    EXPECT_TRUE(press(list, InputKeyUp));
    EXPECT_TRUE(press(list, InputKeyUp));
    EXPECT_EQ(var_item_get_value(v), 25);
    var_item_list_free(list);
  });
}

TEST_F(VarItemListTest, ValuesOffTheGridOrRangeStopTheSystem) {
  // 7 on 0..25 step 5; 20 on 5..25 step 10.
  for (int32_t value : {7, 20}) {
    EXPECT_EXIT(
        {
          log_to_stderr();
          with_displays([&](Screens s) {
            VarItemList* list = var_item_list_alloc(s.back);
            bool odd = value == 20;
            VarItem* v =
                var_item_list_add_spinbox(list, "Odd", nullptr, odd ? 5 : 0, 25, odd ? 10 : 5, nullptr, nullptr);
            var_item_set_value(v, value);
          });
        },
        ::testing::ExitedWithCode(86), failed_check("on_grid(e, value)"))
        << value;
  }
}
