// Layouts: none or flex.
#pragma once

#include <cstdint>

#include "lv_types.h"

// Declares the choice between no layout and flex, with the flow, alignment and grow settings that
// callers put on an object through the setters below.
typedef enum : uint8_t {
  LV_LAYOUT_NONE = 0,
  LV_LAYOUT_FLEX = 1,
} lv_layout_t;

// The values combine bits: 0x01 for column, 0x04 for wrap and 0x08 for reverse, so
// COLUMN_WRAP_REVERSE is 0x01 + 0x04 + 0x08 = 0x0D.
typedef enum : uint8_t {
  LV_FLEX_FLOW_ROW = 0x00,
  LV_FLEX_FLOW_COLUMN = 0x01,
  LV_FLEX_FLOW_ROW_WRAP = 0x04,
  LV_FLEX_FLOW_ROW_REVERSE = 0x08,
  LV_FLEX_FLOW_ROW_WRAP_REVERSE = 0x0C,
  LV_FLEX_FLOW_COLUMN_WRAP = 0x05,
  LV_FLEX_FLOW_COLUMN_REVERSE = 0x09,
  LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = 0x0D,
} lv_flex_flow_t;

typedef enum : uint8_t {
  LV_FLEX_ALIGN_START = 0,
  LV_FLEX_ALIGN_END,
  LV_FLEX_ALIGN_CENTER,
  LV_FLEX_ALIGN_SPACE_EVENLY,
  LV_FLEX_ALIGN_SPACE_AROUND,
  LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

// Layout.
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_place);
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);
