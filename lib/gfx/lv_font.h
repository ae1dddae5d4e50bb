// Fonts: the mechanism; the fonts themselves come from the program.
#pragma once

#include <cstdint>

typedef struct lv_font_t lv_font_t;
typedef struct {
  uint16_t adv_w;  // pixels to the next glyph
  uint16_t box_w;
  uint16_t box_h;
  int16_t ofs_x;
  int16_t ofs_y;  // from the base line up to the box's bottom
  uint8_t bpp;    // 1: one bit a pixel, rows of whole bytes, most significant bit first
} lv_font_glyph_dsc_t;
struct lv_font_t {
  bool (*get_glyph_dsc)(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
  const uint8_t* (*get_glyph_bitmap)(const lv_font_t* font, uint32_t letter);
  int32_t line_height;
  int32_t base_line;  // from the bottom of the line
  const void* dsc;
  const lv_font_t* fallback;
  void* user_data;
};
int32_t lv_font_get_line_height(const lv_font_t* font);
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);

#define LV_FONT_DECLARE(name) extern const lv_font_t name;
// Ours: the font of a text that no style gives one (the program's fonts
// come from outside the library; set it before drawing text).
void lv_font_set_default(const lv_font_t* font);
const lv_font_t* lv_font_get_default(void);
