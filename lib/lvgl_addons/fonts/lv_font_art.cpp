// Glyph look-up for the fonts drawn as grids (lv_font_art.h).
#include "lv_font_art.h"

namespace lv_font_art {

static const Entry* find(const lv_font_t* font, uint32_t letter) {
  const auto* d = static_cast<const Data*>(font->dsc);
  if (d->caps_only && letter >= 'a' && letter <= 'z') letter -= 'a' - 'A';
  uint32_t lo = 0, hi = d->count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (d->entries[mid].letter < letter)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < d->count && d->entries[lo].letter == letter ? &d->entries[lo] : nullptr;
}

// Every glyph is a whole line high: its box starts at the top of the line.
bool glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t) {
  const Entry* e = find(font, letter);
  if (e == nullptr) return false;
  *dsc =
      lv_font_glyph_dsc_t{e->adv_w, e->box_w, e->box_h, 0, int16_t(font->line_height - font->base_line - e->box_h), 1};
  return true;
}

const uint8_t* glyph_bitmap(const lv_font_t* font, uint32_t letter) {
  const Entry* e = find(font, letter);
  return e == nullptr ? nullptr : static_cast<const Data*>(font->dsc)->bitmaps + e->offset;
}

}  // namespace lv_font_art
