// Styles on objects.
#pragma once

#include <cstdint>

#include "lv_color.h"
#include "lv_font.h"
#include "lv_layout.h"
#include "lv_obj.h"
#include "lv_style.h"

// Styles on objects. Later styles win over earlier ones, local ones over
// added ones; among matching entries the higher state wins. Text properties
// are inherited from the parent when no entry of the object sets them.
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
// The selector is part of the match: a style added for two selectors stays in force for the other
// when it is removed for one.
bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
// With no entries left on the object, its text properties come from the parent again, as
// inheritance applies once the object sets none itself.
void lv_obj_remove_style_all(lv_obj_t* obj);
// The lv_style_set_ calls receive only the style and no object, so they have nothing to tell them
// who uses it. After changing a style that is already on objects, call this to bring those objects
// up to date.
void lv_obj_report_style_change(lv_style_t* style);  // every object using the style
// The value is untyped with regard to the property, so the caller must fill the member the
// property list names: color for LV_STYLE_BG_COLOR, num for LV_STYLE_WIDTH. The typed setters
// generated below spare callers that choice.
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector);
// Once the local entry is gone, a matching entry from an added style can take effect again,
// because it was only outranked and not replaced.
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_selector_t selector);
// Takes a part but no state, since the state comes from the object itself; the same call can
// therefore give another value after a state change. Read the result through the member that the
// property list names for prop.
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
// Opacity is not a text property and so is not inherited; the parents' values have to be combined
// with the object's own. On a scale up to 255, an object at 128 inside a parent at 128 comes out
// near 64.
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part);
// Sets the four sides and leaves the gaps between children, pad_row and pad_column, as they are. A
// later call for fewer sides with the same selector overrides just those: pad_all with 8 and then
// pad_hor with 4 leaves left and right at 4, top and bottom at 8.
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
// Covers pad_row and pad_column, the spacing between children in a layout, not the space along the
// object's edges.
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
// Writes width and height for one selector, so a size can be tied to a state, which
// lv_obj_set_size has no argument for.
void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t selector);

// lv_style_set_<name>, lv_obj_set_style_<name> and lv_obj_get_style_<name>
// for every property.
// clang-format off
#define LV_STYLE_PROP_LIST(PROP_)                                     \
  PROP_(width, WIDTH, int32_t, num)                                   \
  PROP_(height, HEIGHT, int32_t, num)                                 \
  PROP_(min_width, MIN_WIDTH, int32_t, num)                           \
  PROP_(max_width, MAX_WIDTH, int32_t, num)                           \
  PROP_(min_height, MIN_HEIGHT, int32_t, num)                         \
  PROP_(max_height, MAX_HEIGHT, int32_t, num)                         \
  PROP_(x, X, int32_t, num)                                           \
  PROP_(y, Y, int32_t, num)                                           \
  PROP_(align, ALIGN, lv_align_t, num)                                \
  PROP_(translate_x, TRANSLATE_X, int32_t, num)                       \
  PROP_(translate_y, TRANSLATE_Y, int32_t, num)                       \
  PROP_(pad_top, PAD_TOP, int32_t, num)                               \
  PROP_(pad_bottom, PAD_BOTTOM, int32_t, num)                         \
  PROP_(pad_left, PAD_LEFT, int32_t, num)                             \
  PROP_(pad_right, PAD_RIGHT, int32_t, num)                           \
  PROP_(pad_row, PAD_ROW, int32_t, num)                               \
  PROP_(pad_column, PAD_COLUMN, int32_t, num)                         \
  PROP_(margin_top, MARGIN_TOP, int32_t, num)                         \
  PROP_(margin_bottom, MARGIN_BOTTOM, int32_t, num)                   \
  PROP_(margin_left, MARGIN_LEFT, int32_t, num)                       \
  PROP_(margin_right, MARGIN_RIGHT, int32_t, num)                     \
  PROP_(bg_color, BG_COLOR, lv_color_t, color)                        \
  PROP_(bg_opa, BG_OPA, lv_opa_t, num)                                \
  PROP_(bg_grad_color, BG_GRAD_COLOR, lv_color_t, color)              \
  PROP_(bg_grad_dir, BG_GRAD_DIR, lv_grad_dir_t, num)                 \
  PROP_(border_color, BORDER_COLOR, lv_color_t, color)                \
  PROP_(border_opa, BORDER_OPA, lv_opa_t, num)                        \
  PROP_(border_width, BORDER_WIDTH, int32_t, num)                     \
  PROP_(radius, RADIUS, int32_t, num)                                 \
  PROP_(clip_corner, CLIP_CORNER, bool, num)                          \
  PROP_(opa, OPA, lv_opa_t, num)                                      \
  PROP_(blend_mode, BLEND_MODE, lv_blend_mode_t, num)                 \
  PROP_(text_color, TEXT_COLOR, lv_color_t, color)                    \
  PROP_(text_opa, TEXT_OPA, lv_opa_t, num)                            \
  PROP_(text_letter_space, TEXT_LETTER_SPACE, int32_t, num)           \
  PROP_(text_line_space, TEXT_LINE_SPACE, int32_t, num)               \
  PROP_(text_align, TEXT_ALIGN, lv_text_align_t, num)                 \
  PROP_(image_opa, IMAGE_OPA, lv_opa_t, num)                          \
  PROP_(image_recolor, IMAGE_RECOLOR, lv_color_t, color)              \
  PROP_(image_recolor_opa, IMAGE_RECOLOR_OPA, lv_opa_t, num)          \
  PROP_(layout, LAYOUT, uint16_t, num)                                \
  PROP_(flex_flow, FLEX_FLOW, lv_flex_flow_t, num)                    \
  PROP_(flex_main_place, FLEX_MAIN_PLACE, lv_flex_align_t, num)       \
  PROP_(flex_cross_place, FLEX_CROSS_PLACE, lv_flex_align_t, num)     \
  PROP_(flex_track_place, FLEX_TRACK_PLACE, lv_flex_align_t, num)     \
  PROP_(flex_grow, FLEX_GROW, uint8_t, num)                           \
  PROP_(anim_duration, ANIM_DURATION, uint32_t, num)
// clang-format on

// clang-format off
#define LV_STYLE_DECLARE_PROP(name, NAME, type, field)                                     \
  void lv_style_set_##name(lv_style_t* style, type value);                                 \
  void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector);   \
  type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part);
// clang-format on
LV_STYLE_PROP_LIST(LV_STYLE_DECLARE_PROP)
#undef LV_STYLE_DECLARE_PROP
void lv_style_set_text_font(lv_style_t* style, const lv_font_t* value);
// The font is not in LV_STYLE_PROP_LIST, so code that expands the list does not meet it. These
// three declarations repeat the generated pattern by hand and must be kept in step if that pattern
// changes.
void lv_obj_set_style_text_font(lv_obj_t* obj, const lv_font_t* value, lv_style_selector_t selector);
// Follows the inheritance of text properties: an object with no font entry of its own reports its
// parent's, so a change on the parent can alter this result.
const lv_font_t* lv_obj_get_style_text_font(const lv_obj_t* obj, lv_part_t part);
