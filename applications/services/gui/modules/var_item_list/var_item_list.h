// The variable item list: the back display's settings editor. Rows of a
// caption and a value editor (spin box, time box in minutes, selector of
// texts, switch). Up and Down move the focus; Ok or Start enters and leaves
// the focused row's edit mode, in which Up and Down step the value and
// report each change to the row's callback; Back leaves edit mode and
// reports once more.
//
// Values stay on the row's grid: min, min + step, ... max. A step of 0
// fixes the row at its minimum. Values from outside (a settings file) that
// are not among a selector's entries are logged and leave the row as it is.
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef enum : uint8_t {
  VarItemTypeSpinbox = 0,
  VarItemTypeTimebox = 1,
  VarItemTypeSelector = 2,
  VarItemTypeSwitch = 3,
  VarItemTypeMax = 4,
} VarItemType;

enum : uint32_t {
  VarItemFlagMinIsInf = 1,
  VarItemFlagMaxIsInf = 2,
};

typedef struct {
  const char* key;
  int32_t value;
} VarItemKeyValue;

typedef struct VarItem VarItem;
typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

typedef struct {
  char** text;
  uint32_t count;
} VarItemSelectorChoices;

typedef struct {
  lv_obj_t base;
  lv_obj_t* arrow_left;
  lv_obj_t* arrow_right;
  lv_obj_t* text;
  int32_t min;
  int32_t max;
  int32_t step;
  int32_t value;
  uint32_t flags;
  char* suffix;
  VarItemSelectorChoices* choices;
  VarItemChangeCallback callback;
  void* context;
  VarItemType type;
} VarItemEditor;

struct VarItem {
  lv_obj_t base;
  lv_obj_t* cursor;
  lv_obj_t* label;
  VarItemEditor* editor;
};

typedef struct {
  Widget base;
  lv_group_t* group;
  VarItemEditor* edited;  // null: not editing
} VarItemList;

extern const lv_obj_class_t var_item_list_lvgl_class;
extern const lv_obj_class_t var_item_lvgl_class;
extern const lv_obj_class_t var_item_editor_lvgl_class;
extern const lv_obj_class_t var_item_cursor_lvgl_class;
extern const lv_obj_class_t var_item_arrow_lvgl_class;

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
Widget* var_item_list_get_base(VarItemList* list);

// max >= min and max - min a multiple of step (when step is not 0).
VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context);
// The texts are copied; count at least 1.
VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char* const* texts,
                                    uint32_t count, VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* entries, uint32_t count,
                                              VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback, void* context);

// A value off the row's grid or range is a programming error.
void var_item_set_value(VarItem* item, int32_t value);
// Sets the index of the first entry holding `value`; false (logged, row
// unchanged) when no entry holds it.
bool var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* entries, int32_t value);
int32_t var_item_get_value(VarItem* item);
void var_item_set_flags(VarItem* item, uint32_t flags);

bool var_item_list_input_callback(Widget* widget, const InputEvent* event);
