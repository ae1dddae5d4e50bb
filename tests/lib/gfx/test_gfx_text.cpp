// The firmware's fonts (their metrics, characters and one sample sheet
// each, looked at by a person) and text measurement.
#include <cstring>
#include <string>
#include <vector>

#include "gfx_test_support.h"

using namespace gfx_test;

namespace {

// One font with what is expected of it. The row drives both tests below: metrics and letters are
// checked glyph by glyph, then the same letters are drawn on a sheet sheet_w pixels wide. The name
// goes into the test name and the golden's name, so it has to be unique and made of letters,
// digits and underscores.
struct FontCase {
  const char* name;
  const lv_font_t* font;
  int32_t line_height;
  int32_t base_line;
  std::u32string letters;  // every one must have a glyph
  int32_t sheet_w;
};

// Both ends are included: range('0', ':') gives the ten digits and the colon, eleven characters.
std::u32string range(char32_t first, char32_t last) {
  std::u32string s;
  for (char32_t c = first; c <= last; ++c) s += c;
  return s;
}
// Has to stay above kFonts, which joins it into its letters while being built; within a file such
// globals are initialised in order of definition.
const std::u32string kSymbols = U"\u25B6\u25B9\u25C3";

const std::vector<FontCase> kFonts = {
    {"tiny_6", &lv_font_tiny_6, 5, 1, range(0x20, 0x7F), 72},
    {"tiny5_8", &lv_font_tiny5_8, 7, 1, range(0x20, 0x7E) + U"\u221E" + kSymbols, 96},
    {"ark_regular_10", &lv_font_ark_regular_10, 10, 2, range(0x20, 0x7E) + kSymbols + U"\u221E", 160},
    {"ark_regular_12", &lv_font_ark_regular_12, 12, 2, range(0x20, 0x7E) + kSymbols + U"\u221E", 160},
    {"ark_regular_20", &lv_font_ark_regular_20, 20, 4, range(0x20, 0x7E) + kSymbols + U"\u221E", 320},
    {"ark_numerals_regular_10", &lv_font_ark_numerals_regular_10, 7, 0, range('0', ':') + U"hm", 80},
    {"ark_numerals_condensed_10", &lv_font_ark_numerals_condensed_10, 7, 0, range('-', ':'), 64},
    {"ark_numerals_small_10", &lv_font_ark_numerals_small_10, 5, -2, range('0', ':'), 48},
    {"somybmp_7", &lv_font_somybmp_7, 5, -1, range('/', '9'), 48},
};

// Encodes by hand in one, two or three bytes, enough for code points up to U+FFFF. U+221E takes
// the last branch: 0xE0 | 2, 0x80 | 0x08 and 0x80 | 0x1E give E2 88 9E.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// GoogleTest finds this by argument lookup and prints the font's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const FontCase& f, std::ostream* os) { *os << f.name; }
class GfxFont : public ::testing::TestWithParam<FontCase> {};

TEST_P(GfxFont, HasItsMetricsAndEveryCharacter) {
  const FontCase& f = GetParam();
  EXPECT_EQ(lv_font_get_line_height(f.font), f.line_height);
  EXPECT_EQ(f.font->base_line, f.base_line);
  EXPECT_EQ(f.font->fallback, nullptr);
  for (char32_t c : f.letters) {
    lv_font_glyph_dsc_t g;
    // ASSERT, because the checks below read g, which holds nothing useful without a glyph.
    ASSERT_TRUE(lv_font_get_glyph_dsc(f.font, &g, c, 0)) << f.name << " lacks U+" << std::hex << uint32_t(c);
    EXPECT_EQ(g.bpp, 1);
    EXPECT_EQ(g.box_h, f.line_height) << "a glyph spans the whole line";
    // The advance includes the blank after the glyph: one pixel, or two in the 20-pixel font.
    EXPECT_EQ(g.adv_w, g.box_w + (f.font == &lv_font_ark_regular_20 ? 2 : 1));
    EXPECT_NE(f.font->get_glyph_bitmap(f.font, c), nullptr);
  }
  lv_font_glyph_dsc_t g;
  EXPECT_FALSE(lv_font_get_glyph_dsc(f.font, &g, 0x1F600, 0)) << "no fallback glyph";
  EXPECT_EQ(g.adv_w, 0);
}

// The whole character set, wrapped at the sheet's width by a label.
TEST_P(GfxFont, SampleSheetMatchesTheFixture) {
  const FontCase& f = GetParam();
  start();
  std::string text = utf8(f.letters);
  lv_point_t size;
  // Measured with the same letter space, line space and width as the label gets below, so that the
  // display is just tall enough. The 2s are a margin of one pixel on each side.
  lv_text_get_size(&size, text.c_str(), f.font, 1, 1, f.sheet_w - 2, LV_TEXT_FLAG_NONE);
  TestDisplay d;
  d.create(f.sheet_w, size.y + 2, LV_COLOR_FORMAT_L8);
  lv_obj_t* label = lv_label_create(lv_display_get_screen_active(d.disp));
  lv_obj_set_style_text_font(label, f.font, 0);
  lv_obj_set_style_text_color(label, lv_color_white(), 0);
  lv_obj_set_style_text_letter_space(label, 1, 0);
  lv_obj_set_style_text_line_space(label, 1, 0);
  lv_obj_set_pos(label, 1, 1);
  lv_obj_set_width(label, f.sheet_w - 2);
  lv_label_set_text(label, text.c_str());
  lv_refr_now(d.disp);
  EXPECT_EQ(lv_obj_get_height(label), size.y);
  expect_golden(std::string("font_") + f.name, d);
}

INSTANTIATE_TEST_SUITE_P(Fonts, GfxFont, ::testing::ValuesIn(kFonts),
                         [](const ::testing::TestParamInfo<FontCase>& p) { return std::string(p.param.name); });

int32_t adv(const lv_font_t* font, uint32_t letter) {
  lv_font_glyph_dsc_t g;
  lv_font_get_glyph_dsc(font, &g, letter, 0);
  return g.adv_w;
}

TEST(GfxText, WidthIsTheSumOfAdvancesAndLetterSpaces) {
  const lv_font_t* f = &lv_font_ark_regular_10;
  EXPECT_EQ(lv_text_get_width("Wil 1", 5, f, 0), adv(f, 'W') + adv(f, 'i') + adv(f, 'l') + adv(f, ' ') + adv(f, '1'));
  // The space goes between letters and not after the last one, so two letters get it once.
  EXPECT_EQ(lv_text_get_width("Wi", 2, f, 2), adv(f, 'W') + 2 + adv(f, 'i'));
  EXPECT_EQ(lv_text_get_width("", 0, f, 2), 0);
  // UTF-8: the infinity sign is one glyph.
  EXPECT_EQ(lv_text_get_width("\xE2\x88\x9E", 3, f, 1), adv(f, 0x221E));
  lv_point_t size;
  lv_text_get_size(&size, "12:30", &lv_font_ark_numerals_regular_10, 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE);
  // Four digits of 6 pixels and a colon of 2 make 26, on one line.
  EXPECT_EQ(size.x, 4 * 6 + 2);
  EXPECT_EQ(size.y, 7);
}

TEST(GfxText, LinesBreakAtSpacesThenBetweenLetters) {
  const lv_font_t* f = &lv_font_tiny_6;  // 4 pixels a letter, 3 a space
  // With a line space of 1, n lines are n * 5 + (n - 1) high. ABCDEF within 9 pixels: two letters
  // take 8, a third would reach 12, so it becomes three lines and 17 pixels.
  struct Case {
    const char* text;
    int32_t max_w;
    lv_text_flag_t flag;
    int32_t w, h;
    // clang-format off
  } cases[] = {
      {"AB CD", 100, LV_TEXT_FLAG_NONE, 8 + 3 + 8, 5},
      {"AB CD", 10, LV_TEXT_FLAG_NONE, 8, 2 * 5 + 1},       // the space moves the word down
      {"AB CD", 8, LV_TEXT_FLAG_NONE, 8, 2 * 5 + 1},        // the overflowing space ends the line
      {"ABCDEF", 9, LV_TEXT_FLAG_NONE, 8, 3 * 5 + 2},       // no space: cut between letters
      {"ABCDEF", 9, LV_TEXT_FLAG_EXPAND, 24, 5},            // no wrapping
      {"AB\nC", 100, LV_TEXT_FLAG_NONE, 8, 2 * 5 + 1},
      {"AB\n", 100, LV_TEXT_FLAG_NONE, 8, 2 * 5 + 1},       // an empty last line
      {"", 100, LV_TEXT_FLAG_NONE, 0, 5},
      {"A #FF0000 B#", 100, LV_TEXT_FLAG_RECOLOR, 4 + 3 + 4, 5},  // commands take no room
      {"A #FF0000 B#", 100, LV_TEXT_FLAG_NONE, 4 + 3 + 4 + 6 * 4 + 3 + 4 + 4, 5},
      {"#FF00 A", 100, LV_TEXT_FLAG_RECOLOR, 5 * 4 + 3 + 4, 5},  // not a command: drawn
  };
  // clang-format on
  for (const Case& c : cases) {
    lv_point_t size;
    lv_text_get_size(&size, c.text, f, 0, 1, c.max_w, c.flag);
    EXPECT_EQ(size.x, c.w) << c.text << " in " << c.max_w;
    EXPECT_EQ(size.y, c.h) << c.text << " in " << c.max_w;
  }
}

}  // namespace
