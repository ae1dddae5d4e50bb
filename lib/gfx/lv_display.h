// Displays, their refresh and screens.
#pragma once

#include <cstdint>

#include "lv_area.h"
#include "lv_color.h"
#include "lv_event.h"
#include "lv_timer.h"
#include "lv_types.h"

// In milliseconds, as timer periods are: 1000 / 16 allows about 62 refreshes a second.
#define LV_DEF_REFR_PERIOD 16

typedef enum : uint8_t {
  LV_DISPLAY_RENDER_MODE_PARTIAL = 0,
  // The software renderer takes coordinates from the start of the buffer, without subtracting an
  // origin, which suits a full frame: with a stride of 960 bytes, RGB888 pixel (10, 2) lies at 2 *
  // 960 + 10 * 3 = byte 1950.
  LV_DISPLAY_RENDER_MODE_DIRECT = 1,
  LV_DISPLAY_RENDER_MODE_FULL = 2,
} lv_display_render_mode_t;

// Both corners of an area are inside it, so a row from x1 = 0 to x2 = 319 has 320 pixels.
typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);
#define LV_INV_BUF_SIZE 32

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);
lv_display_t* lv_display_get_next(lv_display_t* disp);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
// The software renderer writes L8 as one luminance byte and ARGB8888 as blue, green, red, alpha;
// any other format gets three bytes, blue first, so the buffer's stride must match.
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
// Only the direct mode with one full-frame buffer is offered.
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode);
uint8_t* lv_display_get_buf_active(lv_display_t* disp);
void lv_display_flush_ready(lv_display_t* disp);
// One refresh may flush several areas; a driver can hold back the panel update until this is true.
bool lv_display_flush_is_last(lv_display_t* disp);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
// Drawn beneath the active screen, so it shows only where the screen is not opaque; the top layer
// and then the sys layer go above.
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
// With no display argument, this and the layer getters below use the default display.
lv_obj_t* lv_screen_active(void);
lv_obj_t* lv_layer_top(void);
lv_obj_t* lv_layer_sys(void);
lv_obj_t* lv_layer_bottom(void);
