// The widget base on displays of the devices' sizes: the class, the
// setters and how an input event travels through a widget tree.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core_fixture.h"
#include "gui/modules/widget/widget.h"
#include "kova/core/kernel.h"
#include "lv_font_tavo.h"
#include "lv_osal.h"

namespace {

constexpr InputEvent event(InputKey key, InputType type) { return InputEvent{key, type, 0, 1}; }

// What the feed callbacks saw, in order: the widget and what it returned.
struct Feed {
  Widget* widget;
  bool result;
};
// A feed callback gets no context pointer, so the record and the list of consumers live in
// globals, which with_displays() clears before each body.
std::vector<Feed> g_feeds;
std::vector<Widget*> g_consumers;

// Answers true just for widgets listed in g_consumers; with the list empty, it declines for all.
bool recording_feed(Widget* widget, const InputEvent*) {
  bool result = false;
  for (Widget* w : g_consumers) result |= w == widget;
  g_feeds.push_back(Feed{widget, result});
  return result;
}

class WidgetTest : public CoreTest {
 protected:
  // `body` runs in a firmware thread with the library started, a front
  // (72 x 16) and a back (160 x 80) display, and the lock held.
  void with_displays(std::function<void(Widget* front, Widget* back)> body) {
    run_thread([&] {
      lv_os_set_ops(&lv_osal_ops);
      // Comes before the display, tick and lock calls below, which rely on the state and the lock
      // it sets up.
      lv_init();
      lv_font_set_default(&lv_font_tiny5_8);
      lv_tick_set_cb(kova_get_tick);
      lv_lock();
      lv_display_t* front = lv_display_create(72, 16);
      lv_display_t* back = lv_display_create(160, 80);
      lv_display_set_color_format(back, LV_COLOR_FORMAT_L8);
      g_feeds.clear();
      g_consumers.clear();
      // A screen is a plain lv_obj_t, not a Widget. The cast works for use as a parent, as `base`
      // is the first member; fields beyond `base` do not exist in a screen and must not be
      // touched.
      body(reinterpret_cast<Widget*>(lv_display_get_screen_active(front)),
           reinterpret_cast<Widget*>(lv_display_get_screen_active(back)));
      lv_unlock();
    });
  }
};

TEST_F(WidgetTest, AWidgetIsAFullSizeObjectOfTheWidgetClassWithoutScrollbar) {
  with_displays([](Widget*, Widget* back) {
    Widget* widget = widget_alloc(back);
    EXPECT_EQ(lv_obj_get_class(&widget->base), &widget_lvgl_class);
    EXPECT_STREQ(widget_lvgl_class.name, "widget");
    EXPECT_EQ(widget_lvgl_class.base_class, &lv_obj_class);
    // The library allocates instance_size bytes per object, so a smaller value would leave
    // Widget's own fields outside the allocation.
    EXPECT_EQ(widget_lvgl_class.instance_size, sizeof(Widget));
    EXPECT_EQ(widget->input_feed_callback, nullptr);
    EXPECT_EQ(lv_obj_get_scrollbar_mode(&widget->base), LV_SCROLLBAR_MODE_OFF);
    // LVGL computes sizes lazily; without this the getters would return values from before the
    // layout.
    lv_obj_update_layout(&widget->base);
    EXPECT_EQ(widget_get_width(widget), 160);
    EXPECT_EQ(widget_get_height(widget), 80);
    EXPECT_TRUE(widget_is_widget(&widget->base));
    EXPECT_FALSE(widget_is_widget(&back->base));
  });
}

TEST_F(WidgetTest, FreeDeletesTheWidgetAndItsChildren) {
  with_displays([](Widget* front, Widget*) {
    Widget* parent = widget_alloc(front);
    Widget* child = widget_alloc(parent);
    // A plain library object two levels down shows that the free covers the whole subtree, not
    // just widgets.
    lv_obj_t* label = lv_label_create(&child->base);
    widget_free(parent);
    EXPECT_FALSE(lv_obj_is_valid(&parent->base));
    EXPECT_FALSE(lv_obj_is_valid(&child->base));
    EXPECT_FALSE(lv_obj_is_valid(label));
    EXPECT_EQ(lv_obj_get_child_count(&front->base), 0u);
  });
}

TEST_F(WidgetTest, SettersChangeTheMainPartsStyleAndFlags) {
  with_displays([](Widget* front, Widget*) {
    Widget* w = widget_alloc(front);
    // Color lists blue, green, red, so {0x30, 0x20, 0x10} reads back as 0x102030 below an alpha
    // byte of 0xFF. The opacity is cut, not rounded: 0.5 * 255 = 127.5 becomes 127.
    widget_set_background_color(w, Color{0x30, 0x20, 0x10}, 0.5f);
    EXPECT_EQ(lv_obj_get_style_bg_opa(&w->base, LV_PART_MAIN), 127);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(&w->base, LV_PART_MAIN)), 0xFF102030u);
    widget_set_background_color(w, Color{}, 1.0f);
    EXPECT_EQ(lv_obj_get_style_bg_opa(&w->base, LV_PART_MAIN), 255);

    widget_set_visible(w, false);
    EXPECT_FALSE(widget_is_visible(w));
    EXPECT_TRUE(lv_obj_has_flag(&w->base, LV_OBJ_FLAG_HIDDEN));
    widget_set_visible(w, true);
    EXPECT_TRUE(widget_is_visible(w));
    widget_set_ignore_layout(w, true);
    EXPECT_TRUE(lv_obj_has_flag(&w->base, LV_OBJ_FLAG_IGNORE_LAYOUT));

    // The order is left, right, top, bottom. Four different values make a swapped pair show up.
    widget_set_padding(w, 1, 2, 3, 4);
    EXPECT_EQ(lv_obj_get_style_pad_left(&w->base, LV_PART_MAIN), 1);
    EXPECT_EQ(lv_obj_get_style_pad_right(&w->base, LV_PART_MAIN), 2);
    EXPECT_EQ(lv_obj_get_style_pad_top(&w->base, LV_PART_MAIN), 3);
    EXPECT_EQ(lv_obj_get_style_pad_bottom(&w->base, LV_PART_MAIN), 4);
    widget_set_blend_mode(w, WidgetBlendModeAdditive);
    EXPECT_EQ(lv_obj_get_style_blend_mode(&w->base, LV_PART_MAIN), LV_BLEND_MODE_ADDITIVE);
    widget_set_align(w, AlignBottomRight);
    EXPECT_EQ(lv_obj_get_style_align(&w->base, LV_PART_MAIN), LV_ALIGN_BOTTOM_RIGHT);
    widget_set_scrollbar_mode(w, WidgetScrollBarModeAuto);
    EXPECT_EQ(lv_obj_get_scrollbar_mode(&w->base), LV_SCROLLBAR_MODE_AUTO);

    widget_set_size(w, 20, 6);
    widget_set_pos(w, -3, 2);
    // Positions count from the alignment point, and the widget is still aligned bottom right from
    // above. Without the change x would be 72 - 20 - 3 = 49 rather than -3.
    widget_set_align(w, AlignTopLeft);
    lv_obj_update_layout(&w->base);
    EXPECT_EQ(widget_get_width(w), 20);
    EXPECT_EQ(widget_get_height(w), 6);
    EXPECT_EQ(lv_obj_get_x(&w->base), -3);
    widget_set_pos_y(w, 5);
    widget_set_width(w, 30);
    widget_set_height(w, 8);
    lv_obj_update_layout(&w->base);
    EXPECT_EQ(lv_obj_get_y(&w->base), 5);
    EXPECT_EQ(widget_get_width(w), 30);
    EXPECT_EQ(widget_get_height(w), 8);
    Widget* inner = widget_alloc(w);
    // A new widget takes its parent's full size, which cannot define a parent that sizes itself by
    // its content. The fixed 3 breaks the circle.
    widget_set_height(inner, 3);
    widget_set_height_content(w);
    lv_obj_update_layout(&w->base);
    EXPECT_EQ(widget_get_height(w), 3 + 3 + 4);  // the content and the paddings
  });
}

TEST_F(WidgetTest, OutOfRangeEnumerationsStopTheSystem) {
  struct Case {
    const char* name;
    void (*call)(Widget*);
  };
  const Case cases[] = {
      {"align", [](Widget* w) { widget_set_align(w, AlignMax); }},
      {"scrollbar", [](Widget* w) { widget_set_scrollbar_mode(w, WidgetScrollBarModeCount); }},
      {"blend", [](Widget* w) { widget_set_blend_mode(w, WidgetBlendModesCount); }},
      {"null parent", [](Widget*) { widget_alloc(nullptr); }},
      {"null widget", [](Widget*) { widget_free(nullptr); }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          log_to_stderr();
          with_displays([&](Widget* front, Widget*) { c.call(widget_alloc(front)); });
        },
        ::testing::ExitedWithCode(86), "kova_check failed")
        << c.name;
  }
}

TEST_F(WidgetTest, AFeedThatConsumesHidesTheEventFromTheChildren) {
  with_displays([](Widget* front, Widget*) {
    Widget* parent = widget_alloc(front);
    Widget* child = widget_alloc(parent);
    widget_set_input_feed_callback(parent, recording_feed);
    widget_set_input_feed_callback(child, recording_feed);
    // The child would also record if it were asked, so a single entry proves the walk ended at the
    // parent.
    g_consumers = {parent};
    const InputEvent ok = event(InputKeyOk, InputTypeShort);
    EXPECT_TRUE(widget_input(parent, &ok));
    ASSERT_EQ(g_feeds.size(), 1u);
    EXPECT_EQ(g_feeds[0].widget, parent);
  });
}

TEST_F(WidgetTest, AFeedThatDeclinesLetsTheChildrenAndThenTheDefaultScrollSeeIt) {
  with_displays([](Widget*, Widget* back) {
    Widget* parent = widget_alloc(back);
    Widget* first = widget_alloc(parent);
    lv_obj_t* plain = lv_obj_create(&parent->base);  // not a widget: never fed
    Widget* second = widget_alloc(parent);
    for (Widget* w : {parent, first, second}) widget_set_input_feed_callback(w, recording_feed);
    (void)plain;
    // Both children are asked even though the first consumes.
    g_consumers = {first};
    const InputEvent ok = event(InputKeyOk, InputTypeShort);
    // The parent declined, yet the result is true: a child's answer counts for the whole subtree.
    // The feeds run parent first, then children in creation order.
    EXPECT_TRUE(widget_input(parent, &ok));
    ASSERT_EQ(g_feeds.size(), 3u);
    EXPECT_EQ(g_feeds[0].widget, parent);
    EXPECT_EQ(g_feeds[1].widget, first);
    EXPECT_EQ(g_feeds[2].widget, second);

    // Nobody consumes: with scrollbar mode Off the event is not taken...
    g_consumers.clear();
    g_feeds.clear();
    const InputEvent down = event(InputKeyDown, InputTypeShort);
    EXPECT_FALSE(widget_input(parent, &down));
    EXPECT_EQ(g_feeds.size(), 3u);
    // ...with a scrollbar the parent's default feed takes it.
    widget_set_scrollbar_mode(parent, WidgetScrollBarModeOn);
    // g_consumers is still empty, so the true can come only from the default scroll, which runs
    // after the parent and its children have declined.
    EXPECT_TRUE(widget_input(parent, &down));
  });
}

TEST_F(WidgetTest, AHiddenParentHidesTheEventFromItsVisibleChildren) {
  with_displays([](Widget* front, Widget*) {
    Widget* parent = widget_alloc(front);
    Widget* child = widget_alloc(parent);
    widget_set_input_feed_callback(parent, recording_feed);
    widget_set_input_feed_callback(child, recording_feed);
    g_consumers = {parent, child};
    widget_set_visible(parent, false);
    const InputEvent ok = event(InputKeyOk, InputTypeShort);
    // Visibility is checked before the parent's own feed, so nothing is recorded although both
    // widgets would consume.
    EXPECT_FALSE(widget_input(parent, &ok));
    EXPECT_TRUE(g_feeds.empty());
    // This reports the widget's own flag; a hidden parent does not change it.
    EXPECT_TRUE(widget_is_visible(child));
  });
}

// The content of a scrolling widget, moved by the default feed: an eighth
// of the display's height (10 pixels on the back display, 2 on the front).
TEST_F(WidgetTest, TheDefaultFeedScrollsByAnEighthOfTheDisplayOnShortUpAndDownOnly) {
  struct Case {
    bool back;
    InputKey key;
    InputType type;
    bool consumed;
    // Positive is down the display. Down therefore lowers the scroll offset, from 100 to 90 on the
    // back display (80 / 8 = 10), and Up raises it to 110. On the front the step is 16 / 8 = 2.
    int32_t moved;  // the content's move on the display
  };
  // clang-format off
  const Case cases[] = {
      {true, InputKeyDown, InputTypeShort, true, 10},  {true, InputKeyUp, InputTypeShort, true, -10},
      {true, InputKeyDown, InputTypeLong, false, 0},   {true, InputKeyDown, InputTypeRepeat, false, 0},
      {true, InputKeyUp, InputTypePress, false, 0},    {true, InputKeyOk, InputTypeShort, false, 0},
      {false, InputKeyDown, InputTypeShort, true, 2},  {false, InputKeyUp, InputTypeShort, true, -2},
  };
  // clang-format on
  for (const Case& c : cases) {
    with_displays([&](Widget* front, Widget* back) {
      Widget* list = widget_alloc(c.back ? back : front);
      widget_set_scrollbar_mode(list, WidgetScrollBarModeAuto);
      Widget* content = widget_alloc(list);
      // 400 is taller than both displays, so from offset 100 there is room both ways: the largest
      // offsets are 320 on the back and 384 on the front. No case is cut short at an end.
      widget_set_height(content, 400);
      lv_obj_update_layout(&list->base);
      lv_obj_scroll_to_y(&list->base, 100, LV_ANIM_OFF);
      lv_obj_update_layout(&list->base);
      lv_area_t before, after;
      lv_obj_get_coords(&content->base, &before);
      const InputEvent e = event(c.key, c.type);
      EXPECT_EQ(widget_input(list, &e), c.consumed) << c.key << " " << c.type;
      // The position is read right after the input, so the default scroll has to take effect at
      // once, without an animation.
      lv_obj_update_layout(&list->base);
      lv_obj_get_coords(&content->base, &after);
      EXPECT_EQ(after.y1 - before.y1, c.moved) << c.key << " " << c.type << " back " << c.back;
    });
  }
}

TEST_F(WidgetTest, TheDefaultScrollStopsAtTheEndOfTheContent) {
  with_displays([](Widget*, Widget* back) {
    Widget* list = widget_alloc(back);
    widget_set_scrollbar_mode(list, WidgetScrollBarModeOn);
    Widget* content = widget_alloc(list);
    // The content overhangs the 80-pixel display by 5, less than one step of 10. The first Up is
    // therefore cut to 5 instead of moving 10.
    widget_set_height(content, 85);
    lv_obj_update_layout(&list->base);
    const InputEvent up = event(InputKeyUp, InputTypeShort);
    EXPECT_TRUE(widget_input(list, &up));
    // Already at the end, the list cannot move, but it still consumes the event.
    EXPECT_TRUE(widget_input(list, &up));
    lv_obj_update_layout(&list->base);
    EXPECT_EQ(lv_obj_get_scroll_y(&list->base), 5);
  });
}

}  // namespace
