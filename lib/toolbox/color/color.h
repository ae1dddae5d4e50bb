// The shared 24-bit colour, bytes in the order b, g, r.
#pragma once

#include <cstdint>

typedef struct {
  uint8_t b;
  uint8_t g;
  uint8_t r;
} Color;

typedef struct {
  uint8_t h;
  uint8_t s;
  uint8_t v;
} ColorHsv;

// 0xRRGGBB to a Color; a value of 0x1000000 or more is a failed check.
Color color_hex_to_rgb(uint32_t hex);
