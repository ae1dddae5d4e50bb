// Measuring text as the renderer lays it out.
#pragma once

#include <cstdint>

#include "lv_area.h"
#include "lv_font.h"

// Width of one line of UTF-8 text.
int32_t lv_text_get_width(const char* text, uint32_t length, const lv_font_t* font, int32_t letter_space);

typedef enum : uint8_t {
  LV_TEXT_FLAG_NONE = 0x00,
  LV_TEXT_FLAG_RECOLOR = 0x01,  // "#RRGGBB text#" colours a run; the commands take no room
  LV_TEXT_FLAG_EXPAND = 0x02,   // no wrapping: lines end only at line feeds
} lv_text_flag_t;
// The size of a text broken into lines no wider than max_width (words move
// to the next line at spaces; a word wider than a line is cut between
// letters). Exactly the lines and widths the renderer draws.
void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                      int32_t line_space, int32_t max_width, lv_text_flag_t flag);
