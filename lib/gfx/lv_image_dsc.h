// Image descriptors: a header and the pixels.
#pragma once

#include <cstdint>

#define LV_IMAGE_HEADER_MAGIC 0x19
typedef struct {
  uint32_t magic : 8;
  uint32_t cf : 8;
  uint32_t flags : 16;
  uint32_t w : 16;
  uint32_t h : 16;
  uint32_t stride : 16;
  uint32_t reserved_2 : 16;
} lv_image_header_t;
// I1 data starts with its two-colour palette (B, G, R, A each), then the rows.
// An image whose data_size is below palette + stride x height draws nothing.
typedef struct {
  lv_image_header_t header;
  uint32_t data_size;
  const uint8_t* data;
  const void* reserved;
} lv_image_dsc_t;
