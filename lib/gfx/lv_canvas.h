// The canvas class.
#pragma once

#include <cstdint>

#include "lv_color.h"
#include "lv_image.h"
#include "lv_image_dsc.h"
#include "lv_types.h"

// A canvas shows a pixel buffer of the caller's (RGB888, L8 or ARGB8888) as
// an image; drawing into it goes through a layer over the buffer.
typedef struct {
  lv_image_t img;
  lv_image_dsc_t dsc;
} lv_canvas_t;
extern const lv_obj_class_t lv_canvas_class;
lv_obj_t* lv_canvas_create(lv_obj_t* parent);
// The buffer holds h rows of w pixels without padding.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
// Outside the buffer nothing happens. ARGB8888 takes opa as alpha; the
// others mix the colour over the pixel at opa.
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
void lv_canvas_set_px_no_invalidate(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
// Drawing (lv_draw_rect ...) into the buffer: init, draw, then finish,
// which renders the queued tasks and invalidates the canvas.
void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer);
void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer);
