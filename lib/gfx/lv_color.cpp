// Colours: from and to 32-bit values, and the bits of each format.
#include "lv_private.h"

// Takes 0xRRGGBB and ignores the top byte. The members are in the order blue, green, red, so
// 0x112233 gives blue 0x33, green 0x22 and red 0x11.
lv_color_t lv_color_hex(uint32_t c) {
  return lv_color_t{uint8_t(c & 0xFF), uint8_t((c >> 8) & 0xFF), uint8_t((c >> 16) & 0xFF)};
}
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) { return lv_color_t{b, g, r}; }
uint32_t lv_color_to_u32(lv_color_t c) {
  // Alpha is always set to full; lv_color_hex drops it again, so the colour survives the round
  // trip.
  return 0xFF000000u | (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}
lv_color_t lv_color_white(void) { return lv_color_make(255, 255, 255); }
lv_color_t lv_color_black(void) { return lv_color_make(0, 0, 0); }
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) { return lv_mix(c1, c2, mix); }
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t level) { return lv_color_mix(lv_color_black(), c, level); }
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t level) { return lv_color_mix(lv_color_white(), c, level); }
bool lv_color_eq(lv_color_t a, lv_color_t b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; }
uint8_t lv_color_luminance(lv_color_t c) { return lv_luma(c); }

// Whole bytes only: RGB888 gives 3, while I1, at one bit per pixel, and unknown formats give 0.
uint8_t lv_color_format_get_size(lv_color_format_t cf) { return uint8_t(lv_color_format_get_bpp(cf) / 8); }
uint32_t lv_color_format_get_bpp(lv_color_format_t cf) {
  switch (cf) {
    case LV_COLOR_FORMAT_L8: return 8;
    case LV_COLOR_FORMAT_I1: return 1;
    case LV_COLOR_FORMAT_RGB888: return 24;
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: return 32;
    default: return 0;
  }
}

// Negative percentages are stored above 1000, so -25 becomes 1025. Keep x within -1000..1000: 1001
// would read back as -1.
int32_t lv_pct(int32_t x) { return LV_COORD_TYPE_SPEC | (x < 0 ? LV_PCT_POS_MAX - x : x); }

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2) { *area = {x1, y1, x2, y2}; }
// The + 1 counts both edges, so an area from 5 to 5 is 1 wide.
int32_t lv_area_get_width(const lv_area_t* area) { return area->x2 - area->x1 + 1; }
int32_t lv_area_get_height(const lv_area_t* area) { return area->y2 - area->y1 + 1; }
