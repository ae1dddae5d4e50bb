// The result of the library's calls, and the records the module headers name
// before the header that defines them.
#pragma once

typedef enum {
  LV_RESULT_INVALID = 0,
  LV_RESULT_OK = 1,
} lv_result_t;

typedef struct lv_obj_t lv_obj_t;
typedef struct lv_obj_class_t lv_obj_class_t;
typedef struct lv_event_t lv_event_t;
typedef struct lv_display_t lv_display_t;
typedef struct lv_group_t lv_group_t;
typedef struct lv_layer_t lv_layer_t;
typedef struct lv_theme_t lv_theme_t;
