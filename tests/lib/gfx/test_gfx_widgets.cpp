// The widget classes drawn on both displays' formats (the front's 72 x 16
// RGB888 and the back's 160 x 80 grey), pixel for pixel against the PNG
// goldens in golden/ (each one looked at by a person), and their
// behaviour.
#include <lodepng.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gfx_test_support.h"
#include "lv_theme_tavo.h"

using namespace gfx_test;

namespace {

// One of the two displays a scene is drawn on: its size, its colour format and the font its labels
// use. The name is the second half of the scene's name. The builders derive their positions and
// widths from w, h and the font's line height, so that one builder serves both sizes.
struct Format {
  const char* name;
  int32_t w, h;
  lv_color_format_t cf;
  const lv_font_t* font;
};
const Format kFront{"front", 72, 16, LV_COLOR_FORMAT_RGB888, &lv_font_tiny5_8};
const Format kBack{"back", 160, 80, LV_COLOR_FORMAT_L8, &lv_font_ark_regular_10};

// A white label in the format's font, still sized by its content and at the parent's origin. The
// builders then set what they are about: width, position, mode or spacing.
lv_obj_t* label(lv_obj_t* parent, const Format& f, const char* text) {
  lv_obj_t* l = lv_label_create(parent);
  lv_obj_set_style_text_font(l, f.font, 0);
  lv_obj_set_style_text_color(l, lv_color_white(), 0);
  lv_label_set_text(l, text);
  return l;
}

// Breaks both ways in one text: at the spaces, and inside the alphabet where a word alone is wider
// than the label. The width leaves one pixel free on each side.
void build_label_wrap(lv_obj_t* scr, const Format& f) {
  lv_obj_t* l = label(scr, f, "WRAPS AT THE LABEL'S WIDTH, Wide words too: ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  lv_obj_set_pos(l, 1, 0);
  lv_obj_set_width(l, f.w - 2);
}

void build_label_styles(lv_obj_t* scr, const Format& f) {
  lv_obj_t* centre = label(scr, f, "DONE #FF2020 3# OF #13F562 5#");
  // With recolouring on, "#FF2020 3#" draws just the 3 in that colour and the command itself takes
  // no room, so the line is centred by its visible letters.
  lv_label_set_recolor(centre, true);
  lv_obj_set_width(centre, f.w);
  lv_obj_set_style_text_align(centre, LV_TEXT_ALIGN_CENTER, 0);
  lv_obj_t* right = label(scr, f, "RIGHT");
  lv_obj_set_width(right, f.w);
  lv_obj_set_style_text_align(right, LV_TEXT_ALIGN_RIGHT, 0);
  lv_obj_set_style_text_color(right, lv_color_hex(0x808080), 0);
  // The second text row, shared with the spaced label: this one is pushed to the right edge, the
  // other starts at the left.
  lv_obj_set_y(right, f.font->line_height);
  lv_obj_t* spaced = label(scr, f, "A B\nC D");
  lv_obj_set_style_text_letter_space(spaced, 2, 0);
  lv_obj_set_style_text_line_space(spaced, 1, 0);
  lv_obj_set_y(spaced, f.font->line_height);
}

// The left half shows a two-line text cut at a box two lines high; the right half shows the two
// scrolling modes one above the other. Each box is one pixel narrower than half the display and
// the right ones start one pixel past the middle, which keeps the texts apart.
void build_label_modes(lv_obj_t* scr, const Format& f) {
  lv_obj_t* clip = label(scr, f, "CLIPPED AT THE BOX\nSECOND");
  lv_label_set_long_mode(clip, LV_LABEL_LONG_CLIP);
  lv_obj_set_size(clip, f.w / 2 - 1, f.font->line_height * 2);
  lv_obj_t* circ = label(scr, f, "CIRCULAR");
  lv_label_set_long_mode(circ, LV_LABEL_LONG_SCROLL_CIRCULAR);
  lv_obj_set_width(circ, f.w / 2 - 1);
  lv_obj_set_x(circ, f.w / 2 + 1);
  lv_obj_t* back = label(scr, f, "BACK AND FORTH");
  lv_label_set_long_mode(back, LV_LABEL_LONG_SCROLL);
  lv_obj_set_width(back, f.w / 2 - 1);
  lv_obj_set_pos(back, f.w / 2 + 1, f.font->line_height);
  // Lays the labels out at their final widths before time runs, since whether and how far a text
  // scrolls depends on its box.
  lv_refr_now(lv_obj_get_display(scr));
  // The golden holds the offsets reached after exactly this time, so another number gives another
  // picture.
  run_for(500);  // both scrolls have moved
}

// ---- Image files in memory, on the drive "T:" ----------------------------------

std::map<std::string, std::vector<uint8_t>> g_files;
// The state of one open file: a reading position over bytes that stay owned by g_files. The
// pointer is to the map's own vector, so an entry must not be replaced or erased while it is open;
// adding other entries is fine, as a std::map does not move its elements.
struct OpenFile {
  const std::vector<uint8_t>* data;
  uint32_t pos;
};
// Global because LVGL keeps the pointer given to lv_fs_drv_register and uses it for as long as the
// drive exists.
lv_fs_drv_t g_drive;

// Registers the drive once per process. Every image test comes through here, and the static flag
// makes the later calls return at once, so the letter is not registered twice.
void mount_test_drive() {
  static bool done = false;
  if (done) return;
  done = true;
  lv_fs_drv_init(&g_drive);
  g_drive.letter = 'T';
  // LVGL strips the drive letter before calling, so "T:/ramp.png" arrives as "/ramp.png", the form
  // of the keys in g_files. A null result tells LVGL that the file could not be opened, which is
  // how the missing-file cases come about.
  g_drive.open_cb = [](lv_fs_drv_t*, const char* path, lv_fs_mode_t) -> void* {
    auto it = g_files.find(path);
    return it == g_files.end() ? nullptr : new OpenFile{&it->second, 0};
  };
  // Frees the position made by open_cb; the bytes stay in g_files for the next open.
  g_drive.close_cb = [](lv_fs_drv_t*, void* f) {
    delete static_cast<OpenFile*>(f);
    return LV_FS_RES_OK;
  };
  g_drive.read_cb = [](lv_fs_drv_t*, void* fp, void* buf, uint32_t btr, uint32_t* br) {
    auto* f = static_cast<OpenFile*>(fp);
    // Near the end the read is cut to what is left and still succeeds; the caller learns the
    // length from br. In the 20 bytes of grey.bin, a request for 16 at position 12 copies 8. At
    // the end it copies 0.
    uint32_t n = std::min<uint32_t>(btr, uint32_t(f->data->size()) - f->pos);
    memcpy(buf, f->data->data() + f->pos, n);
    f->pos += n;
    *br = n;
    return LV_FS_RES_OK;
  };
  g_drive.seek_cb = [](lv_fs_drv_t*, void* fp, uint32_t pos, lv_fs_whence_t whence) {
    auto* f = static_cast<OpenFile*>(fp);
    uint32_t size = uint32_t(f->data->size());
    // An end seek lands exactly on the size whatever pos is, so that a tell after it gives the
    // file's length. That position counts as valid, hence <= in the check below.
    f->pos = whence == LV_FS_SEEK_END ? size : whence == LV_FS_SEEK_CUR ? f->pos + pos : pos;
    return f->pos <= size ? LV_FS_RES_OK : LV_FS_RES_INV_PARAM;
  };
  g_drive.tell_cb = [](lv_fs_drv_t*, void* fp, uint32_t* pos) {
    *pos = static_cast<OpenFile*>(fp)->pos;
    return LV_FS_RES_OK;
  };
  lv_fs_drv_register(&g_drive);
}

// An LVGL ".bin" image: the header, then the bytes as given.
std::vector<uint8_t> bin(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, std::vector<uint8_t> body,
                         uint16_t flags = 0) {
  // Twelve bytes, the 16-bit fields with the low byte first: a width of 5 is 05 00 and a stride of
  // 0x2000 is 00 20. Nothing is checked against the body here, which is what lets the tests below
  // build headers that contradict their data.
  const uint8_t head[12] = {LV_IMAGE_HEADER_MAGIC,
                            cf,
                            uint8_t(flags),
                            uint8_t(flags >> 8),
                            uint8_t(w),
                            uint8_t(w >> 8),
                            uint8_t(h),
                            uint8_t(h >> 8),
                            uint8_t(stride),
                            uint8_t(stride >> 8),
                            0,
                            0};
  std::vector<uint8_t> f(12 + body.size());
  for (size_t i = 0; i < f.size(); ++i) f[i] = i < 12 ? head[i] : body[i - 12];
  return f;
}

// A PNG from RGBA pixels, by LodePNG's encoder.
std::vector<uint8_t> png(unsigned w, unsigned h, const std::vector<uint8_t>& rgba) {
  unsigned char* out = nullptr;
  size_t size = 0;
  // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a function
  // that returns one.
  EXPECT_EQ(lodepng_encode_memory(&out, &size, rgba.data(), w, h, LCT_RGBA, 8), 0u);
  std::vector<uint8_t> f(out, out + size);
  // The encoder allocated this buffer with malloc and leaves it to the caller, so it is freed here
  // once it has been copied into the vector.
  free(out);
  return f;
}

// A 6 x 4 PNG: a red-to-blue ramp, the right half half transparent.
std::vector<uint8_t> ramp_png() {
  std::vector<uint8_t> rgba;
  for (unsigned y = 0; y < 4; ++y) {
    for (unsigned x = 0; x < 6; ++x) {
      // From x = 0 to 5 red falls from 255 to 5 and blue rises from 0 to 250; green grows by 60 a
      // row, up to 180. All of it stays within a byte. Columns 3 to 5 get the alpha of 128.
      rgba.insert(rgba.end(), {uint8_t(255 - x * 50), uint8_t(y * 60), uint8_t(x * 50), uint8_t(x < 3 ? 255 : 128)});
    }
  }
  return png(6, 4, rgba);
}

// A 5 x 5 ring in I1: palette transparent, opaque white.
std::vector<uint8_t> ring_bin() {
  // The first eight bytes are the two palette entries, then comes one byte per row with the
  // leftmost pixel in the highest bit. 0x70 is 01110000, so columns 1 to 3 are set; 0x88 is
  // 10001000, so columns 0 and 4 are.
  return bin(LV_COLOR_FORMAT_I1, 5, 5, 1, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x88, 0x88, 0x88, 0x70});
}

// Writes the same three files on every call, so a test can rely on them whichever tests ran before
// it in the process.
void install_files() {
  mount_test_drive();
  g_files["/ramp.png"] = ramp_png();
  g_files["/ring.bin"] = ring_bin();
  g_files["/grey.bin"] = bin(LV_COLOR_FORMAT_L8, 4, 2, 4, {0, 85, 170, 255, 255, 170, 85, 0});
}

// Six pictures side by side: a PNG, the same one faded, a recoloured mask, a repeated tile, a
// doubled picture and a missing file. The positions are fixed and small enough for the 72 x 16
// display, which is why the format goes unused.
void build_images(lv_obj_t* scr, const Format& f) {
  install_files();
  lv_obj_t* ramp = lv_image_create(scr);
  lv_image_set_src(ramp, "T:/ramp.png");
  lv_obj_set_pos(ramp, 1, 1);
  lv_obj_t* faded = lv_image_create(scr);
  lv_image_set_src(faded, "T:/ramp.png");
  lv_obj_set_pos(faded, 8, 1);
  lv_obj_set_style_image_opa(faded, LV_OPA_50, 0);
  lv_obj_t* ring = lv_image_create(scr);
  lv_image_set_src(ring, "T:/ring.bin");
  lv_obj_set_pos(ring, 15, 1);
  lv_obj_set_style_image_recolor(ring, lv_color_hex(0x16A34A), 0);
  // At full strength the recolour replaces the white of the ring, while the transparent palette
  // entry keeps the inside see-through.
  lv_obj_set_style_image_recolor_opa(ring, LV_OPA_COVER, 0);
  lv_obj_t* tiled = lv_image_create(scr);  // a moved picture repeats
  lv_image_set_src(tiled, "T:/grey.bin");
  // Larger than the 4 x 2 picture, so there is room for it to repeat; the offsets of 1 shift the
  // pattern, so that the seams do not lie on the object's own edges.
  lv_obj_set_size(tiled, 10, 5);
  lv_image_set_offset_x(tiled, 1);
  lv_image_set_offset_y(tiled, 1);
  lv_obj_set_pos(tiled, 21, 1);
  lv_obj_t* twice = lv_image_create(scr);
  lv_image_set_src(twice, "T:/ring.bin");
  // 256 is the natural size, so 512 doubles the 5 x 5 ring to the 10 x 10 of the object. Aligned
  // to the top left, the enlarged picture starts at the object's corner and fills it.
  lv_image_set_scale(twice, 512);
  lv_image_set_inner_align(twice, LV_IMAGE_ALIGN_TOP_LEFT);
  lv_obj_set_size(twice, 10, 10);
  lv_obj_set_pos(twice, 33, 1);
  lv_obj_t* missing = lv_image_create(scr);
  // Nothing on the drive has this name. The golden shows that the picture leaves its place empty
  // and does not disturb the others.
  lv_image_set_src(missing, "T:/none.bin");
  lv_obj_set_pos(missing, 45, 1);
  (void)f;
}

// A canvas of each buffer format: filled, a diagonal of pixels, then a
// filled and bordered rectangle drawn through a layer.
void build_canvases(lv_obj_t* scr, const Format&) {
  // Static because the canvas draws from the buffer it is given and the caller refreshes the
  // display after this function has returned. The contents survive from one scene to the next, but
  // lv_canvas_fill_bg overwrites every pixel first.
  static uint8_t rgb[10 * 6 * 3], grey[10 * 6], argb[10 * 6 * 4];
  const struct {
    void* buf;
    lv_color_format_t cf;
  } kinds[] = {{rgb, LV_COLOR_FORMAT_RGB888}, {grey, LV_COLOR_FORMAT_L8}, {argb, LV_COLOR_FORMAT_ARGB8888}};
  int32_t x = 1;
  for (const auto& k : kinds) {
    lv_obj_t* c = lv_canvas_create(scr);
    lv_canvas_set_buffer(c, k.buf, 10, 6, k.cf);
    lv_obj_set_pos(c, x, 1);
    // The canvases are 10 wide, so steps of 12 leave two pixels between them: x is 1, 13 and 25.
    x += 12;
    lv_canvas_fill_bg(c, lv_color_hex(0x303060), LV_OPA_COVER);
    // Writing without invalidating is enough here, as the canvas has not been drawn yet and the
    // refresh after the build shows its final contents.
    for (int32_t i = 0; i < 6; ++i) lv_canvas_set_px_no_invalidate(c, i, i, lv_color_hex(0xFFFF00), LV_OPA_COVER);
    lv_layer_t layer;
    lv_canvas_init_layer(c, &layer);
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = lv_color_hex(0xC00000);
    dsc.border_color = lv_color_white();
    dsc.border_width = 1;
    // Both corners belong to an area, so this is 4 x 4 pixels: a white border around 2 x 2 red
    // ones. It misses the diagonal, whose pixel in column 5 lies in row 5, one below the
    // rectangle.
    lv_area_t r{5, 1, 8, 4};
    lv_draw_rect(&layer, &dsc, &r);
    // Drawing into a layer queues work; this call carries it out into the canvas's buffer. Without
    // it the rectangle might not be there when the layer goes out of scope.
    lv_canvas_finish_layer(c, &layer);
  }
}

// A track three pixels high in dark grey with a green indicator. Both parts are made opaque here,
// so the picture does not depend on the opacity that a theme or the default style gives them.
lv_obj_t* bar(lv_obj_t* scr, int32_t y, int32_t w) {
  lv_obj_t* b = lv_bar_create(scr);
  lv_obj_set_size(b, w, 3);
  lv_obj_set_pos(b, 1, y);
  lv_obj_set_style_bg_color(b, lv_color_hex(0x333333), 0);
  lv_obj_set_style_bg_opa(b, LV_OPA_COVER, 0);
  lv_obj_set_style_bg_color(b, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
  lv_obj_set_style_bg_opa(b, LV_OPA_COVER, LV_PART_INDICATOR);
  return b;
}

// Empty, a quarter of 0..200, and full after an animation.
void build_bars(lv_obj_t* scr, const Format& f) {
  bar(scr, 1, f.w - 2);
  lv_obj_t* quarter = bar(scr, 5, f.w - 2);
  // The range comes first because a value is clamped to the range in force when it is set. 50 of
  // 0..200 then fills a quarter; the bars around it keep the default range.
  lv_bar_set_range(quarter, 0, 200);
  lv_bar_set_value(quarter, 50, LV_ANIM_OFF);
  lv_obj_t* moving = bar(scr, 9, f.w - 2);
  lv_obj_set_style_anim_duration(moving, 100, 0);
  lv_bar_set_value(moving, 100, LV_ANIM_ON);
  // Longer than the animation of 100, so the golden shows the bar at its end value and not
  // somewhere on the way.
  run_for(150);
}

void build_qrcode(lv_obj_t* scr, const Format& f) {
  lv_obj_t* q = lv_qrcode_create(scr);
  // The side of the square code: 14 of the front's 16 rows, 42 of the back's 80, so that it fits
  // and can be centred on both.
  lv_qrcode_set_size(q, f.h == 16 ? 14 : 42);
  lv_qrcode_set_dark_color(q, lv_color_hex(0x000040));
  lv_qrcode_set_light_color(q, lv_color_hex(0xE0E0E0));
  const char* text = "TAVO";
  // The length is in bytes and leaves out the terminating zero.
  EXPECT_EQ(lv_qrcode_update(q, text, uint32_t(strlen(text))), LV_RESULT_OK);
  lv_obj_center(q);
}

// A named builder that fills a screen. It may also run time on, as the scrolling labels and the
// bars do; the final refresh and the comparison are left to the test.
struct Widget {
  const char* name;
  std::function<void(lv_obj_t*, const Format&)> build;
};
// One widget on one display. The format is pointed to and not copied, which works because kFront
// and kBack live as long as the program.
struct Scene {
  Widget widget;
  const Format* format;
};

// clang-format off
const Widget kWidgets[] = {
    {"label_wrap", build_label_wrap},
    {"label_styles", build_label_styles},
    {"label_modes", build_label_modes},
    {"images", build_images},
    {"canvases", build_canvases},
    {"bars", build_bars},
    {"qrcode", build_qrcode},
};
// clang-format on

std::vector<Scene> scenes() {
  // Seven widgets on two displays make 14 scenes. It runs while the suite is being registered,
  // before main, so kWidgets has to be defined above that point in this file.
  std::vector<Scene> out;
  for (const Widget& w : kWidgets) {
    out.push_back({w, &kFront});
    out.push_back({w, &kBack});
  }
  return out;
}

// Names both the test and its golden, for example "bars_front". Renaming a widget or a format
// therefore also asks for a renamed golden.
std::string scene_name(const Scene& s) { return std::string(s.widget.name) + "_" + s.format->name; }
void PrintTo(const Scene& s, std::ostream* os) { *os << scene_name(s); }

class GfxWidget : public ::testing::TestWithParam<Scene> {};

// One test per scene. The builder gets an empty screen in the scene's format, one refresh draws
// whatever it left behind, and the frame is compared with the golden of the scene's name.
TEST_P(GfxWidget, MatchesTheFixture) {
  const Scene& s = GetParam();
  start();
  TestDisplay d;
  d.create(s.format->w, s.format->h, s.format->cf);
  lv_obj_t* scr = lv_display_get_screen_active(d.disp);
  s.widget.build(scr, *s.format);
  lv_refr_now(d.disp);
  expect_golden(scene_name(s), d);
}

INSTANTIATE_TEST_SUITE_P(Widgets, GfxWidget, ::testing::ValuesIn(scenes()),
                         [](const ::testing::TestParamInfo<Scene>& p) { return scene_name(p.param); });

// ---- Labels -----------------------------------------------------------------

struct LabelFixture : ::testing::Test {
  TestDisplay d;
  lv_obj_t* scr = nullptr;
  // Gives each test a fresh grey display of the back's size. The font is set on the screen and
  // inherited by the labels on it, so the tests can measure texts with the same font without
  // setting it on every label.
  void SetUp() override {
    start();
    d.create(160, 80, LV_COLOR_FORMAT_L8);
    scr = lv_display_get_screen_active(d.disp);
    lv_obj_set_style_text_font(scr, &lv_font_ark_regular_10, 0);
  }
};

TEST_F(LabelFixture, OwnsACopyOfItsTextUnlessStatic) {
  lv_obj_t* l = lv_label_create(scr);
  // A new label starts with this placeholder, not with an empty text.
  EXPECT_STREQ(lv_label_get_text(l), "Text");
  char buf[] = "first";
  lv_label_set_text(l, buf);
  // Overwriting the caller's buffer shows whether the label took a copy or still points into it.
  strcpy(buf, "xx");
  EXPECT_STREQ(lv_label_get_text(l), "first");
  // The argument is the label's own buffer here. Freeing the old text before copying the new one
  // would read freed memory.
  lv_label_set_text(l, lv_label_get_text(l));  // its own text
  EXPECT_STREQ(lv_label_get_text(l), "first");
  lv_label_set_text_fmt(l, "%02u:%02u", 5u, 7u);
  EXPECT_STREQ(lv_label_get_text(l), "05:07");
  static char shared[] = "static";
  lv_label_set_text_static(l, shared);
  // Compared by address: a static text is used in place, so the caller has to keep it alive and
  // unchanged.
  EXPECT_EQ(lv_label_get_text(l), shared);
  // Going back to an owned text has to leave the static one alone: neither freed nor written over,
  // as the last check shows.
  lv_label_set_text(l, "copy again");
  EXPECT_NE(lv_label_get_text(l), shared);
  EXPECT_STREQ(shared, "static");
}

// The same text twice: one label takes the size of its content and stays on a single line, the
// other has a fixed width and grows in height. Both are compared with the text functions, so label
// and measurement cannot drift apart unnoticed.
TEST_F(LabelFixture, ContentSizeIsTheTextsAndAFixedWidthWraps) {
  const char* text = "a long text that needs more than one line";
  lv_obj_t* fit = lv_label_create(scr);
  lv_label_set_text(fit, text);
  lv_obj_t* wrapped = lv_label_create(scr);
  lv_label_set_text(wrapped, text);
  lv_obj_set_width(wrapped, 100);
  // Widths and heights are worked out by the layout, so they are read after it has run.
  lv_obj_update_layout(scr);
  EXPECT_EQ(lv_obj_get_width(fit), lv_text_get_width(text, uint32_t(strlen(text)), &lv_font_ark_regular_10, 0));
  EXPECT_EQ(lv_obj_get_height(fit), 10);
  lv_point_t size;
  lv_text_get_size(&size, text, &lv_font_ark_regular_10, 0, 0, 100, LV_TEXT_FLAG_NONE);
  // Guards the comparison below: if the text fitted on one line, equal heights would say nothing
  // about wrapping.
  EXPECT_GT(size.y, 10);
  EXPECT_LE(size.x, 100);
  EXPECT_EQ(lv_obj_get_width(wrapped), 100);
  EXPECT_EQ(lv_obj_get_height(wrapped), size.y);
  // A new text resizes a content-sized label at the next layout.
  lv_label_set_text(fit, "ab");
  lv_obj_update_layout(scr);
  EXPECT_EQ(lv_obj_get_width(fit), lv_text_get_width("ab", 2, &lv_font_ark_regular_10, 0));
}

// Two labels in the same circular mode, one narrower than its text and one wider. Just the first
// may move, and it has to do so at the default speed.
TEST_F(LabelFixture, ScrollsOnlyWhenTheTextIsWider) {
  lv_obj_t* narrow = lv_label_create(scr);
  lv_label_set_text(narrow, "scrolling text");
  lv_label_set_long_mode(narrow, LV_LABEL_LONG_SCROLL_CIRCULAR);
  lv_obj_set_width(narrow, 30);
  lv_obj_t* wide = lv_label_create(scr);
  lv_label_set_text(wide, "fits");
  lv_label_set_long_mode(wide, LV_LABEL_LONG_SCROLL_CIRCULAR);
  lv_obj_set_width(wide, 100);
  lv_refr_now(d.disp);
  run_for(1000);
  // A label's struct begins with its lv_obj_t, so the object pointer can be read as the label to
  // reach the offset, for which no getter is used here.
  auto* n = reinterpret_cast<lv_label_t*>(narrow);
  auto* w = reinterpret_cast<lv_label_t*>(wide);
  EXPECT_EQ(w->ofs_x, 0);
  // The text moves left, so the offset is negative. After 1000 ms it has to lie within 2 pixels of
  // the default speed, which these two lines check from both sides.
  EXPECT_LT(n->ofs_x, -(LV_LABEL_DEF_SCROLL_SPEED - 2));  // about the speed in a second
  EXPECT_GT(n->ofs_x, -(LV_LABEL_DEF_SCROLL_SPEED + 2));
  // Deleting the label stops its animation.
  lv_obj_delete(narrow);
  // Zero covers both labels: the wide one did not start an animation, and the narrow one's went
  // with it. One left running would go on writing to a deleted object.
  EXPECT_EQ(lv_anim_count_running(), 0);
}

// ---- Images -----------------------------------------------------------------

struct ImageFixture : LabelFixture {
  // Adds the files on drive T: to the label fixture's display and screen.
  void SetUp() override {
    LabelFixture::SetUp();
    install_files();
  }
};

// Copies data_size bytes, so the palette of an indexed image and the padding of its rows are
// compared along with the pixels.
std::vector<uint8_t> pixels(const lv_image_dsc_t& d) { return std::vector<uint8_t>(d.data, d.data + d.data_size); }

// Decodes straight from memory, without the drive. Each case gives a file and the descriptor
// expected from it. A stride of 0 in the file means tightly packed rows, so RGB888 two pixels wide
// comes out with 6. The premultiplied flag changes the reported format and leaves the four bytes
// as they are.
TEST_F(ImageFixture, EveryFormatDecodesToItsPixels) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    lv_color_format_t cf;
    uint16_t w, h, stride;
    std::vector<uint8_t> want;
    // clang-format off
  } cases[] = {
      {"rgb888", bin(LV_COLOR_FORMAT_RGB888, 2, 1, 0, {1, 2, 3, 4, 5, 6}), LV_COLOR_FORMAT_RGB888, 2, 1, 6,
       {1, 2, 3, 4, 5, 6}},
      {"rgb888 padded rows", bin(LV_COLOR_FORMAT_RGB888, 1, 2, 4, {1, 2, 3, 0, 4, 5, 6, 0}), LV_COLOR_FORMAT_RGB888, 1, 2,
       4, {1, 2, 3, 0, 4, 5, 6, 0}},
      {"l8", bin(LV_COLOR_FORMAT_L8, 3, 1, 3, {0, 128, 255}), LV_COLOR_FORMAT_L8, 3, 1, 3, {0, 128, 255}},
      {"argb8888", bin(LV_COLOR_FORMAT_ARGB8888, 1, 1, 4, {10, 20, 30, 40}), LV_COLOR_FORMAT_ARGB8888, 1, 1, 4,
       {10, 20, 30, 40}},
      {"argb8888 premultiplied", bin(LV_COLOR_FORMAT_ARGB8888, 1, 1, 4, {10, 20, 30, 40}, LV_IMAGE_FLAGS_PREMULTIPLIED),
       LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED, 1, 1, 4, {10, 20, 30, 40}},
      {"i1 with palette", ring_bin(), LV_COLOR_FORMAT_I1, 5, 5, 1,
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x88, 0x88, 0x88, 0x70}},
      // PNG: RGBA becomes B, G, R, A.
      {"png", png(2, 1, {255, 0, 0, 255, 0, 0, 255, 7}), LV_COLOR_FORMAT_ARGB8888, 2, 1, 8,
       {0, 0, 255, 255, 255, 0, 0, 7}},
  };
  // clang-format on
  for (const Case& c : cases) {
    lv_image_dsc_t d;
    // ASSERT, since the checks below would read a descriptor that a failed decode left empty.
    ASSERT_EQ(lv_image_file_decode(c.file.data(), uint32_t(c.file.size()), &d), LV_RESULT_OK) << c.name;
    EXPECT_EQ(d.header.magic, LV_IMAGE_HEADER_MAGIC) << c.name;
    EXPECT_EQ(d.header.cf, c.cf) << c.name;
    EXPECT_EQ(d.header.w, c.w) << c.name;
    EXPECT_EQ(d.header.h, c.h) << c.name;
    EXPECT_EQ(d.header.stride, c.stride) << c.name;
    EXPECT_EQ(pixels(d), c.want) << c.name;
    // A successful decode hands its data to the caller, to be released here. Clearing the pointer
    // makes a later look at the descriptor see that nothing is left.
    lv_image_file_free(&d);
    EXPECT_EQ(d.data, nullptr);
  }
}

TEST_F(ImageFixture, BrokenFilesAreRefusedAndLeaveNothing) {
  // A stride of 0 and 2 x 2 pixels of three bytes need 12 bytes, which is just what the body has.
  // The cases below cut or alter this file, so each refusal comes from the one change.
  std::vector<uint8_t> good = bin(LV_COLOR_FORMAT_RGB888, 2, 2, 0, std::vector<uint8_t>(12, 9));
  std::vector<uint8_t> truncated_png = ramp_png();
  truncated_png.resize(truncated_png.size() / 2);
  std::vector<uint8_t> huge_png = png(1, 1, {0, 0, 0, 0});
  // The width in the header, beyond what may be decoded (the check sum is
  // no longer right either).
  huge_png[16] = 0x7F;
  // Each case breaks one rule. Some numbers behind them: two RGB888 pixels need 6 bytes, so a
  // stride of 5 is too short; 0xFFFF rows of 2 bytes need 131070 where 4 are given; an I1 image
  // needs 8 bytes of palette before its rows. The 0x2000 stride does hold 65535 one-bit pixels, so
  // that case is not refused for its stride.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    // clang-format off
  } cases[] = {
      {"empty", {}},
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
      {"wrong magic", [&] { auto f = good; f[0] = 0x18; return f; }()},
      {"unknown format", bin(0x0A, 2, 2, 0, std::vector<uint8_t>(64, 0))},
      {"zero width", bin(LV_COLOR_FORMAT_L8, 0, 2, 0, {1, 2})},
      {"size larger than the file", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"height larger than the file", bin(LV_COLOR_FORMAT_L8, 2, 0xFFFF, 2, {1, 2, 3, 4})},
      {"stride below a row", bin(LV_COLOR_FORMAT_RGB888, 2, 1, 5, std::vector<uint8_t>(16, 0))},
      {"i1 without its palette", bin(LV_COLOR_FORMAT_I1, 8, 1, 1, {0xFF})},
      {"too many pixels", bin(LV_COLOR_FORMAT_I1, 0xFFFF, 0xFFFF, 0x2000, {})},
      {"truncated png", truncated_png},
      {"png too large", huge_png},
  };
  // clang-format on
  for (const Case& c : cases) {
    lv_image_dsc_t d;
    // Filled with a pattern so that the zeros checked below must have been written by the decoder
    // and were not there by chance. Callers can then look at data alone after a failure.
    memset(&d, 0xAA, sizeof(d));
    EXPECT_EQ(lv_image_file_decode(c.file.data(), uint32_t(c.file.size()), &d), LV_RESULT_INVALID) << c.name;
    EXPECT_EQ(d.data, nullptr) << c.name;
    EXPECT_EQ(d.header.w, 0u) << c.name;
    EXPECT_EQ(d.data_size, 0u) << c.name;
  }
  lv_image_dsc_t none;
  EXPECT_EQ(lv_image_file_decode(nullptr, 0, &none), LV_RESULT_INVALID);
}

TEST_F(ImageFixture, AnImageWithoutAUsableFileHasNoSource) {
  std::vector<uint8_t> broken = ring_bin();
  // The file ends with one byte per row, so dropping one byte takes away the fifth row while the
  // header still announces it.
  broken.resize(broken.size() - 1);  // the last row cut short
  g_files["/broken.bin"] = broken;
  lv_obj_t* img = lv_image_create(scr);
  lv_image_set_src(img, "T:/ring.bin");
  lv_obj_update_layout(scr);
  EXPECT_STREQ(static_cast<const char*>(lv_image_get_src(img)), "T:/ring.bin");
  EXPECT_EQ(lv_obj_get_width(img), 5);
  EXPECT_EQ(lv_obj_get_height(img), 5);
  // As with the label's text, the argument points into what the image itself holds and has to
  // survive being replaced.
  lv_image_set_src(img, lv_image_get_src(img));  // its own path again
  EXPECT_STREQ(static_cast<const char*>(lv_image_get_src(img)), "T:/ring.bin");
  // Three ways to fail: no such file, a file that does not decode, and a letter for which no drive
  // is registered.
  for (const char* path : {"T:/missing.bin", "T:/broken.bin", "Q:/no/drive.bin"}) {
    // Starts each round from a working picture, so the null source below comes from the failed
    // path and is not left over from the round before.
    lv_image_set_src(img, "T:/ring.bin");
    lv_image_set_src(img, path);
    EXPECT_EQ(lv_image_get_src(img), nullptr) << path;
    lv_obj_update_layout(scr);
    // An image sized by its content shrinks to nothing along with its source, instead of keeping
    // the 5 pixels of the ring.
    EXPECT_EQ(lv_obj_get_width(img), 0) << path;
  }
  lv_refr_now(d.disp);  // draws nothing, and does not crash
  static const uint8_t px[3] = {1, 2, 3};
  // One RGB888 pixel: 1 x 1 with a stride of 3, then three bytes of data. It is static because the
  // image keeps the pointer, as the next check shows, so the descriptor has to outlive the object.
  static const lv_image_dsc_t dsc = {{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_RGB888, 0, 1, 1, 3, 0}, 3, px, nullptr};
  lv_image_set_src(img, &dsc);
  EXPECT_EQ(lv_image_get_src(img), &dsc);
  // A descriptor and a path both arrive as a plain pointer, so the kind has to be told from what
  // it points at.
  EXPECT_EQ(lv_image_src_get_type(&dsc), LV_IMAGE_SRC_VARIABLE);
  EXPECT_EQ(lv_image_src_get_type("C:/x.bin"), LV_IMAGE_SRC_FILE);
}

// ---- Canvases, bars, QR codes -----------------------------------------------------

TEST_F(LabelFixture, CanvasPixelsGoStraightIntoTheBuffer) {
  uint8_t buf[4 * 2 * 3] = {};
  lv_obj_t* c = lv_canvas_create(scr);
  lv_canvas_set_buffer(c, buf, 4, 2, LV_COLOR_FORMAT_RGB888);
  // Draws what creating the canvas has marked, so the count taken next is a settled starting
  // point.
  lv_refr_now(d.disp);
  uint32_t pending = lv_display_get_invalidated_count(d.disp);
  lv_canvas_set_px_no_invalidate(c, 0, 0, lv_color_hex(0x112233), LV_OPA_COVER);
  EXPECT_EQ(buf[0], 0x33);  // blue, green, red
  EXPECT_EQ(buf[1], 0x22);
  EXPECT_EQ(buf[2], 0x11);
  // The pixel is in the buffer, yet no area was marked for redrawing. Whoever uses this call has
  // to invalidate the canvas once after a batch of pixels.
  EXPECT_EQ(lv_display_get_invalidated_count(d.disp), pending);
  uint8_t before[sizeof(buf)];
  memcpy(before, buf, sizeof(buf));
  // The nearest points beyond each edge: right, bottom, left and top. Unchecked, (4, 0) would land
  // on the first pixel of the second row and (0, 2) just past the buffer.
  for (auto [x, y] : {std::pair{4, 0}, {0, 2}, {-1, 0}, {0, -1}})
    lv_canvas_set_px(c, x, y, lv_color_white(), LV_OPA_COVER);
  EXPECT_EQ(memcmp(before, buf, sizeof(buf)), 0) << "outside the buffer nothing changes";
  lv_canvas_set_px(c, 3, 1, lv_color_white(), LV_OPA_COVER);
  // (3, 1) is the last pixel, at bytes 21 to 23 of 24, so the corner of the buffer can still be
  // reached.
  EXPECT_EQ(buf[sizeof(buf) - 1], 0xFF);
  // The plain call marks the area as well, in contrast to the one above.
  EXPECT_GT(lv_display_get_invalidated_count(d.disp), pending);
}

// An opaque plain rectangle through a canvas's layer, in each buffer format:
// whole pixels of the format's size, the rest of the buffer untouched.
TEST_F(LabelFixture, APlainRectangleOnACanvasFillsWholePixels) {
  const struct {
    lv_color_format_t cf;
    // Colour bytes run blue, green, red, then alpha. The grey value is taken from
    // lv_color_luminance, so the test holds whatever weights that function uses.
    std::vector<uint8_t> px;  // one filled pixel
  } cases[] = {{LV_COLOR_FORMAT_RGB888, {0x33, 0x22, 0x11}},
               {LV_COLOR_FORMAT_L8, {lv_color_luminance(lv_color_hex(0x112233))}},
               {LV_COLOR_FORMAT_ARGB8888, {0x33, 0x22, 0x11, 0xFF}}};
  for (const auto& k : cases) {
    // Bytes per pixel, taken from the expected pixel: 3, 1 and 4. The buffer is exactly 4 x 2 of
    // them, without padding between the rows.
    const uint32_t size = uint32_t(k.px.size());
    std::vector<uint8_t> buf(4 * 2 * size, 0);
    lv_obj_t* c = lv_canvas_create(scr);
    lv_canvas_set_buffer(c, buf.data(), 4, 2, k.cf);
    lv_layer_t layer;
    lv_canvas_init_layer(c, &layer);
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = lv_color_hex(0x112233);
    // Columns 1 and 2 of both rows, both corners included. A column on each side stays free, where
    // a write of the wrong width would show.
    lv_area_t r{1, 0, 2, 1};
    lv_draw_rect(&layer, &dsc, &r);
    lv_canvas_finish_layer(c, &layer);
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 4; ++x) {
        // Cuts one pixel out of the buffer: for x = 2, y = 1 in RGB888 that is (4 + 2) * 3 = 18,
        // up to but not including 21.
        std::vector<uint8_t> got(buf.begin() + (y * 4 + x) * size, buf.begin() + (y * 4 + x + 1) * size);
        EXPECT_EQ(got, x == 1 || x == 2 ? k.px : std::vector<uint8_t>(size, 0)) << size << " bytes, " << x << "," << y;
      }
    }
    // The canvas refers to buf, which ends with this round of the loop, so it goes first.
    lv_obj_delete(c);
  }
}

TEST_F(LabelFixture, BarValuesStayInTheRange) {
  lv_obj_t* b = lv_bar_create(scr);
  lv_bar_set_range(b, 10, 20);
  // Values beyond either end are clamped, 25 to 20 and -5 to 10, and not refused.
  lv_bar_set_value(b, 25, LV_ANIM_OFF);
  EXPECT_EQ(lv_bar_get_value(b), 20);
  lv_bar_set_value(b, -5, LV_ANIM_OFF);
  EXPECT_EQ(lv_bar_get_value(b), 10);
  lv_bar_set_range(b, 5, 5);  // no range: ignored
  EXPECT_EQ(lv_bar_get_min_value(b), 10);
  EXPECT_EQ(lv_bar_get_max_value(b), 20);
  // From 10, where the clamped value left it, so there is a distance to animate.
  lv_bar_set_value(b, 20, LV_ANIM_ON);
  EXPECT_EQ(lv_anim_count_running(), 1);
  run_for(250);
  EXPECT_EQ(lv_anim_count_running(), 0);
  // The value as drawn, which the animation moves. Once it has ended it has to be the target
  // itself, without a rounding rest.
  EXPECT_EQ(reinterpret_cast<lv_bar_t*>(b)->shown, 20);
}

// A bar taller than wide fills from the bottom, inside its paddings.
TEST_F(LabelFixture, ATallBarFillsFromTheBottom) {
  lv_obj_t* b = lv_bar_create(scr);
  lv_obj_set_size(b, 4, 12);
  lv_obj_set_pos(b, 0, 0);
  // Takes one pixel off each side, which leaves a content of 2 x 10 in the 4 x 12 bar: columns 1
  // and 2, rows 1 to 10.
  lv_obj_set_style_pad_all(b, 1, 0);
  // Hides the track, so that every lit pixel belongs to the indicator.
  lv_obj_set_style_bg_opa(b, LV_OPA_TRANSP, 0);
  lv_obj_set_style_bg_color(b, lv_color_white(), LV_PART_INDICATOR);
  lv_obj_set_style_bg_opa(b, LV_OPA_COVER, LV_PART_INDICATOR);
  lv_bar_set_value(b, 50, LV_ANIM_OFF);
  lv_refr_now(d.disp);
  // The frame of this grey display has one byte per pixel and 160 to a row.
  auto px = [&](int x, int y) { return int(d.frame[size_t(y) * 160 + x]); };
  for (int y = 0; y < 12; ++y) {
    bool lit = y >= 6 && y <= 10;  // 5 of the 10 content rows, the lowest
    for (int x = 0; x < 4; ++x) EXPECT_EQ(px(x, y), lit && x >= 1 && x <= 2 ? 255 : 0) << x << "," << y;
  }
}

TEST_F(LabelFixture, AQrCodeTooLongIsRefused) {
  lv_obj_t* q = lv_qrcode_create(scr);
  lv_qrcode_set_size(q, 30);
  EXPECT_EQ(lv_qrcode_update(q, "hello", 5), LV_RESULT_OK);
  EXPECT_NE(lv_image_get_src(q), nullptr);
  std::string too_long(3000, 'x');  // beyond the largest code at the lowest correction
  // The refusal also takes away the code of "hello" drawn before, so an outdated code cannot stay
  // on the display as if it were the new one.
  EXPECT_EQ(lv_qrcode_update(q, too_long.data(), uint32_t(too_long.size())), LV_RESULT_INVALID);
  EXPECT_EQ(lv_image_get_src(q), nullptr);
  // Far beyond any code as well, to check that the length is refused before it can outgrow a
  // buffer or a smaller integer type.
  std::string huge(100000, 'y');
  EXPECT_EQ(lv_qrcode_update(q, huge.data(), uint32_t(huge.size())), LV_RESULT_INVALID);
  // Drawing has to cope with a code that has no picture.
  lv_refr_now(d.disp);
}

// ---- Themes -------------------------------------------------------------------

// Stand-ins for the firmware's widget classes, known to the themes by name.
const lv_obj_class_t kMenuItemClass = {&lv_obj_class,    nullptr, nullptr, nullptr, "menu-item", 0, 0, 0, 0,
                                       sizeof(lv_obj_t), 0};
const lv_obj_class_t kLabelClass = {&lv_obj_class,    nullptr, nullptr, nullptr, "widget-label", 0, 0, 0, 0,
                                    sizeof(lv_obj_t), 0};
// Left out of lv_theme_tavo_add_classes below, so it shows what happens to a class that the themes
// do not know.
const lv_obj_class_t kOtherClass = {&lv_obj_class,    nullptr, nullptr, nullptr, "widget-other", 0, 0, 0, 0,
                                    sizeof(lv_obj_t), 0};

// Creates an object of a class that has no create function of its own. The second call is needed
// too: it is the step that applies the display's theme and runs the constructors.
lv_obj_t* of_class(const lv_obj_class_t* c, lv_obj_t* parent) {
  lv_obj_t* o = lv_obj_class_create_obj(c, parent);
  lv_obj_class_init_obj(o);
  return o;
}

// Two displays live side by side, each with its own theme, while the classes are registered once
// for both. The order matters: an object gets its styles when it is created, so themes and classes
// have to be in place before the first one.
TEST(GfxTheme, EachDisplayStylesByExactClass) {
  start();
  TestDisplay back, front;
  back.create(160, 80, LV_COLOR_FORMAT_L8);
  front.create(72, 16, LV_COLOR_FORMAT_RGB888);
  lv_theme_t* back_theme = lv_theme_back_alloc(back.disp);
  lv_theme_t* front_theme = lv_theme_front_alloc(front.disp);
  lv_display_set_theme(back.disp, back_theme);
  lv_display_set_theme(front.disp, front_theme);
  lv_theme_tavo_add_classes({{ThemeTavoRoleMenuItem, &kMenuItemClass}, {ThemeTavoRoleLabel, &kLabelClass}});
  EXPECT_EQ(back_theme->font_small, &lv_font_tiny5_8);
  EXPECT_EQ(back_theme->font_normal, &lv_font_ark_regular_10);
  EXPECT_EQ(back_theme->font_large, &lv_font_ark_regular_10);
  EXPECT_EQ(front_theme->font_small, &lv_font_tiny_6);
  EXPECT_EQ(front_theme->font_normal, &lv_font_tiny5_8);
  EXPECT_EQ(front_theme->font_large, &lv_font_ark_numerals_regular_10);

  lv_display_set_default(back.disp);
  // A screen without a parent goes to the default display, set just above. The display's first
  // screen was made before the theme was set, so a new one is needed to see the theme's screen
  // style.
  lv_obj_t* back_scr = lv_obj_create(nullptr);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(back_scr, LV_PART_MAIN)), 0xFF000000u);
  EXPECT_EQ(lv_obj_get_style_bg_opa(back_scr, LV_PART_MAIN), LV_OPA_COVER);
  EXPECT_EQ(lv_obj_get_style_width(back_scr, LV_PART_SCROLLBAR), 3);
  lv_obj_t* plain = lv_obj_create(back_scr);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(plain, LV_PART_MAIN)), 0xFFAAAAAAu);
  EXPECT_EQ(lv_obj_get_style_text_font(plain, LV_PART_MAIN), &lv_font_ark_regular_10);
  lv_obj_t* item = of_class(&kMenuItemClass, back_scr);
  EXPECT_EQ(lv_obj_get_style_radius(item, LV_PART_MAIN), 4);
  EXPECT_EQ(lv_obj_get_style_bg_opa(item, LV_PART_MAIN), LV_OPA_TRANSP);
  // The styles for the focused state were added at creation. The state just selects them, so the
  // colours change without the theme being asked again.
  lv_obj_add_state(item, LV_STATE_FOCUSED);  // inverted on focus
  EXPECT_EQ(lv_obj_get_style_bg_opa(item, LV_PART_MAIN), LV_OPA_COVER);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(item, LV_PART_MAIN)), 0xFF000000u);
  lv_obj_t* label = of_class(&kLabelClass, back_scr);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(label, LV_PART_MAIN)), 0xFFFFFFFFu);
  // Placed inside plain, whose grey text it inherits.
  lv_obj_t* other = of_class(&kOtherClass, plain);  // not listed: no style, the parent's text
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(other, LV_PART_MAIN)), 0xFFAAAAAAu);
  lv_obj_t* bar = lv_bar_create(back_scr);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(bar, LV_PART_INDICATOR)), 0xFFFFFFFFu);

  // The parent decides which theme applies: the default display is still the back here, but this
  // object lies on the front's screen.
  lv_obj_t* front_item = of_class(&kMenuItemClass, lv_display_get_screen_active(front.disp));
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(front_item, LV_PART_MAIN)), 0xFF666666u);
  EXPECT_EQ(lv_obj_get_style_text_font(front_item, LV_PART_MAIN), &lv_font_tiny5_8);
  lv_obj_add_state(front_item, LV_STATE_FOCUSED);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(front_item, LV_PART_MAIN)), 0xFFFFFFFFu);
  // Focus brightens the text on the front and leaves the background clear, where the back inverts
  // the whole item.
  EXPECT_EQ(lv_obj_get_style_bg_opa(front_item, LV_PART_MAIN), LV_OPA_TRANSP);
  // The objects go before their themes' styles.
  lv_display_delete(back.disp);
  // Cleared so that TestDisplay does not go on holding a display that is already deleted.
  back.disp = nullptr;
  lv_display_delete(front.disp);
  front.disp = nullptr;
  lv_theme_tavo_free(back_theme);
  lv_theme_tavo_free(front_theme);
}

// Every class the themes style, on each display: one property that its
// styles set, read in the state that adds it. A class missing from a
// theme's table reads the default instead.
constexpr int kPlainObject = -1;
// Like kPlainObject, this marks a row whose object comes from LVGL's own create function, so no
// class has to be registered for it.
constexpr int kBar = -2;
// One expectation about one display's theme. The getter returns every property as int32_t, which
// lets sizes, colours, opacities and enum values share one table and one comparison.
struct ThemeProbe {
  bool back;
  int role;  // a ThemeTavoRole, kPlainObject or kBar
  // Added after the object is created; 0 is the default state and adds nothing.
  lv_state_t state;
  lv_part_t part;
  int32_t (*get)(const lv_obj_t*, lv_part_t);
  int32_t want;
};

// Drops the alpha byte: 0xFFAAAAAA becomes 0xAAAAAA, which fits a positive int32_t and can be
// written in the table as a plain colour.
int32_t text_rgb(const lv_obj_t* o, lv_part_t p) {
  return int32_t(lv_color_to_u32(lv_obj_get_style_text_color(o, p)) & 0xFFFFFF);
}
int32_t bg_rgb(const lv_obj_t* o, lv_part_t p) {
  return int32_t(lv_color_to_u32(lv_obj_get_style_bg_color(o, p)) & 0xFFFFFF);
}
// Builds the getter's name from the property, so THEME_GETTER(width) calls lv_obj_get_style_width.
// The lambda captures nothing, which is what allows it to become the plain function pointer that
// ThemeProbe holds.
#define THEME_GETTER(prop) [](const lv_obj_t* o, lv_part_t p) { return int32_t(lv_obj_get_style_##prop(o, p)); }

// The back's rows come first, then the front's. A role usually stands in both halves with
// different values, such as a menu's pad_right of 8 and 0, so mixing up the two themes shows. Rows
// with a state test a style that applies just in that state. A role newly styled by a theme needs
// a row here.
const ThemeProbe kThemeProbes[] = {
    {true, kPlainObject, 0, LV_PART_MAIN, text_rgb, 0xAAAAAA},
    {true, kPlainObject, 0, LV_PART_SCROLLBAR, THEME_GETTER(width), 3},
    {true, kBar, 0, LV_PART_INDICATOR, text_rgb, 0xFFFFFF},
    {true, ThemeTavoRoleWidget, 0, LV_PART_SCROLLBAR, THEME_GETTER(width), 3},
    {true, ThemeTavoRoleLabel, 0, LV_PART_MAIN, text_rgb, 0xFFFFFF},
    {true, ThemeTavoRoleMenu, 0, LV_PART_MAIN, THEME_GETTER(pad_right), 8},
    {true, ThemeTavoRoleMenuItem, LV_STATE_FOCUSED, LV_PART_MAIN, bg_rgb, 0xFFFFFF},
    {true, ThemeTavoRoleMenuIcon, 0, LV_PART_MAIN, THEME_GETTER(margin_right), 6},
    {true, ThemeTavoRoleMenuSublabel, LV_STATE_FOCUSED, LV_PART_MAIN, THEME_GETTER(bg_opa), LV_OPA_COVER},
    {true, ThemeTavoRoleMenuArrow, 0, LV_PART_MAIN, THEME_GETTER(pad_top), 1},
    {true, ThemeTavoRoleSubmenu, 0, LV_PART_MAIN, THEME_GETTER(pad_row), 2},
    {true, ThemeTavoRoleSubmenuItem, 0, LV_PART_MAIN, THEME_GETTER(pad_column), 3},
    {true, ThemeTavoRoleSubmenuCursor, 0, LV_PART_MAIN, THEME_GETTER(margin_right), -3},
    {true, ThemeTavoRoleVarItemList, 0, LV_PART_MAIN, THEME_GETTER(pad_right), 8},
    {true, ThemeTavoRoleVarItem, LV_STATE_FOCUSED, LV_PART_MAIN, text_rgb, 0x000000},
    {true, ThemeTavoRoleVarItemEditor, 0, LV_PART_MAIN, THEME_GETTER(pad_column), 4},
    {true, ThemeTavoRoleVarItemCursor, 0, LV_PART_MAIN, THEME_GETTER(margin_right), -3},
    {true, ThemeTavoRoleVarItemArrow, LV_STATE_DISABLED, LV_PART_MAIN, text_rgb, 0xAAAAAA},
    {true, ThemeTavoRoleTimerCard, 0, LV_PART_MAIN, THEME_GETTER(pad_row), 8},
    {true, ThemeTavoRoleTitleCard, 0, LV_PART_MAIN, THEME_GETTER(pad_column), 6},
    {true, ThemeTavoRoleTitleCardLabel, 0, LV_PART_MAIN, THEME_GETTER(translate_y), 2},
    {true, ThemeTavoRoleQrCode, 0, LV_PART_MAIN, THEME_GETTER(pad_left), 4},
    {true, ThemeTavoRoleProgressBar, 0, LV_PART_MAIN, THEME_GETTER(bg_opa), 51},
    {true, ThemeTavoRoleProgressBarFill, 0, LV_PART_MAIN, bg_rgb, 0xFFFFFF},
    {true, ThemeTavoRoleSliderView, 0, LV_PART_MAIN, THEME_GETTER(flex_flow), LV_FLEX_FLOW_COLUMN_REVERSE},
    {true, ThemeTavoRoleSliderViewBar, 0, LV_PART_MAIN, THEME_GETTER(margin_top), -2},
    {true, ThemeTavoRoleSliderViewImage, 0, LV_PART_MAIN, THEME_GETTER(translate_x), 0},
    {true, ThemeTavoRoleSliderViewTextContainer, 0, LV_PART_MAIN, THEME_GETTER(pad_column), 3},
    {true, ThemeTavoRoleSliderViewArrowLabel, LV_STATE_DISABLED, LV_PART_MAIN, text_rgb, 0x444444},
    {true, ThemeTavoRoleStatusView, 0, LV_PART_MAIN, text_rgb, 0xAAAAAA},
    {true, ThemeTavoRoleStatusViewIcon, 0, LV_PART_MAIN, THEME_GETTER(y), -15},
    {true, ThemeTavoRoleStatusViewHeader, 0, LV_PART_MAIN, THEME_GETTER(y), 2},
    {true, ThemeTavoRoleStatusViewAdditionalText, 0, LV_PART_MAIN, THEME_GETTER(y), 15},
    {true, ThemeTavoRoleTimerLabel, 0, LV_PART_MAIN, THEME_GETTER(pad_row), 0},
    {false, kPlainObject, 0, LV_PART_MAIN, text_rgb, 0x666666},
    {false, kBar, 0, LV_PART_INDICATOR, text_rgb, 0xFFFFFF},
    {false, ThemeTavoRoleWidget, 0, LV_PART_MAIN, text_rgb, 0x666666},
    {false, ThemeTavoRoleLabel, 0, LV_PART_MAIN, text_rgb, 0xFFFFFF},
    {false, ThemeTavoRoleMenu, 0, LV_PART_MAIN, THEME_GETTER(pad_right), 0},
    {false, ThemeTavoRoleMenuItem, LV_STATE_FOCUSED, LV_PART_MAIN, text_rgb, 0xFFFFFF},
    {false, ThemeTavoRoleMenuIcon, 0, LV_PART_MAIN, THEME_GETTER(margin_right), 2},
    {false, ThemeTavoRoleMenuSublabel, 0, LV_PART_MAIN, THEME_GETTER(max_width), 26},
    {false, ThemeTavoRoleMenuArrow, 0, LV_PART_MAIN, THEME_GETTER(pad_left), 1},
    {false, ThemeTavoRoleSubmenu, 0, LV_PART_MAIN, THEME_GETTER(pad_row), 1},
    {false, ThemeTavoRoleSubmenuItem, LV_STATE_FOCUSED, LV_PART_MAIN, text_rgb, 0xFFFFFF},
    {false, ThemeTavoRoleSubmenuCursor, 0, LV_PART_MAIN, THEME_GETTER(pad_left), 2},
    {false, ThemeTavoRoleVarItemList, 0, LV_PART_MAIN, text_rgb, 0x666666},
    {false, ThemeTavoRoleVarItem, LV_STATE_FOCUSED, LV_PART_MAIN, text_rgb, 0xFFFFFF},
    {false, ThemeTavoRoleVarItemEditor, 0, LV_PART_MAIN, THEME_GETTER(pad_column), 2},
    {false, ThemeTavoRoleVarItemCursor, 0, LV_PART_MAIN, THEME_GETTER(pad_right), 1},
    {false, ThemeTavoRoleVarItemArrow, LV_STATE_DISABLED, LV_PART_MAIN, text_rgb, 0x666666},
    {false, ThemeTavoRoleTimerCard, 0, LV_PART_MAIN, THEME_GETTER(pad_row), 0},
    {false, ThemeTavoRoleTimerLabel, 0, LV_PART_MAIN, THEME_GETTER(pad_row), 1},
    {false, ThemeTavoRoleTitleCard, 0, LV_PART_MAIN, THEME_GETTER(pad_column), 2},
    {false, ThemeTavoRoleAnimTitleCard, 0, LV_PART_MAIN, THEME_GETTER(pad_column), 2},
    {false, ThemeTavoRoleProgressBar, 0, LV_PART_MAIN, bg_rgb, 0x333333},
    {false, ThemeTavoRoleProgressBarFill, 0, LV_PART_MAIN, THEME_GETTER(bg_grad_dir), LV_GRAD_DIR_HOR},
    {false, ThemeTavoRoleSliderView, 0, LV_PART_MAIN, THEME_GETTER(pad_left), 1},
    {false, ThemeTavoRoleSliderViewBar, 0, LV_PART_MAIN, THEME_GETTER(margin_top), 0},
    {false, ThemeTavoRoleSliderViewImage, 0, LV_PART_MAIN, THEME_GETTER(translate_x), 1},
    {false, ThemeTavoRoleSliderViewTextContainer, 0, LV_PART_MAIN, THEME_GETTER(translate_x), -1},
    {false, ThemeTavoRoleSliderViewArrowLabel, LV_STATE_DISABLED, LV_PART_MAIN, THEME_GETTER(text_opa), 127},
    {false, ThemeTavoRoleStatusView, 0, LV_PART_MAIN, text_rgb, 0x666666},
    {false, ThemeTavoRoleStatusViewIcon, 0, LV_PART_MAIN, THEME_GETTER(align), LV_ALIGN_LEFT_MID},
    {false, ThemeTavoRoleStatusViewHeader, 0, LV_PART_MAIN, THEME_GETTER(x), 10},
    {false, ThemeTavoRoleStatusViewAdditionalText, 0, LV_PART_MAIN, text_rgb, 0x666666},
};
#undef THEME_GETTER

TEST(GfxTheme, EveryStyledClassGetsItsDisplaysStyles) {
  start();
  TestDisplay back, front;
  back.create(160, 80, LV_COLOR_FORMAT_L8);
  front.create(72, 16, LV_COLOR_FORMAT_RGB888);
  // Index 0 is the front and 1 the back; the calls that set and free the themes rely on it.
  lv_theme_t* themes[2] = {lv_theme_front_alloc(front.disp), lv_theme_back_alloc(back.disp)};
  lv_display_set_theme(front.disp, themes[0]);
  lv_display_set_theme(back.disp, themes[1]);
  // Holds each class at a fixed address. Objects and themes keep pointers to the classes, so they
  // must not move when the vector grows, and they have to outlive the displays deleted at the end.
  std::vector<std::unique_ptr<lv_obj_class_t>> classes;
  for (const ThemeProbe& probe : kThemeProbes) {
    // One test covers the whole table, so a failure has to say which display and role it belongs
    // to.
    SCOPED_TRACE(std::string(probe.back ? "back " : "front ") + "role " + std::to_string(probe.role));
    lv_display_t* disp = probe.back ? back.disp : front.disp;
    lv_display_set_default(disp);
    lv_obj_t* screen = lv_display_get_screen_active(disp);
    lv_obj_t* obj = nullptr;
    if (probe.role == kPlainObject) {
      obj = lv_obj_create(screen);
    } else if (probe.role == kBar) {
      obj = lv_bar_create(screen);
    } else {
      // A fresh class for every row, so that a role tested on both displays, or twice on one, does
      // not lean on an earlier registration.
      classes.push_back(std::make_unique<lv_obj_class_t>(
          lv_obj_class_t{&lv_obj_class, nullptr, nullptr, nullptr, "probe", 0, 0, 0, 0, sizeof(lv_obj_t), 0}));
      // Before the object is created, since that is when the theme looks up its class.
      lv_theme_tavo_add_classes({{ThemeTavoRole(probe.role), classes.back().get()}});
      obj = of_class(classes.back().get(), screen);
    }
    if (probe.state != 0) lv_obj_add_state(obj, probe.state);
    EXPECT_EQ(probe.get(obj, probe.part), probe.want);
  }
  // Deletes every object made in the loop along with its display. After that nothing refers to the
  // styles freed below, or to the classes that go with the vector.
  lv_display_delete(back.disp);
  back.disp = nullptr;
  lv_display_delete(front.disp);
  front.disp = nullptr;
  lv_theme_tavo_free(themes[0]);
  lv_theme_tavo_free(themes[1]);
}

}  // namespace
