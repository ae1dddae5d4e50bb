// Canvases, bars and QR codes. Canvases and QR codes are images of their
// own pixels; a bar draws its indicator over its background.
#include <qrcodegen/qrcodegen.h>

#include <cstring>

#include "lv_private.h"

// ---- Canvas ------------------------------------------------------------------------

namespace {

lv_canvas_t* as_canvas(lv_obj_t* obj) { return reinterpret_cast<lv_canvas_t*>(obj); }

// The address of a pixel, or null when the canvas has no buffer or the point lies outside it. Rows
// are stride bytes apart, pixels the format's size apart.
uint8_t* px_at(lv_canvas_t* c, int32_t x, int32_t y) {
  const lv_image_header_t& h = c->dsc.header;
  if (c->dsc.data == nullptr || x < 0 || y < 0 || x >= int32_t(h.w) || y >= int32_t(h.h)) return nullptr;
  return const_cast<uint8_t*>(c->dsc.data) + uint32_t(y) * h.stride +
         uint32_t(x) * lv_color_format_get_size(lv_color_format_t(h.cf));
}

// Weights the two by opa out of 255, rounded: 200 over 100 at opa 128 gives 38300 / 255, so 150.
// At 255 the result is fg, at 0 it is bg.
uint8_t mix(uint8_t fg, uint8_t bg, lv_opa_t opa) {
  return uint8_t(lv_div255(uint32_t(fg) * opa + uint32_t(bg) * (255u - opa)));
}

void write_px(lv_canvas_t* c, uint8_t* p, lv_color_t color, lv_opa_t opa) {
  switch (c->dsc.header.cf) {
    case LV_COLOR_FORMAT_L8: p[0] = mix(lv_color_luminance(color), p[0], opa); break;
    // With an alpha channel the pixel is replaced and opa stored as its alpha; the other formats
    // have nowhere to keep it, so they blend with what is there.
    case LV_COLOR_FORMAT_ARGB8888:
      p[0] = color.blue;
      p[1] = color.green;
      p[2] = color.red;
      p[3] = opa;
      break;
    // Takes three colour bytes, blue first, so the format needs at least three bytes a pixel; a
    // fourth stays as it was.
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
  // Creation and initialisation are two steps: the second runs the constructors and then applies
  // the theme.
  lv_obj_t* obj = lv_obj_class_create_obj(&lv_canvas_class, parent);
  lv_obj_class_init_obj(obj);
  return obj;
}

// The canvas keeps the pointer and copies no pixels, so buf must outlive its use and hold stride *
// h bytes. Rows are packed without padding: 10 pixels of 3 bytes make a stride of 30.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
  lv_canvas_t* c = as_canvas(obj);
  uint32_t stride = uint32_t(w) * lv_color_format_get_size(cf);
  c->dsc.header = lv_image_header_t{LV_IMAGE_HEADER_MAGIC, cf, 0, uint32_t(w), uint32_t(h), stride, 0};
  c->dsc.data_size = stride * uint32_t(h);
  c->dsc.data = static_cast<const uint8_t*>(buf);
  lv_image_set_src(obj, &c->dsc);
}

// For drawing many pixels: the caller invalidates the object once at the end, or the change may
// not reach the screen. Points outside the canvas are ignored.
void lv_canvas_set_px_no_invalidate(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
  lv_canvas_t* c = as_canvas(obj);
  if (uint8_t* p = px_at(c, x, y)) write_px(c, p, color, opa);
}

void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
  lv_canvas_set_px_no_invalidate(obj, x, y, color, opa);
  lv_obj_invalidate(obj);
}

// Goes through write_px, so an opa below 255 tints the old content, except in ARGB8888, where it
// becomes the new alpha. One invalidation covers the whole fill.
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
  lv_canvas_t* c = as_canvas(obj);
  for (int32_t y = 0; y < int32_t(c->dsc.header.h); ++y) {
    for (int32_t x = 0; x < int32_t(c->dsc.header.w); ++x) write_px(c, px_at(c, x, y), color, opa);
  }
  lv_obj_invalidate(obj);
}

// Makes the layer a view of the canvas's own pixels, so drawing into it changes the canvas without
// a copy. The buffer must not be exchanged until lv_canvas_finish_layer has run.
void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer) {
  lv_canvas_t* c = as_canvas(obj);
  memset(layer, 0, sizeof(*layer));
  layer->buf = const_cast<uint8_t*>(c->dsc.data);
  layer->stride = c->dsc.header.stride;
  layer->color_format = lv_color_format_t(c->dsc.header.cf);
  // Areas include their last pixel, hence the - 1: a width of 100 runs from 0 to 99.
  layer->buf_area = lv_area_t{0, 0, int32_t(c->dsc.header.w) - 1, int32_t(c->dsc.header.h) - 1};
  layer->clip_area = layer->buf_area;
  // Has to follow the memset, which left the layer fully transparent.
  layer->opa = LV_OPA_COVER;
}

// Draws what was queued on the layer first, then asks for the canvas to be shown again with the
// new pixels.
void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer) {
  lv_draw_dispatch_layer(layer);
  lv_obj_invalidate(obj);
}

// ---- Bar -----------------------------------------------------------------------------

namespace {

lv_bar_t* as_bar(lv_obj_t* obj) { return reinterpret_cast<lv_bar_t*>(obj); }

// Only max is set; min, value and shown count on a record that starts zeroed, which gives an empty
// bar from 0 to 100.
void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_bar_t* b = as_bar(obj);
  b->max = 100;
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void bar_event(const lv_obj_class_t* class_p, lv_event_t* e) {
  // The base class goes first, so its background lies under the indicator. When it does not return
  // LV_RESULT_OK, the object is not touched any more.
  if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
  if (lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
  lv_obj_t* obj = lv_event_get_current_target_obj(e);
  lv_bar_t* b = as_bar(obj);
  // Taller than wide: a vertical bar, filled from the bottom.
  bool vertical = lv_obj_get_height(obj) > lv_obj_get_width(obj);
  int32_t length = vertical ? lv_obj_get_content_height(obj) : lv_obj_get_content_width(obj);
  // The product is taken in 64 bits, as a wide range times the length may not fit 32. With range 0
  // to 100, shown 25 and length 200, fill is 50. lv_bar_set_range keeps max above min, so the
  // divisor is not zero.
  int32_t fill = int32_t(int64_t(b->shown - b->min) * length / (b->max - b->min));
  if (fill <= 0) return;
  lv_area_t ind = obj->coords;
  ind.x1 += lv_obj_get_style_pad_left(obj, LV_PART_MAIN);
  ind.y1 += lv_obj_get_style_pad_top(obj, LV_PART_MAIN);
  ind.y2 -= lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN);
  if (vertical) {
    ind.x2 -= lv_obj_get_style_pad_right(obj, LV_PART_MAIN);
    // The bottom edge stays and the top moves up; + 1 because both edges belong to the area, so
    // fill = 50 covers exactly 50 rows.
    ind.y1 = ind.y2 - fill + 1;
  } else {
    ind.x2 = ind.x1 + fill - 1;
  }
  lv_draw_rect_dsc_t dsc;
  lv_obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &dsc);
  lv_draw_rect(lv_event_get_layer(e), &dsc, &ind);
}

// Has the shape of an animation callback, and its address also names the bar's animation when
// lv_anim_delete looks for it. An unchanged value causes no redraw.
void set_shown(void* var, int32_t v) {
  auto* b = static_cast<lv_bar_t*>(var);
  if (b->shown == v) return;
  b->shown = v;
  lv_obj_invalidate(&b->obj);
}

}  // namespace

// clang-format off
const lv_obj_class_t lv_bar_class = {
    &lv_obj_class, bar_constructor, nullptr, bar_event, "bar", LV_DPI_DEF * 2, LV_DPI_DEF / 10,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_bar_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
  lv_obj_t* obj = lv_obj_class_create_obj(&lv_bar_class, parent);
  lv_obj_class_init_obj(obj);
  return obj;
}

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim) {
  lv_bar_t* b = as_bar(obj);
  if (value < b->min) value = b->min;
  if (value > b->max) value = b->max;
  // The target is stored at once, so lv_bar_get_value returns it while shown is still on its way
  // there.
  b->value = value;
  // A running animation must go before shown is set, or its next step would overwrite the new
  // value.
  lv_anim_delete(b, set_shown);
  if (anim == LV_ANIM_OFF || value == b->shown) {
    set_shown(b, value);
    return;
  }
  uint32_t duration = lv_obj_get_style_anim_duration(obj, LV_PART_MAIN);
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, b);
  lv_anim_set_exec_cb(&a, set_shown);
  // Starts from what is on the screen, not from the former target, so a change during an animation
  // causes no jump.
  lv_anim_set_values(&a, b->shown, value);
  // A style without a duration still animates, over 200 ms.
  lv_anim_set_duration(&a, duration != 0 ? duration : 200);
  lv_anim_start(&a);
}

void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
  lv_bar_t* b = as_bar(obj);
  // An empty or reversed range is ignored and the old one stays, which bar_event relies on for its
  // division.
  if (max <= min) return;
  b->min = min;
  b->max = max;
  lv_anim_delete(b, set_shown);
  // Ends a stopped animation at its target. The call below then clamps: value 80 in a new range of
  // 0 to 50 becomes 50.
  b->shown = b->value;
  lv_bar_set_value(obj, b->value, LV_ANIM_OFF);
  // Needed even when the value stays, since set_shown then skips the redraw although the same
  // value fills another share of the bar.
  lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) { return reinterpret_cast<const lv_bar_t*>(obj)->value; }
int32_t lv_bar_get_min_value(const lv_obj_t* obj) { return reinterpret_cast<const lv_bar_t*>(obj)->min; }
int32_t lv_bar_get_max_value(const lv_obj_t* obj) { return reinterpret_cast<const lv_bar_t*>(obj)->max; }

// ---- QR code ---------------------------------------------------------------------------

namespace {

lv_qrcode_t* as_qr(lv_obj_t* obj) { return reinterpret_cast<lv_qrcode_t*>(obj); }

// A new code has size and colours but no modules, so it shows nothing until lv_qrcode_update
// succeeds.
void qr_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_qrcode_t* q = as_qr(obj);
  q->size = 100;
  q->dark = lv_color_black();
  q->light = lv_color_white();
}

// Drops the picture only. The modules stay, so that qr_render can draw them again in another size
// or colour.
void qr_free(lv_qrcode_t* q) {
  lv_image_set_src(&q->img.obj, nullptr);
  lv_free(const_cast<uint8_t*>(q->dsc.data));
  q->dsc.data = nullptr;
}

void qr_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_qrcode_t* q = as_qr(obj);
  // Pixels and modules are separate allocations of this object, so both are freed here.
  qr_free(q);
  lv_free(q->modules);
  q->modules = nullptr;
}

// The picture: each pixel shows the module under it.
void qr_render(lv_qrcode_t* q) {
  qr_free(q);
  if (q->modules == nullptr || q->size <= 0) return;
  int32_t n = qrcodegen_getSize(q->modules), s = q->size;
  uint32_t stride = (uint32_t(s) + 7) / 8, size = 8 + stride * uint32_t(s);
  auto* data = static_cast<uint8_t*>(lv_malloc_zeroed(size));
  // Palette entry 0 is light: the zeroed buffer is a light picture already, and only dark modules
  // need their bits set.
  const lv_color_t pal[2] = {q->light, q->dark};
  for (int i = 0; i < 2; ++i) {
    data[i * 4] = pal[i].blue;
    data[i * 4 + 1] = pal[i].green;
    data[i * 4 + 2] = pal[i].red;
    data[i * 4 + 3] = 0xFF;
  }
  for (int32_t y = 0; y < s; ++y) {
    for (int32_t x = 0; x < s; ++x) {
      if (qrcodegen_getModule(q->modules, x * n / s, y * n / s)) {
        // The leftmost pixel is the highest bit: x = 10 falls in byte 1 of its row, with mask
        // 0x20.
        data[8 + uint32_t(y) * stride + uint32_t(x) / 8] |= uint8_t(0x80u >> (x % 8));
      }
    }
  }
  q->dsc.header = lv_image_header_t{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, uint32_t(s), uint32_t(s), stride, 0};
  q->dsc.data_size = size;
  // The descriptor lives in the object and the pixels on the heap, owned by it until qr_free.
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

void lv_qrcode_set_size(lv_obj_t* obj, int32_t size) {
  as_qr(obj)->size = size;
  qr_render(as_qr(obj));
}
// The colours are stored in the picture's palette, so a change takes effect through a new
// rendering.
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
  lv_free(q->modules);
  q->modules = nullptr;
  lv_result_t res = LV_RESULT_INVALID;
  // Keeps the copy below within temp; a longer input fails without calling the encoder.
  if (data_len <= qrcodegen_BUFFER_LEN_MAX) {
    auto* code = static_cast<uint8_t*>(lv_malloc(qrcodegen_BUFFER_LEN_MAX));
    auto* temp = static_cast<uint8_t*>(lv_malloc(qrcodegen_BUFFER_LEN_MAX));
    memcpy(temp, data, data_len);  // the binary encoder takes its data in the temporary buffer
    // Picks the smallest version that holds the data; the final true lets the encoder raise the
    // error correction where that needs no larger version.
    if (qrcodegen_encodeBinary(temp, data_len, code, qrcodegen_Ecc_LOW, qrcodegen_VERSION_MIN, qrcodegen_VERSION_MAX,
                               qrcodegen_Mask_AUTO, true)) {
      q->modules = code;
      res = LV_RESULT_OK;
    } else {
      lv_free(code);
    }
    lv_free(temp);
  }
  // Runs after a failure too, where it removes the old picture.
  qr_render(q);
  return res;
}
