// Times the graphics library on busy frames of both displays, each frame
// drawn from a full invalidation, in a firmware thread over the kernel (so
// the draw thread "swdraw" renders and the firmware heap pays), and prints
// the host time per frame and the firmware heap the scene uses.
#include <lodepng.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_mode.h"
#include "kernel/kernel_controller.h"
#include "kova/core/kernel.h"
#include "kova/core/memmgr.h"
#include "kova/core/thread.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal.h"
#include "lv_font_tavo.h"
#include "lv_osal.h"
#include "lvgl.h"
#include "soc/host_chip.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kFrames = bench_pick(2000, 20);

// A 5 x 7 font whose glyphs are patterns made from the letter's code.
uint8_t g_glyphs[128][7];
// Letters from 128 up are refused, which keeps lookups inside g_glyphs. The others share one set
// of metrics, so only the pattern differs between them.
bool glyph_dsc(const lv_font_t*, lv_font_glyph_dsc_t* g, uint32_t letter, uint32_t) {
  if (letter >= 128) return false;
  *g = lv_font_glyph_dsc_t{6, 5, 7, 0, 0, 1};
  return true;
}
// Hands out the table itself, so bench_body must fill g_glyphs before the first text is drawn.
const uint8_t* glyph_bitmap(const lv_font_t*, uint32_t letter) { return letter < 128 ? g_glyphs[letter] : nullptr; }
const lv_font_t kFont = {glyph_dsc, glyph_bitmap, 8, 1, nullptr, nullptr, nullptr};

// Lets the base class handle the event first and stops if that reports the object as gone. On the
// main draw event it builds the descriptor from the object's styles, which is how the additive
// blend set in build_front takes effect, and takes the picture from the user data that make
// stored.
void image_event(const lv_obj_class_t* c, lv_event_t* e) {
  if (lv_obj_event_base(c, e) != LV_RESULT_OK || lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
  lv_obj_t* obj = lv_event_get_current_target_obj(e);
  lv_draw_image_dsc_t dsc;
  lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &dsc);
  dsc.src = lv_obj_get_user_data(obj);
  lv_draw_image(lv_event_get_layer(e), &dsc, &obj->coords);
}
// An instance is no larger than lv_obj_t because the class has no state of its own; the picture's
// descriptor travels in the user data.
const lv_obj_class_t image_class = {
    &lv_obj_class,    nullptr, nullptr, image_event, "bench-image", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0,
    sizeof(lv_obj_t), 0};
// Works like image_event, with a string in the user data. Only the pointer is kept, so the text
// must outlive the object; the callers pass string literals.
void text_event(const lv_obj_class_t* c, lv_event_t* e) {
  if (lv_obj_event_base(c, e) != LV_RESULT_OK || lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
  lv_obj_t* obj = lv_event_get_current_target_obj(e);
  lv_draw_label_dsc_t dsc;
  lv_obj_init_draw_label_dsc(obj, LV_PART_MAIN, &dsc);
  dsc.text = static_cast<const char*>(lv_obj_get_user_data(obj));
  lv_draw_label(lv_event_get_layer(e), &dsc, &obj->coords);
}
const lv_obj_class_t text_class = {
    &lv_obj_class,    nullptr, nullptr, text_event, "bench-text", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0,
    sizeof(lv_obj_t), 0};

// Creates the object from its class, then initialises it, the order LVGL needs before any property
// is set. The explicit size replaces the class's size-to-content default.
lv_obj_t* make(const lv_obj_class_t* c, lv_obj_t* parent, void* data, int32_t w, int32_t h) {
  lv_obj_t* o = lv_obj_class_create_obj(c, parent);
  lv_obj_class_init_obj(o);
  lv_obj_set_user_data(o, data);
  lv_obj_set_size(o, w, h);
  return o;
}
// The size is measured once with kFont and no letter spacing, so the object would not follow a
// later change of text. The const_cast only fits the string into the void pointer; text_event
// reads it back as const.
lv_obj_t* text(lv_obj_t* parent, const char* s, uint32_t color) {
  lv_obj_t* o = make(&text_class, parent, const_cast<char*>(s), lv_text_get_width(s, uint32_t(strlen(s)), &kFont, 0),
                     kFont.line_height);
  lv_obj_set_style_text_font(o, &kFont, 0);
  lv_obj_set_style_text_color(o, lv_color_hex(color), 0);
  return o;
}
lv_obj_t* box(lv_obj_t* parent, int32_t w, int32_t h, uint32_t color) {
  lv_obj_t* o = lv_obj_create(parent);
  lv_obj_set_size(o, w, h);
  lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
  lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
  return o;
}
// Stores the data pointer without copying, so the pixels must live as long as the image is drawn.
// That is why the callers keep both the buffers and the descriptors static.
lv_image_dsc_t image_dsc(lv_color_format_t cf, uint32_t w, uint32_t h, const uint8_t* data, uint32_t size) {
  lv_image_dsc_t d{};
  d.header.magic = LV_IMAGE_HEADER_MAGIC;
  d.header.cf = cf;
  d.header.w = w;
  d.header.h = h;
  d.data = data;
  d.data_size = size;
  return d;
}

// Reports the buffer free at once, since no panel receives it. The frame times therefore hold no
// transfer, and LVGL never waits for one.
void flush(lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); }

// Direct mode draws into a buffer of the full screen size: 72 x 16 x 3 = 3456 bytes for a front
// display, 160 x 80 x 1 = 12800 for the back. It is allocated between bench_body's heap readings,
// so it counts towards the scene's figure.
lv_display_t* display(int32_t w, int32_t h, lv_color_format_t cf) {
  lv_display_t* d = lv_display_create(w, h);
  lv_display_set_color_format(d, cf);
  uint32_t size = uint32_t(w * h) * lv_color_format_get_size(cf);
  lv_display_set_buffers(d, lv_malloc_zeroed(size), nullptr, size, LV_DISPLAY_RENDER_MODE_DIRECT);
  lv_display_set_flush_cb(d, flush);
  lv_obj_remove_flag(lv_display_get_screen_active(d), LV_OBJ_FLAG_SCROLLABLE);
  return d;
}

// Adapter to the signature that the animation calls with each new value.
void set_x(void* obj, int32_t v) { lv_obj_set_x(static_cast<lv_obj_t*>(obj), v); }

// The front: gradient, two text runs, an image, an animated bar.
void build_front(lv_obj_t* scr) {
  static uint8_t icon[12 * 12 * 4];
  // Premultiplied pixels need no colour above their alpha, which a/3, a/2 and a keep to. Pixel 10
  // has a = 70 and is stored as 23, 35, 70, 70.
  for (int i = 0; i < 12 * 12; ++i) {
    uint8_t a = uint8_t((i * 7) & 0xFF);
    icon[i * 4] = uint8_t(a / 3);
    icon[i * 4 + 1] = uint8_t(a / 2);
    icon[i * 4 + 2] = a;
    icon[i * 4 + 3] = a;
  }
  static lv_image_dsc_t icon_dsc = image_dsc(LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED, 12, 12, icon, sizeof(icon));
  lv_obj_t* bg = box(scr, 72, 16, 0x910000);
  lv_obj_set_style_bg_grad_color(bg, lv_color_hex(0x2020FF), 0);
  lv_obj_set_style_bg_grad_dir(bg, LV_GRAD_DIR_HOR, 0);
  lv_obj_set_style_radius(bg, 3, 0);
  lv_obj_t* row = lv_obj_create(bg);
  lv_obj_set_size(row, lv_pct(100), lv_pct(100));
  lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
  lv_obj_set_flex_align(row, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  lv_obj_set_style_pad_column(row, 2, 0);
  lv_obj_t* img = make(&image_class, row, &icon_dsc, 12, 12);
  lv_obj_set_style_blend_mode(img, LV_BLEND_MODE_ADDITIVE, 0);
  text(row, "24:59", 0xFFFFFF);
  lv_obj_t* t2 = text(row, "WORK", 0xFFFF00);
  // Partial opacity makes this run blend with the gradient, where the first text run is opaque.
  lv_obj_set_style_text_opa(t2, LV_OPA_80, 0);
  lv_obj_t* bar = box(scr, 70, 1, 0xFF7778);
  lv_obj_set_y(bar, 15);
  // A local is enough, as lv_anim_start copies it.
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, bar);
  lv_anim_set_exec_cb(&a, set_x);
  // The 70-pixel bar starts wholly off the left edge and slides in to x = 0. At 16 ms a frame one
  // pass takes 62.5 frames, so the full 2000 frames cover 32 passes.
  lv_anim_set_values(&a, -70, 0);
  lv_anim_set_duration(&a, 1000);
  lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
  lv_anim_start(&a);
}

// The back: a list of rows with text, a bordered card, an image, a bar.
void build_back(lv_obj_t* scr) {
  static uint8_t grey[24 * 24];
  for (int i = 0; i < 24 * 24; ++i) grey[i] = uint8_t((i % 24) * 10);
  static lv_image_dsc_t grey_dsc = image_dsc(LV_COLOR_FORMAT_L8, 24, 24, grey, sizeof(grey));
  // The seven rows fill the list exactly: 7 x 10 pixels, six gaps of 1 and padding of 2 at top and
  // bottom make 80. Its width of 148 leaves 12 for the bar at the right.
  lv_obj_t* list = box(scr, 148, 80, 0x101010);
  lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
  lv_obj_set_style_pad_all(list, 2, 0);
  lv_obj_set_style_pad_row(list, 1, 0);
  static const char* const rows[] = {"Wi-Fi", "Brightness", "Sound", "Matter", "Update", "Reboot", "About"};
  for (const char* r : rows) {
    lv_obj_t* row = box(list, lv_pct(100), 10, 0x303030);
    lv_obj_set_style_radius(row, 2, 0);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_left(row, 2, 0);
    text(row, r, 0xFFFFFF);
  }
  lv_obj_t* card = box(scr, 40, 40, 0x606060);
  // Puts the card at x 106 to 145, over the right part of the list and 2 pixels short of the bar,
  // so its rounded corners are drawn over the rows.
  lv_obj_align(card, LV_ALIGN_RIGHT_MID, -14, 0);
  lv_obj_set_style_radius(card, 6, 0);
  lv_obj_set_style_border_width(card, 2, 0);
  lv_obj_set_style_border_color(card, lv_color_hex(0xFFFFFF), 0);
  // Adds the work of masking the card's children to its rounded corners.
  lv_obj_set_style_clip_corner(card, true, 0);
  lv_obj_t* img = make(&image_class, card, &grey_dsc, 24, 24);
  lv_obj_center(img);
  lv_obj_t* bar = box(scr, 12, 80, 0x000000);
  lv_obj_align(bar, LV_ALIGN_RIGHT_MID, 0, 0);
  lv_obj_set_style_bg_grad_color(bar, lv_color_hex(0xFFFFFF), 0);
  lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_VER, 0);
}

// The 16 x 16 PNG file of the label frame's picture. It is encoded on the
// host before the kernel starts: LodePNG asks for 0 bytes on the way, which
// the firmware heap takes as a fault, as the device's does.
std::vector<uint8_t> g_png_file;
// Draws a colour ramp with an opaque disc in the middle and encodes it into g_png_file. The result
// is false on an encoder error.
bool make_png_file() {
  std::vector<uint8_t> rgba;
  for (unsigned y = 0; y < 16; ++y) {
    for (unsigned x = 0; x < 16; ++x) {
      // x - 8 wraps for x below 8, but its unsigned square still comes out right: x = 2 gives 36.
      // On row 8 that makes x = 2 opaque, while x = 1 gives 49 and is transparent.
      bool in = (x - 8) * (x - 8) + (y - 8) * (y - 8) < 49;
      rgba.insert(rgba.end(), {uint8_t(x * 16), uint8_t(y * 16), 200, uint8_t(in ? 255 : 0)});
    }
  }
  unsigned char* file = nullptr;
  size_t size = 0;
  unsigned error = lodepng_encode_memory(&file, &size, rgba.data(), 16, 16, LCT_RGBA, 8);
  if (error == 0) g_png_file.assign(file, file + size);
  // The vector holds its own copy by now, and a null pointer after a failed encode is harmless
  // here.
  free(file);
  return error == 0;
}

// A second front frame: three scrolling labels in the firmware's small font
// beside the picture decoded from the PNG file.
lv_image_dsc_t g_png_dsc;
bool g_png_decoded = false;
// Decodes the PNG into the global descriptor, which must outlive this call because the image
// object keeps a pointer to it. A failed decode does not stop the build; it is noted in
// g_png_decoded, which main checks after the run.
void build_front_labels(lv_obj_t* scr) {
  lv_result_t decoded = lv_image_file_decode(g_png_file.data(), uint32_t(g_png_file.size()), &g_png_dsc);
  g_png_decoded = decoded == LV_RESULT_OK;
  static const char* const lines[] = {"NEXT: REST 5 MIN", "WORK 25 MIN, 3 OF 4 DONE", "LONG BREAK AFTER THE FOURTH"};
  for (int i = 0; i < 3; ++i) {
    lv_obj_t* l = lv_label_create(scr);
    lv_obj_set_style_text_font(l, &lv_font_tiny_6, 0);
    lv_obj_set_style_text_color(l, lv_color_hex(i == 1 ? 0xFFFFFF : 0x999999), 0);
    // Only a text wider than the label scrolls, so the 54-pixel width set below matters. It also
    // leaves 2 pixels before the 16-pixel picture at x = 56, which ends at the screen's edge, 72.
    lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_label_set_text(l, lines[i]);
    lv_obj_set_width(l, 54);
    lv_obj_set_pos(l, 0, i * 5 + 1);
  }
  lv_obj_t* img = lv_image_create(scr);
  lv_image_set_src(img, &g_png_dsc);
  lv_obj_set_pos(img, 56, 0);
}

// LVGL's clock, moved only by time_frames, so the animations advance by the frame count and not by
// the speed of the host.
uint32_t g_tick = 0;
uint32_t tick() { return g_tick; }

// Full invalidation and one refresh each, the time stepping 16 ms.
double time_frames(lv_display_t* d) {
  lv_obj_t* scr = lv_display_get_screen_active(d);
  auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    // Without this LVGL would redraw only the areas that changed, such as the moving bar.
    lv_obj_invalidate(scr);
    g_tick += 16;
    lv_timer_handler();  // the animation step, then the refreshes
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kFrames;
}

// Filled by the bench thread and printed by main, which waits for done before it reads the
// figures.
struct Result {
  double front_ms, back_ms, labels_ms;
  size_t heap_lib, heap_front, heap_back, heap_labels;
  uint32_t labels_lit;  // bytes drawn in the last label frame, to show it is not empty
  bool done;
} g_result;

int32_t bench_body(void*) {
  // The mask keeps the top five bits, one for each pixel column, and 0x88 sets the first and
  // fifth, so no glyph row is blank. Letter 1, row 0 gives 37, or 0x25, which becomes 0xA8.
  for (int c = 0; c < 128; ++c)
    for (int r = 0; r < 7; ++r) g_glyphs[c][r] = uint8_t(((c * 37 + r * 11) & 0xF8) | 0x88);
  // First of five readings of the free heap. Each cost is the drop between two neighbouring
  // readings, so anything allocated between them is charged to that step.
  size_t free0 = memmgr_get_free_heap();
  lv_os_set_ops(&lv_osal_ops);
  lv_init();
  lv_font_set_default(&lv_font_tiny5_8);
  lv_tick_set_cb(tick);
  size_t free1 = memmgr_get_free_heap();
  lv_display_t* front = display(72, 16, LV_COLOR_FORMAT_RGB888);
  build_front(lv_display_get_screen_active(front));
  size_t free2 = memmgr_get_free_heap();
  lv_display_t* back = display(160, 80, LV_COLOR_FORMAT_L8);
  build_back(lv_display_get_screen_active(back));
  size_t free3 = memmgr_get_free_heap();
  lv_display_t* labels = display(72, 16, LV_COLOR_FORMAT_RGB888);
  build_front_labels(lv_display_get_screen_active(labels));
  size_t free4 = memmgr_get_free_heap();
  // Only one display refreshes per measurement.
  lv_timer_pause(lv_display_get_refr_timer(back));
  // With the back paused too, the front alone is redrawn in the first measurement. The front bar's
  // animation still steps during the later ones, but its display is not refreshed then.
  lv_timer_pause(lv_display_get_refr_timer(labels));
  // An untimed pass, so that work already due after building the scenes stays out of the front
  // figure.
  lv_timer_handler();
  g_result.front_ms = time_frames(front);
  lv_timer_pause(lv_display_get_refr_timer(front));
  lv_timer_resume(lv_display_get_refr_timer(back));
  g_result.back_ms = time_frames(back);
  lv_timer_pause(lv_display_get_refr_timer(back));
  lv_timer_resume(lv_display_get_refr_timer(labels));
  g_result.labels_ms = time_frames(labels);
  g_result.heap_labels = free3 - free4;
  const uint8_t* frame = lv_display_get_buf_active(labels);
  // Looks at all 3456 bytes of the only buffer, which was zeroed when allocated, so a count of 0
  // would mean that nothing visible was drawn.
  for (uint32_t i = 0; i < 72 * 16 * 3; ++i) g_result.labels_lit += frame[i] != 0 ? 1 : 0;
  g_result.heap_lib = free0 - free1;
  g_result.heap_front = free1 - free2;
  g_result.heap_back = free2 - free3;
  // Set after the last figure, as main may stop running the kernel once it sees it.
  g_result.done = true;
  return 0;
}

}  // namespace

int main() {
  if (!make_png_file()) {
    std::fprintf(stderr, "bench_gfx: the PNG file was not encoded\n");
    return 1;
  }
  KernelConfig config{true, true, 0};
  kernel_init(&config);
  HostChipConfig chip{};
  chip.log_level = -1;
  host_chip_configure(&chip);
  memmgr_reset_for_tests();
  kova_hal_init_core();
  kova_init();
  KovaThread* t = kova_thread_alloc_ex("bench", 8192, bench_body, nullptr);
  kova_thread_start(t);
  kernel_scheduler_start_detached();
  // The kernel runs from here until the bench thread is done. Reaching the limit ends the program
  // before any figure is printed.
  if (!kernel_run_until([](void*) { return g_result.done; }, nullptr, 3'600'000)) {
    std::fprintf(stderr, "bench_gfx: the bench thread did not finish\n");
    return 1;
  }
  // Can be tested only now, because the decode happens in the bench thread. Without it the label
  // figure could be printed for a frame that lacks its picture.
  if (!g_png_decoded) {
    std::fprintf(stderr, "bench_gfx: the PNG did not decode\n");
    return 1;
  }
  // The goals in these lines are fixed text and are not compared with the results, so a slow run
  // still exits with 0.
  std::printf("bench_gfx: %d frames each, every frame from a full invalidation, draw thread \"swdraw\"\n", kFrames);
  std::printf("front 72x16 RGB888 (gradient, two text runs, image, animation step): %.4f ms/frame (goal 0.5)\n",
              g_result.front_ms);
  std::printf("back 160x80 L8 (seven text rows, card with image, gradient bar):    %.4f ms/frame (goal 1.0)\n",
              g_result.back_ms);
  std::printf(
      "front 72x16 RGB888 (three scrolling labels, PNG-decoded image):    %.4f ms/frame (goal 0.5), %u bytes lit\n",
      g_result.labels_ms, g_result.labels_lit);
  std::printf(
      "firmware heap: library start %zu bytes, front display and scene %zu bytes "
      "(3456-byte frame included), back display and scene %zu bytes (12800-byte frame included), "
      "label frame %zu bytes (3456-byte frame and 1024-byte picture included)\n",
      g_result.heap_lib, g_result.heap_front, g_result.heap_back, g_result.heap_labels);
  kernel_shutdown();
  return 0;
}
