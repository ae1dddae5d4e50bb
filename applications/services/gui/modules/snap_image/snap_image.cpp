/*
 * Keeps a still copy of the display's frame on a canvas. The constructor sizes one pixel buffer
 * from the display, a capture copies the active frame into it and runs the enabled effects over
 * the copy, and the destructor frees it. Effect strengths are only stored when set, so they show
 * from the next capture on.
 */
#include "gui/modules/snap_image/snap_image.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kova/core/check.h"

namespace {

using EffectHandler = void (*)(uint8_t* pixels, int32_t width, int32_t height, uint8_t strength);
// Indexed by SnapImageEffect, so the order must match the enum. It is also the order of
// application: blur first, then dim.
constexpr EffectHandler effect_handlers[SnapImageEffectMax] = {snap_image_blur, snap_image_dim};

void snap_image_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* s = reinterpret_cast<SnapImage*>(obj);
  s->canvas = lv_canvas_create(obj);
  lv_display_t* disp = lv_obj_get_display(obj);
  int32_t w = lv_display_get_horizontal_resolution(disp), h = lv_display_get_vertical_resolution(disp);
  lv_color_format_t cf = lv_display_get_color_format(disp);
  // Sized once, for the resolution and colour format at construction; a capture copies exactly
  // this many bytes, so the active frame must hold at least that much.
  s->canvas_buf_size = uint32_t(w) * uint32_t(h) * lv_color_format_get_size(cf);
  s->canvas_buf = static_cast<uint8_t*>(malloc(s->canvas_buf_size));
  lv_canvas_set_buffer(s->canvas, s->canvas_buf, w, h, cf);
}

// LVGL deletes the children before it runs this destructor, so the canvas no longer uses the
// buffer when it is freed.
void snap_image_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  free(reinterpret_cast<SnapImage*>(obj)->canvas_buf);
}

SnapImage* checked(SnapImage* s) {
  kova_check(s != nullptr);
  return s;
}

}  // namespace

const lv_obj_class_t snap_image_lvgl_class = {
    &widget_lvgl_class,
    snap_image_lvgl_constructor,
    snap_image_lvgl_destructor,
    nullptr,
    "widget-snap-image",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(SnapImage),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

SnapImage* snap_image_alloc(Widget* parent) {
  return reinterpret_cast<SnapImage*>(widget_object_alloc(&snap_image_lvgl_class, parent));
}

void snap_image_free(SnapImage* snap_image) { widget_free(&checked(snap_image)->base); }

Widget* snap_image_get_base(SnapImage* snap_image) { return &checked(snap_image)->base; }

void snap_image_set_effect(SnapImage* snap_image, SnapImageEffect effect, uint8_t strength) {
  kova_check(effect < SnapImageEffectMax);
  checked(snap_image)->effect_strength[effect] = strength;
}

void snap_image_capture_display(SnapImage* snap_image) {
  SnapImage* s = checked(snap_image);
  lv_display_t* disp = lv_obj_get_display(&s->base.base);
  const uint8_t* frame = lv_display_get_buf_active(disp);
  kova_check(frame != nullptr);
  memcpy(s->canvas_buf, frame, s->canvas_buf_size);
  int32_t w = lv_display_get_horizontal_resolution(disp), h = lv_display_get_vertical_resolution(disp);
  for (uint32_t e = 0; e < SnapImageEffectMax; ++e) {
    if (s->effect_strength[e] == 0) continue;
    // Checked only for an enabled effect, so a plain capture works in other colour formats too.
    kova_check(lv_display_get_color_format(disp) == LV_COLOR_FORMAT_RGB888);
    effect_handlers[e](s->canvas_buf, w, h, s->effect_strength[e]);
  }
  // The pixels were written behind LVGL's back, so it has to be told to redraw.
  lv_obj_invalidate(&s->base.base);
}

// Strengths 0 to 126 give no pass, 127 to 253 one, 254 and 255 two. On an even area of 90, one
// pass leaves 90 inside, 6 x 90 / 9 = 60 along an edge and 40 in a corner.
void snap_image_blur(uint8_t* pixels, int32_t width, int32_t height, uint8_t strength) {
  std::vector<uint8_t> copy(size_t(width) * size_t(height) * 3);
  for (int pass = 0; pass < strength / 127; ++pass) {
    // Each pass reads from a copy, since pixels already blurred would otherwise leak into the sums
    // of their neighbours.
    memcpy(copy.data(), pixels, copy.size());
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        for (int32_t ch = 0; ch < 3; ++ch) {
          uint32_t sum = 0;
          for (int32_t yy = y - 1; yy <= y + 1; ++yy) {
            for (int32_t xx = x - 1; xx <= x + 1; ++xx) {
              if (xx >= 0 && yy >= 0 && xx < width && yy < height) sum += copy[(size_t(yy) * width + xx) * 3 + ch];
            }
          }
          // Always a ninth: border pixels darken.
          pixels[(size_t(y) * width + x) * 3 + ch] = uint8_t(sum / 9);
        }
      }
    }
  }
}

// The three bytes are taken in lv_color_t's order of blue, green, red and written back the same
// way. At strength 128 a channel of 200 becomes about 100.
void snap_image_dim(uint8_t* pixels, int32_t width, int32_t height, uint8_t strength) {
  for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
    uint8_t* p = pixels + i * 3;
    lv_color_t c = lv_color_darken(lv_color_t{p[0], p[1], p[2]}, strength);
    p[0] = c.blue;
    p[1] = c.green;
    p[2] = c.red;
  }
}
