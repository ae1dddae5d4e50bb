// Canvases: images of the caller's pixel buffer, drawn into through a layer.
#include <cstring>

#include "lv_private.h"

namespace {

lv_canvas_t* as_canvas(lv_obj_t* obj) { return reinterpret_cast<lv_canvas_t*>(obj); }

// Gives null without a buffer or outside it, which makes stray pixel writes do nothing.
uint8_t* px_at(lv_canvas_t* c, int32_t x, int32_t y) {
  const lv_image_header_t& h = c->dsc.header;
  if (c->dsc.data == nullptr || x < 0 || y < 0 || x >= int32_t(h.w) || y >= int32_t(h.h)) return nullptr;
  // In an RGB888 buffer 10 pixels wide, the stride is 30 and pixel (3, 2) starts at byte 60 + 9 =
  // 69.
  return const_cast<uint8_t*>(c->dsc.data) + uint32_t(y) * h.stride +
         uint32_t(x) * lv_color_format_get_size(lv_color_format_t(h.cf));
}

// An opa of 255 gives fg and 0 leaves bg.
uint8_t mix(uint8_t fg, uint8_t bg, lv_opa_t opa) {
  return uint8_t(lv_div255(uint32_t(fg) * opa + uint32_t(bg) * (255u - opa)));
}

void write_px(lv_canvas_t* c, uint8_t* p, lv_color_t color, lv_opa_t opa) {
  switch (c->dsc.header.cf) {
    case LV_COLOR_FORMAT_L8: p[0] = mix(lv_color_luminance(color), p[0], opa); break;
    // Replaces the pixel instead of mixing, so what was there before has no effect.
    case LV_COLOR_FORMAT_ARGB8888:
      p[0] = color.blue;
      p[1] = color.green;
      p[2] = color.red;
      p[3] = opa;
      break;
    default:
      p[0] = mix(color.blue, p[0], opa);
      p[1] = mix(color.green, p[1], opa);
      p[2] = mix(color.red, p[2], opa);
      break;
  }
}

}  // namespace

// clang-format off
const lv_obj_class_t lv_canvas_class = {
    &lv_image_class, nullptr, nullptr, nullptr, "canvas", 0, 0, LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_canvas_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
  lv_obj_t* obj = lv_obj_class_create_obj(&lv_canvas_class, parent);
  lv_obj_class_init_obj(obj);
  return obj;
}

void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
  lv_canvas_t* c = as_canvas(obj);
  // Rows follow each other without padding, so the caller's buffer must hold stride * h bytes.
  uint32_t stride = uint32_t(w) * lv_color_format_get_size(cf);
  c->dsc.header = lv_image_header_t{LV_IMAGE_HEADER_MAGIC, cf, 0, uint32_t(w), uint32_t(h), stride, 0};
  c->dsc.data_size = stride * uint32_t(h);
  c->dsc.data = static_cast<const uint8_t*>(buf);
  // The source is the descriptor inside the canvas, so it must be filled in first. The pixels
  // remain the caller's and must outlive their use by the canvas.
  lv_image_set_src(obj, &c->dsc);
}

// For drawing many pixels in a row; the caller invalidates once at the end.
void lv_canvas_set_px_no_invalidate(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
  lv_canvas_t* c = as_canvas(obj);
  if (uint8_t* p = px_at(c, x, y)) write_px(c, p, color, opa);
}

void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
  lv_canvas_set_px_no_invalidate(obj, x, y, color, opa);
  lv_obj_invalidate(obj);
}

void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
  lv_canvas_t* c = as_canvas(obj);
  for (int32_t y = 0; y < int32_t(c->dsc.header.h); ++y) {
    // With a buffer set, the loop bounds keep px_at from returning null.
    for (int32_t x = 0; x < int32_t(c->dsc.header.w); ++x) write_px(c, px_at(c, x, y), color, opa);
  }
  lv_obj_invalidate(obj);
}

void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer) {
  lv_canvas_t* c = as_canvas(obj);
  // Clears whatever the caller's layer held, so drawing starts with no tasks queued from before.
  memset(layer, 0, sizeof(*layer));
  layer->buf = const_cast<uint8_t*>(c->dsc.data);
  layer->stride = c->dsc.header.stride;
  layer->color_format = lv_color_format_t(c->dsc.header.cf);
  // Inclusive corners, hence the - 1: a 100 by 50 canvas covers 0..99 and 0..49.
  layer->buf_area = lv_area_t{0, 0, int32_t(c->dsc.header.w) - 1, int32_t(c->dsc.header.h) - 1};
  layer->clip_area = layer->buf_area;
  // The memset left opa at 0, which would make the layer fully transparent.
  layer->opa = LV_OPA_COVER;
}

void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer) {
  // Rendered before the canvas is invalidated, so that the next redraw shows the finished pixels.
  lv_draw_dispatch_layer(layer);
  lv_obj_invalidate(obj);
}
