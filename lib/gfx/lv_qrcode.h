// The QR code class.
#pragma once

#include <cstdint>

#include "lv_color.h"
#include "lv_image.h"
#include "lv_image_dsc.h"
#include "lv_types.h"

// A QR code of size x size pixels, dark modules on light, without a quiet
// zone, encoded by qrcodegen at the lowest error correction that fits.
typedef struct {
  lv_image_t img;
  lv_image_dsc_t dsc;  // I1, the palette light then dark
  int32_t size;
  lv_color_t dark;
  lv_color_t light;
  uint8_t* modules;  // qrcodegen's code of the last update, null: none
} lv_qrcode_t;
extern const lv_obj_class_t lv_qrcode_class;
lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
// LV_RESULT_INVALID (and an empty code) when the data does not fit a QR code.
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);
