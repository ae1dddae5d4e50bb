// The image class.
#pragma once

#include <cstdint>

#include "lv_area.h"
#include "lv_image_dsc.h"
#include "lv_obj.h"

typedef enum : uint8_t {
  LV_IMAGE_SRC_VARIABLE = 0,  // an lv_image_dsc_t
  LV_IMAGE_SRC_FILE,          // a path "<letter>:..."
  LV_IMAGE_SRC_UNKNOWN,
} lv_image_src_t;
// Where the image sits in a larger object: the centre unless told.
typedef enum : uint8_t {
  LV_IMAGE_ALIGN_DEFAULT = 0,
  LV_IMAGE_ALIGN_TOP_LEFT,
  LV_IMAGE_ALIGN_CENTER,
} lv_image_align_t;

typedef struct {
  lv_obj_t obj;
  const void* src;         // the caller's descriptor, or path (own copy), null: none
  lv_image_dsc_t decoded;  // a file's pixels
  const lv_image_dsc_t* shown;
  lv_point_t offset;
  lv_point_t pivot;
  int32_t scale_x;
  int32_t scale_y;
  lv_image_align_t align;
} lv_image_t;
extern const lv_obj_class_t lv_image_class;

lv_image_src_t lv_image_src_get_type(const void* src);
lv_obj_t* lv_image_create(lv_obj_t* parent);
// A path is decoded at once; a file that cannot be used leaves the image
// without a source (lv_image_get_src gives null) and logs a warning.
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
// The picture moved within the object, repeating to fill it.
void lv_image_set_offset_x(lv_obj_t* obj, int32_t x);
void lv_image_set_offset_y(lv_obj_t* obj, int32_t y);
// Scaling (256: one to one) about the pivot; the pivot is the image's top left corner only.
void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_scale_x(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_scale_y(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_pivot(lv_obj_t* obj, int32_t x, int32_t y);
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align);
void lv_image_set_antialias(lv_obj_t* obj, bool antialias);  // the renderer samples the nearest pixel anyway
