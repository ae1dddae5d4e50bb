// The menu: rows of an icon, a title, an optional sub-title and an arrow,
// in a focus group; Up focuses the next row, Down the previous one (no
// wrap), Ok or Start calls the focused row's callback. Only Short events act.
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef void (*MenuItemCallback)(uint32_t index, void* context);

typedef struct {
  Widget base;
  lv_group_t* group;
} Menu;

typedef struct {
  lv_obj_t base;
  lv_obj_t* icon;
  lv_obj_t* label;
  lv_obj_t* sub_label;
  lv_obj_t* arrow;
  uint32_t index;
  MenuItemCallback callback;
  void* context;
} MenuItem;

extern const lv_obj_class_t menu_lvgl_class;
extern const lv_obj_class_t menu_item_lvgl_class;
extern const lv_obj_class_t menu_icon_lvgl_class;
extern const lv_obj_class_t menu_sublabel_lvgl_class;
extern const lv_obj_class_t menu_arrow_lvgl_class;

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* menu);
Widget* menu_get_base(Menu* menu);
// `sub_label` null: no sub-title and no arrow; empty: the arrow only.
void menu_add_item(Menu* menu, const char* label, const char* sub_label, const void* icon, uint32_t index,
                   MenuItemCallback callback, void* context);
// An index at or above the row count is a programming error.
void menu_set_selected_item_index(Menu* menu, uint32_t index);
bool menu_input_callback(Widget* widget, const InputEvent* event);
