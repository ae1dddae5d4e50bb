// Objects, classes, events, styles, layout, groups, scrolling, timers and
// animations, in virtual time.
#include <string>
#include <vector>

#include "gfx_test_support.h"

using namespace gfx_test;

namespace {

// Runs the graphics library without hardware or real time: a test builds objects on a 100 x 50
// display, advances g_tick through run_for(), and compares coordinates, logged steps or frame
// buffer bytes with exact values. Callbacks are plain function pointers and cannot capture, so
// they report through this trace, through statics or through user data. The fixture empties the
// trace before each test, and tests empty it again after a setup that logs. Layout is computed on
// request, so positions are read after lv_obj_update_layout() or a refresh.
std::vector<std::string> g_trace;

class GfxCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: it initialises the library and puts the tick back to 0, which lets tests
    // expect absolute times such as "b@10".
    start();
    g_trace.clear();
    d.create(100, 50, LV_COLOR_FORMAT_RGB888);
    scr = lv_display_get_screen_active(d.disp);
    // Some tests place objects beyond the edges, for example at x = 200. The screen itself must
    // not become scrollable because of them.
    lv_obj_remove_flag(scr, LV_OBJ_FLAG_SCROLLABLE);
  }
  void TearDown() override {
    lv_anim_delete_all();
    lv_display_delete(d.disp);
  }
  TestDisplay d;
  lv_obj_t* scr = nullptr;
};

// Two classes, the second derived from the first, that log their steps.
struct Base {
  // Has to stay the first member: the library hands out lv_obj_t pointers, and the constructors
  // cast them to Base.
  lv_obj_t obj;
  int value;
};
void base_ctor(const lv_obj_class_t*, lv_obj_t* obj) {
  g_trace.push_back("base ctor");
  // derived_ctor logs this value, so "derived ctor 1" proves that the base constructor had already
  // run on the same object.
  reinterpret_cast<Base*>(obj)->value = 1;
}
void base_dtor(const lv_obj_class_t*, lv_obj_t*) { g_trace.push_back("base dtor"); }
void base_event(const lv_obj_class_t* c, lv_event_t* e) {
  // Lets the classes below this one handle the event first. Any result but OK means the object may
  // no longer exist, so nothing after this may touch it.
  if (lv_obj_event_base(c, e) != LV_RESULT_OK) return;
  if (lv_event_get_code(e) == LV_EVENT_KEY) g_trace.push_back("base event");
}
// The initialiser goes by position. The 100 % width and the instance size given here also serve
// derived_class, which leaves both at 0 and so takes them from its base.
const lv_obj_class_t base_class = {&lv_obj_class,   base_ctor, base_dtor, base_event,   "base", lv_pct(100),
                                   LV_SIZE_CONTENT, 0,         0,         sizeof(Base), 0};
void derived_ctor(const lv_obj_class_t*, lv_obj_t* obj) {
  g_trace.push_back("derived ctor " + std::to_string(reinterpret_cast<Base*>(obj)->value));
}
void derived_dtor(const lv_obj_class_t*, lv_obj_t*) { g_trace.push_back("derived dtor"); }
// The null event callback is deliberate: key events then have to find base_event in the base
// class. With an instance size of 0, the object is still allocated large enough for Base, which
// its constructor reads.
const lv_obj_class_t derived_class = {&base_class, derived_ctor, derived_dtor, nullptr, "derived", 0, 20, 0, 0, 0, 0};

// The two steps a widget's own create function performs: allocate the object under its parent,
// then initialise it by class. Classes defined in this test have no such function.
lv_obj_t* make(const lv_obj_class_t* c, lv_obj_t* parent) {
  lv_obj_t* o = lv_obj_class_create_obj(c, parent);
  lv_obj_class_init_obj(o);
  return o;
}

TEST_F(GfxCore, ClassesConstructFromTheBaseAndDestructFromTheClass) {
  lv_obj_t* o = make(&derived_class, scr);
  EXPECT_TRUE(lv_obj_has_class(o, &base_class));
  EXPECT_TRUE(lv_obj_has_class(o, &lv_obj_class));
  // lv_obj_has_class() follows the chain of base classes, while lv_obj_check_type() compares the
  // object's own class alone.
  EXPECT_FALSE(lv_obj_check_type(o, &base_class));
  lv_obj_update_layout(o);
  // Width from the base (100 %), height from the class itself.
  EXPECT_EQ(lv_obj_get_width(o), 100);
  EXPECT_EQ(lv_obj_get_height(o), 20);
  // The nearest class with an event callback gets the events.
  uint32_t key = LV_KEY_UP;
  lv_obj_send_event(o, LV_EVENT_KEY, &key);
  lv_obj_delete(o);
  EXPECT_EQ(g_trace,
            (std::vector<std::string>{"base ctor", "derived ctor 1", "base event", "derived dtor", "base dtor"}));
}

TEST_F(GfxCore, DeleteSendsTheEventThenDeletesChildrenBeforeTheDestructor) {
  lv_obj_t* parent = make(&base_class, scr);
  lv_obj_t* child = lv_obj_create(parent);
  lv_obj_t* grandchild = lv_obj_create(child);
  auto log = [](lv_event_t* e) { g_trace.push_back(static_cast<const char*>(lv_event_get_user_data(e))); };
  lv_obj_add_event_cb(parent, log, LV_EVENT_DELETE, (void*)"parent delete");
  lv_obj_add_event_cb(child, log, LV_EVENT_DELETE, (void*)"child delete");
  lv_obj_add_event_cb(grandchild, log, LV_EVENT_DELETE, (void*)"grandchild delete");
  lv_obj_add_event_cb(scr, log, LV_EVENT_CHILD_DELETED, (void*)"screen child deleted");
  // Building the parent has already logged "base ctor"; the list below should hold the deletion
  // only.
  g_trace.clear();
  lv_obj_delete(parent);
  // The parent's delete event comes while its children still exist, then the children go from the
  // outside in, and only then does the parent's destructor run. The screen hears of it last.
  EXPECT_EQ(g_trace, (std::vector<std::string>{"parent delete", "child delete", "grandchild delete", "base dtor",
                                               "screen child deleted"}));
  EXPECT_FALSE(lv_obj_is_valid(child));
  EXPECT_EQ(lv_obj_get_child_count(scr), 0u);
}

TEST_F(GfxCore, EventsRunInOrderBubbleAndStopWhenTheTargetIsDeleted) {
  lv_obj_t* parent = lv_obj_create(scr);
  lv_obj_t* child = lv_obj_create(parent);
  auto log = [](lv_event_t* e) { g_trace.push_back(static_cast<const char*>(lv_event_get_user_data(e))); };
  lv_obj_add_event_cb(child, log, LV_EVENT_KEY, (void*)"first");
  lv_obj_add_event_cb(child, log, LV_EVENT_ALL, (void*)"second");
  // Registered for another event code, so it must stay silent when the key is sent, while the
  // LV_EVENT_ALL callback before it answers.
  lv_obj_add_event_cb(child, log, LV_EVENT_FOCUSED, (void*)"not a key");
  lv_obj_add_event_cb(parent, log, LV_EVENT_KEY, (void*)"parent");
  uint32_t key = LV_KEY_ENTER;
  lv_obj_send_event(child, LV_EVENT_KEY, &key);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"first", "second"}));
  g_trace.clear();
  // Without this flag the key stayed with the child. With it, the parent's callbacks run after the
  // child's own.
  lv_obj_add_flag(child, LV_OBJ_FLAG_EVENT_BUBBLE);
  lv_obj_send_event(child, LV_EVENT_KEY, &key);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"first", "second", "parent"}));
  // A callback that deletes its object ends the dispatch safely.
  g_trace.clear();
  lv_obj_t* victim = lv_obj_create(scr);
  lv_obj_add_event_cb(
      victim, [](lv_event_t* e) { lv_obj_delete(lv_event_get_target_obj(e)); }, LV_EVENT_KEY, nullptr);
  lv_obj_add_event_cb(victim, log, LV_EVENT_KEY, (void*)"after delete");
  // The first callback deletes the target, so the second is not reached. The INVALID result tells
  // the sender not to use the object any more.
  EXPECT_EQ(lv_obj_send_event(victim, LV_EVENT_KEY, &key), LV_RESULT_INVALID);
  EXPECT_TRUE(g_trace.empty());
}

TEST_F(GfxCore, ParentHearsOfCreatedChildrenAndSizeChanges) {
  lv_obj_t* parent = lv_obj_create(scr);
  lv_obj_set_size(parent, 40, 30);
  lv_obj_add_event_cb(
      parent,
      [](lv_event_t* e) {
        // As a column layout does: a new child spans the width.
        lv_obj_set_width(static_cast<lv_obj_t*>(lv_event_get_param(e)), lv_pct(100));
      },
      LV_EVENT_CHILD_CREATED, nullptr);
  lv_obj_t* child = lv_obj_create(parent);
  int sizes = 0;
  lv_obj_add_event_cb(
      child, [](lv_event_t* e) { ++*static_cast<int*>(lv_event_get_user_data(e)); }, LV_EVENT_SIZE_CHANGED, &sizes);
  lv_obj_update_layout(child);
  EXPECT_EQ(lv_obj_get_width(child), 40);
  // The handler set the width during creation, before this callback was added, yet the change is
  // reported once: the size is worked out in the layout pass.
  EXPECT_EQ(sizes, 1);
  lv_obj_set_style_pad_left(parent, 10, 0);
  lv_obj_update_layout(child);
  // 100 % refers to the content box: 40 pixels less the new left padding of 10. The layout pass
  // after this one finds the same size and sends no event.
  EXPECT_EQ(lv_obj_get_width(child), 30);
  EXPECT_EQ(sizes, 2);
  lv_obj_update_layout(child);
  EXPECT_EQ(sizes, 2);
}

// A label under objects that set no font at all gets a real font, not
// what the stack held (a number-sized default read as a pointer).
TEST_F(GfxCore, ATextWithoutAnyFontGetsTheDefaultOne) {
  lv_obj_t* o = lv_obj_create(scr);
  // Gives the object a local style that has no font in it, so the font search goes through a style
  // without finding one before it falls back to the default.
  lv_obj_set_style_translate_y(o, 0, 0);
  EXPECT_EQ(lv_obj_get_style_text_font(o, LV_PART_MAIN), &lv_font_tiny5_8);
  EXPECT_EQ(lv_style_prop_get_default(LV_STYLE_TEXT_FONT).ptr, &lv_font_tiny5_8);
  // A number-valued property read through the pointer member of the value: the full width of a
  // pointer must be zero.
  EXPECT_EQ(lv_style_prop_get_default(LV_STYLE_BG_GRAD_DIR).ptr, nullptr);
  lv_obj_t* label = lv_label_create(o);
  lv_label_set_text(label, "AB");
  lv_obj_update_layout(label);
  EXPECT_GT(lv_obj_get_width(label), 0);
  lv_obj_delete(o);
}

// A wrapping label that grows in a flex row wraps at the width the row
// gave it, and the row grows to all its lines.
TEST_F(GfxCore, AGrowingLabelWrapsAtTheWidthItGot) {
  lv_obj_t* row = lv_obj_create(scr);
  lv_obj_set_size(row, 60, LV_SIZE_CONTENT);
  lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
  lv_obj_t* mark = lv_label_create(row);
  lv_obj_set_style_text_font(mark, &lv_font_ark_regular_10, 0);
  lv_label_set_text(mark, ">");
  lv_obj_t* text = lv_label_create(row);
  lv_obj_set_style_text_font(text, &lv_font_ark_regular_10, 0);
  lv_obj_set_flex_grow(text, 1);
  lv_label_set_text(text, "one two three four five six");
  lv_obj_update_layout(row);
  // No column gap is set, so the growing label gets exactly what the marker leaves of the 60
  // pixels.
  EXPECT_EQ(lv_obj_get_width(text), 60 - lv_obj_get_width(mark));
  // Two line heights prove that the text was wrapped at the width from the flex pass, and the
  // row's content height must follow it.
  EXPECT_GE(lv_obj_get_height(text), 2 * lv_font_ark_regular_10.line_height);
  EXPECT_EQ(lv_obj_get_height(row), lv_obj_get_height(text));
  lv_obj_delete(row);
}

TEST_F(GfxCore, StylesPreferStatesLocalValuesAndInheritText) {
  lv_style_t plain, focused;
  lv_style_init(&plain);
  lv_style_init(&focused);
  lv_style_set_bg_color(&plain, lv_color_hex(0x111111));
  lv_style_set_bg_color(&focused, lv_color_hex(0x222222));
  lv_style_set_text_color(&plain, lv_color_hex(0x00FF00));
  lv_obj_t* o = lv_obj_create(scr);
  // The focused style is added before the plain one, so that the outcome depends on the state each
  // belongs to and not on which was added last.
  lv_obj_add_style(o, &focused, LV_STATE_FOCUSED);
  lv_obj_add_style(o, &plain, 0);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFF111111u);
  lv_obj_add_state(o, LV_STATE_FOCUSED);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFF222222u);
  lv_obj_set_style_bg_color(o, lv_color_hex(0x333333), 0);  // local, default state
  // A style for the current state beats a local value for the default state. The local colour
  // shows once the focus is gone, because among default-state values the local one wins.
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFF222222u);
  lv_obj_remove_state(o, LV_STATE_FOCUSED);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFF333333u);
  // Text properties come from the parent; others do not.
  lv_obj_t* child = lv_obj_create(o);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(child, LV_PART_MAIN)), 0xFF00FF00u);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(child, LV_PART_MAIN)), 0xFFFFFFFFu);
  // Another part does not see the main part's values.
  EXPECT_EQ(lv_obj_get_style_bg_opa(o, LV_PART_INDICATOR), LV_OPA_TRANSP);
  // The object keeps pointers to the two styles, which live on this stack, so it goes before they
  // are reset.
  lv_obj_delete(o);
  lv_style_reset(&plain);
  lv_style_reset(&focused);
}

struct Box {
  int32_t x, y, w, h;
  bool operator==(const Box&) const = default;
};
// GoogleTest uses this to print a box when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "{" << b.x << "," << b.y << "," << b.w << "," << b.h << "}";
}
// The corner is in display coordinates, not relative to the parent, while width and height are
// sizes. An expected box therefore includes the parent's own position.
Box box(const lv_obj_t* o) { return Box{o->coords.x1, o->coords.y1, lv_obj_get_width(o), lv_obj_get_height(o)}; }

lv_obj_t* sized(lv_obj_t* parent, int32_t w, int32_t h) {
  lv_obj_t* o = lv_obj_create(parent);
  lv_obj_set_size(o, w, h);
  return o;
}

TEST_F(GfxCore, FlexRowPlacesWithGapsGrowAndAlignment) {
  struct Case {
    lv_flex_align_t main, cross;
    std::vector<Box> want;
  };
  // The items and the gap take 10 + 2 + 20 = 32 of 100 pixels, which leaves 68. The end alignment
  // starts at 68, the centre at 34. Spacing evenly makes three shares of 68 / 3 = 22, so the
  // second item starts at 22 + 10 + 2 + 22 = 56.
  const std::vector<Case> cases = {
      {LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, {{0, 0, 10, 4}, {12, 0, 20, 8}}},
      {LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END, {{68, 6, 10, 4}, {80, 2, 20, 8}}},
      {LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, {{34, 3, 10, 4}, {46, 1, 20, 8}}},
      {LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_START, {{0, 0, 10, 4}, {80, 0, 20, 8}}},
      {LV_FLEX_ALIGN_SPACE_EVENLY, LV_FLEX_ALIGN_START, {{22, 0, 10, 4}, {56, 0, 20, 8}}},
  };
  for (const Case& c : cases) {
    lv_obj_t* row = sized(scr, 100, 10);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(row, 2, 0);
    lv_obj_set_flex_align(row, c.main, c.cross, LV_FLEX_ALIGN_START);
    lv_obj_t* a = sized(row, 10, 4);
    lv_obj_t* b = sized(row, 20, 8);
    lv_obj_update_layout(row);
    EXPECT_EQ(box(a), c.want[0]) << int(c.main);
    EXPECT_EQ(box(b), c.want[1]) << int(c.main);
    lv_obj_delete(row);
  }
  // Grow shares the free space; hidden and ignored children take none.
  lv_obj_t* row = sized(scr, 100, 10);
  lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
  lv_obj_t* fixed = sized(row, 10, 10);
  lv_obj_t* g1 = sized(row, 5, 10);
  lv_obj_t* hidden = sized(row, 30, 10);
  lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
  lv_obj_t* g2 = sized(row, 5, 10);
  lv_obj_t* free_obj = sized(row, 7, 7);
  lv_obj_add_flag(free_obj, LV_OBJ_FLAG_IGNORE_LAYOUT);
  lv_obj_set_pos(free_obj, 3, 2);
  lv_obj_set_flex_grow(g1, 1);
  // The fixed child leaves 90 pixels. Factors 1 and 2 make that 30 and 60, and the growing
  // children's own width of 5 plays no part.
  lv_obj_set_flex_grow(g2, 2);
  lv_obj_update_layout(row);
  EXPECT_EQ(box(fixed), (Box{0, 0, 10, 10}));
  EXPECT_EQ(box(g1), (Box{10, 0, 30, 10}));
  EXPECT_EQ(box(g2), (Box{40, 0, 60, 10}));
  EXPECT_EQ(box(free_obj), (Box{3, 2, 7, 7}));
}

TEST_F(GfxCore, FlexColumnReverseWrapMarginsAndContentSize) {
  // Column reverse: the last child first.
  lv_obj_t* col = sized(scr, 20, 40);
  lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN_REVERSE);
  lv_obj_set_style_pad_row(col, 1, 0);
  lv_obj_t* first = sized(col, 5, 5);
  lv_obj_t* second = sized(col, 5, 6);
  lv_obj_update_layout(col);
  EXPECT_EQ(box(second), (Box{0, 0, 5, 6}));
  // The last child, 6 pixels high, comes first; after the gap of 1 the first child starts at 7.
  EXPECT_EQ(box(first), (Box{0, 7, 5, 5}));
  lv_obj_delete(col);
  // Row wrap: a new track when the next item does not fit; tracks stack.
  lv_obj_t* wrap = sized(scr, 25, 30);
  lv_obj_set_flex_flow(wrap, LV_FLEX_FLOW_ROW_WRAP);
  lv_obj_set_style_pad_gap(wrap, 1, 0);
  lv_obj_t* items[4];
  for (auto& it : items) it = sized(wrap, 10, 4);
  // The tallest item sets the height of its track, so the second track starts at 6 + 1 = 7. Two
  // items need 10 + 1 + 10 = 21 of the 25 pixels; a third would need 32 and wraps.
  lv_obj_set_height(items[1], 6);
  lv_obj_update_layout(wrap);
  EXPECT_EQ(box(items[0]), (Box{0, 0, 10, 4}));
  EXPECT_EQ(box(items[1]), (Box{11, 0, 10, 6}));
  EXPECT_EQ(box(items[2]), (Box{0, 7, 10, 4}));
  EXPECT_EQ(box(items[3]), (Box{11, 7, 10, 4}));
  lv_obj_delete(wrap);
  // Content size follows the items, with negative margins and padding.
  lv_obj_t* fit = lv_obj_create(scr);
  lv_obj_set_size(fit, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  lv_obj_set_flex_flow(fit, LV_FLEX_FLOW_ROW);
  lv_obj_set_style_pad_all(fit, 1, 0);
  lv_obj_set_style_pad_column(fit, 2, 0);
  lv_obj_t* a = sized(fit, 10, 5);
  lv_obj_t* b = sized(fit, 10, 3);
  lv_obj_set_style_margin_left(b, -4, 0);
  lv_obj_set_style_margin_top(b, -2, 0);
  lv_obj_update_layout(fit);
  // b starts at 1 + 10 + 2 - 4 = 9 and ends at 19, and the right padding makes the width 20. Its
  // top margin lifts it to -1, so the height comes from a alone: 5 and both paddings.
  EXPECT_EQ(box(fit), (Box{0, 0, 20, 7}));
  EXPECT_EQ(box(a), (Box{1, 1, 10, 5}));
  EXPECT_EQ(box(b), (Box{9, -1, 10, 3}));
}

TEST_F(GfxCore, SizesInPixelsPercentAndContentWithLimits) {
  lv_obj_t* parent = sized(scr, 80, 40);
  lv_obj_set_style_pad_hor(parent, 5, 0);
  lv_obj_t* pct = sized(parent, lv_pct(50), lv_pct(100));
  lv_obj_t* capped = sized(parent, lv_pct(100), 4);
  lv_obj_set_style_max_width(capped, lv_pct(25), 0);
  lv_obj_t* floor_obj = sized(parent, 2, 2);
  lv_obj_set_style_min_width(floor_obj, 9, 0);
  lv_obj_t* fit = lv_obj_create(parent);
  lv_obj_set_size(fit, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  lv_obj_set_style_pad_all(fit, 2, 0);
  lv_obj_set_pos(sized(fit, 10, 3), 4, 6);
  lv_obj_update_layout(parent);
  // Percentages refer to the content width, 80 - 2 * 5 = 70, so half is 35. There is no vertical
  // padding, so the full height is 40.
  EXPECT_EQ(lv_obj_get_width(pct), 35);
  EXPECT_EQ(lv_obj_get_height(pct), 40);
  // The limit is a percentage as well: 25 % of 70 is 17.5, cut down to 17.
  EXPECT_EQ(lv_obj_get_width(capped), 17);
  EXPECT_EQ(lv_obj_get_width(floor_obj), 9);
  EXPECT_EQ(lv_obj_get_width(fit), 18);  // 4 + 10 and both paddings
  EXPECT_EQ(lv_obj_get_height(fit), 13);
}

TEST_F(GfxCore, AlignmentAnchorsOffsetsAndTranslation) {
  lv_obj_t* parent = sized(scr, 40, 20);
  lv_obj_set_pos(parent, 10, 10);
  lv_obj_set_style_pad_all(parent, 2, 0);
  struct Case {
    lv_align_t align;
    // The expected top left corner on the display, before any offset.
    int32_t x, y;
  };
  // A 6 x 4 child in the 36 x 16 content box at (12, 12).
  // clang-format off
  const std::vector<Case> cases = {
      {LV_ALIGN_DEFAULT, 12, 12},         {LV_ALIGN_TOP_LEFT, 12, 12},       {LV_ALIGN_TOP_MID, 27, 12},
      {LV_ALIGN_TOP_RIGHT, 42, 12},       {LV_ALIGN_BOTTOM_LEFT, 12, 24},    {LV_ALIGN_BOTTOM_MID, 27, 24},
      {LV_ALIGN_BOTTOM_RIGHT, 42, 24},    {LV_ALIGN_LEFT_MID, 12, 18},       {LV_ALIGN_RIGHT_MID, 42, 18},
      {LV_ALIGN_CENTER, 27, 18},          {LV_ALIGN_OUT_TOP_LEFT, 12, 8},    {LV_ALIGN_OUT_BOTTOM_MID, 27, 28},
      {LV_ALIGN_OUT_LEFT_MID, 6, 18},     {LV_ALIGN_OUT_RIGHT_BOTTOM, 48, 24},
  };
  // clang-format on
  for (const Case& c : cases) {
    lv_obj_t* o = sized(parent, 6, 4);
    lv_obj_set_align(o, c.align);
    lv_obj_update_layout(o);
    // Traced for the centre: x = 12 + (36 - 6) / 2 = 27 and y = 12 + (16 - 4) / 2 = 18. The OUT
    // alignments put the child outside the content box, such as y = 12 - 4 = 8 above it.
    EXPECT_EQ(box(o), (Box{c.x, c.y, 6, 4})) << int(c.align);
    // Offsets and translation add up.
    lv_obj_set_pos(o, 1, -1);
    lv_obj_set_style_translate_y(o, 3, 0);
    lv_obj_update_layout(o);
    // The position moves the child by (1, -1) and the translation by another 3 down, which gives
    // +1 and +2.
    EXPECT_EQ(box(o), (Box{c.x + 1, c.y + 2, 6, 4})) << int(c.align);
    lv_obj_delete(o);
  }
}

TEST_F(GfxCore, FocusScrollsTheFocusedChildIntoViewAtOnceWhenTheHandlerSaysSo) {
  lv_obj_t* list = sized(scr, 30, 20);
  lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
  lv_obj_add_event_cb(
      list,
      [](lv_event_t* e) {
        // The handler may change the animation before it starts. The pointer is null when the
        // scroll is not animated, so it is checked first.
        lv_anim_t* a = lv_event_get_scroll_anim(e);
        // With no duration the scroll is finished inside the focus call, so the test can read
        // positions without running any timers.
        if (a != nullptr) a->duration = 0;
      },
      LV_EVENT_SCROLL_BEGIN, nullptr);
  lv_group_t* g = lv_group_create();
  lv_group_set_wrap(g, false);
  std::vector<lv_obj_t*> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back(sized(list, 30, 8));
    lv_group_add_obj(g, rows.back());
  }
  lv_obj_update_layout(list);
  // The first object added to the group has the focus without being asked for.
  EXPECT_EQ(lv_group_get_focused(g), rows[0]);
  EXPECT_TRUE(lv_obj_has_state(rows[0], LV_STATE_FOCUSED));
  lv_group_focus_next(g);
  lv_group_focus_next(g);  // row 2 at 16..23 is below the 20-pixel view
  EXPECT_FALSE(lv_obj_has_state(rows[0], LV_STATE_FOCUSED));
  // Scrolls just far enough: row 2 ends at 24 and the view is 20 high, so 4 pixels bring its last
  // line to 19. Likewise the last row ends at 40 and needs 20.
  EXPECT_EQ(lv_obj_get_scroll_y(list), 4);
  EXPECT_EQ(rows[2]->coords.y2, 19);
  lv_group_focus_next(g);
  lv_group_focus_next(g);
  lv_group_focus_next(g);  // no wrap: stays on the last row
  EXPECT_EQ(lv_group_get_focused(g), rows[4]);
  EXPECT_EQ(lv_obj_get_scroll_y(list), 20);
  lv_group_focus_obj(rows[0]);
  EXPECT_EQ(lv_obj_get_scroll_y(list), 0);
  // Snapping to the start puts the focused row at the top.
  lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_START);
  lv_group_focus_obj(rows[1]);
  // Row 1 would be visible without scrolling. Snapping still moves it to the top, by the 8 pixels
  // of the row above.
  EXPECT_EQ(lv_obj_get_scroll_y(list), 8);
  EXPECT_EQ(rows[1]->coords.y1, 0);
  lv_group_delete(g);
}

TEST_F(GfxCore, AnimatedScrollRunsOnTheTimersAndEndsWithScrollEnd) {
  lv_obj_t* list = sized(scr, 30, 10);
  for (int i = 0; i < 3; ++i) lv_obj_set_pos(sized(list, 30, 10), 0, i * 10);
  lv_obj_update_layout(list);
  int ends = 0;
  lv_obj_add_event_cb(
      list, [](lv_event_t* e) { ++*static_cast<int*>(lv_event_get_user_data(e)); }, LV_EVENT_SCROLL_END, &ends);
  // A negative distance moves the content up. It is 30 pixels high in a view of 10, so the 50
  // asked for are limited to 20.
  lv_obj_scroll_by_bounded(list, 0, -50, LV_ANIM_ON);  // only 20 pixels below
  run_for(100);
  int32_t mid = lv_obj_get_scroll_y(list);
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 20);
  EXPECT_EQ(ends, 0);
  run_for(200);
  EXPECT_EQ(lv_obj_get_scroll_y(list), 20);
  EXPECT_EQ(ends, 1);
  // Unbounded and immediate.
  lv_obj_scroll_by(list, 0, 5, LV_ANIM_OFF);
  // A positive distance moves the content down again, so the scroll position falls from 20 to 15.
  EXPECT_EQ(lv_obj_get_scroll_y(list), 15);
}

TEST_F(GfxCore, TimersRunNewestFirstWithPeriodsPauseReadyAndRepeatCount) {
  std::vector<std::string> runs;
  struct Ctx {
    std::vector<std::string>* runs;
    const char* name;
  };
  Ctx a{&runs, "a"}, b{&runs, "b"};
  auto cb = [](lv_timer_t* t) {
    auto* c = static_cast<Ctx*>(lv_timer_get_user_data(t));
    c->runs->push_back(std::string(c->name) + "@" + std::to_string(g_tick));
  };
  lv_timer_t* ta = lv_timer_create(cb, 10, &a);
  lv_timer_t* tb = lv_timer_create(cb, 10, &b);
  // After its second run the timer is deleted by the library, so tb must not be used from then on.
  lv_timer_set_repeat_count(tb, 2);
  run_for(25);
  // Both timers are due on the same tick, and the one created later runs first.
  EXPECT_EQ(runs, (std::vector<std::string>{"b@10", "a@10", "b@20", "a@20"}));
  runs.clear();
  lv_timer_pause(ta);
  run_for(20);  // b was deleted after its second run, a is paused
  EXPECT_TRUE(runs.empty());
  lv_timer_resume(ta);
  // Marks the timer as due now, so it runs on the next tick, 25 + 20 + 1 = 46, without waiting for
  // its period.
  lv_timer_ready(ta);
  run_for(1);
  EXPECT_EQ(runs, (std::vector<std::string>{"a@46"}));
  lv_timer_set_period(ta, 3);
  runs.clear();
  run_for(6);
  // The new period counts from the last run at 46, which gives 49 and 52.
  EXPECT_EQ(runs, (std::vector<std::string>{"a@49", "a@52"}));
  // A timer may delete itself in its callback.
  lv_timer_set_cb(ta, [](lv_timer_t* t) { lv_timer_delete(t); });
  run_for(10);
}

TEST_F(GfxCore, AnimationsFollowDelayPlaybackRepeatAndCallbacks) {
  struct Rec {
    std::vector<std::pair<uint32_t, int32_t>> values;
    std::vector<std::string> events;
  };
  // Static because the callbacks below cannot capture. It is emptied on the next line, so a
  // repeated run of the test starts afresh.
  static Rec rec;
  rec = Rec{};
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, &rec);
  lv_anim_set_exec_cb(&a, [](void*, int32_t v) { rec.values.push_back({g_tick, v}); });
  lv_anim_set_values(&a, 0, 100);
  lv_anim_set_duration(&a, 32);
  lv_anim_set_delay(&a, 16);
  lv_anim_set_playback_duration(&a, 16);
  lv_anim_set_repeat_count(&a, 2);
  lv_anim_set_start_cb(&a, [](lv_anim_t*) { rec.events.push_back("start@" + std::to_string(g_tick)); });
  lv_anim_set_completed_cb(&a, [](lv_anim_t*) { rec.events.push_back("done@" + std::to_string(g_tick)); });
  lv_anim_start(&a);
  // The start value is set when the animation is started, although the delay has not yet passed.
  EXPECT_EQ(rec.values.front(), (std::pair<uint32_t, int32_t>{0, 0}));  // applied early
  run_for(200);
  // Every 16 ms: the delay, two forward steps, one playback step, twice.
  std::vector<std::pair<uint32_t, int32_t>> want = {{0, 0},   {32, 50},  {48, 100}, {64, 0},
                                                    {80, 50}, {96, 100}, {112, 0}};
  // The end is at 16 + 2 * (32 + 16) = 112. The delay applies once, not before the second round.
  // There is no entry for tick 16, where the value is still 0: the callback is not called again
  // for an unchanged value.
  EXPECT_EQ(rec.values, want);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"start@16", "done@112"}));
  EXPECT_EQ(lv_anim_count_running(), 0u);
  // Starting the same variable and callback again replaces the running one.
  lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
  lv_anim_start(&a);
  lv_anim_start(&a);
  EXPECT_EQ(lv_anim_count_running(), 1u);
  // A null callback matches by variable alone, whatever callback the animation has.
  EXPECT_TRUE(lv_anim_delete(&rec, nullptr));
  run_for(16);
  EXPECT_EQ(lv_anim_count_running(), 0u);
}

TEST_F(GfxCore, PathFunctionsIncludingCubicBezier) {
  // The focus timer's curve (0.3, 0, 0.3, 1): slow start, ends exactly.
  EXPECT_EQ(lv_cubic_bezier(0, 307, 0, 307, 1024), 0);
  EXPECT_EQ(lv_cubic_bezier(1024, 307, 0, 307, 1024), 1024);
  int32_t prev = 0;
  for (int32_t x = 0; x <= 1024; x += 64) {
    int32_t y = lv_cubic_bezier(x, 307, 0, 307, 1024);
    // The curve must not step back at any of the 17 sampled points, or a moving object would jerk.
    EXPECT_GE(y, prev);
    prev = y;
  }
  // 256 is 0.25, and 294 / 1024 is 0.287.
  EXPECT_EQ(lv_cubic_bezier(256, 307, 0, 307, 1024), 294);  // y(0.25) of the curve is 0.287
  // A control value above 1024 overshoots (the pause overlay's entry).
  EXPECT_GT(lv_cubic_bezier(700, 614, 0, 307, 3072), 1024);
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_values(&a, 70, 40);
  lv_anim_set_duration(&a, 666);
  lv_anim_set_bezier3_param(&a, 307, 0, 307, 1024);
  // The time is set by hand and the path functions are called directly; no animation is started.
  // At the full duration the end value must be met exactly, without a rounding remainder.
  a.act_time = 666;
  EXPECT_EQ(lv_anim_path_custom_bezier3(&a), 40);
  a.act_time = 333;
  // 333 is half of 666, so the value is halfway from 70 to 40. The ease-in-out curve is
  // symmetrical and passes through the same point.
  EXPECT_EQ(lv_anim_path_linear(&a), 55);
  EXPECT_EQ(lv_anim_path_ease_in_out(&a), 55);
}

TEST_F(GfxCore, OnlyChangedAreasAreRenderedAndFlushed) {
  lv_obj_t* a = sized(scr, 10, 10);
  lv_obj_set_style_bg_opa(a, LV_OPA_COVER, 0);
  lv_obj_set_style_bg_color(a, lv_color_hex(0xFF0000), 0);
  run_for(16);  // the refresh timer's period
  ASSERT_EQ(d.flushed.size(), 1u);
  EXPECT_EQ(d.flushed[0].x2, 99);  // the first frame is whole
  // Paint outside the object: a partial refresh must leave it alone.
  d.frame[3 * (40 * 100 + 50)] = 0x55;
  d.flushed.clear();
  lv_obj_set_style_bg_color(a, lv_color_hex(0x0000FF), 0);
  lv_obj_set_x(a, 5);
  run_for(15);
  EXPECT_TRUE(d.flushed.empty());
  run_for(1);
  // The object covered x 0 to 9 and now covers 5 to 14. Both places need drawing, and they are
  // joined into one area from 0 to 14.
  ASSERT_EQ(d.flushed.size(), 1u);
  EXPECT_EQ(d.flushed[0].x1, 0);
  EXPECT_EQ(d.flushed[0].x2, 14);
  EXPECT_EQ(d.flushed[0].y2, 9);
  EXPECT_EQ(d.frame[3 * (40 * 100 + 50)], 0x55);
  EXPECT_EQ(d.frame[3 * 5], 0xFF);  // blue byte of (5, 0)
  EXPECT_EQ(d.frame[0], 0x00);      // (0, 0) is background again
  // Nothing changed: no flush.
  d.flushed.clear();
  run_for(40);
  EXPECT_TRUE(d.flushed.empty());
}

// An object that marks itself unchanged refreshes its display, with the
// refresh events, and flushes nothing; off the screen it refreshes nothing.
TEST_F(GfxCore, AnUnchangedObjectRefreshesItsDisplayButDrawsNothing) {
  lv_obj_t* a = sized(scr, 10, 10);
  lv_refr_now(d.disp);
  int refreshes = 0;
  lv_display_add_event_cb(
      d.disp, [](lv_event_t* e) { ++*static_cast<int*>(lv_event_get_user_data(e)); }, LV_EVENT_REFR_READY, &refreshes);
  // At 0 the object is on the display; at 200 it lies wholly outside the 100 pixels of width.
  for (int32_t x : {0, 200}) {
    lv_obj_set_x(a, x);
    lv_obj_update_layout(a);
    // Draws the move itself and so uses up the areas it queued. What is counted after this comes
    // from the unchanged mark alone.
    lv_refr_now(d.disp);
    d.flushed.clear();
    refreshes = 0;
    lv_obj_invalidate_unchanged(a);
    EXPECT_EQ(lv_display_get_invalidated_count(d.disp), 0u);
    lv_refr_now(d.disp);
    EXPECT_EQ(refreshes, x == 0 ? 1 : 0) << x;
    EXPECT_TRUE(d.flushed.empty()) << x;
    lv_refr_now(d.disp);  // once only
    EXPECT_EQ(refreshes, x == 0 ? 1 : 0) << x;
  }
}

TEST_F(GfxCore, LayersDrawBottomScreenTopSystem) {
  lv_obj_t* roots[] = {lv_display_get_layer_bottom(d.disp), scr, lv_display_get_layer_top(d.disp),
                       lv_display_get_layer_sys(d.disp)};
  const uint32_t colors[] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF};
  for (int i = 0; i < 4; ++i) {
    // The widths are 40, 30, 20 and 10 from the bottom layer to the system layer, all starting at
    // x = 0. Each layer thus leaves a strip of 10 pixels of the one below it visible, and the
    // pixels sampled lie in the middle of those strips.
    lv_obj_t* o = sized(roots[i], 10 + 10 * (3 - i), 5);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(o, lv_color_hex(colors[i]), 0);
  }
  int refreshes = 0;
  lv_display_add_event_cb(
      d.disp, [](lv_event_t* e) { ++*static_cast<int*>(lv_event_get_user_data(e)); }, LV_EVENT_REFR_READY, &refreshes);
  lv_refr_now(d.disp);
  EXPECT_EQ(refreshes, 1);
  // Reads row 0 in the order the buffer stores it: blue, green, red.
  auto px = [&](int x) { return lv_color_to_u32(lv_color_t{d.frame[x * 3], d.frame[x * 3 + 1], d.frame[x * 3 + 2]}); };
  EXPECT_EQ(px(5), 0xFFFFFFFFu);
  EXPECT_EQ(px(15), 0xFFFF0000u);
  EXPECT_EQ(px(25), 0xFF00FF00u);
  EXPECT_EQ(px(35), 0xFF0000FFu);
  // Past the widest object there is nothing but the black background.
  EXPECT_EQ(px(45), 0xFF000000u);
}

TEST_F(GfxCore, ThemesStyleNewObjectsParentThemeFirstAndLocalStylesWin) {
  static lv_style_t themed;
  lv_style_init(&themed);
  lv_style_set_bg_color(&themed, lv_color_hex(0x123456));
  lv_style_set_text_font(&themed, &kFont);
  static lv_theme_t base_theme{}, theme{};
  base_theme.apply_cb = [](lv_theme_t*, lv_obj_t*) { g_trace.push_back("base theme"); };
  theme.parent = &base_theme;
  theme.font_small = &kFont;
  theme.apply_cb = [](lv_theme_t*, lv_obj_t* obj) {
    // Logs the class the object shows at that moment, which matters for the inheriting class
    // below.
    g_trace.push_back(std::string("theme ") + lv_obj_get_class(obj)->name);
    lv_obj_add_style(obj, &themed, 0);
  };
  lv_display_set_theme(d.disp, &theme);
  g_trace.clear();
  lv_obj_t* o = make(&derived_class, scr);
  // The constructors run before the theme.
  EXPECT_EQ(g_trace, (std::vector<std::string>{"base ctor", "derived ctor 1", "base theme", "theme derived"}));
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFF123456u);
  EXPECT_EQ(lv_theme_get_font_small(o), &kFont);
  lv_obj_set_style_bg_color(o, lv_color_hex(0x654321), 0);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFF654321u);
  lv_obj_t* child = lv_obj_create(o);
  EXPECT_EQ(lv_obj_get_style_text_font(child, LV_PART_MAIN), &kFont);
  // A theme-inheritable class is styled as its base, then as itself.
  static const lv_obj_class_t inheriting = {
      &base_class, nullptr, nullptr, nullptr, "inheriting", 0, 0, 0, 0, 0, LV_OBJ_CLASS_THEME_INHERITABLE_TRUE};
  g_trace.clear();
  lv_obj_t* inh = make(&inheriting, scr);
  // Two rounds, each with the parent theme first. In the first round the object appears as its
  // base class, which is why the theme logs "base".
  EXPECT_EQ(g_trace,
            (std::vector<std::string>{"base ctor", "base theme", "theme base", "base theme", "theme inheriting"}));
  // The object must have its own class back after being styled as its base.
  EXPECT_EQ(lv_obj_get_class(inh), &inheriting);
}

TEST_F(GfxCore, ACompletionMayStartTheNextAnimationOfTheSameVariable) {
  static int var;
  static std::vector<std::string> log;
  log.clear();
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, &var);
  lv_anim_set_exec_cb(&a, [](void*, int32_t v) { var = v; });
  lv_anim_set_values(&a, 0, 10);
  lv_anim_set_duration(&a, 16);
  lv_anim_set_completed_cb(&a, [](lv_anim_t* done) {
    log.push_back("done " + std::to_string(done->end_value));
    // The copy carries this same callback, so without the check the second animation would start
    // another one when it ends, and so on.
    if (done->end_value == 10) {
      lv_anim_t next = *done;
      lv_anim_set_values(&next, 10, 20);
      // Starts an animation with the same variable and callback while the finished one is still
      // being wound up. Clearing away the old one must not take the new one with it.
      lv_anim_start(&next);
    }
  });
  lv_anim_set_deleted_cb(&a, [](lv_anim_t* gone) { log.push_back("deleted " + std::to_string(gone->end_value)); });
  lv_anim_start(&a);
  run_for(64);
  EXPECT_EQ(var, 20);
  // The first animation is reported as deleted before the second completes, and each is deleted
  // once.
  EXPECT_EQ(log, (std::vector<std::string>{"done 10", "deleted 10", "done 20", "deleted 20"}));
}

TEST_F(GfxCore, ThePeriodicHandlerRunsOncePerTickAndTheRefreshEverySixteen) {
  int refreshes = 0;
  lv_display_add_event_cb(
      d.disp, [](lv_event_t* e) { ++*static_cast<int*>(lv_event_get_user_data(e)); }, LV_EVENT_REFR_START, &refreshes);
  // The service's 8 ms tick: a refresh every other call.
  for (int i = 0; i < 8; ++i) {
    g_tick += 8;
    lv_timer_periodic_handler();
    // Called again without a change of the tick. If it did any work, the count below could come
    // out higher.
    lv_timer_periodic_handler();  // the same tick: nothing more
  }
  // Eight steps of 8 ms make 64 ms, which is four periods of 16.
  EXPECT_EQ(refreshes, 4);
}

TEST(GfxLock, TheLockIsPlainAndTimedAttemptsFail) {
  gfx_test::start();
  EXPECT_EQ(lv_lock_timeout(5), LV_RESULT_OK);
  // The same thread already holds the lock and is still refused, so the lock does not nest. Code
  // that holds it must not ask for it again.
  EXPECT_EQ(lv_lock_timeout(5), LV_RESULT_INVALID);
  // One unlock makes it free again, because the failed attempt took nothing.
  lv_unlock();
  lv_lock();
  lv_unlock();
}

}  // namespace
