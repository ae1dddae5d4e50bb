/*
 * Gives a widget its own RGB888 buffer and draws into it in two ways. Pixels, lines, fills and
 * clears change the buffer at once, while rectangles wait on an LVGL layer that the outermost
 * canvas_draw_end renders. Begin and end calls nest through a counter, and between them LVGL is
 * told that the canvas's display is being refreshed. A canvas whose size was refused has no
 * buffer, and the drawing functions then leave it alone.
 */
#include "gui/modules/canvas/canvas.h"

#include <cstdlib>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/log.h"

#define TAG "Canvas"

namespace {

lv_color_t to_lv(Color c) { return lv_color_make(c.r, c.g, c.b); }

// Sets the defaults: opaque white for fill and line, and a border of 1. The buffer and the size
// come later, from canvas_alloc.
void canvas_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* c = reinterpret_cast<Canvas*>(obj);
  c->canvas = lv_canvas_create(obj);
  c->fill_color = color_hex_to_rgb(0xFFFFFF);
  c->line_color = color_hex_to_rgb(0xFFFFFF);
  c->line_width = 1;
  c->fill_opacity = 255;
  c->line_opacity = 255;
}

void canvas_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  // The canvas child goes with the widget; its buffer is ours.
  free(reinterpret_cast<Canvas*>(obj)->draw_buf);
}

Canvas* checked(Canvas* canvas) {
  kova_check(canvas != nullptr);
  return canvas;
}

}  // namespace

const lv_obj_class_t canvas_lvgl_class = {
    &widget_lvgl_class,
    canvas_lvgl_constructor,
    canvas_lvgl_destructor,
    nullptr,
    "widget-canvas",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(Canvas),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The object is made before the size is checked, so a refused size still returns a canvas that the
// caller must free. The limit is 51200 pixels, or 153600 bytes of buffer.
Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height) {
  auto* c = reinterpret_cast<Canvas*>(widget_object_alloc(&canvas_lvgl_class, parent));
  // Multiplied in 64 bits, because a product such as 65536 x 65536 does not fit 32 bits and could
  // pass for a small one.
  if (width <= 0 || height <= 0 || int64_t(width) * height > kCanvasMaxPixels) {
    // A zero-sized buffer would be an allocation of 0 bytes, which stops the system.
    KOVA_LOG_E(TAG, "Unsupported canvas size: %ld x %ld", long(width), long(height));
    return c;
  }
  c->width = width;
  c->height = height;
  c->draw_buf = static_cast<uint8_t*>(malloc(size_t(width) * size_t(height) * 3));
  // LVGL draws from this very memory and does not copy it, so the buffer has to live as long as
  // the inner canvas shows it.
  lv_canvas_set_buffer(c->canvas, c->draw_buf, width, height, LV_COLOR_FORMAT_RGB888);
  return c;
}

void canvas_free(Canvas* canvas) { widget_free(&checked(canvas)->base); }

Widget* canvas_get_base(Canvas* canvas) { return &checked(canvas)->base; }

bool canvas_is_valid(const Canvas* canvas) {
  kova_check(canvas != nullptr);
  return canvas->draw_buf != nullptr;
}

void canvas_draw_begin(Canvas* canvas) {
  Canvas* c = checked(canvas);
  // Only the outermost begin goes on. A nested one would overwrite the saved display and reset a
  // layer that may already hold rectangles.
  if (c->draw_nested++ > 0) return;
  // Drawing into a layer needs a display being refreshed.
  c->refreshing_before = lv_refr_get_disp_refreshing();
  lv_refr_set_disp_refreshing(lv_obj_get_display(&c->base.base));
  if (c->draw_buf != nullptr) lv_canvas_init_layer(c->canvas, &c->layer);
}

void canvas_draw_end(Canvas* canvas) {
  Canvas* c = checked(canvas);
  // Checked before the decrement, since the counter is unsigned and would wrap from 0 to a huge
  // value.
  kova_check(c->draw_nested > 0);
  if (--c->draw_nested > 0) return;
  // The layer is rendered only when something was queued on it. Pixels and lines are in the buffer
  // already and need no rendering.
  if (c->draw_buf != nullptr && c->layer.tasks != nullptr) lv_canvas_finish_layer(c->canvas, &c->layer);
  lv_refr_set_disp_refreshing(c->refreshing_before);
  // Marked only now: a change marked while the display counts as
  // refreshing belongs to that frame and would be dropped.
  if (c->draw_buf != nullptr) lv_obj_invalidate(c->canvas);
}

// Zero bytes are black in RGB888, whatever the fill colour. Nothing is invalidated here; the next
// outermost canvas_draw_end does that.
void canvas_clear(Canvas* canvas) {
  Canvas* c = checked(canvas);
  if (c->draw_buf != nullptr) memset(c->draw_buf, 0, size_t(c->width) * size_t(c->height) * 3);
}

void canvas_set_fill_color(Canvas* canvas, Color color) { checked(canvas)->fill_color = color; }
void canvas_set_line_color(Canvas* canvas, Color color) { checked(canvas)->line_color = color; }
void canvas_set_line_width(Canvas* canvas, int32_t width) { checked(canvas)->line_width = width; }

void canvas_fill(Canvas* canvas) {
  Canvas* c = checked(canvas);
  if (c->draw_buf != nullptr) lv_canvas_fill_bg(c->canvas, to_lv(c->fill_color), c->fill_opacity);
}

void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color) {
  Canvas* c = checked(canvas);
  if (c->draw_buf == nullptr || x < 0 || y < 0 || x >= c->width || y >= c->height) return;
  // Skips LVGL's redraw request for each pixel, which a long line would repeat many times. The
  // request made in canvas_draw_end covers them together.
  lv_canvas_set_px_no_invalidate(c->canvas, x, y, to_lv(color), LV_OPA_COVER);
}

void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  Canvas* c = checked(canvas);
  // Bresenham's line, both ends included, in 64 bits so that far ends
  // (clipped pixel by pixel) cannot overflow.
  int64_t dx = x2 > x1 ? int64_t(x2) - x1 : int64_t(x1) - x2;
  // dy is the negative of the vertical distance, so that one error term serves both axes. From
  // (0,0) to (3,1), dx = 3, dy = -1 and err starts at 2; the pixels set are (0,0), (1,0), (2,1)
  // and (3,1).
  int64_t dy = y2 > y1 ? int64_t(y1) - y2 : int64_t(y2) - y1;
  int64_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
  int64_t err = dx + dy, x = x1, y = y1;
  for (;;) {
    canvas_draw_pixel(c, int32_t(x), int32_t(y), c->line_color);
    if (x == x2 && y == y2) break;
    int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill) {
  Canvas* c = checked(canvas);
  kova_check(c->draw_nested > 0);
  // Without a buffer canvas_draw_begin has not set up the layer, so nothing may be queued on it.
  // The check above comes first and so catches a missing begin on an empty canvas too.
  if (c->draw_buf == nullptr) return;
  lv_draw_rect_dsc_t dsc;
  lv_draw_rect_dsc_init(&dsc);
  dsc.radius = 0;
  dsc.border_color = to_lv(c->line_color);
  dsc.border_width = c->line_width;
  dsc.border_opa = c->line_opacity;
  dsc.bg_color = to_lv(c->fill_color);
  // Without `fill` the background is fully transparent and just the border is drawn.
  dsc.bg_opa = fill ? c->fill_opacity : lv_opa_t(LV_OPA_TRANSP);
  // LVGL areas include both corners, hence the - 1: x = 10 with a width of 5 covers columns 10 to
  // 14.
  lv_area_t area{x, y, x + width - 1, y + height - 1};
  lv_draw_rect(&c->layer, &dsc, &area);
}
