// Shared by the graphics library's tests: a virtual tick, a tiny 1-bit font,
// and golden images kept as PNG files in golden/ (golden_image.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "golden_image.h"
#include "lv_font_tavo.h"
#include "lv_os_single.h"
#include "lvgl.h"

namespace gfx_test {

inline uint32_t g_tick = 0;
inline uint32_t tick() { return g_tick; }

// Starts the library on one thread with the virtual tick at 0, texts
// without a font in the firmware's default one.
inline void start() {
  lv_os_set_ops(&lv_os_single_ops);
  lv_init();
  lv_font_set_default(&lv_font_tiny5_8);
  g_tick = 0;
  lv_tick_set_cb(tick);
}

// Advances virtual time one millisecond at a time, running the timers.
inline void run_for(uint32_t ms) {
  for (uint32_t i = 0; i < ms; ++i) {
    ++g_tick;
    lv_timer_handler();
  }
}

// A 3 x 5 font of digits, "A" and "B", one bit a pixel, 4 pixels advance.
inline const uint8_t kGlyphs[][5] = {
    {0xE0, 0xA0, 0xA0, 0xA0, 0xE0}, {0x40, 0xC0, 0x40, 0x40, 0xE0}, {0xE0, 0x20, 0xE0, 0x80, 0xE0},
    {0xE0, 0x20, 0x60, 0x20, 0xE0}, {0xA0, 0xA0, 0xE0, 0x20, 0x20}, {0xE0, 0x80, 0xE0, 0x20, 0xE0},
    {0xE0, 0x80, 0xE0, 0xA0, 0xE0}, {0xE0, 0x20, 0x20, 0x40, 0x40}, {0xE0, 0xA0, 0xE0, 0xA0, 0xE0},
    {0xE0, 0xA0, 0xE0, 0x20, 0xE0}, {0x40, 0xA0, 0xE0, 0xA0, 0xA0}, {0xC0, 0xA0, 0xC0, 0xA0, 0xC0},
};
inline int glyph_index(uint32_t letter) {
  if (letter >= '0' && letter <= '9') return int(letter - '0');
  if (letter == 'A') return 10;
  if (letter == 'B') return 11;
  return -1;
}
inline bool font_dsc(const lv_font_t*, lv_font_glyph_dsc_t* g, uint32_t letter, uint32_t) {
  if (letter == ' ') {
    *g = lv_font_glyph_dsc_t{4, 0, 0, 0, 0, 1};
    return true;
  }
  if (glyph_index(letter) < 0) return false;
  *g = lv_font_glyph_dsc_t{4, 3, 5, 0, 1, 1};
  return true;
}
inline const uint8_t* font_bitmap(const lv_font_t*, uint32_t letter) {
  int i = glyph_index(letter);
  return i < 0 ? nullptr : kGlyphs[i];
}
inline const lv_font_t kFont = {font_dsc, font_bitmap, 7, 1, nullptr, nullptr, nullptr};

// A display with its own frame buffer and a flush that records the areas.
struct TestDisplay {
  lv_display_t* disp = nullptr;
  std::vector<uint8_t> frame;
  std::vector<lv_area_t> flushed;
  int32_t w = 0, h = 0;
  lv_color_format_t cf = LV_COLOR_FORMAT_RGB888;

  TestDisplay() = default;
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;
  // The library outlives a test: the display and its objects go with it.
  ~TestDisplay() {
    if (disp != nullptr) lv_display_delete(disp);
  }

  void create(int32_t width, int32_t height, lv_color_format_t format) {
    w = width;
    h = height;
    cf = format;
    disp = lv_display_create(w, h);
    lv_display_set_color_format(disp, cf);
    frame.assign(size_t(w) * h * lv_color_format_get_size(cf), 0);
    lv_display_set_user_data(disp, this);
    lv_display_set_flush_cb(disp, [](lv_display_t* d, const lv_area_t* area, uint8_t*) {
      auto* self = static_cast<TestDisplay*>(lv_display_get_user_data(d));
      self->flushed.push_back(*area);
      lv_display_flush_ready(d);
    });
    lv_display_set_buffers(disp, frame.data(), nullptr, uint32_t(frame.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
  }
};

inline std::string fixture_path(const std::string& name) { return std::string(GOLDEN_DIR) + "/" + name + ".png"; }

inline GoldenPixels golden_pixels(lv_color_format_t cf) {
  return cf == LV_COLOR_FORMAT_RGB888 ? GoldenPixelsBgr : GoldenPixelsGrey;
}

inline void expect_golden(const std::string& name, const TestDisplay& d) {
  golden_expect_image(fixture_path(name), GoldenImage{d.frame, d.w, d.h, golden_pixels(d.cf)});
}

}  // namespace gfx_test
