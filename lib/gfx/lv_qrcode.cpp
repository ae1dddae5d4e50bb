// QR codes: images of their own pixels, encoded by qrcodegen.
#include <qrcodegen/qrcodegen.h>

#include <cstring>

#include "lv_private.h"

namespace {

// The cast holds because img is the first member of lv_qrcode_t, so the object and the record
// share one address.
lv_qrcode_t* as_qr(lv_obj_t* obj) { return reinterpret_cast<lv_qrcode_t*>(obj); }

// Leaves modules and dsc.data alone, though qr_render reads both later, so it counts on a record
// that starts zeroed.
void qr_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_qrcode_t* q = as_qr(obj);
  q->size = 100;
  q->dark = lv_color_black();
  q->light = lv_color_white();
}

void qr_free(lv_qrcode_t* q) {
  // The image lets go of the descriptor before its pixels are freed; the other order would leave
  // it pointing at freed memory.
  lv_image_set_src(&q->img.obj, nullptr);
  lv_free(const_cast<uint8_t*>(q->dsc.data));
  q->dsc.data = nullptr;
}

void qr_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_qrcode_t* q = as_qr(obj);
  qr_free(q);
  lv_free(q->modules);
  q->modules = nullptr;
}

// The picture: each pixel shows the module under it.
void qr_render(lv_qrcode_t* q) {
  qr_free(q);
  // Without a code or a positive size the old picture is already gone and none replaces it.
  if (q->modules == nullptr || q->size <= 0) return;
  int32_t n = qrcodegen_getSize(q->modules), s = q->size;
  // Eight bytes of palette come first, then rows of one bit per pixel, rounded up to whole bytes:
  // size 100 gives a stride of 13 and 8 + 1300 = 1308 bytes.
  uint32_t stride = (uint32_t(s) + 7) / 8, size = 8 + stride * uint32_t(s);
  auto* data = static_cast<uint8_t*>(lv_malloc_zeroed(size));
  const lv_color_t pal[2] = {q->light, q->dark};
  for (int i = 0; i < 2; ++i) {
    data[i * 4] = pal[i].blue;
    data[i * 4 + 1] = pal[i].green;
    data[i * 4 + 2] = pal[i].red;
    data[i * 4 + 3] = 0xFF;
  }
  for (int32_t y = 0; y < s; ++y) {
    for (int32_t x = 0; x < s; ++x) {
      // Scaling rounds down: with 21 modules on 100 pixels, x = 4 shows module 0, x = 5 module 1
      // and x = 99 module 20.
      if (qrcodegen_getModule(q->modules, x * n / s, y * n / s)) {
        data[8 + uint32_t(y) * stride + uint32_t(x) / 8] |= uint8_t(0x80u >> (x % 8));
      }
    }
  }
  q->dsc.header = lv_image_header_t{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, uint32_t(s), uint32_t(s), stride, 0};
  q->dsc.data_size = size;
  q->dsc.data = data;
  lv_image_set_src(&q->img.obj, &q->dsc);
}

}  // namespace

// clang-format off
const lv_obj_class_t lv_qrcode_class = {
    &lv_image_class, qr_constructor, qr_destructor, nullptr, "qrcode", 0, 0, LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_qrcode_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

lv_obj_t* lv_qrcode_create(lv_obj_t* parent) {
  lv_obj_t* obj = lv_obj_class_create_obj(&lv_qrcode_class, parent);
  lv_obj_class_init_obj(obj);
  return obj;
}

// Before the first successful update this only stores the size, since qr_render stops without
// modules.
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size) {
  as_qr(obj)->size = size;
  qr_render(as_qr(obj));
}
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color) {
  as_qr(obj)->dark = color;
  qr_render(as_qr(obj));
}
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color) {
  as_qr(obj)->light = color;
  qr_render(as_qr(obj));
}

lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len) {
  lv_qrcode_t* q = as_qr(obj);
  // The old code goes first, so a failed update ends in an empty picture and not in a stale one.
  lv_free(q->modules);
  q->modules = nullptr;
  lv_result_t res = LV_RESULT_INVALID;
  if (data_len <= qrcodegen_BUFFER_LEN_MAX) {
    auto* code = static_cast<uint8_t*>(lv_malloc(qrcodegen_BUFFER_LEN_MAX));
    auto* temp = static_cast<uint8_t*>(lv_malloc(qrcodegen_BUFFER_LEN_MAX));
    memcpy(temp, data, data_len);  // the binary encoder takes its data in the temporary buffer
    if (qrcodegen_encodeBinary(temp, data_len, code, qrcodegen_Ecc_LOW, qrcodegen_VERSION_MIN, qrcodegen_VERSION_MAX,
                               qrcodegen_Mask_AUTO, true)) {
      // The object now owns the buffer, until the next update or the destructor frees it.
      q->modules = code;
      res = LV_RESULT_OK;
    } else {
      lv_free(code);
    }
    lv_free(temp);
  }
  qr_render(q);
  return res;
}
