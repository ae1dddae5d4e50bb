// Small scenes rendered by the software renderer, pixel for pixel against
// the PNG goldens in golden/ (each one looked at by a person).
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gfx_test_support.h"

using namespace gfx_test;

namespace {

// Test classes that draw an image or a text from their user data.
void image_event(const lv_obj_class_t* c, lv_event_t* e) {
  // The base class runs first, so the object's own background and border lie under the image. A
  // result other than LV_RESULT_OK means the object may be gone, so nothing after this touches it.
  if (lv_obj_event_base(c, e) != LV_RESULT_OK) return;
  if (lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
  lv_obj_t* obj = lv_event_get_current_target_obj(e);
  lv_draw_image_dsc_t dsc;
  // Fills the descriptor from the object's styles, which is how the opacity, recolor and blend
  // mode set in build_images reach the draw call. The source is put in afterwards, as the styles
  // know nothing of it.
  lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &dsc);
  dsc.src = lv_obj_get_user_data(obj);
  lv_draw_image(lv_event_get_layer(e), &dsc, &obj->coords);
}
// The initializer is positional, so it has to follow the field order of lv_obj_class_t. The
// instance size is that of a plain lv_obj_t because the class adds no fields: what to draw travels
// in the user data.
const lv_obj_class_t test_image_class = {
    &lv_obj_class,    nullptr, nullptr, image_event, "test-image", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0,
    sizeof(lv_obj_t), 0};
void text_event(const lv_obj_class_t* c, lv_event_t* e) {
  if (lv_obj_event_base(c, e) != LV_RESULT_OK) return;
  if (lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
  lv_obj_t* obj = lv_event_get_current_target_obj(e);
  lv_draw_label_dsc_t dsc;
  lv_obj_init_draw_label_dsc(obj, LV_PART_MAIN, &dsc);
  dsc.text = static_cast<const char*>(lv_obj_get_user_data(obj));
  // The text is laid out inside the padding, unlike the images, which are drawn to the full
  // coordinates of their object.
  lv_area_t content{
      obj->coords.x1 + lv_obj_get_style_pad_left(obj, 0), obj->coords.y1 + lv_obj_get_style_pad_top(obj, 0),
      obj->coords.x2 - lv_obj_get_style_pad_right(obj, 0), obj->coords.y2 - lv_obj_get_style_pad_bottom(obj, 0)};
  lv_draw_label(lv_event_get_layer(e), &dsc, &content);
}
const lv_obj_class_t test_text_class = {
    &lv_obj_class,    nullptr, nullptr, text_event, "test-text", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0,
    sizeof(lv_obj_t), 0};

// As the timer card's mirror: twice the size across, a little more down.
void scaled_image_event(const lv_obj_class_t* c, lv_event_t* e) {
  if (lv_obj_event_base(c, e) != LV_RESULT_OK) return;
  if (lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
  lv_obj_t* obj = lv_event_get_current_target_obj(e);
  lv_draw_image_dsc_t dsc;
  lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &dsc);
  dsc.src = lv_obj_get_user_data(obj);
  // A scale of 256 is life size, so 512 is exactly 2 across and 513 is 513 / 256 = 2.004 down.
  dsc.scale_x = 512;
  dsc.scale_y = 513;
  lv_draw_image(lv_event_get_layer(e), &dsc, &obj->coords);
}
const lv_obj_class_t test_scaled_image_class = {
    &lv_obj_class,    nullptr, nullptr, scaled_image_event, "test-scaled-image", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0,
    sizeof(lv_obj_t), 0};

// Keeps just the pointer to the descriptor, which image_event reads at draw time. The descriptor
// and its pixels must therefore live until the display has been refreshed, hence the static ones
// in the scenes.
lv_obj_t* image(lv_obj_t* parent, const lv_image_dsc_t* src, int32_t x, int32_t y) {
  lv_obj_t* o = lv_obj_class_create_obj(&test_image_class, parent);
  lv_obj_class_init_obj(o);
  lv_obj_set_user_data(o, const_cast<lv_image_dsc_t*>(src));
  lv_obj_set_size(o, src->header.w, src->header.h);
  lv_obj_set_pos(o, x, y);
  return o;
}
lv_obj_t* text(lv_obj_t* parent, const char* s) {
  lv_obj_t* o = lv_obj_class_create_obj(&test_text_class, parent);
  lv_obj_class_init_obj(o);
  lv_obj_set_user_data(o, const_cast<char*>(s));
  lv_obj_set_style_text_font(o, &kFont, 0);
  // Measured as one line without letter spacing. A text with a line break or extra spacing needs
  // its size set again by the caller, as build_glyphs does.
  lv_obj_set_size(o, lv_text_get_width(s, uint32_t(strlen(s)), &kFont, 0), kFont.line_height);
  return o;
}
// Inside a flex parent the position given here is replaced by the layout, so those callers pass 0,
// 0.
lv_obj_t* rect(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
  lv_obj_t* o = lv_obj_create(parent);
  lv_obj_set_pos(o, x, y);
  lv_obj_set_size(o, w, h);
  // A background is transparent by default, so without this the colour below would not show.
  lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
  lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
  return o;
}

// The descriptor borrows the bytes of the vector. Fill the vector first: a later push_back may
// move its storage and leave d.data dangling. The stride stays 0 here, and tests that want one set
// it afterwards.
lv_image_dsc_t make_image(lv_color_format_t cf, uint32_t w, uint32_t h, const std::vector<uint8_t>& data) {
  lv_image_dsc_t d{};
  d.header.magic = LV_IMAGE_HEADER_MAGIC;
  d.header.cf = cf;
  d.header.w = w;
  d.header.h = h;
  d.data_size = uint32_t(data.size());
  d.data = data.data();
  return d;
}

// The load-error icon of the image widgets: 9 x 9, 1 bit, magenta on clear.
std::vector<uint8_t> icon_data() {
  // One number per row, nine bits each, column 0 in bit 8. 0x1FF is a full edge, 0x101 the two
  // sides, and 0x145, 0x129 and 0x111 add the arms and centre of a cross: 0x145 sets columns 0, 2,
  // 6 and 8.
  const uint16_t rows[9] = {0x1FF, 0x101, 0x145, 0x129, 0x111, 0x129, 0x145, 0x101, 0x1FF};
  // A 1 bit image starts with its palette of two colours, four bytes each as blue, green, red,
  // alpha: index 0 is fully clear, index 1 opaque magenta. The pixel rows follow.
  std::vector<uint8_t> d = {0, 0, 0, 0, 0xFF, 0x00, 0xFF, 0xFF};
  for (uint16_t r : rows) {
    // Nine pixels take two bytes a row, and the shift by 7 moves them against the left end. 0x101
    // becomes 0x8080, so column 0 is the top bit of the first byte and column 8 the top bit of the
    // second.
    uint16_t bits = uint16_t(r << 7);  // column 0 in the top bit
    d.push_back(uint8_t(bits >> 8));
    d.push_back(uint8_t(bits & 0xFF));
  }
  return d;
}

// One golden picture: a display of w by h in format cf, filled by build. The name picks the golden
// and also ends the test's name, so it must be unique and made of letters, digits and underscores.
struct Scene {
  const char* name;
  int32_t w, h;
  lv_color_format_t cf;
  std::function<void(lv_obj_t* scr)> build;
};

void build_flex_row(lv_obj_t* scr) {
  lv_obj_t* row = rect(scr, 1, 1, 38, 14, 0x202040);
  lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
  lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  lv_obj_set_style_pad_all(row, 2, 0);
  lv_obj_set_style_pad_column(row, 2, 0);
  rect(row, 0, 0, 6, 10, 0xFF0000);
  // The width of 1 is a placeholder that flex grow replaces. The padding leaves 34 pixels; the
  // others take 6, 6 and 4 - 3, the three gaps take 6, and 15 remain for this one.
  lv_obj_t* grow = rect(row, 0, 0, 1, 4, 0x00FF00);
  lv_obj_set_flex_grow(grow, 1);
  rect(row, 0, 0, 6, 6, 0x0000FF);
  lv_obj_t* neg = rect(row, 0, 0, 4, 8, 0xFFFF00);
  // The gap of 2 and the margin of -3 add up to -1, so the yellow box covers the last column of
  // the blue one.
  lv_obj_set_style_margin_left(neg, -3, 0);  // overlaps the blue one
}

void build_flex_column_wrap(lv_obj_t* scr) {
  lv_obj_t* col = rect(scr, 0, 0, 40, 20, 0x101010);
  lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN_WRAP);
  lv_obj_set_flex_align(col, LV_FLEX_ALIGN_SPACE_EVENLY, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_SPACE_BETWEEN);
  lv_obj_set_style_pad_all(col, 1, 0);
  lv_obj_set_style_pad_gap(col, 1, 0);
  const uint32_t colors[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0xFF00FF, 0x00FFFF};
  // The padding leaves 18 pixels of height. Three boxes and two gaps take 17 and a fourth does not
  // fit, so the six wrap into two columns of three. The widths 4, 6 and 8 repeat in each column,
  // which makes the alignment to the end visible.
  for (int i = 0; i < 6; ++i) rect(col, 0, 0, 4 + 2 * (i % 3), 5, colors[i]);
}

void build_rect_styles(lv_obj_t* scr) {
  rect(scr, 0, 0, 40, 20, 0x303030);
  lv_obj_t* a = rect(scr, 2, 2, 16, 16, 0xFF8000);
  lv_obj_set_style_radius(a, 5, 0);
  lv_obj_set_style_border_width(a, 2, 0);
  lv_obj_set_style_border_color(a, lv_color_hex(0xFFFFFF), 0);
  // Starts at column 14 while the orange box runs to column 17, so the half opaque blue is blended
  // over its border and fill as well as over the grey.
  lv_obj_t* b = rect(scr, 14, 4, 14, 12, 0x0080FF);
  lv_obj_set_style_bg_opa(b, LV_OPA_50, 0);
  lv_obj_set_style_radius(b, 3, 0);
  lv_obj_t* c = rect(scr, 30, 2, 9, 16, 0x00FF00);
  // With no background, what is left of this box is its border, and the opacity of the whole
  // object is applied to that.
  lv_obj_set_style_bg_opa(c, LV_OPA_TRANSP, 0);
  lv_obj_set_style_border_width(c, 1, 0);
  lv_obj_set_style_border_color(c, lv_color_hex(0x00FF00), 0);
  lv_obj_set_style_radius(c, LV_COORD_MAX, 0);  // a pill
  lv_obj_set_style_opa(c, LV_OPA_70, 0);
}

void build_gradient(lv_obj_t* scr) {
  lv_obj_t* g = rect(scr, 0, 0, 72, 16, 0xFF0000);
  lv_obj_set_style_bg_grad_color(g, lv_color_hex(0x0000FF), 0);
  lv_obj_set_style_bg_grad_dir(g, LV_GRAD_DIR_HOR, 0);
  // The same kind of gradient with rounded corners, laid over the first so that its corner pixels
  // blend with a changing colour.
  lv_obj_t* r = rect(scr, 20, 3, 32, 10, 0x000000);
  lv_obj_set_style_bg_grad_color(r, lv_color_hex(0xFFFFFF), 0);
  lv_obj_set_style_bg_grad_dir(r, LV_GRAD_DIR_HOR, 0);
  lv_obj_set_style_radius(r, 4, 0);
}

void build_blend_modes(lv_obj_t* scr) {
  // The background runs from blue to yellow, so each strip is blended with several different
  // colours rather than one.
  lv_obj_t* bg = rect(scr, 0, 0, 50, 20, 0x204080);
  lv_obj_set_style_bg_grad_color(bg, lv_color_hex(0xE0C040), 0);
  lv_obj_set_style_bg_grad_dir(bg, LV_GRAD_DIR_HOR, 0);
  const lv_blend_mode_t modes[] = {LV_BLEND_MODE_NORMAL, LV_BLEND_MODE_ADDITIVE, LV_BLEND_MODE_SUBTRACTIVE,
                                   LV_BLEND_MODE_MULTIPLY, LV_BLEND_MODE_DIFFERENCE};
  for (int i = 0; i < 5; ++i) {
    lv_obj_t* s = rect(scr, 1 + 10 * i, 2, 8, 16, 0x808080);
    lv_obj_set_style_blend_mode(s, modes[i], 0);
    // Covers a blend mode together with partial opacity.
    if (i == 1) lv_obj_set_style_bg_opa(s, LV_OPA_50, 0);
  }
}

void build_align(lv_obj_t* scr) {
  // The screen is 44 x 22, which leaves 8 pixels beside this box and 5 above and below it: room
  // for the 3 x 3 squares that are aligned to its outside.
  lv_obj_t* p = rect(scr, 8, 5, 28, 12, 0x404040);
  lv_obj_set_style_pad_all(p, 1, 0);
  lv_obj_remove_flag(p, LV_OBJ_FLAG_SCROLLABLE);
  // Without this flag the three outer squares would be clipped away at the parent's edge.
  lv_obj_add_flag(p, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
  const lv_align_t aligns[] = {LV_ALIGN_TOP_LEFT,     LV_ALIGN_TOP_MID,     LV_ALIGN_TOP_RIGHT,
                               LV_ALIGN_LEFT_MID,     LV_ALIGN_CENTER,      LV_ALIGN_RIGHT_MID,
                               LV_ALIGN_BOTTOM_LEFT,  LV_ALIGN_BOTTOM_MID,  LV_ALIGN_BOTTOM_RIGHT,
                               LV_ALIGN_OUT_LEFT_MID, LV_ALIGN_OUT_TOP_MID, LV_ALIGN_OUT_RIGHT_BOTTOM};
  for (int i = 0; i < 12; ++i) {
    // The first nine alignments lie inside the parent and are white, the last three lie outside it
    // and are red.
    lv_obj_t* o = rect(p, 0, 0, 3, 3, i < 9 ? 0xFFFFFF : 0xFF0000);
    lv_obj_align(o, aligns[i], i == 4 ? 1 : 0, 0);
  }
}

void build_scroll_focus(lv_obj_t* scr) {
  lv_obj_t* list = rect(scr, 2, 2, 20, 16, 0x000040);
  lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
  lv_obj_set_style_pad_row(list, 1, 0);
  lv_obj_add_event_cb(
      list,
      [](lv_event_t* e) {
        lv_anim_t* a = lv_event_get_scroll_anim(e);
        // A focus change scrolls with an animation, and a duration of 0 leaves no halfway position
        // for the picture to catch. The pointer is null when a scroll is not animated.
        if (a != nullptr) a->duration = 0;
      },
      LV_EVENT_SCROLL_BEGIN, nullptr);
  static lv_group_t* g = nullptr;
  g = lv_group_create();
  for (int i = 0; i < 6; ++i) {
    lv_obj_t* row = rect(list, 0, 0, lv_pct(100), 5, 0x303030);
    lv_obj_set_style_bg_color(row, lv_color_hex(0xFFFF00), LV_STATE_FOCUSED);
    lv_obj_set_style_border_width(row, 1, 0);
    lv_obj_set_style_border_color(row, lv_color_hex(0x8080FF), 0);
    lv_group_add_obj(g, row);
  }
  // Gives the rows their real places before the focus moves, as the scroll distance is worked out
  // from them.
  lv_obj_update_layout(list);
  // The group focuses its first object when it is added, so four steps lead to the fifth row. With
  // rows of 5 and gaps of 1 it spans 24 to 28, below the 16 pixel list, which therefore has to
  // scroll.
  for (int i = 0; i < 4; ++i) lv_group_focus_next(g);
}

void build_scrollbars(lv_obj_t* scr) {
  const lv_scrollbar_mode_t modes[] = {LV_SCROLLBAR_MODE_AUTO, LV_SCROLLBAR_MODE_ON, LV_SCROLLBAR_MODE_OFF,
                                       LV_SCROLLBAR_MODE_AUTO};
  for (int i = 0; i < 4; ++i) {
    lv_obj_t* list = rect(scr, 1 + 10 * i, 1, 9, 18, 0x202040);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_scrollbar_mode(list, modes[i]);
    lv_obj_set_style_width(list, 2, LV_PART_SCROLLBAR);
    lv_obj_set_style_pad_right(list, 1, LV_PART_SCROLLBAR);
    lv_obj_set_style_pad_ver(list, 1, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(list, LV_OPA_COVER, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_color(list, lv_color_hex(0xFFFFFF), LV_PART_SCROLLBAR);
    // Six rows of 5 make 30 pixels in a list 18 high, so 12 overflow; two rows make 10.
    int rows = i == 3 ? 2 : 6;  // the last one's content fits: Auto shows nothing
    for (int r = 0; r < rows; ++r) rect(list, 0, 0, 5, 5, r % 2 ? 0xC04000 : 0x00A040);
    // The bounded scroll below is limited by how far the content overflows, which is known once
    // the rows are laid out.
    lv_obj_update_layout(list);
    // Moves the content up by 6 of the possible 12, so the bar stands in the middle of its track
    // and not at an end.
    if (i == 0) lv_obj_scroll_by_bounded(list, 0, -6, LV_ANIM_OFF);
  }
}

void build_hidden_ignore(lv_obj_t* scr) {
  lv_obj_t* row = rect(scr, 0, 0, 40, 20, 0x202020);
  lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
  lv_obj_set_style_pad_column(row, 1, 0);
  rect(row, 0, 0, 5, 20, 0xFF0000);
  lv_obj_t* hidden = rect(row, 0, 0, 10, 20, 0xFFFFFF);
  // A hidden child takes neither width nor a gap: the green box starts at 5 + 1 = 6, right after
  // the red one.
  lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
  rect(row, 0, 0, 5, 20, 0x00FF00);
  lv_obj_t* free_obj = rect(row, 0, 0, 8, 8, 0x0000FF);
  lv_obj_add_flag(free_obj, LV_OBJ_FLAG_IGNORE_LAYOUT);
  // Outside the layout, the box follows its alignment instead: 40 - 8 - 2 = 30 across and 20 - 8 -
  // 2 = 10 down.
  lv_obj_align(free_obj, LV_ALIGN_BOTTOM_RIGHT, -2, -2);
  lv_obj_t* hidden_parent = rect(row, 0, 0, 6, 6, 0xFFFFFF);
  rect(hidden_parent, 0, 0, 3, 3, 0xFF00FF);
  // Hiding the parent hides its child too, so no magenta may turn up in the picture.
  lv_obj_add_flag(hidden_parent, LV_OBJ_FLAG_HIDDEN);
}

// Image data outlives the scene: the fixtures are static.
void build_images(lv_obj_t* scr) {
  static std::vector<uint8_t> rgb, l8, argb, icon;
  static lv_image_dsc_t rgb_dsc, l8_dsc, argb_dsc, icon_dsc;
  // The static vectors keep their content between calls, so each is emptied before it is filled
  // again.
  rgb.clear();
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      rgb.push_back(uint8_t(40 * y));            // blue
      rgb.push_back(uint8_t(255 - 40 * x));      // green
      rgb.push_back(uint8_t(x == y ? 255 : 0));  // red
    }
  }
  l8.clear();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) l8.push_back(uint8_t(x * 36));
  argb.clear();
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      // Alpha rises in steps of 51 from 0 to 204 across the five columns.
      uint8_t a = uint8_t(51 * x);
      // Premultiplied orange.
      argb.push_back(0);
      // Green of 128 scaled by alpha and rounded by the 127: for alpha 51 it is (6528 + 127) / 255
      // = 26. Red is 255 before scaling, so its scaled value is alpha itself.
      argb.push_back(uint8_t((128u * a + 127) / 255));
      argb.push_back(a);
      argb.push_back(a);
    }
  }
  icon = icon_data();
  rgb_dsc = make_image(LV_COLOR_FORMAT_RGB888, 6, 4, rgb);
  l8_dsc = make_image(LV_COLOR_FORMAT_L8, 8, 4, l8);
  argb_dsc = make_image(LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED, 5, 5, argb);
  icon_dsc = make_image(LV_COLOR_FORMAT_I1, 9, 9, icon);
  lv_obj_t* bg = rect(scr, 0, 0, 48, 20, 0x204020);
  image(bg, &rgb_dsc, 1, 1);
  image(bg, &l8_dsc, 1, 7);
  lv_obj_t* faded = image(bg, &l8_dsc, 1, 13);
  // The same pixels as the image above it, so the two rows differ by the opacity alone.
  lv_obj_set_style_image_opa(faded, LV_OPA_50, 0);
  image(bg, &argb_dsc, 11, 1);
  lv_obj_t* tinted = image(bg, &rgb_dsc, 11, 10);
  lv_obj_set_style_image_recolor(tinted, lv_color_hex(0x0000FF), 0);
  lv_obj_set_style_image_recolor_opa(tinted, LV_OPA_50, 0);
  image(bg, &icon_dsc, 20, 1);
  // Of the 9 x 9 icon, 6 columns and 8 rows remain inside the 48 x 20 parent.
  lv_obj_t* clipped = image(bg, &icon_dsc, 42, 12);  // cut by the parent's right and bottom edges
  lv_obj_set_style_image_recolor(clipped, lv_color_hex(0x00FF00), 0);
  lv_obj_set_style_image_recolor_opa(clipped, LV_OPA_COVER, 0);
  // Lit pixels add magenta to the 0x204020 ground and stop at 0xFF, giving 0xFF40FF; the clear
  // ones leave the ground as it is.
  lv_obj_t* added = image(bg, &icon_dsc, 30, 2);
  lv_obj_set_style_blend_mode(added, LV_BLEND_MODE_ADDITIVE, 0);
}

void build_image_scale(lv_obj_t* scr) {
  static std::vector<uint8_t> px;
  static lv_image_dsc_t dsc;
  px.clear();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      px.push_back(uint8_t(x * 50));
      px.push_back(uint8_t(y * 80));
      // The red channel alternates like a chessboard, so neighbouring source pixels differ and a
      // wrongly sampled row or column shows.
      px.push_back(uint8_t((x + y) % 2 ? 255 : 0));
    }
  dsc = make_image(LV_COLOR_FORMAT_RGB888, 6, 4, px);
  lv_obj_t* box = rect(scr, 0, 0, 16, 12, 0x000000);
  lv_obj_set_style_pad_all(box, 1, 0);
  // Made by hand because image() uses the unscaled class and sizes the object from the header.
  lv_obj_t* o = lv_obj_class_create_obj(&test_scaled_image_class, box);
  lv_obj_class_init_obj(o);
  lv_obj_set_user_data(o, &dsc);
  lv_obj_set_size(o, 12, 9);  // one row more than 2 x 4: the last row is left out by the 2.004 scale
}

void build_glyphs(lv_obj_t* scr) {
  rect(scr, 0, 0, 40, 20, 0x000020);
  lv_obj_t* t = text(scr, "A1B2");
  lv_obj_set_pos(t, 1, 1);
  lv_obj_set_style_text_color(t, lv_color_hex(0xFFFF00), 0);
  // Clipped by its parent: the box cuts the glyphs.
  lv_obj_t* box = rect(scr, 20, 2, 9, 4, 0x400000);
  lv_obj_set_style_text_color(box, lv_color_hex(0x00FFFF), 0);  // inherited
  lv_obj_t* cut = text(box, "88");
  // The offset of -1 puts the text past the top left of the box, so it is cut there as well as at
  // the far edges.
  lv_obj_set_pos(cut, -1, -1);
  lv_obj_t* centred = text(scr, "12\n3");
  // text() allowed for one line, and this one has two. The extra width also gives the centring
  // something to do.
  lv_obj_set_size(centred, 20, 11);
  lv_obj_set_pos(centred, 0, 9);
  lv_obj_set_style_text_align(centred, LV_TEXT_ALIGN_CENTER, 0);
  lv_obj_set_style_text_color(centred, lv_color_hex(0xFFFFFF), 0);
  lv_obj_set_style_text_opa(centred, LV_OPA_70, 0);
  lv_obj_set_style_text_letter_space(centred, 1, 0);
  lv_obj_set_style_text_line_space(centred, -2, 0);
}

// The shapes of build_rect_styles again, now on an 8 bit grey display, with black text over the
// orange box.
void build_l8(lv_obj_t* scr) {
  build_rect_styles(scr);
  lv_obj_t* t = text(scr, "AB");
  lv_obj_set_pos(t, 4, 7);
  lv_obj_set_style_text_color(t, lv_color_hex(0x000000), 0);
}

void build_clip_corner(lv_obj_t* scr) {
  lv_obj_t* box = rect(scr, 2, 2, 24, 16, 0x000000);
  lv_obj_set_style_radius(box, 6, 0);
  lv_obj_set_style_clip_corner(box, true, 0);
  // Fills the box completely and has square corners, so rounded corners in the picture can come
  // only from the parent's clipping.
  lv_obj_t* inner = rect(box, 0, 0, 24, 16, 0xFF00FF);
  lv_obj_set_style_bg_grad_color(inner, lv_color_hex(0x00FFFF), 0);
  lv_obj_set_style_bg_grad_dir(inner, LV_GRAD_DIR_HOR, 0);
}

const std::vector<Scene> kScenes = {
    {"flex_row", 40, 16, LV_COLOR_FORMAT_RGB888, build_flex_row},
    {"flex_column_wrap", 40, 20, LV_COLOR_FORMAT_RGB888, build_flex_column_wrap},
    {"rect_styles", 40, 20, LV_COLOR_FORMAT_RGB888, build_rect_styles},
    {"gradient", 72, 16, LV_COLOR_FORMAT_RGB888, build_gradient},
    {"blend_modes", 50, 20, LV_COLOR_FORMAT_RGB888, build_blend_modes},
    {"align", 44, 22, LV_COLOR_FORMAT_RGB888, build_align},
    {"scroll_focus", 24, 20, LV_COLOR_FORMAT_RGB888, build_scroll_focus},
    {"hidden_ignore", 40, 20, LV_COLOR_FORMAT_RGB888, build_hidden_ignore},
    {"scrollbars", 40, 20, LV_COLOR_FORMAT_RGB888, build_scrollbars},
    {"images", 48, 20, LV_COLOR_FORMAT_RGB888, build_images},
    {"glyphs", 40, 20, LV_COLOR_FORMAT_RGB888, build_glyphs},
    {"image_scale", 16, 12, LV_COLOR_FORMAT_RGB888, build_image_scale},
    {"l8_scene", 40, 20, LV_COLOR_FORMAT_L8, build_l8},
    {"clip_corner", 28, 20, LV_COLOR_FORMAT_RGB888, build_clip_corner},
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of Scene. Without it
// a failing test would print the raw bytes of the struct.
void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

class GfxRender : public ::testing::TestWithParam<Scene> {};

TEST_P(GfxRender, MatchesTheFixture) {
  const Scene& s = GetParam();
  start();
  TestDisplay d;
  d.create(s.w, s.h, s.cf);
  lv_obj_t* scr = lv_display_get_screen_active(d.disp);
  s.build(scr);
  // Renders at once instead of waiting for a timer, so the frame is complete before it is
  // compared.
  lv_refr_now(d.disp);
  // Stops here if nothing was flushed, so an untouched frame is not mistaken for a rendered one.
  ASSERT_FALSE(d.flushed.empty());
  expect_golden(s.name, d);
}

INSTANTIATE_TEST_SUITE_P(Scenes, GfxRender, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<Scene>& p) { return std::string(p.param.name); });

TEST(GfxRenderMath, BlendModesPerChannel) {
  // One pixel of 0x60 grey under a 0xC0 grey square, each mode.
  struct Case {
    lv_blend_mode_t mode;
    uint8_t want;
  };
  // With 0x60 below and 0xC0 above: the sum 0x120 is held at 0xFF, the difference 0x60 - 0xC0 at
  // 0, the product 96 * 192 / 255 is 72 or 0x48, and the distance between the two is 0x60.
  const Case cases[] = {{LV_BLEND_MODE_NORMAL, 0xC0},
                        {LV_BLEND_MODE_ADDITIVE, 0xFF},
                        {LV_BLEND_MODE_SUBTRACTIVE, 0x00},
                        {LV_BLEND_MODE_MULTIPLY, 0x48},
                        {LV_BLEND_MODE_DIFFERENCE, 0x60}};
  for (const Case& c : cases) {
    start();
    TestDisplay d;
    d.create(2, 1, LV_COLOR_FORMAT_L8);
    lv_obj_t* scr = lv_display_get_screen_active(d.disp);
    rect(scr, 0, 0, 2, 1, 0x606060);
    // Covers the left pixel alone. The right one keeps the ground colour and shows that the blend
    // stays within the square.
    lv_obj_t* top = rect(scr, 0, 0, 1, 1, 0xC0C0C0);
    lv_obj_set_style_blend_mode(top, c.mode, 0);
    lv_refr_now(d.disp);
    EXPECT_EQ(d.frame[0], c.want) << int(c.mode);
    EXPECT_EQ(d.frame[1], 0x60);
    lv_display_delete(d.disp);
  }
}

TEST(GfxRenderMath, ImagesWithBadDataDrawNothing) {
  start();
  TestDisplay d;
  d.create(8, 8, LV_COLOR_FORMAT_RGB888);
  lv_obj_t* scr = lv_display_get_screen_active(d.disp);
  // Claims 8 x 8 RGB888 but carries 10 bytes: nothing is read past them.
  static std::vector<uint8_t> few(10, 0xFF);
  static lv_image_dsc_t bad = make_image(LV_COLOR_FORMAT_RGB888, 8, 8, few);
  image(scr, &bad, 0, 0);
  // A size of 0 says nothing is there, whatever the pointer.
  static lv_image_dsc_t unsized = make_image(LV_COLOR_FORMAT_L8, 4, 4, few);
  unsized.data_size = 0;
  image(scr, &unsized, 2, 2);
  // A stride too small for the width is refused, not trusted.
  static std::vector<uint8_t> rows(8 * 8 * 3, 0xFF);
  static lv_image_dsc_t narrow = make_image(LV_COLOR_FORMAT_RGB888, 8, 8, rows);
  // With 25 bytes a row the eighth row would end at 7 * 25 + 24 = 199, beyond the 192 bytes there
  // are.
  narrow.header.stride = 8 * 3 + 1;
  image(scr, &narrow, 0, 0);
  static lv_image_dsc_t overlapping = make_image(LV_COLOR_FORMAT_RGB888, 8, 8, rows);
  // Eight rows of 23 bytes fit well within the data, so here the stride itself, shorter than the
  // 24 bytes of a row, is the reason to refuse.
  overlapping.header.stride = 8 * 3 - 1;  // rows would run into each other
  image(scr, &overlapping, 0, 0);
  lv_refr_now(d.disp);
  // The screen has no background of its own here, so a frame of zeros means that none of the four
  // images left a mark.
  for (uint8_t b : d.frame) ASSERT_EQ(b, 0);
}

}  // namespace
