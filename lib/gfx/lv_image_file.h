// Image files decoded into descriptors.
#pragma once

#include <cstdint>

#include "lv_image_dsc.h"
#include "lv_types.h"

// Image files. An LVGL ".bin" image is a 12-byte header (magic 0x19, colour
// format, flags, width, height, stride, reserved; little-endian) followed
// by the pixels: RGB888, L8, ARGB8888 (flag 0x01: premultiplied) or I1 with
// its palette first. PNG files are decoded to ARGB8888. A file whose header
// is short or wrong, whose pixels run past its end, whose format is unknown
// or which is larger than LV_IMAGE_FILE_MAX_PIXELS is refused with
// LV_RESULT_INVALID and leaves out empty. The pixels are copied to a block
// of the library's heap that lv_image_file_free returns. The bounds keep a
// file, its PNG decoding and its pixels within the device's heap of about
// 2 MiB at once (the largest display is 160 x 80).
#define LV_IMAGE_FLAGS_PREMULTIPLIED 0x0001
#define LV_IMAGE_FILE_MAX_PIXELS (1u << 16)
#define LV_IMAGE_FILE_MAX_SIZE (512u << 10)
lv_result_t lv_image_file_decode(const uint8_t* data, uint32_t size, lv_image_dsc_t* out);
// Reads the whole file through the file-system drivers, then decodes it.
lv_result_t lv_image_file_load(const char* path, lv_image_dsc_t* out);
void lv_image_file_free(lv_image_dsc_t* dsc);
