// Breaking text into lines and measuring them. The renderer draws exactly
// these lines, so a measured size is the drawn size.
#include "lv_private.h"

// The value of a hexadecimal digit in either case, or -1, which also covers the terminating zero.
static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t lv_text_recolor_cmd(const char* text, uint32_t i, const lv_text_color_state_t* state, lv_color_t* color) {
  if (text[i] != '#') return 0;
  // Inside a run a lone "#" closes it and color stays unset, so the caller may read color only
  // when a run opens.
  if (state->on) return 1;
  uint32_t rgb = 0;
  for (uint32_t k = 1; k <= 6; ++k) {
    int d = hex_digit(text[i + k]);  // stops at the terminating zero
    if (d < 0) return 0;
    rgb = (rgb << 4) | uint32_t(d);
  }
  if (text[i + 7] != ' ') return 0;
  *color = lv_color_hex(rgb);
  return 8;
}

void lv_text_next_line(const char* text, uint32_t start, const lv_font_t* font, int32_t letter_space, int32_t max_width,
                       lv_text_flag_t flag, lv_text_color_state_t* state, lv_text_line_t* line) {
  // Breaks off one line and leaves state as it stands at line->next, so calls must go through the
  // text in order with the same state.
  bool wrap = (flag & LV_TEXT_FLAG_EXPAND) == 0;
  uint32_t i = start;
  int32_t w = 0;
  // True once the line holds a letter. Wrapping waits for it, so even a max_width below one glyph
  // takes a letter per line and the caller's loop moves on.
  bool any = false;
  bool has_break = false;
  lv_text_line_t brk{};
  lv_text_color_state_t brk_state{};
  while (text[i] != '\0' && text[i] != '\n') {
    if ((flag & LV_TEXT_FLAG_RECOLOR) != 0) {
      lv_color_t c;
      uint32_t n = lv_text_recolor_cmd(text, i, state, &c);
      if (n != 0) {
        state->on = !state->on;
        if (state->on) state->color = c;
        i += n;
        continue;
      }
    }
    uint32_t j = i;
    uint32_t letter = lv_text_utf8_next(text, &j);
    uint32_t probe = j;
    // The following letter goes to the font along with this one, as the advance may depend on the
    // pair; 0 stands for the end of the text.
    uint32_t next = text[j] != '\0' ? lv_text_utf8_next(text, &probe) : 0;
    lv_font_glyph_dsc_t g;
    lv_font_get_glyph_dsc(font, &g, letter, next);
    int32_t nw = w + (any ? letter_space : 0) + g.adv_w;
    if (wrap && any && nw > max_width) {
      if (letter == ' ') {  // the space that overflows ends the line
        *line = lv_text_line_t{start, i, j, w, text[j] == '\0'};
        return;
      }
      // Goes back to the last space, colour state included, since commands after it are read again
      // on the next line. With letters 10 wide and max_width 35, "ab cd" overflows at c; the line
      // is "ab", width 20, and the next starts at byte 3.
      if (has_break) {
        *line = brk;
        *state = brk_state;
        return;
      }
      *line = lv_text_line_t{start, i, i, w, false};
      return;
    }
    // A space at the very start is no break, as it would give an empty line.
    if (letter == ' ' && any) {
      has_break = true;
      brk = lv_text_line_t{start, i, j, w, text[j] == '\0'};
      brk_state = *state;
    }
    w = nw;
    any = true;
    i = j;
  }
  // A line feed is skipped but never ends the text: "a\n" has a second, empty line.
  bool lf = text[i] == '\n';
  *line = lv_text_line_t{start, i, lf ? i + 1 : i, w, !lf};
}

void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                      int32_t line_space, int32_t max_width, lv_text_flag_t flag) {
  *size_res = lv_point_t{0, 0};
  if (text == nullptr || font == nullptr) return;
  lv_text_color_state_t state{};
  lv_text_line_t line{};
  uint32_t start = 0;
  int32_t lines = 0;
  // Runs at least once, so an empty text is one line high. Three lines of height 16 with
  // line_space 2 give 3 * 16 + 2 * 2 = 52.
  do {
    lv_text_next_line(text, start, font, letter_space, max_width, flag, &state, &line);
    if (line.width > size_res->x) size_res->x = line.width;
    ++lines;
    start = line.next;
  } while (!line.last);
  size_res->y = lines * font->line_height + (lines - 1) * line_space;
}

uint32_t lv_text_utf8_next(const char* text, uint32_t* index) {
  auto b = [&](uint32_t k) { return uint8_t(text[*index + k]); };
  uint8_t c = b(0);
  uint32_t n = 1, letter = c;
  // Each test stops at the first byte that is no continuation, the terminating zero among them, so
  // nothing past the end is read. A broken sequence yields its first byte as a letter and moves on
  // by one.
  if (c >= 0xF0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 && (b(3) & 0xC0) == 0x80) {
    letter = (uint32_t(c & 0x07) << 18) | (uint32_t(b(1) & 0x3F) << 12) | (uint32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    n = 4;
  } else if (c >= 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    letter = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    n = 3;
  } else if (c >= 0xC0 && (b(1) & 0xC0) == 0x80) {
    letter = (uint32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    n = 2;
  }
  *index += n;
  return letter;
}

int32_t lv_text_get_width(const char* text, uint32_t length, const lv_font_t* font, int32_t letter_space) {
  int32_t w = 0;
  uint32_t i = 0;
  bool any = false;
  while (i < length && text[i] != '\0') {
    uint32_t letter = lv_text_utf8_next(text, &i);
    uint32_t probe = i;
    uint32_t next = (i < length && text[i] != '\0') ? lv_text_utf8_next(text, &probe) : 0;
    lv_font_glyph_dsc_t g;
    lv_font_get_glyph_dsc(font, &g, letter, next);
    w += g.adv_w + letter_space;
    any = true;
  }
  // The loop adds a space after each letter; the one after the last is taken off.
  return any ? w - letter_space : 0;
}
