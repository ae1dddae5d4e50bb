// Image files (LVGL .bin and PNG) as the graphics library decodes them:
// any input is refused with an empty result or gives pixels that fit the
// header it states, all of them readable.
#include <cstdint>
#include <cstdlib>

#include "lv_os_single.h"
#include "lvgl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LV_IMAGE_FILE_MAX_SIZE) return 0;
  lv_os_set_ops(&lv_os_single_ops);
  lv_image_dsc_t d;
  if (lv_image_file_decode(data, uint32_t(size), &d) != LV_RESULT_OK) {
    if (d.data != nullptr || d.data_size != 0 || d.header.w != 0) abort();
    return 0;
  }
  auto cf = lv_color_format_t(d.header.cf);
  uint32_t row_bytes = (uint32_t(d.header.w) * lv_color_format_get_bpp(cf) + 7) / 8;
  uint64_t need = (cf == LV_COLOR_FORMAT_I1 ? 8u : 0u) + uint64_t(d.header.stride) * d.header.h;
  if (d.header.magic != LV_IMAGE_HEADER_MAGIC || row_bytes == 0 || d.header.stride < row_bytes || d.data_size != need ||
      uint32_t(d.header.w) * d.header.h > LV_IMAGE_FILE_MAX_PIXELS) {
    abort();
  }
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < d.data_size; ++i) sum = uint8_t(sum + d.data[i]);
  lv_image_file_free(&d);
  return 0;
}
