// Classes of objects.
#pragma once

#include <cstdint>

#include "lv_types.h"

typedef enum : uint8_t {
  LV_OBJ_CLASS_EDITABLE_INHERIT = 0,
  LV_OBJ_CLASS_EDITABLE_TRUE,
  LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;
typedef enum : uint8_t {
  LV_OBJ_CLASS_GROUP_DEF_INHERIT = 0,
  LV_OBJ_CLASS_GROUP_DEF_TRUE,
  LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;
typedef enum : uint8_t {
  LV_OBJ_CLASS_THEME_INHERITABLE_FALSE = 0,
  LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

// A class: constructors run from the base class down, destructors from the
// class up; the event callback of the nearest class that has one gets the
// object's events and passes them on with lv_obj_event_base. A width or
// height default of 0 takes the base class's.
struct lv_obj_class_t {
  const lv_obj_class_t* base_class;
  void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
  void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
  void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
  const char* name;
  int32_t width_def;
  int32_t height_def;
  uint32_t editable : 2;
  uint32_t group_def : 2;
  uint32_t instance_size : 16;
  uint32_t theme_inheritable : 1;
};

lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
