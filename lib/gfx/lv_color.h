// Opacities, colours and colour formats.
#pragma once

#include <cstdint>

typedef uint8_t lv_opa_t;
enum : uint8_t {
  LV_OPA_TRANSP = 0,
  LV_OPA_0 = 0,
  LV_OPA_10 = 25,
  LV_OPA_20 = 51,
  LV_OPA_30 = 76,
  LV_OPA_40 = 102,
  LV_OPA_50 = 127,
  LV_OPA_60 = 153,
  LV_OPA_70 = 178,
  LV_OPA_80 = 204,
  LV_OPA_90 = 229,
  LV_OPA_100 = 255,
  LV_OPA_COVER = 255,
};
#define LV_OPA_MIN 2
#define LV_OPA_MAX 253

// In memory as an RGB888 pixel: blue, green, red.
typedef struct {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
} lv_color_t;

lv_color_t lv_color_hex(uint32_t c);
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
uint32_t lv_color_to_u32(lv_color_t c);  // 0xFFRRGGBB
lv_color_t lv_color_white(void);
lv_color_t lv_color_black(void);
// mix / 255 of c1 and the rest of c2, rounded.
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t level);
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t level);
bool lv_color_eq(lv_color_t a, lv_color_t b);
uint8_t lv_color_luminance(lv_color_t c);

typedef enum : uint8_t {
  LV_COLOR_FORMAT_UNKNOWN = 0,
  LV_COLOR_FORMAT_L8 = 0x06,
  LV_COLOR_FORMAT_I1 = 0x07,
  LV_COLOR_FORMAT_RGB888 = 0x0F,
  LV_COLOR_FORMAT_ARGB8888 = 0x10,
  LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED = 0x1A,
} lv_color_format_t;
uint8_t lv_color_format_get_size(lv_color_format_t cf);  // bytes per pixel, 0 below one byte
uint32_t lv_color_format_get_bpp(lv_color_format_t cf);
