// The software renderer: draw tasks, the draw thread, and the pixel work
// in integer arithmetic (the same input gives the same pixels everywhere).
//
// Rounded corners are covered by 4 x 4 samples a pixel: a pixel's coverage
// is the share of its samples inside the circle, so edges are smooth and
// exact. Colours blend per channel: the mode combines the source with the
// pixel below, then the result is mixed over it with the source's opacity.
#include <cstring>

#include "lv_private.h"

// ---- Descriptors ---------------------------------------------------------------

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc) {
  memset(dsc, 0, sizeof(*dsc));
  dsc->opa = LV_OPA_COVER;
  dsc->bg_color = lv_color_white();
  dsc->bg_opa = LV_OPA_COVER;
  dsc->border_opa = LV_OPA_COVER;
}
void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc) {
  memset(dsc, 0, sizeof(*dsc));
  dsc->opa = LV_OPA_COVER;
  dsc->scale_x = 256;
  dsc->scale_y = 256;
}
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc) {
  memset(dsc, 0, sizeof(*dsc));
  dsc->opa = LV_OPA_COVER;
}

// The object's own blend mode, else the nearest ancestor's (children draw
// as part of their parent's picture).
static lv_blend_mode_t blend_of(const lv_obj_t* obj, lv_part_t part) {
  lv_blend_mode_t m = lv_obj_get_style_blend_mode(obj, part);
  for (const lv_obj_t* p = obj->parent; m == LV_BLEND_MODE_NORMAL && p != nullptr; p = p->parent) {
    m = lv_obj_get_style_blend_mode(p, LV_PART_MAIN);
  }
  return m;
}

void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* dsc) {
  lv_draw_rect_dsc_init(dsc);
  dsc->opa = lv_obj_get_style_opa_recursive(obj, part);
  dsc->blend_mode = blend_of(obj, part);
  dsc->bg_color = lv_obj_get_style_bg_color(obj, part);
  dsc->bg_opa = lv_obj_get_style_bg_opa(obj, part);
  dsc->bg_grad_color = lv_obj_get_style_bg_grad_color(obj, part);
  dsc->bg_grad_dir = lv_obj_get_style_bg_grad_dir(obj, part);
  dsc->border_color = lv_obj_get_style_border_color(obj, part);
  dsc->border_opa = lv_obj_get_style_border_opa(obj, part);
  dsc->border_width = lv_obj_get_style_border_width(obj, part);
  dsc->radius = lv_obj_get_style_radius(obj, part);
}
void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* dsc) {
  lv_draw_image_dsc_init(dsc);
  dsc->opa =
      lv_opa_t(lv_div255(uint32_t(lv_obj_get_style_image_opa(obj, part)) * lv_obj_get_style_opa_recursive(obj, part)));
  dsc->blend_mode = blend_of(obj, part);
  dsc->recolor = lv_obj_get_style_image_recolor(obj, part);
  dsc->recolor_opa = lv_obj_get_style_image_recolor_opa(obj, part);
}
void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* dsc) {
  lv_draw_label_dsc_init(dsc);
  dsc->opa =
      lv_opa_t(lv_div255(uint32_t(lv_obj_get_style_text_opa(obj, part)) * lv_obj_get_style_opa_recursive(obj, part)));
  dsc->blend_mode = blend_of(obj, part);
  dsc->color = lv_obj_get_style_text_color(obj, part);
  dsc->font = lv_obj_get_style_text_font(obj, part);
  dsc->letter_space = lv_obj_get_style_text_letter_space(obj, part);
  dsc->line_space = lv_obj_get_style_text_line_space(obj, part);
  dsc->align = lv_obj_get_style_text_align(obj, part);
}

// ---- Tasks ---------------------------------------------------------------------

static lv_draw_task_t* add_task(lv_layer_t* layer, lv_draw_task_type_t type, const lv_area_t* coords) {
  lv_area_t clipped;
  if (!lv_area_intersect(&clipped, coords, &layer->clip_area)) return nullptr;
  auto* t = static_cast<lv_draw_task_t*>(lv_malloc_zeroed(sizeof(lv_draw_task_t)));
  t->type = type;
  t->area = *coords;
  t->clip = clipped;
  t->mask_area = layer->mask_area;
  t->mask_radius = layer->mask_radius;
  if (layer->tasks_tail != nullptr)
    layer->tasks_tail->next = t;
  else
    layer->tasks = t;
  layer->tasks_tail = t;
  return t;
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
  if (dsc->opa < LV_OPA_MIN) return;
  if (dsc->bg_opa < LV_OPA_MIN && (dsc->border_width <= 0 || dsc->border_opa < LV_OPA_MIN)) return;
  lv_draw_task_t* t = add_task(layer, LV_DRAW_TASK_RECT, coords);
  if (t != nullptr) t->dsc.rect = *dsc;
}
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords) {
  if (dsc->opa < LV_OPA_MIN || dsc->src == nullptr) return;
  lv_draw_task_t* t = add_task(layer, LV_DRAW_TASK_IMAGE, coords);
  if (t != nullptr) t->dsc.image = *dsc;
}
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
  if (dsc->opa < LV_OPA_MIN || dsc->text == nullptr || dsc->font == nullptr) return;
  lv_draw_task_t* t = add_task(layer, LV_DRAW_TASK_LABEL, coords);
  if (t != nullptr) t->dsc.label = *dsc;
}

// ---- Pixels --------------------------------------------------------------------

namespace {

inline uint8_t blend_channel(uint8_t f, uint8_t b, lv_blend_mode_t mode) {
  switch (mode) {
    case LV_BLEND_MODE_ADDITIVE: return uint8_t(f + b > 255 ? 255 : f + b);
    case LV_BLEND_MODE_SUBTRACTIVE: return uint8_t(b > f ? b - f : 0);
    case LV_BLEND_MODE_MULTIPLY: return uint8_t(lv_div255(uint32_t(f) * b));
    case LV_BLEND_MODE_DIFFERENCE: return uint8_t(f > b ? f - b : b - f);
    default: return f;
  }
}
inline uint8_t mix_channel(uint8_t v, uint8_t b, uint8_t a) {
  return uint8_t(lv_div255(uint32_t(v) * a + uint32_t(b) * (255u - a)));
}

struct Target {
  uint8_t* buf;
  uint32_t stride;
  lv_color_format_t cf;
};

inline void put_px(const Target& t, int32_t x, int32_t y, lv_color_t c, uint8_t opa, lv_blend_mode_t mode) {
  if (opa < LV_OPA_MIN) return;
  if (t.cf == LV_COLOR_FORMAT_L8) {
    uint8_t* p = t.buf + uint32_t(y) * t.stride + uint32_t(x);
    uint8_t v = blend_channel(lv_color_luminance(c), *p, mode);
    *p = opa >= LV_OPA_MAX ? v : mix_channel(v, *p, opa);
    return;
  }
  bool argb = t.cf == LV_COLOR_FORMAT_ARGB8888;  // canvases: straight alpha, covered by what is drawn
  uint8_t* p = t.buf + uint32_t(y) * t.stride + uint32_t(x) * (argb ? 4 : 3);
  if (argb) p[3] = uint8_t(p[3] + lv_div255(uint32_t(opa) * (255u - p[3])));
  uint8_t v0 = blend_channel(c.blue, p[0], mode), v1 = blend_channel(c.green, p[1], mode),
          v2 = blend_channel(c.red, p[2], mode);
  if (opa >= LV_OPA_MAX) {
    p[0] = v0;
    p[1] = v1;
    p[2] = v2;
  } else {
    p[0] = mix_channel(v0, p[0], opa);
    p[1] = mix_channel(v1, p[1], opa);
    p[2] = mix_channel(v2, p[2], opa);
  }
}

// Samples (0..16) of pixel (x, y) inside the rounded rectangle.
int32_t rrect_samples(const lv_area_t& a, int32_t r, int32_t x, int32_t y) {
  if (x < a.x1 || x > a.x2 || y < a.y1 || y > a.y2) return 0;
  if (r <= 0) return 16;
  int32_t cx, cy;
  if (x < a.x1 + r)
    cx = a.x1 + r;
  else if (x > a.x2 - r)
    cx = a.x2 + 1 - r;
  else
    return 16;
  if (y < a.y1 + r)
    cy = a.y1 + r;
  else if (y > a.y2 - r)
    cy = a.y2 + 1 - r;
  else
    return 16;
  int64_t rr = int64_t(8 * r) * (8 * r);
  int32_t n = 0;
  for (int32_t j = 0; j < 4; ++j) {
    int64_t dy = int64_t(8 * y + 2 * j + 1) - 8 * cy;
    for (int32_t i = 0; i < 4; ++i) {
      int64_t dx = int64_t(8 * x + 2 * i + 1) - 8 * cx;
      if (dx * dx + dy * dy <= rr) ++n;
    }
  }
  return n;
}

int32_t clamp_radius(const lv_area_t& a, int32_t r) {
  int32_t w = lv_area_get_width(&a), h = lv_area_get_height(&a);
  int32_t m = (w < h ? w : h) / 2;
  return r < 0 ? 0 : (r > m ? m : r);
}

// The opacity left after the task's rounded clip.
inline uint8_t masked(const lv_draw_task_t* t, int32_t x, int32_t y, uint8_t opa) {
  if (t->mask_radius <= 0) return opa;
  int32_t s = rrect_samples(t->mask_area, clamp_radius(t->mask_area, t->mask_radius), x, y);
  return uint8_t((uint32_t(opa) * uint32_t(s) + 8) / 16);
}

inline uint8_t cover(uint8_t opa, int32_t samples) { return uint8_t((uint32_t(opa) * uint32_t(samples) + 8) / 16); }

// An opaque plain fill: the same bytes as put_px, without the per-pixel work.
void fill_rows(const Target& tg, const lv_area_t& clip, lv_color_t c) {
  uint32_t w = uint32_t(lv_area_get_width(&clip));
  for (int32_t y = clip.y1; y <= clip.y2; ++y) {
    if (tg.cf == LV_COLOR_FORMAT_L8) {
      memset(tg.buf + uint32_t(y) * tg.stride + uint32_t(clip.x1), lv_color_luminance(c), w);
      continue;
    }
    uint8_t* p = tg.buf + uint32_t(y) * tg.stride + uint32_t(clip.x1) * 3;
    for (uint32_t i = 0; i < w; ++i, p += 3) {
      p[0] = c.blue;
      p[1] = c.green;
      p[2] = c.red;
    }
  }
}

void draw_rect_task(const Target& tg, const lv_draw_task_t* t) {
  const lv_draw_rect_dsc_t& d = t->dsc.rect;
  const lv_area_t& a = t->area;
  int32_t r = clamp_radius(a, d.radius);
  int32_t w = lv_area_get_width(&a), h = lv_area_get_height(&a);
  int32_t bw = d.border_width;
  if (bw > (w < h ? w : h) / 2) bw = (w < h ? w : h) / 2;
  lv_area_t inner{a.x1 + bw, a.y1 + bw, a.x2 - bw, a.y2 - bw};
  bool has_inner = inner.x1 <= inner.x2 && inner.y1 <= inner.y2;
  int32_t ir = r - bw < 0 ? 0 : r - bw;
  uint8_t bg_opa = uint8_t(lv_div255(uint32_t(d.opa) * d.bg_opa));
  uint8_t border_opa = uint8_t(lv_div255(uint32_t(d.opa) * d.border_opa));
  bool draw_bg = bg_opa >= LV_OPA_MIN, draw_border = bw > 0 && border_opa >= LV_OPA_MIN;
  if (draw_bg && !draw_border && r == 0 && t->mask_radius <= 0 && bg_opa >= LV_OPA_MAX &&
      d.blend_mode == LV_BLEND_MODE_NORMAL && d.bg_grad_dir == LV_GRAD_DIR_NONE) {
    fill_rows(tg, t->clip, d.bg_color);
    return;
  }
  for (int32_t y = t->clip.y1; y <= t->clip.y2; ++y) {
    for (int32_t x = t->clip.x1; x <= t->clip.x2; ++x) {
      int32_t outer = rrect_samples(a, r, x, y);
      if (outer == 0) continue;
      if (draw_bg) {
        lv_color_t c = d.bg_color;
        if (d.bg_grad_dir == LV_GRAD_DIR_HOR && w > 1) {
          c = lv_color_mix(d.bg_grad_color, d.bg_color, uint8_t(((x - a.x1) * 255 + (w - 1) / 2) / (w - 1)));
        } else if (d.bg_grad_dir == LV_GRAD_DIR_VER && h > 1) {
          c = lv_color_mix(d.bg_grad_color, d.bg_color, uint8_t(((y - a.y1) * 255 + (h - 1) / 2) / (h - 1)));
        }
        put_px(tg, x, y, c, masked(t, x, y, cover(bg_opa, outer)), d.blend_mode);
      }
      if (draw_border) {
        int32_t in = has_inner ? rrect_samples(inner, ir, x, y) : 0;
        int32_t ring = outer - in;
        if (ring > 0) put_px(tg, x, y, d.border_color, masked(t, x, y, cover(border_opa, ring)), d.blend_mode);
      }
    }
  }
}

// One source pixel as a straight colour and its alpha.
bool fetch_px(const lv_image_dsc_t* img, int32_t sx, int32_t sy, lv_color_t* c, uint8_t* alpha) {
  const lv_image_header_t& h = img->header;
  const uint8_t* data = img->data;
  lv_color_format_t cf = lv_color_format_t(h.cf);
  uint32_t bpp = lv_color_format_get_bpp(cf);
  if (bpp == 0) return false;
  uint32_t row_bytes = (uint32_t(h.w) * bpp + 7) / 8;
  uint32_t stride = h.stride != 0 ? h.stride : row_bytes;
  if (stride < row_bytes) return false;
  uint32_t palette = cf == LV_COLOR_FORMAT_I1 ? 8 : 0;
  // Image data may come from files: never read past what it says it holds.
  uint64_t need = palette + uint64_t(stride) * h.h;
  if (img->data_size < need) return false;
  const uint8_t* row = data + palette + uint32_t(sy) * stride;
  switch (cf) {
    case LV_COLOR_FORMAT_RGB888:
      *c = lv_color_t{row[sx * 3], row[sx * 3 + 1], row[sx * 3 + 2]};
      *alpha = 255;
      return true;
    case LV_COLOR_FORMAT_L8:
      *c = lv_color_t{row[sx], row[sx], row[sx]};
      *alpha = 255;
      return true;
    case LV_COLOR_FORMAT_ARGB8888:
      *c = lv_color_t{row[sx * 4], row[sx * 4 + 1], row[sx * 4 + 2]};
      *alpha = row[sx * 4 + 3];
      return true;
    case LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: {
      uint8_t a = row[sx * 4 + 3];
      auto un = [a](uint8_t v) -> uint8_t {
        if (a == 0) return 0;
        uint32_t s = (uint32_t(v) * 255 + a / 2) / a;
        return uint8_t(s > 255 ? 255 : s);
      };
      *c = lv_color_t{un(row[sx * 4]), un(row[sx * 4 + 1]), un(row[sx * 4 + 2])};
      *alpha = a;
      return true;
    }
    case LV_COLOR_FORMAT_I1: {
      uint32_t idx = (row[sx >> 3] >> (7 - (sx & 7))) & 1u;
      const uint8_t* p = data + idx * 4;
      *c = lv_color_t{p[0], p[1], p[2]};
      *alpha = p[3];
      return true;
    }
    default: return false;
  }
}

// The source pixel under the centre of destination pixel d, for a scale in
// 1/256 around the pivot: exact doubling at 512, every source row shown.
int32_t source_of(int32_t d, int32_t pivot, int32_t scale) {
  int64_t num = (2 * (int64_t(d) - pivot) + 1) * 256, den = 2 * int64_t(scale);
  int64_t q = num / den;
  if (num % den != 0 && num < 0) --q;
  return pivot + int32_t(q);
}

void draw_image_task(const Target& tg, const lv_draw_task_t* t) {
  const lv_draw_image_dsc_t& d = t->dsc.image;
  const auto* img = static_cast<const lv_image_dsc_t*>(d.src);
  if (img->header.magic != LV_IMAGE_HEADER_MAGIC || img->data == nullptr) return;
  int32_t sw = img->header.w, sh = img->header.h;
  int32_t scx = d.scale_x > 0 ? d.scale_x : 256, scy = d.scale_y > 0 ? d.scale_y : 256;
  for (int32_t y = t->clip.y1; y <= t->clip.y2; ++y) {
    int32_t dy = y - t->area.y1;
    int32_t sy = source_of(dy, d.pivot.y, scy);
    if (sy < 0 || sy >= sh) continue;
    for (int32_t x = t->clip.x1; x <= t->clip.x2; ++x) {
      int32_t dx = x - t->area.x1;
      int32_t sx = source_of(dx, d.pivot.x, scx);
      if (sx < 0 || sx >= sw) continue;
      lv_color_t c;
      uint8_t alpha;
      if (!fetch_px(img, sx, sy, &c, &alpha)) return;
      if (d.recolor_opa >= LV_OPA_MIN) c = lv_color_mix(d.recolor, c, d.recolor_opa);
      put_px(tg, x, y, c, masked(t, x, y, uint8_t(lv_div255(uint32_t(d.opa) * alpha))), d.blend_mode);
    }
  }
}

const lv_font_t* font_for(const lv_font_t* font, lv_font_glyph_dsc_t* g, uint32_t letter, uint32_t next) {
  for (const lv_font_t* f = font; f != nullptr; f = f->fallback) {
    if (f->get_glyph_dsc != nullptr && f->get_glyph_dsc(f, g, letter, next)) return f;
  }
  return nullptr;
}

void draw_glyph(const Target& tg, const lv_draw_task_t* t, const lv_font_t* f, const lv_font_glyph_dsc_t& g,
                const uint8_t* bitmap, int32_t x, int32_t y, lv_color_t color) {
  const lv_draw_label_dsc_t& d = t->dsc.label;
  int32_t gx = x + g.ofs_x, gy = y + (f->line_height - f->base_line) - g.box_h - g.ofs_y;
  uint32_t stride = (uint32_t(g.box_w) + 7) / 8;
  for (int32_t by = 0; by < g.box_h; ++by) {
    int32_t py = gy + by;
    if (py < t->clip.y1 || py > t->clip.y2) continue;
    for (int32_t bx = 0; bx < g.box_w; ++bx) {
      int32_t px = gx + bx;
      if (px < t->clip.x1 || px > t->clip.x2) continue;
      if (((bitmap[uint32_t(by) * stride + uint32_t(bx >> 3)] >> (7 - (bx & 7))) & 1u) == 0) continue;
      put_px(tg, px, py, color, masked(t, px, py, d.opa), d.blend_mode);
    }
  }
}

// Draws the lines lv_text_next_line gives for the area's width.
void draw_label_task(const Target& tg, const lv_draw_task_t* t) {
  const lv_draw_label_dsc_t& d = t->dsc.label;
  const char* text = d.text;
  int32_t w = lv_area_get_width(&t->area);
  int32_t line_h = d.font->line_height;
  int32_t y = t->area.y1 + d.ofs_y;
  lv_text_color_state_t state{};
  lv_text_line_t line{};
  uint32_t start = 0;
  do {
    lv_text_color_state_t run = state;
    lv_text_next_line(text, start, d.font, d.letter_space, w, d.flag, &state, &line);
    start = line.next;
    if (y > t->clip.y2) break;
    if (y + line_h <= t->clip.y1) {
      y += line_h + d.line_space;
      continue;
    }
    int32_t x = t->area.x1 + d.ofs_x;
    if (d.align == LV_TEXT_ALIGN_CENTER)
      x += (w - line.width) / 2;
    else if (d.align == LV_TEXT_ALIGN_RIGHT)
      x += w - line.width;
    uint32_t i = line.start;
    bool first = true;
    while (i < line.end) {
      if ((d.flag & LV_TEXT_FLAG_RECOLOR) != 0) {
        lv_color_t c;
        uint32_t n = lv_text_recolor_cmd(text, i, &run, &c);
        if (n != 0) {
          run.on = !run.on;
          if (run.on) run.color = c;
          i += n;
          continue;
        }
      }
      uint32_t letter = lv_text_utf8_next(text, &i);
      uint32_t probe = i;
      uint32_t next = text[i] != '\0' ? lv_text_utf8_next(text, &probe) : 0;
      lv_font_glyph_dsc_t g;
      const lv_font_t* f = font_for(d.font, &g, letter, next);
      if (!first) x += d.letter_space;
      first = false;
      if (f == nullptr) continue;
      const uint8_t* bitmap = f->get_glyph_bitmap != nullptr ? f->get_glyph_bitmap(f, letter) : nullptr;
      if (bitmap != nullptr && g.bpp == 1 && x <= t->clip.x2 && x + g.ofs_x + g.box_w > t->clip.x1) {
        draw_glyph(tg, t, f, g, bitmap, x, y, run.on ? run.color : d.color);
      }
      x += g.adv_w;
    }
    y += line_h + d.line_space;
  } while (!line.last);
}

}  // namespace

void lv_draw_sw_run(lv_layer_t* layer) {
  Target tg{layer->buf, layer->stride, layer->color_format};
  lv_draw_task_t* t = layer->tasks;
  while (t != nullptr) {
    switch (t->type) {
      case LV_DRAW_TASK_RECT: draw_rect_task(tg, t); break;
      case LV_DRAW_TASK_IMAGE: draw_image_task(tg, t); break;
      case LV_DRAW_TASK_LABEL: draw_label_task(tg, t); break;
    }
    lv_draw_task_t* next = t->next;
    lv_free(t);
    t = next;
  }
  layer->tasks = nullptr;
  layer->tasks_tail = nullptr;
}

// ---- The draw thread --------------------------------------------------------

static void draw_thread_body(void*) {
  for (;;) {
    lv_thread_sync_wait(&lv_global.draw_start);
    lv_layer_t* layer = lv_global.draw_layer;
    if (layer != nullptr) lv_draw_sw_run(layer);
    lv_global.draw_layer = nullptr;
    lv_thread_sync_signal(&lv_global.draw_done);
  }
}

void lv_draw_sw_init(void) {
  lv_thread_sync_init(&lv_global.draw_start);
  lv_thread_sync_init(&lv_global.draw_done);
  lv_global.draw_thread_running = lv_thread_init(&lv_global.draw_thread, "swdraw", LV_THREAD_PRIO_HIGH,
                                                 draw_thread_body, 4096, nullptr) == LV_RESULT_OK;
}

void lv_draw_dispatch_layer(lv_layer_t* layer) {
  if (layer->tasks == nullptr) return;
  if (!lv_global.draw_thread_running) {
    lv_draw_sw_run(layer);
    return;
  }
  lv_global.draw_layer = layer;
  lv_thread_sync_signal(&lv_global.draw_start);
  lv_thread_sync_wait(&lv_global.draw_done);
}
