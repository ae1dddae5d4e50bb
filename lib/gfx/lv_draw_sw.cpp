// The software renderer: draw tasks, the draw thread, and the pixel work
// in integer arithmetic (the same input gives the same pixels everywhere).
//
// Rounded corners are covered by 4 x 4 samples a pixel: a pixel's coverage
// is the share of its samples inside the circle, so edges are smooth and
// exact. Colours blend per channel: the mode combines the source with the
// pixel below, then the result is mixed over it with the source's opacity.
// The work goes row by row in spans: a span's format and mode are chosen
// once, and runs whose pixels are all covered are filled or copied whole.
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

// What a pixel receives: a colour and its opacity (below LV_OPA_MIN, nothing).
struct Px {
  lv_color_t c;
  uint8_t opa;
};

template <bool kNormal>
inline uint8_t blend_as(uint8_t f, uint8_t b, lv_blend_mode_t mode) {
  return kNormal ? f : blend_channel(f, b, mode);
}

// Pixels [x1, x2] of row y, px(x) giving each one's source (asked once for
// each x, from left to right): the format and the mode are chosen once a
// span, the bytes are those of pixel by pixel.
template <bool kNormal, class Src>
[[gnu::flatten]] void blend_span_as(const Target& t, int32_t y, int32_t x1, int32_t x2, lv_blend_mode_t mode, Src& px) {
  uint8_t* row = t.buf + uint32_t(y) * t.stride;
  if (t.cf == LV_COLOR_FORMAT_L8) {
    uint8_t* p = row + uint32_t(x1);
    for (int32_t x = x1; x <= x2; ++x, ++p) {
      Px s = px(x);
      if (s.opa < LV_OPA_MIN) continue;
      uint8_t v = blend_as<kNormal>(lv_luma(s.c), *p, mode);
      *p = s.opa >= LV_OPA_MAX ? v : mix_channel(v, *p, s.opa);
    }
    return;
  }
  bool argb = t.cf == LV_COLOR_FORMAT_ARGB8888;  // canvases: straight alpha, covered by what is drawn
  uint32_t size = argb ? 4 : 3;
  uint8_t* p = row + uint32_t(x1) * size;
  for (int32_t x = x1; x <= x2; ++x, p += size) {
    Px s = px(x);
    if (s.opa < LV_OPA_MIN) continue;
    if (argb) p[3] = uint8_t(p[3] + lv_div255(uint32_t(s.opa) * (255u - p[3])));
    uint8_t v0 = blend_as<kNormal>(s.c.blue, p[0], mode), v1 = blend_as<kNormal>(s.c.green, p[1], mode),
            v2 = blend_as<kNormal>(s.c.red, p[2], mode);
    if (s.opa >= LV_OPA_MAX) {
      p[0] = v0;
      p[1] = v1;
      p[2] = v2;
    } else {
      p[0] = mix_channel(v0, p[0], s.opa);
      p[1] = mix_channel(v1, p[1], s.opa);
      p[2] = mix_channel(v2, p[2], s.opa);
    }
  }
}

template <class Src>
void blend_span(const Target& t, int32_t y, int32_t x1, int32_t x2, lv_blend_mode_t mode, Src&& px) {
  if (x1 > x2) return;
  if (mode == LV_BLEND_MODE_NORMAL)
    blend_span_as<true>(t, y, x1, x2, mode, px);
  else
    blend_span_as<false>(t, y, x1, x2, mode, px);
}

// floor(num / den), floor((num + step) / den), ... for den > 0: the
// quotient carried from one to the next instead of a division each.
struct FloorWalk {
  int64_t q, rem, den, step_q, step_rem;
};
FloorWalk floor_walk(int64_t num, int64_t den, int64_t step) {
  int64_t q = num / den, rem = num % den;
  if (rem < 0) {
    --q;
    rem += den;
  }
  return FloorWalk{q, rem, den, step / den, step % den};
}
inline int64_t walk_next(FloorWalk* w) {
  int64_t q = w->q;
  w->q += w->step_q;
  w->rem += w->step_rem;
  if (w->rem >= w->den) {
    w->rem -= w->den;
    ++w->q;
  }
  return q;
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

// One row of a rounded rectangle: no samples outside [x1, x2], all 16 in
// [full1, full2], so that only the corners' pixels are counted; the two
// corners of a row mirror each other, so each count serves both.
constexpr int32_t kCornerCounts = 16;
struct RowShape {
  const lv_area_t* a;
  int32_t r, y;
  int32_t x1, x2, full1, full2;
  uint8_t corner[kCornerCounts];  // by distance from the row's nearer end
};
RowShape empty_row(const lv_area_t& a) { return RowShape{&a, 0, 0, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, {}}; }
RowShape row_shape(const lv_area_t& a, int32_t r, int32_t y) {
  if (y < a.y1 || y > a.y2) return empty_row(a);
  RowShape s{&a, r, y, a.x1, a.x2, a.x1, a.x2, {}};
  if (r > 0 && (y < a.y1 + r || y > a.y2 - r)) {
    s.full1 = a.x1 + r;
    s.full2 = a.x2 - r;
    for (int32_t i = 0; i < r && i < kCornerCounts; ++i) s.corner[i] = uint8_t(rrect_samples(a, r, a.x1 + i, y));
  }
  return s;
}
inline int32_t samples(const RowShape& s, int32_t x) {
  if (x < s.x1 || x > s.x2) return 0;
  if (x >= s.full1 && x <= s.full2) return 16;
  int32_t i = x < s.full1 ? x - s.x1 : s.x2 - x;
  return i < kCornerCounts ? s.corner[i] : rrect_samples(*s.a, s.r, x, s.y);
}

int32_t clamp_radius(const lv_area_t& a, int32_t r) {
  int32_t w = lv_area_get_width(&a), h = lv_area_get_height(&a);
  int32_t m = (w < h ? w : h) / 2;
  return r < 0 ? 0 : (r > m ? m : r);
}

inline uint8_t cover(uint8_t opa, int32_t samples) { return uint8_t((uint32_t(opa) * uint32_t(samples) + 8) / 16); }

// The task's rounded clip on one row.
struct RowMask {
  bool on;
  RowShape s;
};
RowMask row_mask(const lv_draw_task_t* t, int32_t y) {
  if (t->mask_radius <= 0) return RowMask{false, {}};
  return RowMask{true, row_shape(t->mask_area, clamp_radius(t->mask_area, t->mask_radius), y)};
}
// The opacity left after the mask.
inline uint8_t masked(const RowMask& m, int32_t x, uint8_t opa) { return m.on ? cover(opa, samples(m.s, x)) : opa; }
// Narrows [x1, x2] to the pixels the mask lets through at all.
inline void mask_span(const RowMask& m, int32_t* x1, int32_t* x2) {
  if (!m.on) return;
  if (*x1 < m.s.x1) *x1 = m.s.x1;
  if (*x2 > m.s.x2) *x2 = m.s.x2;
}

// Opaque plain pixels [x1, x2] of row y of an L8 or RGB888 target: the
// same bytes as blending, without the per-pixel work.
void fill_span(const Target& tg, int32_t y, int32_t x1, int32_t x2, lv_color_t c) {
  uint8_t* row = tg.buf + uint32_t(y) * tg.stride;
  if (tg.cf == LV_COLOR_FORMAT_L8) {
    memset(row + uint32_t(x1), lv_luma(c), uint32_t(x2 - x1 + 1));
    return;
  }
  uint8_t* p = row + uint32_t(x1) * 3;
  for (int32_t x = x1; x <= x2; ++x, p += 3) {
    p[0] = c.blue;
    p[1] = c.green;
    p[2] = c.red;
  }
}

// One colour and opacity over pixels [x1, x2] of row y.
void blend_solid(const Target& tg, int32_t y, int32_t x1, int32_t x2, lv_blend_mode_t mode, lv_color_t c, uint8_t opa) {
  if (x1 > x2 || opa < LV_OPA_MIN) return;
  if (opa >= LV_OPA_MAX && mode == LV_BLEND_MODE_NORMAL && tg.cf != LV_COLOR_FORMAT_ARGB8888) {
    fill_span(tg, y, x1, x2, c);
    return;
  }
  blend_span(tg, y, x1, x2, mode, [c, opa](int32_t) { return Px{c, opa}; });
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
  bool hor = d.bg_grad_dir == LV_GRAD_DIR_HOR && w > 1, ver = d.bg_grad_dir == LV_GRAD_DIR_VER && h > 1;
  for (int32_t y = t->clip.y1; y <= t->clip.y2; ++y) {
    RowShape outer = row_shape(a, r, y);
    RowMask m = row_mask(t, y);
    int32_t x1 = t->clip.x1, x2 = t->clip.x2;
    mask_span(m, &x1, &x2);
    if (draw_bg) {
      lv_color_t row_c = d.bg_color;
      if (ver) row_c = lv_mix(d.bg_grad_color, d.bg_color, uint8_t(((y - a.y1) * 255 + (h - 1) / 2) / (h - 1)));
      auto bg = [&](int32_t x) { return Px{row_c, masked(m, x, cover(bg_opa, samples(outer, x)))}; };
      if (hor) {
        // The share of the gradient's first colour, step by step along the row.
        FloorWalk mix = floor_walk(int64_t(x1 - a.x1) * 255 + (w - 1) / 2, w - 1, 255);
        blend_span(tg, y, x1, x2, d.blend_mode, [&](int32_t x) {
          lv_color_t c = lv_mix(d.bg_grad_color, d.bg_color, uint8_t(walk_next(&mix)));
          return Px{c, masked(m, x, cover(bg_opa, samples(outer, x)))};
        });
      } else {
        // Between the corners (the shape's and the mask's) whole pixels: a plain run.
        int32_t f1 = x1 > outer.full1 ? x1 : outer.full1, f2 = x2 < outer.full2 ? x2 : outer.full2;
        if (m.on) {
          if (f1 < m.s.full1) f1 = m.s.full1;
          if (f2 > m.s.full2) f2 = m.s.full2;
        }
        if (f1 <= f2) {
          blend_span(tg, y, x1, f1 - 1, d.blend_mode, bg);
          blend_solid(tg, y, f1, f2, d.blend_mode, row_c, bg_opa);
          blend_span(tg, y, f2 + 1, x2, d.blend_mode, bg);
        } else {
          blend_span(tg, y, x1, x2, d.blend_mode, bg);
        }
      }
    }
    if (draw_border) {
      RowShape in = has_inner ? row_shape(inner, ir, y) : empty_row(inner);
      auto ring = [&](int32_t x) {
        int32_t n = samples(outer, x) - samples(in, x);
        return Px{d.border_color, n > 0 ? masked(m, x, cover(border_opa, n)) : uint8_t(0)};
      };
      // Where both shapes are whole there is no ring: only the two sides are drawn.
      int32_t s1 = outer.full1 > in.full1 ? outer.full1 : in.full1;
      int32_t s2 = outer.full2 < in.full2 ? outer.full2 : in.full2;
      if (s1 <= s2) {
        blend_span(tg, y, x1, x2 < s1 - 1 ? x2 : s1 - 1, d.blend_mode, ring);
        blend_span(tg, y, x1 > s2 + 1 ? x1 : s2 + 1, x2, d.blend_mode, ring);
      } else {
        blend_span(tg, y, x1, x2, d.blend_mode, ring);
      }
    }
  }
}

// An image's pixel data, checked once: rows of `stride` bytes after the palette.
struct Source {
  lv_color_format_t cf;
  const uint8_t* data;  // the palette, if any
  const uint8_t* pixels;
  uint32_t stride;
};
bool source_open(const lv_image_dsc_t* img, Source* s) {
  const lv_image_header_t& h = img->header;
  lv_color_format_t cf = lv_color_format_t(h.cf);
  switch (cf) {
    case LV_COLOR_FORMAT_RGB888:
    case LV_COLOR_FORMAT_L8:
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED:
    case LV_COLOR_FORMAT_I1: break;
    default: return false;
  }
  uint32_t bpp = lv_color_format_get_bpp(cf);
  if (bpp == 0) return false;
  uint32_t row_bytes = (uint32_t(h.w) * bpp + 7) / 8;
  uint32_t stride = h.stride != 0 ? h.stride : row_bytes;
  if (stride < row_bytes) return false;
  uint32_t palette = cf == LV_COLOR_FORMAT_I1 ? 8 : 0;
  // Image data may come from files: never read past what it says it holds.
  uint64_t need = palette + uint64_t(stride) * h.h;
  if (img->data_size < need) return false;
  *s = Source{cf, img->data, img->data + palette, stride};
  return true;
}

// Source pixel sx of a row as a straight colour and its alpha.
inline void fetch_px(const Source& s, const uint8_t* row, int32_t sx, lv_color_t* c, uint8_t* alpha) {
  switch (s.cf) {
    case LV_COLOR_FORMAT_RGB888:
      *c = lv_color_t{row[sx * 3], row[sx * 3 + 1], row[sx * 3 + 2]};
      *alpha = 255;
      return;
    case LV_COLOR_FORMAT_L8:
      *c = lv_color_t{row[sx], row[sx], row[sx]};
      *alpha = 255;
      return;
    case LV_COLOR_FORMAT_ARGB8888:
      *c = lv_color_t{row[sx * 4], row[sx * 4 + 1], row[sx * 4 + 2]};
      *alpha = row[sx * 4 + 3];
      return;
    case LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: {
      uint8_t a = row[sx * 4 + 3];
      auto un = [a](uint8_t v) -> uint8_t {
        if (a == 0) return 0;
        uint32_t u = (uint32_t(v) * 255 + a / 2) / a;
        return uint8_t(u > 255 ? 255 : u);
      };
      *c = lv_color_t{un(row[sx * 4]), un(row[sx * 4 + 1]), un(row[sx * 4 + 2])};
      *alpha = a;
      return;
    }
    default: {  // I1
      uint32_t idx = (row[sx >> 3] >> (7 - (sx & 7))) & 1u;
      const uint8_t* p = s.data + idx * 4;
      *c = lv_color_t{p[0], p[1], p[2]};
      *alpha = p[3];
      return;
    }
  }
}

// The source pixels under the centres of destination pixels d, d + 1, ...
// for a scale in 1/256 around the pivot: exact doubling at 512, every
// source row shown.
FloorWalk source_walk(int32_t d, int32_t pivot, int32_t scale) {
  return floor_walk((2 * (int64_t(d) - pivot) + 1) * 256, 2 * int64_t(scale), 512);
}
int32_t source_of(int32_t d, int32_t pivot, int32_t scale) {
  FloorWalk w = source_walk(d, pivot, scale);
  return pivot + int32_t(walk_next(&w));
}

// Pixels [x1, x2] of row y of an L8 or RGB888 target under an opaque RGB888
// source row of sw pixels placed at ax: each takes its source pixel's
// bytes (its luminance on a grey target); those off the picture stay.
void copy_row(const Target& tg, int32_t y, int32_t x1, int32_t x2, const uint8_t* from, int32_t sw, int32_t ax,
              int32_t pivot, int32_t scale) {
  uint8_t* row = tg.buf + uint32_t(y) * tg.stride;
  bool grey = tg.cf == LV_COLOR_FORMAT_L8;
  if (scale == 256) {  // one source pixel a pixel: whole runs
    if (x1 < ax) x1 = ax;
    if (x2 > ax + sw - 1) x2 = ax + sw - 1;
    if (x1 > x2) return;
    const uint8_t* q = from + uint32_t(x1 - ax) * 3;
    if (!grey) {
      memcpy(row + uint32_t(x1) * 3, q, uint32_t(x2 - x1 + 1) * 3);
      return;
    }
    for (int32_t x = x1; x <= x2; ++x, q += 3) row[x] = lv_luma(lv_color_t{q[0], q[1], q[2]});
    return;
  }
  FloorWalk walk = source_walk(x1 - ax, pivot, scale);
  for (int32_t x = x1; x <= x2; ++x) {
    int32_t sx = pivot + int32_t(walk_next(&walk));
    if (sx < 0 || sx >= sw) continue;
    const uint8_t* q = from + uint32_t(sx) * 3;
    if (grey) {
      row[x] = lv_luma(lv_color_t{q[0], q[1], q[2]});
    } else {
      uint8_t* p = row + uint32_t(x) * 3;
      p[0] = q[0];
      p[1] = q[1];
      p[2] = q[2];
    }
  }
}

void draw_image_task(const Target& tg, const lv_draw_task_t* t) {
  const lv_draw_image_dsc_t& d = t->dsc.image;
  const auto* img = static_cast<const lv_image_dsc_t*>(d.src);
  if (img->header.magic != LV_IMAGE_HEADER_MAGIC || img->data == nullptr) return;
  Source src;
  if (!source_open(img, &src)) return;
  int32_t sw = img->header.w, sh = img->header.h;
  int32_t scx = d.scale_x > 0 ? d.scale_x : 256, scy = d.scale_y > 0 ? d.scale_y : 256;
  bool recolor = d.recolor_opa >= LV_OPA_MIN;
  // An opaque RGB888 picture laid plainly over the target: its pixels are copied.
  bool copy = src.cf == LV_COLOR_FORMAT_RGB888 && !recolor && d.opa >= LV_OPA_MAX &&
              d.blend_mode == LV_BLEND_MODE_NORMAL && tg.cf != LV_COLOR_FORMAT_ARGB8888;
  for (int32_t y = t->clip.y1; y <= t->clip.y2; ++y) {
    int32_t dy = y - t->area.y1;
    int32_t sy = source_of(dy, d.pivot.y, scy);
    if (sy < 0 || sy >= sh) continue;
    const uint8_t* row = src.pixels + uint32_t(sy) * src.stride;
    RowMask m = row_mask(t, y);
    int32_t x1 = t->clip.x1, x2 = t->clip.x2;
    mask_span(m, &x1, &x2);
    if (x1 > x2) continue;
    // The span asks for each pixel once, from left to right.
    auto blend = [&](int32_t from, int32_t to) {
      FloorWalk walk = source_walk(from - t->area.x1, d.pivot.x, scx);
      blend_span(tg, y, from, to, d.blend_mode, [&](int32_t x) {
        int32_t sx = d.pivot.x + int32_t(walk_next(&walk));
        if (sx < 0 || sx >= sw) return Px{{}, 0};
        Px p;
        uint8_t alpha;
        fetch_px(src, row, sx, &p.c, &alpha);
        if (recolor) p.c = lv_mix(d.recolor, p.c, d.recolor_opa);
        p.opa = masked(m, x, uint8_t(lv_div255(uint32_t(d.opa) * alpha)));
        return p;
      });
    };
    if (copy) {
      // Each pixel takes its source pixel's bytes where the mask covers whole pixels.
      int32_t c1 = x1, c2 = x2;
      if (m.on) {
        if (c1 < m.s.full1) c1 = m.s.full1;
        if (c2 > m.s.full2) c2 = m.s.full2;
      }
      if (c1 <= c2) {
        blend(x1, c1 - 1);
        copy_row(tg, y, c1, c2, row, sw, t->area.x1, d.pivot.x, scx);
        blend(c2 + 1, x2);
        continue;
      }
    }
    blend(x1, x2);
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
    RowMask m = row_mask(t, py);
    int32_t x1 = gx > t->clip.x1 ? gx : t->clip.x1;
    int32_t x2 = gx + g.box_w - 1 < t->clip.x2 ? gx + g.box_w - 1 : t->clip.x2;
    mask_span(m, &x1, &x2);
    const uint8_t* bits = bitmap + uint32_t(by) * stride;
    blend_span(tg, py, x1, x2, d.blend_mode, [&](int32_t px) {
      int32_t bx = px - gx;
      bool set = ((bits[uint32_t(bx >> 3)] >> (7 - (bx & 7))) & 1u) != 0;
      return Px{color, set ? masked(m, px, d.opa) : uint8_t(0)};
    });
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
