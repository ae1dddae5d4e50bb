// The bar class.
#pragma once

#include <cstdint>

#include "lv_anim.h"
#include "lv_obj.h"

// A bar: the indicator part covers the share of the content width (for a bar
// taller than wide: of the content height, from the bottom) that the
// value takes of the range. An animated change runs over the main part's
// anim_duration style (200 ms when 0).
typedef struct {
  lv_obj_t obj;
  int32_t min;
  int32_t max;
  int32_t value;  // the target
  int32_t shown;  // the value drawn (moves during an animation)
} lv_bar_t;
extern const lv_obj_class_t lv_bar_class;
lv_obj_t* lv_bar_create(lv_obj_t* parent);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);              // max <= min: ignored
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);  // clamped to the range
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);
