// Styles: parts, states, the properties and their records.
#pragma once

#include <cstdint>

#include "lv_color.h"
#include "lv_types.h"

// A part and a set of states in one number. Parts lie above bit 15 and states below it, so the two
// can be or-ed: LV_PART_KNOB | LV_STATE_PRESSED is 0x030020.
typedef uint32_t lv_style_selector_t;
typedef uint32_t lv_part_t;
typedef uint16_t lv_state_t;
// Parts are numbers in a field, not flags: LV_PART_KNOB has the bits of LV_PART_SCROLLBAR and
// LV_PART_INDICATOR together. Compare the whole field; a test of single bits would mix them up.
enum : uint32_t {
  LV_PART_MAIN = 0x000000,
  LV_PART_SCROLLBAR = 0x010000,
  LV_PART_INDICATOR = 0x020000,
  LV_PART_KNOB = 0x030000,
  LV_PART_SELECTED = 0x040000,
  LV_PART_ITEMS = 0x050000,
  LV_PART_CURSOR = 0x060000,
  LV_PART_ANY = 0x0F0000,
};
// States are single bits and combine: checked and pressed is 0x0021. LV_STATE_DEFAULT is the
// absence of them all, so it cannot be tested with a mask, and LV_STATE_ANY also covers the bits
// that have no name here.
enum : uint16_t {
  LV_STATE_DEFAULT = 0x0000,
  LV_STATE_CHECKED = 0x0001,
  LV_STATE_FOCUSED = 0x0002,
  LV_STATE_FOCUS_KEY = 0x0004,
  LV_STATE_EDITED = 0x0008,
  LV_STATE_HOVERED = 0x0010,
  LV_STATE_PRESSED = 0x0020,
  LV_STATE_SCROLLED = 0x0040,
  LV_STATE_DISABLED = 0x0080,
  LV_STATE_ANY = 0xFFFF,
};

typedef enum : uint8_t {
  LV_BLEND_MODE_NORMAL = 0,
  LV_BLEND_MODE_ADDITIVE = 1,
  LV_BLEND_MODE_SUBTRACTIVE = 2,
  LV_BLEND_MODE_MULTIPLY = 3,
  LV_BLEND_MODE_DIFFERENCE = 4,
} lv_blend_mode_t;

typedef enum : uint8_t {
  LV_GRAD_DIR_NONE = 0,
  LV_GRAD_DIR_VER = 1,
  LV_GRAD_DIR_HOR = 2,
} lv_grad_dir_t;

typedef enum : uint8_t {
  LV_TEXT_ALIGN_AUTO = 0,
  LV_TEXT_ALIGN_LEFT = 1,
  LV_TEXT_ALIGN_CENTER = 2,
  LV_TEXT_ALIGN_RIGHT = 3,
} lv_text_align_t;

// The values up to LV_ALIGN_CENTER (9) place an object inside its reference, those from
// LV_ALIGN_OUT_TOP_LEFT (10) on place it beside the reference. Values follow from the order, so an
// insertion shifts those after it.
typedef enum : uint8_t {
  LV_ALIGN_DEFAULT = 0,
  LV_ALIGN_TOP_LEFT,
  LV_ALIGN_TOP_MID,
  LV_ALIGN_TOP_RIGHT,
  LV_ALIGN_BOTTOM_LEFT,
  LV_ALIGN_BOTTOM_MID,
  LV_ALIGN_BOTTOM_RIGHT,
  LV_ALIGN_LEFT_MID,
  LV_ALIGN_RIGHT_MID,
  LV_ALIGN_CENTER,
  LV_ALIGN_OUT_TOP_LEFT,
  LV_ALIGN_OUT_TOP_MID,
  LV_ALIGN_OUT_TOP_RIGHT,
  LV_ALIGN_OUT_BOTTOM_LEFT,
  LV_ALIGN_OUT_BOTTOM_MID,
  LV_ALIGN_OUT_BOTTOM_RIGHT,
  LV_ALIGN_OUT_LEFT_TOP,
  LV_ALIGN_OUT_LEFT_MID,
  LV_ALIGN_OUT_LEFT_BOTTOM,
  LV_ALIGN_OUT_RIGHT_TOP,
  LV_ALIGN_OUT_RIGHT_MID,
  LV_ALIGN_OUT_RIGHT_BOTTOM,
} lv_align_t;

// One byte holds a property, which limits the list to 256 values. LV_STYLE_PROP_COUNT must stay
// last; it counts LV_STYLE_PROP_INV too, so an array of that size can be indexed by any property
// before it.
typedef enum : uint8_t {
  LV_STYLE_PROP_INV = 0,
  LV_STYLE_WIDTH,
  LV_STYLE_HEIGHT,
  LV_STYLE_MIN_WIDTH,
  LV_STYLE_MAX_WIDTH,
  LV_STYLE_MIN_HEIGHT,
  LV_STYLE_MAX_HEIGHT,
  LV_STYLE_X,
  LV_STYLE_Y,
  LV_STYLE_ALIGN,
  LV_STYLE_TRANSLATE_X,
  LV_STYLE_TRANSLATE_Y,
  LV_STYLE_PAD_TOP,
  LV_STYLE_PAD_BOTTOM,
  LV_STYLE_PAD_LEFT,
  LV_STYLE_PAD_RIGHT,
  LV_STYLE_PAD_ROW,
  LV_STYLE_PAD_COLUMN,
  LV_STYLE_MARGIN_TOP,
  LV_STYLE_MARGIN_BOTTOM,
  LV_STYLE_MARGIN_LEFT,
  LV_STYLE_MARGIN_RIGHT,
  LV_STYLE_BG_COLOR,
  LV_STYLE_BG_OPA,
  LV_STYLE_BG_GRAD_COLOR,
  LV_STYLE_BG_GRAD_DIR,
  LV_STYLE_BORDER_COLOR,
  LV_STYLE_BORDER_OPA,
  LV_STYLE_BORDER_WIDTH,
  LV_STYLE_RADIUS,
  LV_STYLE_CLIP_CORNER,
  LV_STYLE_OPA,
  LV_STYLE_BLEND_MODE,
  LV_STYLE_TEXT_COLOR,
  LV_STYLE_TEXT_OPA,
  LV_STYLE_TEXT_FONT,
  LV_STYLE_TEXT_LETTER_SPACE,
  LV_STYLE_TEXT_LINE_SPACE,
  LV_STYLE_TEXT_ALIGN,
  LV_STYLE_IMAGE_OPA,
  LV_STYLE_IMAGE_RECOLOR,
  LV_STYLE_IMAGE_RECOLOR_OPA,
  LV_STYLE_LAYOUT,
  LV_STYLE_FLEX_FLOW,
  LV_STYLE_FLEX_MAIN_PLACE,
  LV_STYLE_FLEX_CROSS_PLACE,
  LV_STYLE_FLEX_TRACK_PLACE,
  LV_STYLE_FLEX_GROW,
  LV_STYLE_ANIM_DURATION,
  LV_STYLE_PROP_COUNT,
} lv_style_prop_t;

// Nothing in the union tells which member was set: writer and reader must agree on it by the
// property, as lv_style_entry_t keeps the two together.
typedef union {
  int32_t num;
  const void* ptr;
  lv_color_t color;
} lv_style_value_t;

typedef struct {
  lv_style_prop_t prop;
  lv_style_value_t value;
} lv_style_entry_t;

// The properties that are set, as count entries; one that is not among them is unset, which
// differs from being set to zero.
typedef struct {
  lv_style_entry_t* entries;
  uint32_t count;
} lv_style_t;

void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
// LV_RESULT_OK and the value when the style holds the property.
lv_result_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
bool lv_style_prop_has_flag_inherit(lv_style_prop_t prop);
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);
