// Drawing: the descriptors, layers and the calls that queue tasks.
#pragma once

#include <cstdint>

#include "lv_area.h"
#include "lv_color.h"
#include "lv_font.h"
#include "lv_style.h"
#include "lv_text.h"
#include "lv_types.h"

typedef struct {
  lv_opa_t opa;  // of the whole descriptor
  lv_blend_mode_t blend_mode;
  lv_color_t bg_color;
  lv_opa_t bg_opa;
  lv_color_t bg_grad_color;
  lv_grad_dir_t bg_grad_dir;
  lv_color_t border_color;
  lv_opa_t border_opa;
  int32_t border_width;
  int32_t radius;
} lv_draw_rect_dsc_t;

typedef struct {
  const void* src;  // an lv_image_dsc_t
  lv_opa_t opa;
  lv_blend_mode_t blend_mode;
  lv_color_t recolor;
  lv_opa_t recolor_opa;
  int32_t scale_x;  // 256: one to one
  int32_t scale_y;
  lv_point_t pivot;
} lv_draw_image_dsc_t;

typedef struct {
  const char* text;
  const lv_font_t* font;
  lv_color_t color;
  lv_opa_t opa;
  lv_blend_mode_t blend_mode;
  int32_t letter_space;
  int32_t line_space;
  lv_text_align_t align;
  lv_text_flag_t flag;
  int32_t ofs_x;  // the text moved within the area (scrolling labels)
  int32_t ofs_y;
} lv_draw_label_dsc_t;

struct lv_draw_task_t;
struct lv_layer_t {
  uint8_t* buf;  // the frame: buf_area's pixels, stride bytes a row
  uint32_t stride;
  lv_color_format_t color_format;
  lv_area_t buf_area;
  lv_area_t clip_area;
  lv_area_t mask_area;  // rounded clip of a clip-corner ancestor
  int32_t mask_radius;  // 0: none
  lv_opa_t opa;         // of the object being drawn and its ancestors
  lv_blend_mode_t blend_mode;
  lv_draw_task_t* tasks;
  lv_draw_task_t* tasks_tail;
};

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc);
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
// Fill the descriptors from an object's styles (the part's opacity, blend
// mode and the layer's opacity included).
void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* dsc);
void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* dsc);
void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* dsc);
// Queue a task on the layer, clipped to its current clip area.
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);
// Runs the layer's queued tasks (on the draw thread when there is one).
void lv_draw_dispatch_layer(lv_layer_t* layer);
