// A font's glyphs, through its fallbacks.
#include "lv_private.h"

// Finds a glyph by asking the font and then its fallbacks in turn; when none has it, the
// descriptor is zeroed and false returned.
int32_t lv_font_get_line_height(const lv_font_t* font) { return font->line_height; }
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next) {
  for (const lv_font_t* f = font; f != nullptr; f = f->fallback) {
    if (f->get_glyph_dsc != nullptr && f->get_glyph_dsc(f, dsc, letter, letter_next)) return true;
  }
  *dsc = lv_font_glyph_dsc_t{};
  return false;
}
