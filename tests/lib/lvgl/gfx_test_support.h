// Shared by the graphics library's tests: a virtual tick, a tiny 1-bit font,
// and golden images kept as PNG files in fixtures/ (compared pixel for
// pixel; TAVO_GFX_WRITE_GOLDEN=1 writes them anew for a person to look at).
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lvgl.h"

namespace gfx_test {

inline uint32_t g_tick = 0;
inline uint32_t tick() { return g_tick; }

// Starts the library with the virtual tick at 0.
inline void start() {
  lv_init();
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

inline std::string fixture_path(const std::string& name) { return std::string(GFX_FIXTURES) + "/" + name + ".png"; }

// The frame as PNG rows: RGB for RGB888 (stored B, G, R), grey for L8.
inline void write_png(const std::string& path, const std::vector<uint8_t>& frame, int32_t w, int32_t h,
                      lv_color_format_t cf) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  bool rgb = cf == LV_COLOR_FORMAT_RGB888;
  png_set_IHDR(png, info, uint32_t(w), uint32_t(h), 8, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int32_t y = 0; y < h; ++y) {
    if (rgb) {
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* p = &frame[(size_t(y) * w + x) * 3];
        row[size_t(x) * 3] = p[2];
        row[size_t(x) * 3 + 1] = p[1];
        row[size_t(x) * 3 + 2] = p[0];
      }
    } else {
      memcpy(row.data(), &frame[size_t(y) * w], size_t(w));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(f);
}

// The fixture in the frame's own layout; empty when missing.
inline std::vector<uint8_t> read_png(const std::string& path, int32_t w, int32_t h, lv_color_format_t cf) {
  std::vector<uint8_t> out;
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  bool rgb = cf == LV_COLOR_FORMAT_RGB888;
  image.format = rgb ? PNG_FORMAT_BGR : PNG_FORMAT_GRAY;
  if (int32_t(image.width) != w || int32_t(image.height) != h) {
    png_image_free(&image);
    return out;
  }
  out.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) out.clear();
  return out;
}

inline void expect_golden(const std::string& name, const TestDisplay& d) {
  std::string path = fixture_path(name);
  if (std::getenv("TAVO_GFX_WRITE_GOLDEN") != nullptr) write_png(path, d.frame, d.w, d.h, d.cf);
  std::vector<uint8_t> want = read_png(path, d.w, d.h, d.cf);
  ASSERT_FALSE(want.empty()) << "missing or unreadable fixture " << path;
  ASSERT_EQ(want.size(), d.frame.size());
  uint32_t bpp = lv_color_format_get_size(d.cf);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != d.frame[i]) {
      size_t px = i / bpp;
      FAIL() << name << ": first difference at x " << px % size_t(d.w) << " y " << px / size_t(d.w) << " byte "
             << i % bpp << ": want " << int(want[i]) << " got " << int(d.frame[i]);
    }
  }
}

}  // namespace gfx_test
