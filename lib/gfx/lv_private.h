// Records and helpers shared by the library's sources only.
#pragma once

#include "lvgl.h"

struct lv_obj_style_t {
  const lv_style_t* style;  // the local style when is_local
  lv_style_selector_t selector;
  bool is_local;
};

struct lv_event_dsc_t {
  lv_event_cb_t cb;
  lv_event_code_t filter;
  void* user_data;
};

struct lv_display_t {
  int32_t hor_res;
  int32_t ver_res;
  lv_color_format_t color_format;
  uint8_t* buf;
  uint32_t buf_size;
  lv_display_flush_cb_t flush_cb;
  void* user_data;
  lv_obj_t* bottom_layer;
  lv_obj_t* act_scr;
  lv_obj_t* top_layer;
  lv_obj_t* sys_layer;
  lv_obj_t** screens;
  uint32_t screen_cnt;
  lv_area_t inv_areas[LV_INV_BUF_SIZE];
  uint32_t inv_cnt;
  bool inv_unchanged;  // a refresh is due that draws nothing
  lv_timer_t* refr_timer;
  lv_theme_t* theme;
  lv_event_dsc_t* events;
  uint32_t event_cnt;
  bool layout_dirty;
  volatile bool flushing;
  bool flushing_last;
  lv_display_t* next;
};

struct lv_group_t {
  lv_obj_t** objs;
  uint32_t obj_cnt;
  lv_obj_t* focused;
  bool wrap;
  bool editing;
};

enum lv_draw_task_type_t : uint8_t { LV_DRAW_TASK_RECT, LV_DRAW_TASK_IMAGE, LV_DRAW_TASK_LABEL };

struct lv_draw_task_t {
  lv_draw_task_type_t type;
  lv_area_t area;
  lv_area_t clip;
  lv_area_t mask_area;
  int32_t mask_radius;
  union {
    lv_draw_rect_dsc_t rect;
    lv_draw_image_dsc_t image;
    lv_draw_label_dsc_t label;
  } dsc;
  lv_draw_task_t* next;
};

// Library state that lives for the whole run.
struct lv_global_t {
  bool initialized;
  lv_tick_get_cb_t tick_cb;
  volatile uint32_t tick;
  lv_delay_cb_t delay_cb;
  lv_log_print_g_cb_t log_cb;
  lv_mutex_t lock;
  lv_timer_t* timers;
  bool timer_deleted;
  uint32_t periodic_last_tick;
  lv_anim_t* anims;
  lv_timer_t* anim_timer;
  uint32_t anim_last_tick;
  bool anim_deleted;
  lv_display_t* displays;
  lv_display_t* default_display;
  lv_display_t* refreshing;
  lv_fs_drv_t** fs_drvs;
  uint32_t fs_drv_cnt;
  lv_event_t* event_head;  // events in progress, newest first
  // The draw thread and its hand-over.
  bool draw_thread_running;
  lv_thread_t draw_thread;
  lv_thread_sync_t draw_start;
  lv_thread_sync_t draw_done;
  lv_layer_t* volatile draw_layer;
};
extern lv_global_t lv_global;

// Frees the records marked deleted: callbacks only mark them, so that a
// walk in progress never meets a freed record.
template <typename T>
inline void lv_sweep_deleted(T** head) {
  T** link = head;
  while (*link != nullptr) {
    T* item = *link;
    if (item->deleted) {
      *link = item->next;
      lv_free(item);
    } else {
      link = &item->next;
    }
  }
}

// Division by 255, rounded, exact for 0..255*255.
constexpr uint32_t lv_div255(uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }
// lv_color_luminance and lv_color_mix, inline for the renderer's loops.
constexpr uint8_t lv_luma(lv_color_t c) { return uint8_t((c.red * 76u + c.green * 150u + c.blue * 30u) >> 8); }
constexpr lv_color_t lv_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
  auto ch = [mix](uint8_t a, uint8_t b) { return uint8_t(lv_div255(uint32_t(a) * mix + uint32_t(b) * (255 - mix))); };
  return lv_color_t{ch(c1.blue, c2.blue), ch(c1.green, c2.green), ch(c1.red, c2.red)};
}

void lv_draw_sw_init(void);
void lv_draw_sw_run(lv_layer_t* layer);  // the queued tasks, then frees them
void lv_obj_draw_tree(lv_obj_t* obj, lv_layer_t* layer);
void lv_display_refr_timer_cb(lv_timer_t* timer);
void lv_display_remove_screen(lv_obj_t* scr);
void lv_event_mark_deleted(void* target);
bool lv_event_dsc_remove(lv_event_dsc_t* list, uint32_t* cnt, lv_event_cb_t cb, void* user_data, bool any_data);

void lv_obj_layout_root(lv_obj_t* root);
void lv_display_update_layout(lv_display_t* d);
void lv_display_invalidate_unchanged(lv_display_t* disp, const lv_area_t* area);
uint32_t lv_text_utf8_next(const char* text, uint32_t* index);

// Text layout shared by measurement and the renderer, so that both see the
// same lines. The recolour state runs on from line to line.
struct lv_text_color_state_t {
  bool on;
  lv_color_t color;
};
struct lv_text_line_t {
  uint32_t start;  // bytes [start, end) are drawn
  uint32_t end;
  uint32_t next;  // where the next line starts
  int32_t width;
  bool last;
};
// The recolour command at text[i] ("#RRGGBB " opens, "#" closes an open
// run): the bytes it takes, 0 when there is none.
uint32_t lv_text_recolor_cmd(const char* text, uint32_t i, const lv_text_color_state_t* state, lv_color_t* color);
void lv_text_next_line(const char* text, uint32_t start, const lv_font_t* font, int32_t letter_space, int32_t max_width,
                       lv_text_flag_t flag, lv_text_color_state_t* state, lv_text_line_t* line);
