// A small graphics library of our own offering the subset of LVGL 9's
// interface that the user interface uses, under LVGL's names: objects with
// classes, styles, flex layout, events, focus groups, timers, animations,
// displays with four layers, a software renderer and file-system drivers.
//
// How it works. Objects form trees under the roots of each display (bottom
// layer, screens, top layer, system layer). Setters change local styles and
// mark the layout dirty; the display's refresh timer (16 ms) brings sizes and
// positions up to date, then renders every invalidated area of the frame,
// drawing the four roots in that order: each object draws itself on the
// DRAW_MAIN event of its class (the base class draws background and border)
// and its visible children clipped to its box. Drawing calls queue tasks on
// the layer; the draw thread "swdraw" runs them (inline when the operating
// system layer has no threads), into the display's one full-frame buffer,
// in integer arithmetic only. The flush callback then gets the frame once
// per refreshed area. Timers and animations run from lv_timer_handler on the
// tick source the program sets; everything runs under the library's lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- Operating-system layer ---------------------------------------------------

typedef enum {
  LV_RESULT_INVALID = 0,
  LV_RESULT_OK = 1,
} lv_result_t;

typedef enum {
  LV_THREAD_PRIO_LOWEST = 0,
  LV_THREAD_PRIO_LOW,
  LV_THREAD_PRIO_MID,
  LV_THREAD_PRIO_HIGH,
  LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

// The layer's own handles live in these; the library only passes them on.
typedef struct {
  void* handle;
  void (*callback)(void* user_data);
  void* user_data;
} lv_thread_t;

typedef struct {
  void* handle;
} lv_mutex_t;

typedef struct {
  void* volatile sync_thread;  // the waiting thread's id, or null
  volatile bool sync_pending;  // a signal came while nobody waited
} lv_thread_sync_t;

// Ours: the threads, plain mutexes, one-to-one thread synchronisation and
// memory the library runs on, given by the program before lv_init (the
// firmware's lvgl_osal, or gfx_os_single in host-only tests). The calls
// below go to the table given; none is made before it is.
typedef struct {
  lv_result_t (*thread_init)(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                             size_t stack_size, void* user_data);
  lv_result_t (*thread_delete)(lv_thread_t* thread);
  lv_result_t (*mutex_init)(lv_mutex_t* mutex);
  lv_result_t (*mutex_lock)(lv_mutex_t* mutex);
  lv_result_t (*mutex_lock_timeout)(lv_mutex_t* mutex, uint32_t timeout_ms);
  lv_result_t (*mutex_unlock)(lv_mutex_t* mutex);
  lv_result_t (*mutex_delete)(lv_mutex_t* mutex);
  lv_result_t (*thread_sync_init)(lv_thread_sync_t* sync);
  lv_result_t (*thread_sync_wait)(lv_thread_sync_t* sync);
  lv_result_t (*thread_sync_signal)(lv_thread_sync_t* sync);
  lv_result_t (*thread_sync_delete)(lv_thread_sync_t* sync);
  void* (*malloc)(size_t size);
  void* (*realloc)(void* block, size_t size);
  void (*free)(void* block);
} lv_os_ops_t;
void lv_os_set_ops(const lv_os_ops_t* ops);

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
// Ours: waits at most timeout_ms for the mutex (for threads that must never
// wait for the library without a limit).
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

// Memory of the library (zero-filled is not promised).
void* lv_malloc_core(size_t size);
void* lv_realloc_core(void* block, size_t size);
void lv_free_core(void* block);

// ---- Basic types ---------------------------------------------------------

typedef uint8_t lv_opa_t;
enum : uint8_t {
  LV_OPA_TRANSP = 0,
  LV_OPA_0 = 0,
  LV_OPA_10 = 25,
  LV_OPA_20 = 51,
  LV_OPA_30 = 76,
  LV_OPA_40 = 102,
  LV_OPA_50 = 127,
  LV_OPA_60 = 153,
  LV_OPA_70 = 178,
  LV_OPA_80 = 204,
  LV_OPA_90 = 229,
  LV_OPA_100 = 255,
  LV_OPA_COVER = 255,
};
#define LV_OPA_MIN 2
#define LV_OPA_MAX 253

// In memory as an RGB888 pixel: blue, green, red.
typedef struct {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
} lv_color_t;

lv_color_t lv_color_hex(uint32_t c);
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
uint32_t lv_color_to_u32(lv_color_t c);  // 0xFFRRGGBB
lv_color_t lv_color_white(void);
lv_color_t lv_color_black(void);
// mix / 255 of c1 and the rest of c2, rounded.
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t level);
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t level);
bool lv_color_eq(lv_color_t a, lv_color_t b);
uint8_t lv_color_luminance(lv_color_t c);

typedef enum : uint8_t {
  LV_COLOR_FORMAT_UNKNOWN = 0,
  LV_COLOR_FORMAT_L8 = 0x06,
  LV_COLOR_FORMAT_I1 = 0x07,
  LV_COLOR_FORMAT_RGB888 = 0x0F,
  LV_COLOR_FORMAT_ARGB8888 = 0x10,
  LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED = 0x1A,
} lv_color_format_t;
uint8_t lv_color_format_get_size(lv_color_format_t cf);  // bytes per pixel, 0 below one byte
uint32_t lv_color_format_get_bpp(lv_color_format_t cf);

typedef struct {
  int32_t x;
  int32_t y;
} lv_point_t;

typedef struct {
  int32_t x1;
  int32_t y1;
  int32_t x2;
  int32_t y2;
} lv_area_t;

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int32_t lv_area_get_width(const lv_area_t* area);
int32_t lv_area_get_height(const lv_area_t* area);
uint32_t lv_area_get_size(const lv_area_t* area);
bool lv_area_intersect(lv_area_t* result, const lv_area_t* a, const lv_area_t* b);
void lv_area_join(lv_area_t* result, const lv_area_t* a, const lv_area_t* b);
bool lv_area_is_on(const lv_area_t* a, const lv_area_t* b);
bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer);

// Special coordinates: percentages and the content size.
#define LV_COORD_TYPE_SHIFT 29
#define LV_COORD_TYPE_SPEC (1 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_IS_SPEC(x) ((((x) & ~(3 << LV_COORD_TYPE_SHIFT)) != (x)) && (x) > 0)
#define LV_COORD_PLAIN(x) ((x) & ~LV_COORD_TYPE_SPEC)
#define LV_COORD_MAX ((1 << LV_COORD_TYPE_SHIFT) - 1)
#define LV_COORD_MIN (-LV_COORD_MAX)
#define LV_PCT_POS_MAX 1000
#define LV_SIZE_CONTENT (LV_COORD_TYPE_SPEC | 2001)
#define LV_COORD_IS_PCT(x) (LV_COORD_IS_SPEC(x) && LV_COORD_PLAIN(x) <= 2000)
#define LV_COORD_GET_PCT(x) \
  (LV_COORD_PLAIN(x) > LV_PCT_POS_MAX ? LV_PCT_POS_MAX - LV_COORD_PLAIN(x) : LV_COORD_PLAIN(x))
int32_t lv_pct(int32_t x);
#define LV_PCT(x) lv_pct(x)
#define LV_DPI_DEF 130

#define LV_DEF_REFR_PERIOD 16

// ---- Start, tick, delay, log, memory, lock --------------------------------

void lv_init(void);
bool lv_is_initialized(void);

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_tick_inc(uint32_t ms);  // the tick when no source is set
uint32_t lv_tick_get(void);
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_set_cb(lv_delay_cb_t cb);
void lv_delay_ms(uint32_t ms);

typedef int8_t lv_log_level_t;
#define LV_LOG_LEVEL_TRACE 0
#define LV_LOG_LEVEL_INFO 1
#define LV_LOG_LEVEL_WARN 2
#define LV_LOG_LEVEL_ERROR 3
#define LV_LOG_LEVEL_USER 4
#define LV_LOG_LEVEL_NONE 5
typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
// One line "[Level] text\n" to the registered output.
void lv_log_add(lv_log_level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void* lv_malloc(size_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_realloc(void* block, size_t size);
void lv_free(void* block);
char* lv_strdup(const char* text);

// The library's global lock: plain, not recursive. lv_timer_handler takes it.
void lv_lock(void);
lv_result_t lv_lock_timeout(uint32_t timeout_ms);  // ours: LV_RESULT_INVALID when not taken in time
void lv_unlock(void);

// ---- Timers --------------------------------------------------------------

typedef struct lv_timer_t lv_timer_t;
typedef void (*lv_timer_cb_t)(lv_timer_t* timer);
struct lv_timer_t {
  uint32_t period;
  uint32_t last_run;
  lv_timer_cb_t timer_cb;
  void* user_data;
  int32_t repeat_count;  // -1: for ever
  bool paused;
  bool auto_delete;
  bool deleted;
  uint32_t run_call;  // the handler call that ran it last
  lv_timer_t* next;
};
#define LV_NO_TIMER_READY 0xFFFFFFFFu

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
lv_timer_t* lv_timer_create_basic(void);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
void lv_timer_ready(lv_timer_t* timer);
void lv_timer_reset(lv_timer_t* timer);
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
void* lv_timer_get_user_data(lv_timer_t* timer);
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data);
bool lv_timer_get_paused(lv_timer_t* timer);
// Runs the due timers (newest first) under the lock; returns the time to the
// next due timer.
uint32_t lv_timer_handler(void);
// lv_timer_handler, at most once per tick.
void lv_timer_periodic_handler(void);

// ---- Animations ----------------------------------------------------------

typedef struct lv_anim_t lv_anim_t;
typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t* a);
typedef void (*lv_anim_exec_xcb_t)(void* var, int32_t value);
typedef void (*lv_anim_custom_exec_cb_t)(lv_anim_t* a, int32_t value);
typedef void (*lv_anim_start_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_completed_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_deleted_cb_t)(lv_anim_t* a);
#define LV_ANIM_REPEAT_INFINITE 0xFFFFFFFFu
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFFu
typedef enum { LV_ANIM_OFF = 0, LV_ANIM_ON = 1 } lv_anim_enable_t;

typedef struct {
  int16_t x1;
  int16_t y1;
  int16_t x2;
  int16_t y2;
} lv_anim_bezier3_para_t;

struct lv_anim_t {
  void* var;
  lv_anim_exec_xcb_t exec_cb;
  lv_anim_custom_exec_cb_t custom_exec_cb;
  lv_anim_start_cb_t start_cb;
  lv_anim_completed_cb_t completed_cb;
  lv_anim_deleted_cb_t deleted_cb;
  lv_anim_path_cb_t path_cb;
  void* user_data;
  lv_anim_bezier3_para_t bezier3;
  int32_t start_value;
  int32_t current_value;
  int32_t end_value;
  int32_t duration;
  int32_t act_time;  // negative while a delay runs
  uint32_t playback_delay;
  uint32_t playback_duration;
  uint32_t repeat_delay;
  uint32_t repeat_cnt;
  bool early_apply;
  bool playback_now;
  bool start_cb_called;
  bool run_round;
  bool deleted;
  lv_anim_t* next;
};

void lv_anim_init(lv_anim_t* a);
void lv_anim_set_var(lv_anim_t* a, void* var);
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb);
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb);
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end);
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t count);
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_early_apply(lv_anim_t* a, bool en);
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb);
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb);
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb);
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb);
void lv_anim_set_user_data(lv_anim_t* a, void* user_data);
void* lv_anim_get_user_data(const lv_anim_t* a);
// Copies the record and runs it; an animation of the same variable and
// exec callback that runs already is deleted first. Returns the running copy.
lv_anim_t* lv_anim_start(const lv_anim_t* a);
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
void lv_anim_delete_all(void);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
uint16_t lv_anim_count_running(void);
lv_timer_t* lv_anim_get_timer(void);
int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a);
// Cubic Bezier from (0, 0) to (1024, 1024) with the two control points, in
// the 1024 scale: the y for an x of 0..1024.
int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// ---- Fonts (the mechanism; the fonts themselves come from the program) ------

typedef struct lv_font_t lv_font_t;
typedef struct {
  uint16_t adv_w;  // pixels to the next glyph
  uint16_t box_w;
  uint16_t box_h;
  int16_t ofs_x;
  int16_t ofs_y;  // from the base line up to the box's bottom
  uint8_t bpp;    // 1: one bit a pixel, rows of whole bytes, most significant bit first
} lv_font_glyph_dsc_t;
struct lv_font_t {
  bool (*get_glyph_dsc)(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
  const uint8_t* (*get_glyph_bitmap)(const lv_font_t* font, uint32_t letter);
  int32_t line_height;
  int32_t base_line;  // from the bottom of the line
  const void* dsc;
  const lv_font_t* fallback;
  void* user_data;
};
int32_t lv_font_get_line_height(const lv_font_t* font);
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
// Width of one line of UTF-8 text.
int32_t lv_text_get_width(const char* text, uint32_t length, const lv_font_t* font, int32_t letter_space);

#define LV_FONT_DECLARE(name) extern const lv_font_t name;
// Ours: the font of a text that no style gives one (the program's fonts
// come from outside the library; set it before drawing text).
void lv_font_set_default(const lv_font_t* font);
const lv_font_t* lv_font_get_default(void);

typedef enum : uint8_t {
  LV_TEXT_FLAG_NONE = 0x00,
  LV_TEXT_FLAG_RECOLOR = 0x01,  // "#RRGGBB text#" colours a run; the commands take no room
  LV_TEXT_FLAG_EXPAND = 0x02,   // no wrapping: lines end only at line feeds
} lv_text_flag_t;
// The size of a text broken into lines no wider than max_width (words move
// to the next line at spaces; a word wider than a line is cut between
// letters). Exactly the lines and widths the renderer draws.
void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                      int32_t line_space, int32_t max_width, lv_text_flag_t flag);

// ---- Images --------------------------------------------------------------

#define LV_IMAGE_HEADER_MAGIC 0x19
typedef struct {
  uint32_t magic : 8;
  uint32_t cf : 8;
  uint32_t flags : 16;
  uint32_t w : 16;
  uint32_t h : 16;
  uint32_t stride : 16;
  uint32_t reserved_2 : 16;
} lv_image_header_t;
// I1 data starts with its two-colour palette (B, G, R, A each), then the rows.
// An image whose data_size is below palette + stride x height draws nothing.
typedef struct {
  lv_image_header_t header;
  uint32_t data_size;
  const uint8_t* data;
  const void* reserved;
} lv_image_dsc_t;

// Image files. An LVGL ".bin" image is a 12-byte header (magic 0x19, colour
// format, flags, width, height, stride, reserved; little-endian) followed
// by the pixels: RGB888, L8, ARGB8888 (flag 0x01: premultiplied) or I1 with
// its palette first. PNG files are decoded to ARGB8888. A file whose header
// is short or wrong, whose pixels run past its end, whose format is unknown
// or which is larger than LV_IMAGE_FILE_MAX_PIXELS is refused with
// LV_RESULT_INVALID and leaves out empty. The pixels are copied to a block
// of the library's heap that lv_image_file_free returns. The bounds keep a
// file, its PNG decoding and its pixels within the device's heap of about
// 2 MiB at once (the largest display is 160 x 80).
#define LV_IMAGE_FLAGS_PREMULTIPLIED 0x0001
#define LV_IMAGE_FILE_MAX_PIXELS (1u << 16)
#define LV_IMAGE_FILE_MAX_SIZE (512u << 10)
lv_result_t lv_image_file_decode(const uint8_t* data, uint32_t size, lv_image_dsc_t* out);
// Reads the whole file through the file-system drivers, then decodes it.
lv_result_t lv_image_file_load(const char* path, lv_image_dsc_t* out);
void lv_image_file_free(lv_image_dsc_t* dsc);

// ---- Styles --------------------------------------------------------------

typedef uint32_t lv_style_selector_t;
typedef uint32_t lv_part_t;
typedef uint16_t lv_state_t;
enum : uint32_t {
  LV_PART_MAIN = 0x000000,
  LV_PART_SCROLLBAR = 0x010000,
  LV_PART_INDICATOR = 0x020000,
  LV_PART_KNOB = 0x030000,
  LV_PART_SELECTED = 0x040000,
  LV_PART_ITEMS = 0x050000,
  LV_PART_CURSOR = 0x060000,
  LV_PART_ANY = 0x0F0000,
};
enum : uint16_t {
  LV_STATE_DEFAULT = 0x0000,
  LV_STATE_CHECKED = 0x0001,
  LV_STATE_FOCUSED = 0x0002,
  LV_STATE_FOCUS_KEY = 0x0004,
  LV_STATE_EDITED = 0x0008,
  LV_STATE_HOVERED = 0x0010,
  LV_STATE_PRESSED = 0x0020,
  LV_STATE_SCROLLED = 0x0040,
  LV_STATE_DISABLED = 0x0080,
  LV_STATE_ANY = 0xFFFF,
};

typedef enum : uint8_t {
  LV_BLEND_MODE_NORMAL = 0,
  LV_BLEND_MODE_ADDITIVE = 1,
  LV_BLEND_MODE_SUBTRACTIVE = 2,
  LV_BLEND_MODE_MULTIPLY = 3,
  LV_BLEND_MODE_DIFFERENCE = 4,
} lv_blend_mode_t;

typedef enum : uint8_t {
  LV_GRAD_DIR_NONE = 0,
  LV_GRAD_DIR_VER = 1,
  LV_GRAD_DIR_HOR = 2,
} lv_grad_dir_t;

typedef enum : uint8_t {
  LV_TEXT_ALIGN_AUTO = 0,
  LV_TEXT_ALIGN_LEFT = 1,
  LV_TEXT_ALIGN_CENTER = 2,
  LV_TEXT_ALIGN_RIGHT = 3,
} lv_text_align_t;

typedef enum : uint8_t {
  LV_ALIGN_DEFAULT = 0,
  LV_ALIGN_TOP_LEFT,
  LV_ALIGN_TOP_MID,
  LV_ALIGN_TOP_RIGHT,
  LV_ALIGN_BOTTOM_LEFT,
  LV_ALIGN_BOTTOM_MID,
  LV_ALIGN_BOTTOM_RIGHT,
  LV_ALIGN_LEFT_MID,
  LV_ALIGN_RIGHT_MID,
  LV_ALIGN_CENTER,
  LV_ALIGN_OUT_TOP_LEFT,
  LV_ALIGN_OUT_TOP_MID,
  LV_ALIGN_OUT_TOP_RIGHT,
  LV_ALIGN_OUT_BOTTOM_LEFT,
  LV_ALIGN_OUT_BOTTOM_MID,
  LV_ALIGN_OUT_BOTTOM_RIGHT,
  LV_ALIGN_OUT_LEFT_TOP,
  LV_ALIGN_OUT_LEFT_MID,
  LV_ALIGN_OUT_LEFT_BOTTOM,
  LV_ALIGN_OUT_RIGHT_TOP,
  LV_ALIGN_OUT_RIGHT_MID,
  LV_ALIGN_OUT_RIGHT_BOTTOM,
} lv_align_t;

typedef enum : uint8_t {
  LV_LAYOUT_NONE = 0,
  LV_LAYOUT_FLEX = 1,
} lv_layout_t;

typedef enum : uint8_t {
  LV_FLEX_FLOW_ROW = 0x00,
  LV_FLEX_FLOW_COLUMN = 0x01,
  LV_FLEX_FLOW_ROW_WRAP = 0x04,
  LV_FLEX_FLOW_ROW_REVERSE = 0x08,
  LV_FLEX_FLOW_ROW_WRAP_REVERSE = 0x0C,
  LV_FLEX_FLOW_COLUMN_WRAP = 0x05,
  LV_FLEX_FLOW_COLUMN_REVERSE = 0x09,
  LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = 0x0D,
} lv_flex_flow_t;

typedef enum : uint8_t {
  LV_FLEX_ALIGN_START = 0,
  LV_FLEX_ALIGN_END,
  LV_FLEX_ALIGN_CENTER,
  LV_FLEX_ALIGN_SPACE_EVENLY,
  LV_FLEX_ALIGN_SPACE_AROUND,
  LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

typedef enum : uint8_t {
  LV_STYLE_PROP_INV = 0,
  LV_STYLE_WIDTH,
  LV_STYLE_HEIGHT,
  LV_STYLE_MIN_WIDTH,
  LV_STYLE_MAX_WIDTH,
  LV_STYLE_MIN_HEIGHT,
  LV_STYLE_MAX_HEIGHT,
  LV_STYLE_X,
  LV_STYLE_Y,
  LV_STYLE_ALIGN,
  LV_STYLE_TRANSLATE_X,
  LV_STYLE_TRANSLATE_Y,
  LV_STYLE_PAD_TOP,
  LV_STYLE_PAD_BOTTOM,
  LV_STYLE_PAD_LEFT,
  LV_STYLE_PAD_RIGHT,
  LV_STYLE_PAD_ROW,
  LV_STYLE_PAD_COLUMN,
  LV_STYLE_MARGIN_TOP,
  LV_STYLE_MARGIN_BOTTOM,
  LV_STYLE_MARGIN_LEFT,
  LV_STYLE_MARGIN_RIGHT,
  LV_STYLE_BG_COLOR,
  LV_STYLE_BG_OPA,
  LV_STYLE_BG_GRAD_COLOR,
  LV_STYLE_BG_GRAD_DIR,
  LV_STYLE_BORDER_COLOR,
  LV_STYLE_BORDER_OPA,
  LV_STYLE_BORDER_WIDTH,
  LV_STYLE_RADIUS,
  LV_STYLE_CLIP_CORNER,
  LV_STYLE_OPA,
  LV_STYLE_BLEND_MODE,
  LV_STYLE_TEXT_COLOR,
  LV_STYLE_TEXT_OPA,
  LV_STYLE_TEXT_FONT,
  LV_STYLE_TEXT_LETTER_SPACE,
  LV_STYLE_TEXT_LINE_SPACE,
  LV_STYLE_TEXT_ALIGN,
  LV_STYLE_IMAGE_OPA,
  LV_STYLE_IMAGE_RECOLOR,
  LV_STYLE_IMAGE_RECOLOR_OPA,
  LV_STYLE_LAYOUT,
  LV_STYLE_FLEX_FLOW,
  LV_STYLE_FLEX_MAIN_PLACE,
  LV_STYLE_FLEX_CROSS_PLACE,
  LV_STYLE_FLEX_TRACK_PLACE,
  LV_STYLE_FLEX_GROW,
  LV_STYLE_ANIM_DURATION,
  LV_STYLE_PROP_COUNT,
} lv_style_prop_t;

typedef union {
  int32_t num;
  const void* ptr;
  lv_color_t color;
} lv_style_value_t;

typedef struct {
  lv_style_prop_t prop;
  lv_style_value_t value;
} lv_style_entry_t;

typedef struct {
  lv_style_entry_t* entries;
  uint32_t count;
} lv_style_t;

void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
// LV_RESULT_OK and the value when the style holds the property.
lv_result_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
bool lv_style_prop_has_flag_inherit(lv_style_prop_t prop);
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);

// ---- Objects, classes, events --------------------------------------------

typedef struct lv_obj_t lv_obj_t;
typedef struct lv_obj_class_t lv_obj_class_t;
typedef struct lv_event_t lv_event_t;
typedef struct lv_display_t lv_display_t;
typedef struct lv_group_t lv_group_t;
typedef struct lv_layer_t lv_layer_t;
typedef struct lv_theme_t lv_theme_t;

typedef enum : uint16_t {
  LV_EVENT_ALL = 0,
  LV_EVENT_PRESSED,
  LV_EVENT_CLICKED,
  LV_EVENT_RELEASED,
  LV_EVENT_SCROLL_BEGIN,
  LV_EVENT_SCROLL_END,
  LV_EVENT_SCROLL,
  LV_EVENT_FOCUSED,
  LV_EVENT_DEFOCUSED,
  LV_EVENT_KEY,
  LV_EVENT_VALUE_CHANGED,
  LV_EVENT_DRAW_MAIN_BEGIN,
  LV_EVENT_DRAW_MAIN,
  LV_EVENT_DRAW_MAIN_END,
  LV_EVENT_DRAW_POST_BEGIN,
  LV_EVENT_DRAW_POST,
  LV_EVENT_DRAW_POST_END,
  LV_EVENT_CREATE,
  LV_EVENT_DELETE,
  LV_EVENT_CHILD_CHANGED,
  LV_EVENT_CHILD_CREATED,
  LV_EVENT_CHILD_DELETED,
  LV_EVENT_SIZE_CHANGED,
  LV_EVENT_STYLE_CHANGED,
  LV_EVENT_LAYOUT_CHANGED,
  LV_EVENT_INVALIDATE_AREA,
  LV_EVENT_REFR_START,
  LV_EVENT_REFR_READY,
  LV_EVENT_RENDER_START,
  LV_EVENT_RENDER_READY,
  LV_EVENT_FLUSH_START,
  LV_EVENT_FLUSH_FINISH,
  // Ours for content sizes: the parameter is an lv_point_t holding the known
  // content width and height (-1: not known yet); a class whose own content
  // has a size (a label's text) raises them to it.
  LV_EVENT_GET_SELF_SIZE,
  LV_EVENT_LAST,
  LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

struct lv_event_t {
  void* current_target;
  void* original_target;
  lv_event_code_t code;
  void* user_data;
  void* param;
  bool deleted;  // the current target was deleted by a callback
  bool stop_bubbling;
  bool stop_processing;
  lv_event_t* prev;
};

typedef enum : uint8_t {
  LV_OBJ_CLASS_EDITABLE_INHERIT = 0,
  LV_OBJ_CLASS_EDITABLE_TRUE,
  LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;
typedef enum : uint8_t {
  LV_OBJ_CLASS_GROUP_DEF_INHERIT = 0,
  LV_OBJ_CLASS_GROUP_DEF_TRUE,
  LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;
typedef enum : uint8_t {
  LV_OBJ_CLASS_THEME_INHERITABLE_FALSE = 0,
  LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

// A class: constructors run from the base class down, destructors from the
// class up; the event callback of the nearest class that has one gets the
// object's events and passes them on with lv_obj_event_base. A width or
// height default of 0 takes the base class's.
struct lv_obj_class_t {
  const lv_obj_class_t* base_class;
  void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
  void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
  void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
  const char* name;
  int32_t width_def;
  int32_t height_def;
  uint32_t editable : 2;
  uint32_t group_def : 2;
  uint32_t instance_size : 16;
  uint32_t theme_inheritable : 1;
};
extern const lv_obj_class_t lv_obj_class;

typedef enum : uint32_t {
  LV_OBJ_FLAG_HIDDEN = 1u << 0,
  LV_OBJ_FLAG_CLICKABLE = 1u << 1,
  LV_OBJ_FLAG_CLICK_FOCUSABLE = 1u << 2,
  LV_OBJ_FLAG_CHECKABLE = 1u << 3,
  LV_OBJ_FLAG_SCROLLABLE = 1u << 4,
  LV_OBJ_FLAG_SCROLL_ELASTIC = 1u << 5,
  LV_OBJ_FLAG_SCROLL_MOMENTUM = 1u << 6,
  LV_OBJ_FLAG_SCROLL_ONE = 1u << 7,
  LV_OBJ_FLAG_SCROLL_CHAIN_HOR = 1u << 8,
  LV_OBJ_FLAG_SCROLL_CHAIN_VER = 1u << 9,
  LV_OBJ_FLAG_SCROLL_CHAIN = (1u << 8) | (1u << 9),
  LV_OBJ_FLAG_SCROLL_ON_FOCUS = 1u << 10,
  LV_OBJ_FLAG_SCROLL_WITH_ARROW = 1u << 11,
  LV_OBJ_FLAG_SNAPPABLE = 1u << 12,
  LV_OBJ_FLAG_PRESS_LOCK = 1u << 13,
  LV_OBJ_FLAG_EVENT_BUBBLE = 1u << 14,
  LV_OBJ_FLAG_GESTURE_BUBBLE = 1u << 15,
  LV_OBJ_FLAG_ADV_HITTEST = 1u << 16,
  LV_OBJ_FLAG_IGNORE_LAYOUT = 1u << 17,
  LV_OBJ_FLAG_FLOATING = 1u << 18,
  LV_OBJ_FLAG_SEND_DRAW_TASK_EVENTS = 1u << 19,
  LV_OBJ_FLAG_OVERFLOW_VISIBLE = 1u << 20,
  LV_OBJ_FLAG_FLEX_IN_NEW_TRACK = 1u << 21,
} lv_obj_flag_t;

typedef enum : uint8_t {
  LV_SCROLLBAR_MODE_OFF = 0,
  LV_SCROLLBAR_MODE_ON,
  LV_SCROLLBAR_MODE_ACTIVE,
  LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

typedef enum : uint8_t {
  LV_SCROLL_SNAP_NONE = 0,
  LV_SCROLL_SNAP_START,
  LV_SCROLL_SNAP_END,
  LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

typedef enum : uint8_t {
  LV_DIR_NONE = 0,
  LV_DIR_LEFT = 1,
  LV_DIR_RIGHT = 2,
  LV_DIR_TOP = 4,
  LV_DIR_BOTTOM = 8,
  LV_DIR_HOR = 3,
  LV_DIR_VER = 12,
  LV_DIR_ALL = 15,
} lv_dir_t;

struct lv_obj_style_t;
struct lv_event_dsc_t;

// Read the fields through the functions; the record is open so that
// classes can extend it (their record begins with an lv_obj_t).
struct lv_obj_t {
  const lv_obj_class_t* class_p;
  lv_obj_t* parent;
  lv_obj_t** children;
  uint32_t child_cnt;
  uint32_t child_cap;
  lv_display_t* display;  // roots only
  void* user_data;
  lv_area_t coords;
  int32_t scroll_x;
  int32_t scroll_y;
  uint32_t flags;
  lv_state_t state;
  lv_obj_style_t* styles;
  uint32_t style_cnt;
  lv_event_dsc_t* events;
  uint32_t event_cnt;
  lv_group_t* group;
  lv_scrollbar_mode_t scrollbar_mode;
  lv_scroll_snap_t snap_x;
  lv_scroll_snap_t snap_y;
  lv_dir_t scroll_dir;
  bool is_deleting;
  bool constructed;
  // Layout scratch (sizes forced by the parent's layout, places in it).
  int32_t lay_w;
  int32_t lay_h;
  int32_t lay_x;
  int32_t lay_y;
  bool lay_force_w;
  bool lay_force_h;
  bool lay_placed;
};

lv_obj_t* lv_obj_create(lv_obj_t* parent);
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
void lv_obj_delete(lv_obj_t* obj);
void lv_obj_clean(lv_obj_t* obj);  // deletes the children
bool lv_obj_is_valid(const lv_obj_t* obj);
const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);  // the class or one derived from it
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx);  // negative: from the end
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index);
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, uint32_t f);
void lv_obj_remove_flag(lv_obj_t* obj, uint32_t f);
void lv_obj_set_flag(lv_obj_t* obj, uint32_t f, bool v);
bool lv_obj_has_flag(const lv_obj_t* obj, uint32_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, uint32_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);

// Events: the class's handler first, then the callbacks in the order added;
// then the parent's when the object has LV_OBJ_FLAG_EVENT_BUBBLE (drawing,
// delete and creation events never bubble).
void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data);
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
bool lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data);
uint32_t lv_obj_get_event_count(lv_obj_t* obj);
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);
lv_event_code_t lv_event_get_code(lv_event_t* e);
void* lv_event_get_target(lv_event_t* e);
void* lv_event_get_current_target(lv_event_t* e);
lv_obj_t* lv_event_get_target_obj(lv_event_t* e);
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
void* lv_event_get_param(lv_event_t* e);
lv_layer_t* lv_event_get_layer(lv_event_t* e);
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e);
uint32_t lv_event_get_key(lv_event_t* e);
void lv_event_stop_bubbling(lv_event_t* e);
void lv_event_stop_processing(lv_event_t* e);

// Sizes, positions, alignment.
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_content_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_content_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
void lv_obj_update_layout(const lv_obj_t* obj);
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj);
int32_t lv_obj_get_x(const lv_obj_t* obj);  // relative to the parent's box
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
bool lv_obj_is_visible(const lv_obj_t* obj);
void lv_obj_invalidate(const lv_obj_t* obj);
void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area);
// Ours: the object changed nothing it shows (a frame equal to the last).
// Its display refreshes, with its refresh events, as after an
// invalidation, but nothing of the object is drawn or flushed again.
void lv_obj_invalidate_unchanged(const lv_obj_t* obj);

// Layout.
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_place);
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);

// Scrolling.
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir);
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_top(lv_obj_t* obj);
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj);
int32_t lv_obj_get_scroll_left(lv_obj_t* obj);
int32_t lv_obj_get_scroll_right(lv_obj_t* obj);
// dx > 0 moves the content right (shows more of its left), dy > 0 down.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en);

// Styles on objects. Later styles win over earlier ones, local ones over
// added ones; among matching entries the higher state wins. Text properties
// are inherited from the parent when no entry of the object sets them.
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
void lv_obj_report_style_change(lv_style_t* style);  // every object using the style
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector);
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_selector_t selector);
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part);
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t selector);

// lv_style_set_<name>, lv_obj_set_style_<name> and lv_obj_get_style_<name>
// for every property.
// clang-format off
#define LV_STYLE_PROP_LIST(PROP_)                                     \
  PROP_(width, WIDTH, int32_t, num)                                   \
  PROP_(height, HEIGHT, int32_t, num)                                 \
  PROP_(min_width, MIN_WIDTH, int32_t, num)                           \
  PROP_(max_width, MAX_WIDTH, int32_t, num)                           \
  PROP_(min_height, MIN_HEIGHT, int32_t, num)                         \
  PROP_(max_height, MAX_HEIGHT, int32_t, num)                         \
  PROP_(x, X, int32_t, num)                                           \
  PROP_(y, Y, int32_t, num)                                           \
  PROP_(align, ALIGN, lv_align_t, num)                                \
  PROP_(translate_x, TRANSLATE_X, int32_t, num)                       \
  PROP_(translate_y, TRANSLATE_Y, int32_t, num)                       \
  PROP_(pad_top, PAD_TOP, int32_t, num)                               \
  PROP_(pad_bottom, PAD_BOTTOM, int32_t, num)                         \
  PROP_(pad_left, PAD_LEFT, int32_t, num)                             \
  PROP_(pad_right, PAD_RIGHT, int32_t, num)                           \
  PROP_(pad_row, PAD_ROW, int32_t, num)                               \
  PROP_(pad_column, PAD_COLUMN, int32_t, num)                         \
  PROP_(margin_top, MARGIN_TOP, int32_t, num)                         \
  PROP_(margin_bottom, MARGIN_BOTTOM, int32_t, num)                   \
  PROP_(margin_left, MARGIN_LEFT, int32_t, num)                       \
  PROP_(margin_right, MARGIN_RIGHT, int32_t, num)                     \
  PROP_(bg_color, BG_COLOR, lv_color_t, color)                        \
  PROP_(bg_opa, BG_OPA, lv_opa_t, num)                                \
  PROP_(bg_grad_color, BG_GRAD_COLOR, lv_color_t, color)              \
  PROP_(bg_grad_dir, BG_GRAD_DIR, lv_grad_dir_t, num)                 \
  PROP_(border_color, BORDER_COLOR, lv_color_t, color)                \
  PROP_(border_opa, BORDER_OPA, lv_opa_t, num)                        \
  PROP_(border_width, BORDER_WIDTH, int32_t, num)                     \
  PROP_(radius, RADIUS, int32_t, num)                                 \
  PROP_(clip_corner, CLIP_CORNER, bool, num)                          \
  PROP_(opa, OPA, lv_opa_t, num)                                      \
  PROP_(blend_mode, BLEND_MODE, lv_blend_mode_t, num)                 \
  PROP_(text_color, TEXT_COLOR, lv_color_t, color)                    \
  PROP_(text_opa, TEXT_OPA, lv_opa_t, num)                            \
  PROP_(text_letter_space, TEXT_LETTER_SPACE, int32_t, num)           \
  PROP_(text_line_space, TEXT_LINE_SPACE, int32_t, num)               \
  PROP_(text_align, TEXT_ALIGN, lv_text_align_t, num)                 \
  PROP_(image_opa, IMAGE_OPA, lv_opa_t, num)                          \
  PROP_(image_recolor, IMAGE_RECOLOR, lv_color_t, color)              \
  PROP_(image_recolor_opa, IMAGE_RECOLOR_OPA, lv_opa_t, num)          \
  PROP_(layout, LAYOUT, uint16_t, num)                                \
  PROP_(flex_flow, FLEX_FLOW, lv_flex_flow_t, num)                    \
  PROP_(flex_main_place, FLEX_MAIN_PLACE, lv_flex_align_t, num)       \
  PROP_(flex_cross_place, FLEX_CROSS_PLACE, lv_flex_align_t, num)     \
  PROP_(flex_track_place, FLEX_TRACK_PLACE, lv_flex_align_t, num)     \
  PROP_(flex_grow, FLEX_GROW, uint8_t, num)                           \
  PROP_(anim_duration, ANIM_DURATION, uint32_t, num)
// clang-format on

// clang-format off
#define LV_STYLE_DECLARE_PROP(name, NAME, type, field)                                     \
  void lv_style_set_##name(lv_style_t* style, type value);                                 \
  void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector);   \
  type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part);
// clang-format on
LV_STYLE_PROP_LIST(LV_STYLE_DECLARE_PROP)
#undef LV_STYLE_DECLARE_PROP
void lv_style_set_text_font(lv_style_t* style, const lv_font_t* value);
void lv_obj_set_style_text_font(lv_obj_t* obj, const lv_font_t* value, lv_style_selector_t selector);
const lv_font_t* lv_obj_get_style_text_font(const lv_obj_t* obj, lv_part_t part);

// ---- Focus groups ----------------------------------------------------------

typedef enum : uint32_t {
  LV_KEY_UP = 17,
  LV_KEY_DOWN = 18,
  LV_KEY_RIGHT = 19,
  LV_KEY_LEFT = 20,
  LV_KEY_ESC = 27,
  LV_KEY_DEL = 127,
  LV_KEY_BACKSPACE = 8,
  LV_KEY_ENTER = 10,
  LV_KEY_NEXT = 9,
  LV_KEY_PREV = 11,
  LV_KEY_HOME = 2,
  LV_KEY_END = 3,
} lv_key_t;

lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);  // the first object gets the focus
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_remove_all_objs(lv_group_t* group);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
void lv_group_set_wrap(lv_group_t* group, bool en);
bool lv_group_get_wrap(lv_group_t* group);
void lv_group_set_editing(lv_group_t* group, bool edit);
bool lv_group_get_editing(const lv_group_t* group);
uint32_t lv_group_get_obj_count(lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index);
// The focused object gets LV_EVENT_KEY with the key as parameter.
lv_result_t lv_group_send_data(lv_group_t* group, uint32_t c);
lv_group_t* lv_obj_get_group(const lv_obj_t* obj);

// ---- Themes ----------------------------------------------------------------

typedef void (*lv_theme_apply_cb_t)(lv_theme_t* theme, lv_obj_t* obj);
struct lv_theme_t {
  lv_theme_apply_cb_t apply_cb;
  lv_theme_t* parent;  // applied first
  void* user_data;
  lv_display_t* disp;
  lv_color_t color_primary;
  lv_color_t color_secondary;
  const lv_font_t* font_small;
  const lv_font_t* font_normal;
  const lv_font_t* font_large;
  uint32_t flags;
};
// Applies the display's theme to an object (lv_obj_class_init_obj does it,
// after the constructors). An object of a theme-inheritable class is first
// styled as its base class (the callback sees the base as its class), then
// as its own.
void lv_theme_apply(lv_obj_t* obj);
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);

// ---- Labels ----------------------------------------------------------------

// How a label shows a text that does not fit. Wrap: lines break at the
// label's width (a content-sized label is as wide as its longest line).
// Scroll: one line moving back and forth so that all of it is seen.
// Scroll circular: one line moving left for ever, followed by itself after a
// gap of three spaces. Clip: lines end only at line feeds, cut at the box.
typedef enum : uint8_t {
  LV_LABEL_LONG_WRAP = 0,
  LV_LABEL_LONG_SCROLL = 2,
  LV_LABEL_LONG_SCROLL_CIRCULAR = 3,
  LV_LABEL_LONG_CLIP = 4,
} lv_label_long_mode_t;
#define LV_LABEL_DEF_SCROLL_SPEED (LV_DPI_DEF / 3)  // pixels a second
#define LV_LABEL_WAIT_CHAR_COUNT 3

typedef struct {
  lv_obj_t obj;
  char* text;
  int32_t ofs_x;       // of the scrolling text
  int32_t scroll_end;  // the end value of the running scroll, 0: none
  lv_label_long_mode_t long_mode;
  bool static_txt;  // text is the caller's, not a copy
  bool recolor;
} lv_label_t;
extern const lv_obj_class_t lv_label_class;

// A new label reads "Text".
lv_obj_t* lv_label_create(lv_obj_t* parent);
// Copies the text; null shows the current text again (after changing it in place).
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Shows the caller's text without copying it: it must outlive the label.
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);
void lv_label_set_recolor(lv_obj_t* obj, bool en);
bool lv_label_get_recolor(const lv_obj_t* obj);

// ---- Images ------------------------------------------------------------------

typedef enum : uint8_t {
  LV_IMAGE_SRC_VARIABLE = 0,  // an lv_image_dsc_t
  LV_IMAGE_SRC_FILE,          // a path "<letter>:..."
  LV_IMAGE_SRC_UNKNOWN,
} lv_image_src_t;
// Where the image sits in a larger object: the centre unless told.
typedef enum : uint8_t {
  LV_IMAGE_ALIGN_DEFAULT = 0,
  LV_IMAGE_ALIGN_TOP_LEFT,
  LV_IMAGE_ALIGN_CENTER,
} lv_image_align_t;

typedef struct {
  lv_obj_t obj;
  const void* src;         // the caller's descriptor, or path (own copy), null: none
  lv_image_dsc_t decoded;  // a file's pixels
  const lv_image_dsc_t* shown;
  lv_point_t offset;
  lv_point_t pivot;
  int32_t scale_x;
  int32_t scale_y;
  lv_image_align_t align;
} lv_image_t;
extern const lv_obj_class_t lv_image_class;

lv_image_src_t lv_image_src_get_type(const void* src);
lv_obj_t* lv_image_create(lv_obj_t* parent);
// A path is decoded at once; a file that cannot be used leaves the image
// without a source (lv_image_get_src gives null) and logs a warning.
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
// The picture moved within the object, repeating to fill it.
void lv_image_set_offset_x(lv_obj_t* obj, int32_t x);
void lv_image_set_offset_y(lv_obj_t* obj, int32_t y);
// Scaling (256: one to one) about the pivot; the pivot is the image's top left corner only.
void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_scale_x(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_scale_y(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_pivot(lv_obj_t* obj, int32_t x, int32_t y);
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align);
void lv_image_set_antialias(lv_obj_t* obj, bool antialias);  // the renderer samples the nearest pixel anyway

// ---- Canvases, bars, QR codes ------------------------------------------------

// A canvas shows a pixel buffer of the caller's (RGB888, L8 or ARGB8888) as
// an image; drawing into it goes through a layer over the buffer.
typedef struct {
  lv_image_t img;
  lv_image_dsc_t dsc;
} lv_canvas_t;
extern const lv_obj_class_t lv_canvas_class;
lv_obj_t* lv_canvas_create(lv_obj_t* parent);
// The buffer holds h rows of w pixels without padding.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
// Outside the buffer nothing happens. ARGB8888 takes opa as alpha; the
// others mix the colour over the pixel at opa.
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
void lv_canvas_set_px_no_invalidate(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
// Drawing (lv_draw_rect ...) into the buffer: init, draw, then finish,
// which renders the queued tasks and invalidates the canvas.
void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer);
void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer);

// A bar: the indicator part covers the share of the content width (for a bar
// taller than wide: of the content height, from the bottom) that the
// value takes of the range. An animated change runs over the main part's
// anim_duration style (200 ms when 0).
typedef struct {
  lv_obj_t obj;
  int32_t min;
  int32_t max;
  int32_t value;  // the target
  int32_t shown;  // the value drawn (moves during an animation)
} lv_bar_t;
extern const lv_obj_class_t lv_bar_class;
lv_obj_t* lv_bar_create(lv_obj_t* parent);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);              // max <= min: ignored
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);  // clamped to the range
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);

// A QR code of size x size pixels, dark modules on light, without a quiet
// zone, encoded by qrcodegen at the lowest error correction that fits.
typedef struct {
  lv_image_t img;
  lv_image_dsc_t dsc;  // I1, the palette light then dark
  int32_t size;
  lv_color_t dark;
  lv_color_t light;
  uint8_t* modules;  // qrcodegen's code of the last update, null: none
} lv_qrcode_t;
extern const lv_obj_class_t lv_qrcode_class;
lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
// LV_RESULT_INVALID (and an empty code) when the data does not fit a QR code.
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);

// ---- Drawing ----------------------------------------------------------------

typedef struct {
  lv_opa_t opa;  // of the whole descriptor
  lv_blend_mode_t blend_mode;
  lv_color_t bg_color;
  lv_opa_t bg_opa;
  lv_color_t bg_grad_color;
  lv_grad_dir_t bg_grad_dir;
  lv_color_t border_color;
  lv_opa_t border_opa;
  int32_t border_width;
  int32_t radius;
} lv_draw_rect_dsc_t;

typedef struct {
  const void* src;  // an lv_image_dsc_t
  lv_opa_t opa;
  lv_blend_mode_t blend_mode;
  lv_color_t recolor;
  lv_opa_t recolor_opa;
  int32_t scale_x;  // 256: one to one
  int32_t scale_y;
  lv_point_t pivot;
} lv_draw_image_dsc_t;

typedef struct {
  const char* text;
  const lv_font_t* font;
  lv_color_t color;
  lv_opa_t opa;
  lv_blend_mode_t blend_mode;
  int32_t letter_space;
  int32_t line_space;
  lv_text_align_t align;
  lv_text_flag_t flag;
  int32_t ofs_x;  // the text moved within the area (scrolling labels)
  int32_t ofs_y;
} lv_draw_label_dsc_t;

struct lv_draw_task_t;
struct lv_layer_t {
  uint8_t* buf;  // the frame: buf_area's pixels, stride bytes a row
  uint32_t stride;
  lv_color_format_t color_format;
  lv_area_t buf_area;
  lv_area_t clip_area;
  lv_area_t mask_area;  // rounded clip of a clip-corner ancestor
  int32_t mask_radius;  // 0: none
  lv_opa_t opa;         // of the object being drawn and its ancestors
  lv_blend_mode_t blend_mode;
  lv_draw_task_t* tasks;
  lv_draw_task_t* tasks_tail;
};

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc);
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
// Fill the descriptors from an object's styles (the part's opacity, blend
// mode and the layer's opacity included).
void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* dsc);
void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* dsc);
void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* dsc);
// Queue a task on the layer, clipped to its current clip area.
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);
// Runs the layer's queued tasks (on the draw thread when there is one).
void lv_draw_dispatch_layer(lv_layer_t* layer);

// ---- Displays --------------------------------------------------------------

typedef enum : uint8_t {
  LV_DISPLAY_RENDER_MODE_PARTIAL = 0,
  LV_DISPLAY_RENDER_MODE_DIRECT = 1,
  LV_DISPLAY_RENDER_MODE_FULL = 2,
} lv_display_render_mode_t;

typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);
#define LV_INV_BUF_SIZE 32

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);
lv_display_t* lv_display_get_next(lv_display_t* disp);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
// Only the direct mode with one full-frame buffer is offered.
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode);
uint8_t* lv_display_get_buf_active(lv_display_t* disp);
void lv_display_flush_ready(lv_display_t* disp);
bool lv_display_flush_is_last(lv_display_t* disp);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* theme);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp);
void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data);
bool lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb, void* user_data);
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param);
lv_display_t* lv_event_get_display(lv_event_t* e);
// Areas waiting for the next refresh, for tests and statistics.
uint32_t lv_display_get_invalidated_count(const lv_display_t* disp);
const lv_area_t* lv_display_get_invalidated_area(const lv_display_t* disp, uint32_t index);
void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area);
// Marks a display as being rendered (drawing into a layer outside a
// refresh needs it); lv_refr_get_disp_refreshing tells which.
void lv_refr_set_disp_refreshing(lv_display_t* disp);
lv_display_t* lv_refr_get_disp_refreshing(void);
// Refreshes at once: the layout, then every invalidated area.
void lv_refr_now(lv_display_t* disp);
void lv_screen_load(lv_obj_t* scr);
lv_obj_t* lv_screen_active(void);
lv_obj_t* lv_layer_top(void);
lv_obj_t* lv_layer_sys(void);
lv_obj_t* lv_layer_bottom(void);

// ---- File systems ------------------------------------------------------------

typedef enum : uint8_t {
  LV_FS_RES_OK = 0,
  LV_FS_RES_HW_ERR,
  LV_FS_RES_FS_ERR,
  LV_FS_RES_NOT_EX,
  LV_FS_RES_FULL,
  LV_FS_RES_LOCKED,
  LV_FS_RES_DENIED,
  LV_FS_RES_BUSY,
  LV_FS_RES_TOUT,
  LV_FS_RES_NOT_IMP,
  LV_FS_RES_OUT_OF_MEM,
  LV_FS_RES_INV_PARAM,
  LV_FS_RES_UNKNOWN,
} lv_fs_res_t;
typedef enum : uint8_t {
  LV_FS_MODE_WR = 0x01,
  LV_FS_MODE_RD = 0x02,
} lv_fs_mode_t;
typedef enum : uint8_t {
  LV_FS_SEEK_SET = 0x00,
  LV_FS_SEEK_CUR = 0x01,
  LV_FS_SEEK_END = 0x02,
} lv_fs_whence_t;

typedef struct lv_fs_drv_t lv_fs_drv_t;
struct lv_fs_drv_t {
  char letter;
  uint32_t cache_size;
  bool (*ready_cb)(lv_fs_drv_t* drv);
  void* (*open_cb)(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
  lv_fs_res_t (*close_cb)(lv_fs_drv_t* drv, void* file_p);
  lv_fs_res_t (*read_cb)(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br);
  lv_fs_res_t (*write_cb)(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw);
  lv_fs_res_t (*seek_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence);
  lv_fs_res_t (*tell_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p);
  void* (*dir_open_cb)(lv_fs_drv_t* drv, const char* path);
  lv_fs_res_t (*dir_read_cb)(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len);
  lv_fs_res_t (*dir_close_cb)(lv_fs_drv_t* drv, void* rddir_p);
  void* user_data;
};
typedef struct {
  void* file_d;
  lv_fs_drv_t* drv;
} lv_fs_file_t;
typedef struct {
  void* dir_d;
  lv_fs_drv_t* drv;
} lv_fs_dir_t;

void lv_fs_drv_init(lv_fs_drv_t* drv);
// Keeps the pointer: the record must live as long as the library uses it.
void lv_fs_drv_register(lv_fs_drv_t* drv);
lv_fs_drv_t* lv_fs_get_drv(char letter);
// Paths are "<letter>:<path of the driver>".
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p);
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br);
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw);
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos);
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path);
lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len);
lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p);
