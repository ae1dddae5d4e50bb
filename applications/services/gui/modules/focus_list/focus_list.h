// What the list widgets (menu, submenu, variable item list) share: a flex
// column whose rows sit in a focus group without wrap-around, instant
// scrolling to a focused row, and rows laid out as flex rows that scroll
// into view on focus.
#pragma once

#include "input/input.h"
#include "lvgl.h"

// Makes `list` a flex column with instant scrolling; returns its new group.
lv_group_t* focus_list_init(lv_obj_t* list);
// A row: flex row, not scrollable, scroll-on-focus.
void focus_list_row_init(lv_obj_t* row);
// An object of a class derived from the library's label, with its text.
lv_obj_t* focus_list_label_alloc(const lv_obj_class_t* class_p, lv_obj_t* parent, const char* text);
// Moves the focus one row on (Up) or back (Down); no wrap.
void focus_list_step(lv_group_t* group, bool up);
// The keys of the menus: Short Up and Down move the focus, Short Ok and
// Start give the focused row (if any) to `activate`; true when consumed.
bool focus_list_input(lv_group_t* group, const InputEvent* event, void (*activate)(lv_obj_t* row));
