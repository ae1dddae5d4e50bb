// The submenu: rows of a cursor mark and a wrapping text, in a focus group;
// the keys act as in the menu (Up next, Down previous, Ok or Start calls the
// focused row's callback). Only the focused row's cursor is focused, so the
// theme shows the cursor there.
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

typedef struct {
  Widget base;
  lv_group_t* group;
} Submenu;

typedef struct {
  lv_obj_t base;
  lv_obj_t* cursor;
  lv_obj_t* label;
  uint32_t index;
  SubmenuItemCallback callback;
  void* context;
} SubmenuItem;

extern const lv_obj_class_t submenu_lvgl_class;
extern const lv_obj_class_t submenu_item_lvgl_class;
extern const lv_obj_class_t submenu_cursor_lvgl_class;

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* submenu);
Widget* submenu_get_base(Submenu* submenu);
void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback, void* context);
bool submenu_input_callback(Widget* widget, const InputEvent* event);
