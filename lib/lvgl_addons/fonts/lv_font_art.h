// The library's bitmap fonts are drawn in the source as text grids, one per
// glyph ('#' a set pixel, '.' a clear one, '|' the end of a row), and turned
// into 1-bit rows at compile time. Every grid is a whole line high, so a
// glyph's box is its grid and the base line comes from the font; a glyph
// advances its width plus one column. A font may show another font's grids
// scaled up, cut to some of their rows, or lowered by blank rows on top, and
// may keep only some of their letters or show capitals for small letters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lvgl.h"

namespace lv_font_art {

struct Glyph {
  uint32_t letter;
  const char* rows;
};

// How a font shows the grids it is built from.
struct View {
  uint32_t scale = 1;
  uint32_t first_row = 0;
  uint32_t row_count = 0;  // 0: all from first_row
  uint32_t pad_top = 0;
  const char32_t* only = nullptr;  // the letters kept, null: all
  bool caps_only = false;          // small letters show the capitals
};

struct Entry {
  uint32_t letter;
  uint32_t offset;  // of the bitmap
  uint16_t adv_w;
  uint16_t box_w;
  uint16_t box_h;
};

struct Data {
  const Entry* entries;
  uint32_t count;
  const uint8_t* bitmaps;
  bool caps_only;
};

constexpr uint32_t grid_width(const char* rows) {
  uint32_t n = 0;
  while (rows[n] != '|') ++n;
  return n;
}
constexpr uint32_t grid_height(const char* rows) {
  uint32_t n = 0;
  for (const char* p = rows; *p != '\0'; ++p) n += *p == '|' ? 1 : 0;
  return n;
}
constexpr bool kept(const View& v, uint32_t letter) {
  if (v.only == nullptr) return true;
  for (const char32_t* p = v.only; *p != 0; ++p) {
    if (*p == letter) return true;
  }
  return false;
}
constexpr uint32_t shown_rows(const View& v, const char* rows) {
  uint32_t avail = grid_height(rows) - v.first_row;
  return v.row_count == 0 || v.row_count > avail ? avail : v.row_count;
}
constexpr uint32_t box_w(const View& v, const char* rows) { return grid_width(rows) * v.scale; }
constexpr uint32_t box_h(const View& v, const char* rows) { return v.pad_top + shown_rows(v, rows) * v.scale; }
constexpr uint32_t glyph_bytes(const View& v, const char* rows) { return (box_w(v, rows) + 7) / 8 * box_h(v, rows); }
constexpr bool pixel(const View& v, const char* rows, uint32_t x, uint32_t y) {
  if (y < v.pad_top) return false;
  uint32_t sy = (y - v.pad_top) / v.scale + v.first_row, sx = x / v.scale;
  return rows[sy * (grid_width(rows) + 1) + sx] == '#';
}

template <size_t N>
constexpr uint32_t count(const Glyph (&art)[N], const View& v) {
  uint32_t n = 0;
  for (const Glyph& g : art) n += kept(v, g.letter) ? 1 : 0;
  return n;
}
template <size_t N>
constexpr uint32_t bytes(const Glyph (&art)[N], const View& v) {
  uint32_t n = 0;
  for (const Glyph& g : art) n += kept(v, g.letter) ? glyph_bytes(v, g.rows) : 0;
  return n;
}

// Sorted letters (for the search), rectangular grids of the given height,
// only '#' and '.' in them.
template <size_t N>
constexpr bool well_formed(const Glyph (&art)[N], uint32_t height) {
  for (size_t i = 0; i < N; ++i) {
    if (i > 0 && art[i].letter <= art[i - 1].letter) return false;
    const char* r = art[i].rows;
    uint32_t w = grid_width(r);
    if (grid_height(r) != height) return false;
    uint32_t col = 0;
    for (const char* p = r; *p != '\0'; ++p) {
      if (*p == '|') {
        if (col != w) return false;
        col = 0;
      } else if (*p == '#' || *p == '.') {
        ++col;
      } else {
        return false;
      }
    }
  }
  return true;
}

template <uint32_t Count, size_t N>
constexpr std::array<Entry, Count> entries(const Glyph (&art)[N], const View& v) {
  std::array<Entry, Count> out{};
  uint32_t k = 0, offset = 0;
  for (const Glyph& g : art) {
    if (!kept(v, g.letter)) continue;
    out[k++] = Entry{g.letter, offset, uint16_t((grid_width(g.rows) + 1) * v.scale), uint16_t(box_w(v, g.rows)),
                     uint16_t(box_h(v, g.rows))};
    offset += glyph_bytes(v, g.rows);
  }
  return out;
}

template <uint32_t Bytes, size_t N>
constexpr std::array<uint8_t, Bytes> bitmaps(const Glyph (&art)[N], const View& v) {
  std::array<uint8_t, Bytes> out{};
  uint32_t offset = 0;
  for (const Glyph& g : art) {
    if (!kept(v, g.letter)) continue;
    uint32_t w = box_w(v, g.rows), h = box_h(v, g.rows), stride = (w + 7) / 8;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        if (pixel(v, g.rows, x, y)) out[offset + y * stride + x / 8] |= uint8_t(0x80u >> (x % 8));
      }
    }
    offset += stride * h;
  }
  return out;
}

bool glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
const uint8_t* glyph_bitmap(const lv_font_t* font, uint32_t letter);

}  // namespace lv_font_art

// Defines the font `name` from a glyph table drawn `grid_h` rows high.
// clang-format off
#define LV_FONT_ART_DEFINE(name, art, grid_h, view, line_h, base)                                              \
  static_assert(lv_font_art::well_formed(art, grid_h), #art " has a malformed or unsorted glyph");            \
  static constexpr auto name##_entries = lv_font_art::entries<lv_font_art::count(art, view)>(art, view);        \
  static constexpr auto name##_bitmaps = lv_font_art::bitmaps<lv_font_art::bytes(art, view)>(art, view);        \
  static constexpr lv_font_art::Data name##_data{name##_entries.data(), uint32_t(name##_entries.size()),        \
                                                 name##_bitmaps.data(), (view).caps_only};                                       \
  extern const lv_font_t name;                                                                                 \
  const lv_font_t name = {lv_font_art::glyph_dsc, lv_font_art::glyph_bitmap, line_h, base, &name##_data,       \
                          nullptr, nullptr};
// clang-format on
