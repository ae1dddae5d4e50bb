// The firmware's bitmap fonts, drawn as text grids (lv_font_art.h).
#pragma once

#include "lvgl.h"

// One bit a pixel, no kerning, no fallback; line height and base line in
// pixels.
LV_FONT_DECLARE(lv_font_tiny_6)                     // 5, 1: U+0020..U+007F, capitals
LV_FONT_DECLARE(lv_font_tiny5_8)                    // 7, 1: U+0020..U+007E, capitals, the symbols below
LV_FONT_DECLARE(lv_font_ark_regular_10)             // 10, 2: U+0020..U+007E and the symbols below
LV_FONT_DECLARE(lv_font_ark_regular_12)             // 12, 2: the same
LV_FONT_DECLARE(lv_font_ark_regular_20)             // 20, 4: the same
LV_FONT_DECLARE(lv_font_ark_numerals_regular_10)    // 7, 0: digits, colon, h, m
LV_FONT_DECLARE(lv_font_ark_numerals_condensed_10)  // 7, 0: U+002D..U+003A
LV_FONT_DECLARE(lv_font_ark_numerals_small_10)      // 5, -2: digits, colon
LV_FONT_DECLARE(lv_font_somybmp_7)                  // 5, -1: slash, digits
// Symbols: U+221E infinity, U+25B6 right, U+25B9 small right and U+25C3 small
// left triangles.
