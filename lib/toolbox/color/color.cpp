/*
 * Splits a packed number into bytes: 0xFF8000 gives b 0x00, g 0x80, r 0xFF.
 */
#include "toolbox/color/color.h"

#include "kova/core/check.h"

Color color_hex_to_rgb(uint32_t hex) {
  kova_check(hex < 0x1000000u);
  return Color{static_cast<uint8_t>(hex), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex >> 16)};
}
