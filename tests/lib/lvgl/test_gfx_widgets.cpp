// The widget classes drawn on both displays' formats (the front's 72 x 16
// RGB888 and the back's 160 x 80 grey), pixel for pixel against the PNG
// fixtures in fixtures/ (each one looked at by a person), and their
// behaviour.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gfx_test_support.h"

using namespace gfx_test;

namespace {

// Renders label scenes into a memory frame and compares them with stored images, then checks label
// text, size and scrolling through the library's own calls. scenes() pairs each build function in
// kWidgets with both formats, and each pair becomes one GfxWidget test that builds on the active
// screen, refreshes and compares. LabelFixture gives the behaviour tests a single grey display.
// Time is the virtual tick, so animations advance in run_for and stand still otherwise.
struct Format {
  const char* name;
  int32_t w, h;
  lv_color_format_t cf;
  const lv_font_t* font;
};
const Format kFront{"front", 72, 16, LV_COLOR_FORMAT_RGB888, &lv_font_tiny5_8};
const Format kBack{"back", 160, 80, LV_COLOR_FORMAT_L8, &lv_font_ark_regular_10};

// Leaves the label at the top left and sized to its text; the builders then set just the position,
// width or mode that their scene is about.
lv_obj_t* label(lv_obj_t* parent, const Format& f, const char* text) {
  lv_obj_t* l = lv_label_create(parent);
  lv_obj_set_style_text_font(l, f.font, 0);
  lv_obj_set_style_text_color(l, lv_color_white(), 0);
  lv_label_set_text(l, text);
  return l;
}

void build_label_wrap(lv_obj_t* scr, const Format& f) {
  lv_obj_t* l = label(scr, f, "WRAPS AT THE LABEL'S WIDTH, Wide words too: ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  lv_obj_set_pos(l, 1, 0);
  // Starting at x 1, this leaves one free column on each side: 70 of 72 pixels on the front, 158
  // of 160 on the back.
  lv_obj_set_width(l, f.w - 2);
}

void build_label_styles(lv_obj_t* scr, const Format& f) {
  lv_obj_t* centre = label(scr, f, "DONE #FF2020 3# OF #13F562 5#");
  // With recolouring on, "#FF2020 3#" draws just the "3" in that colour; without it the marks
  // would be drawn as text.
  lv_label_set_recolor(centre, true);
  lv_obj_set_width(centre, f.w);
  lv_obj_set_style_text_align(centre, LV_TEXT_ALIGN_CENTER, 0);
  lv_obj_t* right = label(scr, f, "RIGHT");
  // Alignment needs a box wider than the text; a label sized to its content would show no shift.
  lv_obj_set_width(right, f.w);
  lv_obj_set_style_text_align(right, LV_TEXT_ALIGN_RIGHT, 0);
  lv_obj_set_style_text_color(right, lv_color_hex(0x808080), 0);
  lv_obj_set_y(right, f.font->line_height);
  lv_obj_t* spaced = label(scr, f, "A B\nC D");
  lv_obj_set_style_text_letter_space(spaced, 2, 0);
  lv_obj_set_style_text_line_space(spaced, 1, 0);
  lv_obj_set_y(spaced, f.font->line_height);
}

void build_label_modes(lv_obj_t* scr, const Format& f) {
  lv_obj_t* clip = label(scr, f, "CLIPPED AT THE BOX\nSECOND");
  lv_label_set_long_mode(clip, LV_LABEL_LONG_CLIP);
  // Half the width less one: 35 pixels on the front. The right-hand labels start at 37 and end at
  // 72, so two free columns separate the halves.
  lv_obj_set_size(clip, f.w / 2 - 1, f.font->line_height * 2);
  lv_obj_t* circ = label(scr, f, "CIRCULAR");
  lv_label_set_long_mode(circ, LV_LABEL_LONG_SCROLL_CIRCULAR);
  lv_obj_set_width(circ, f.w / 2 - 1);
  lv_obj_set_x(circ, f.w / 2 + 1);
  lv_obj_t* back = label(scr, f, "BACK AND FORTH");
  lv_label_set_long_mode(back, LV_LABEL_LONG_SCROLL);
  lv_obj_set_width(back, f.w / 2 - 1);
  lv_obj_set_pos(back, f.w / 2 + 1, f.font->line_height);
  // Lays out and draws at the current tick before time moves, so the scrolls start from a known
  // state and reach the same offsets in each run.
  lv_refr_now(lv_obj_get_display(scr));
  run_for(500);  // both scrolls have moved
}

struct Widget {
  const char* name;
  std::function<void(lv_obj_t*, const Format&)> build;
};
struct Scene {
  Widget widget;
  const Format* format;
};

const Widget kWidgets[] = {
    {"label_wrap", build_label_wrap},
    {"label_styles", build_label_styles},
    {"label_modes", build_label_modes},
};

std::vector<Scene> scenes() {
  std::vector<Scene> out;
  for (const Widget& w : kWidgets) {
    out.push_back({w, &kFront});
    out.push_back({w, &kBack});
  }
  return out;
}

// Serves as both test name and fixture name, for example label_wrap_front and
// label_wrap_front.png. It must stay unique and keep to letters, digits and underscores, as
// GoogleTest demands of parameter names.
std::string scene_name(const Scene& s) { return std::string(s.widget.name) + "_" + s.format->name; }
// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Scene; without
// it a failure would print raw bytes.
void PrintTo(const Scene& s, std::ostream* os) { *os << scene_name(s); }

class GfxWidget : public ::testing::TestWithParam<Scene> {};

TEST_P(GfxWidget, MatchesTheFixture) {
  const Scene& s = GetParam();
  start();
  TestDisplay d;
  d.create(s.format->w, s.format->h, s.format->cf);
  lv_obj_t* scr = lv_display_get_screen_active(d.disp);
  s.widget.build(scr, *s.format);
  // A builder may have refreshed already, as build_label_modes does; this draws the state that it
  // left behind.
  lv_refr_now(d.disp);
  expect_golden(scene_name(s), d);
}

INSTANTIATE_TEST_SUITE_P(Widgets, GfxWidget, ::testing::ValuesIn(scenes()),
                         [](const ::testing::TestParamInfo<Scene>& p) { return scene_name(p.param); });

// ---- Labels -----------------------------------------------------------------

struct LabelFixture : ::testing::Test {
  TestDisplay d;
  lv_obj_t* scr = nullptr;
  void SetUp() override {
    start();
    d.create(160, 80, LV_COLOR_FORMAT_L8);
    scr = lv_display_get_screen_active(d.disp);
    // Labels inherit the font from the screen, so the tests below set none and can measure with
    // this same font.
    lv_obj_set_style_text_font(scr, &lv_font_ark_regular_10, 0);
  }
};

TEST_F(LabelFixture, OwnsACopyOfItsTextUnlessStatic) {
  lv_obj_t* l = lv_label_create(scr);
  EXPECT_STREQ(lv_label_get_text(l), "Text");
  char buf[] = "first";
  lv_label_set_text(l, buf);
  // Overwrites the caller's buffer, so that a label that had kept the pointer would now read "xx".
  strcpy(buf, "xx");
  EXPECT_STREQ(lv_label_get_text(l), "first");
  // Source and destination are the same buffer here, so the label must not free or overwrite its
  // text before it has copied it.
  lv_label_set_text(l, lv_label_get_text(l));  // its own text
  EXPECT_STREQ(lv_label_get_text(l), "first");
  lv_label_set_text_fmt(l, "%02u:%02u", 5u, 7u);
  EXPECT_STREQ(lv_label_get_text(l), "05:07");
  static char shared[] = "static";
  lv_label_set_text_static(l, shared);
  // Compares addresses, not characters: a static text is used in place.
  EXPECT_EQ(lv_label_get_text(l), shared);
  lv_label_set_text(l, "copy again");
  EXPECT_NE(lv_label_get_text(l), shared);
  EXPECT_STREQ(shared, "static");
}

TEST_F(LabelFixture, ContentSizeIsTheTextsAndAFixedWidthWraps) {
  const char* text = "a long text that needs more than one line";
  lv_obj_t* fit = lv_label_create(scr);
  lv_label_set_text(fit, text);
  lv_obj_t* wrapped = lv_label_create(scr);
  lv_label_set_text(wrapped, text);
  lv_obj_set_width(wrapped, 100);
  lv_obj_update_layout(scr);
  EXPECT_EQ(lv_obj_get_width(fit), lv_text_get_width(text, uint32_t(strlen(text)), &lv_font_ark_regular_10, 0));
  EXPECT_EQ(lv_obj_get_height(fit), 10);
  lv_point_t size;
  lv_text_get_size(&size, text, &lv_font_ark_regular_10, 0, 0, 100, LV_TEXT_FLAG_NONE);
  // One line is 10 pixels high, so this makes sure that the text really wraps at 100 before the
  // label is compared with it.
  EXPECT_GT(size.y, 10);
  EXPECT_LE(size.x, 100);
  EXPECT_EQ(lv_obj_get_width(wrapped), 100);
  EXPECT_EQ(lv_obj_get_height(wrapped), size.y);
  // A new text resizes a content-sized label at the next layout.
  lv_label_set_text(fit, "ab");
  lv_obj_update_layout(scr);
  EXPECT_EQ(lv_obj_get_width(fit), lv_text_get_width("ab", 2, &lv_font_ark_regular_10, 0));
}

TEST_F(LabelFixture, ScrollsOnlyWhenTheTextIsWider) {
  lv_obj_t* narrow = lv_label_create(scr);
  lv_label_set_text(narrow, "scrolling text");
  lv_label_set_long_mode(narrow, LV_LABEL_LONG_SCROLL_CIRCULAR);
  lv_obj_set_width(narrow, 30);
  lv_obj_t* wide = lv_label_create(scr);
  lv_label_set_text(wide, "fits");
  lv_label_set_long_mode(wide, LV_LABEL_LONG_SCROLL_CIRCULAR);
  lv_obj_set_width(wide, 100);
  lv_refr_now(d.disp);
  run_for(1000);
  auto* n = reinterpret_cast<lv_label_t*>(narrow);
  auto* w = reinterpret_cast<lv_label_t*>(wide);
  EXPECT_EQ(w->ofs_x, 0);
  // The offset turns negative as the text moves left. After 1000 ms it must lie within two pixels
  // of the speed, which is in pixels a second.
  EXPECT_LT(n->ofs_x, -(LV_LABEL_DEF_SCROLL_SPEED - 2));  // about the speed in a second
  EXPECT_GT(n->ofs_x, -(LV_LABEL_DEF_SCROLL_SPEED + 2));
  // Deleting the label stops its animation.
  lv_obj_delete(narrow);
  // The count covers both labels, so zero also shows that the fitting text started no animation.
  EXPECT_EQ(lv_anim_count_running(), 0);
}

}  // namespace
