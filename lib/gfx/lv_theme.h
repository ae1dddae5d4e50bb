// Themes.
#pragma once

#include <cstdint>

#include "lv_color.h"
#include "lv_font.h"
#include "lv_types.h"

typedef void (*lv_theme_apply_cb_t)(lv_theme_t* theme, lv_obj_t* obj);
struct lv_theme_t {
  lv_theme_apply_cb_t apply_cb;
  lv_theme_t* parent;  // applied first
  void* user_data;
  lv_display_t* disp;
  lv_color_t color_primary;
  lv_color_t color_secondary;
  const lv_font_t* font_small;
  const lv_font_t* font_normal;
  const lv_font_t* font_large;
  uint32_t flags;
};
// Applies the display's theme to an object (lv_obj_class_init_obj does it,
// after the constructors). An object of a theme-inheritable class is first
// styled as its base class (the callback sees the base as its class), then
// as its own.
void lv_theme_apply(lv_obj_t* obj);
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);
