// Displays: their four roots, invalidated areas, the refresh and the flush.
#include <cstring>

#include "lv_private.h"

// Keeps the list of displays and turns changes on them into drawn and flushed pixels. Changes are
// collected as rectangles clipped to the screen; a timer of the display then updates the layout,
// joins the rectangles, clears and draws each from the four roots, and hands it to the flush
// callback. Nothing is drawn until a buffer is set, and a refresh waits after each flush until
// lv_display_flush_ready is called. While a display is being refreshed, new changes to it are not
// recorded.
static lv_obj_t* create_root(lv_display_t* disp) {
  lv_display_t* saved = lv_global.default_display;
  // lv_obj_create gets no display argument, so disp stands in as the default during the call and
  // the caller's default is put back after it.
  lv_global.default_display = disp;
  lv_obj_t* root = lv_obj_create(nullptr);
  lv_global.default_display = saved;
  return root;
}

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
  auto* d = static_cast<lv_display_t*>(lv_malloc_zeroed(sizeof(lv_display_t)));
  d->hor_res = hor_res;
  d->ver_res = ver_res;
  d->color_format = LV_COLOR_FORMAT_RGB888;
  // Appended at the tail, so lv_display_get_next walks the displays in the order of creation.
  lv_display_t** link = &lv_global.displays;
  while (*link != nullptr) link = &(*link)->next;
  *link = d;
  if (lv_global.default_display == nullptr) lv_global.default_display = d;
  // The layers are roots of their own, outside the list of screens.
  d->bottom_layer = create_root(d);
  d->act_scr = create_root(d);
  d->top_layer = create_root(d);
  d->sys_layer = create_root(d);
  // Drops whatever creating the roots put in the list, then enters act_scr as the only screen. The
  // array is not allocated here, so the store below relies on create_root having done that.
  d->screen_cnt = 0;
  lv_obj_t* layers[] = {d->bottom_layer, d->top_layer, d->sys_layer};
  // The layers cover the screen, and a clickable one would take the input meant for objects below
  // it.
  for (lv_obj_t* l : layers) lv_obj_remove_flag(l, LV_OBJ_FLAG_CLICKABLE);
  d->screens[d->screen_cnt++] = d->act_scr;
  d->refr_timer = lv_timer_create(lv_display_refr_timer_cb, LV_DEF_REFR_PERIOD, d);
  lv_area_t all{0, 0, hor_res - 1, ver_res - 1};
  lv_display_invalidate_area(d, &all);
  return d;
}

void lv_display_delete(lv_display_t* disp) {
  lv_display_t** link = &lv_global.displays;
  while (*link != nullptr && *link != disp) link = &(*link)->next;
  // A display that is not in the list is left alone.
  if (*link == nullptr) return;
  // The roots go while the display is still linked and intact, because lv_display_remove_screen
  // works on it. The loop over screens ends only because deleting a screen shortens the list.
  lv_obj_delete(disp->sys_layer);
  lv_obj_delete(disp->top_layer);
  lv_obj_delete(disp->bottom_layer);
  while (disp->screen_cnt > 0) lv_obj_delete(disp->screens[disp->screen_cnt - 1]);
  *link = disp->next;
  // The first display left becomes the default, or null if there is none.
  if (lv_global.default_display == disp) lv_global.default_display = lv_global.displays;
  // The timer record lives on until the handler's sweep, but its callback is cleared now, so it
  // cannot reach the freed display.
  lv_timer_delete(disp->refr_timer);
  lv_free(disp->screens);
  lv_free(disp->events);
  lv_free(disp);
}

void lv_display_remove_screen(lv_obj_t* scr) {
  lv_display_t* d = scr->display;
  if (d == nullptr) return;
  for (uint32_t i = 0; i < d->screen_cnt; ++i) {
    if (d->screens[i] == scr) {
      // Closes the gap and keeps the order: with 4 screens and index 1, the 2 behind it move down.
      memmove(&d->screens[i], &d->screens[i + 1], (d->screen_cnt - i - 1) * sizeof(lv_obj_t*));
      d->screen_cnt--;
      break;
    }
  }
  // Cleared pointers make render_area skip the root instead of drawing a deleted object.
  if (d->act_scr == scr) d->act_scr = nullptr;
  if (d->bottom_layer == scr) d->bottom_layer = nullptr;
  if (d->top_layer == scr) d->top_layer = nullptr;
  if (d->sys_layer == scr) d->sys_layer = nullptr;
}

void lv_display_set_default(lv_display_t* disp) { lv_global.default_display = disp; }
lv_display_t* lv_display_get_default(void) { return lv_global.default_display; }
// Null starts the walk at the first display, and null comes back after the last.
lv_display_t* lv_display_get_next(lv_display_t* disp) { return disp == nullptr ? lv_global.displays : disp->next; }
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb) { disp->flush_cb = flush_cb; }
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format) {
  // Set this before lv_display_set_buffers, which computes the size of a frame from it.
  disp->color_format = color_format;
}
lv_color_format_t lv_display_get_color_format(lv_display_t* disp) { return disp->color_format; }

void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode) {
  // A full frame of 480 x 320 in RGB888 needs 460800 bytes.
  uint32_t need = uint32_t(disp->hor_res) * uint32_t(disp->ver_res) * lv_color_format_get_size(disp->color_format);
  // A refused call changes nothing, so a buffer set earlier stays in use.
  if (buf1 == nullptr || buf2 != nullptr || render_mode != LV_DISPLAY_RENDER_MODE_DIRECT || buf_size < need) {
    lv_log_add(LV_LOG_LEVEL_ERROR, "display buffers: one full frame in direct mode only");
    return;
  }
  disp->buf = static_cast<uint8_t*>(buf1);
  disp->buf_size = buf_size;
  // The new buffer does not hold the current picture, so the whole frame is marked for drawing.
  lv_area_t all{0, 0, disp->hor_res - 1, disp->ver_res - 1};
  lv_display_invalidate_area(disp, &all);
}
uint8_t* lv_display_get_buf_active(lv_display_t* disp) { return disp->buf; }
// Ends the wait in refresh; it may be called inside the flush callback or later from elsewhere.
void lv_display_flush_ready(lv_display_t* disp) { disp->flushing = false; }
bool lv_display_flush_is_last(lv_display_t* disp) { return disp->flushing_last; }
void lv_display_set_user_data(lv_display_t* disp, void* user_data) { disp->user_data = user_data; }
void* lv_display_get_user_data(lv_display_t* disp) { return disp->user_data; }
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp) { return disp->hor_res; }
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp) { return disp->ver_res; }
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp) { return disp->act_scr; }
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp) { return disp->top_layer; }
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp) { return disp->sys_layer; }
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp) { return disp->bottom_layer; }
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* theme) {
  disp->theme = theme;
  if (theme != nullptr) theme->disp = disp;
}
lv_theme_t* lv_display_get_theme(lv_display_t* disp) { return disp->theme; }
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp) { return disp->refr_timer; }

void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data) {
  // Grows by one entry per call; callbacks run in the order they were added.
  disp->events = static_cast<lv_event_dsc_t*>(lv_realloc(disp->events, (disp->event_cnt + 1) * sizeof(lv_event_dsc_t)));
  disp->events[disp->event_cnt++] = lv_event_dsc_t{event_cb, filter, user_data};
}
bool lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb, void* user_data) {
  return lv_event_dsc_remove(disp->events, &disp->event_cnt, event_cb, user_data, false);
}
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param) {
  lv_event_t e{};
  e.current_target = disp;
  e.original_target = disp;
  e.code = code;
  e.param = param;
  // The event lives on this stack frame and is linked in front of the one being handled, so nested
  // events form a chain. It must be unlinked before the return.
  e.prev = lv_global.event_head;
  lv_global.event_head = &e;
  for (uint32_t i = 0; i < disp->event_cnt && !e.deleted; ++i) {
    // Copied because the callback may add another one, and the reallocation can move the array.
    lv_event_dsc_t d = disp->events[i];
    if (d.filter != LV_EVENT_ALL && d.filter != code) continue;
    e.user_data = d.user_data;
    d.cb(&e);
    if (e.stop_processing) break;
  }
  lv_global.event_head = e.prev;
  return e.deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}
lv_display_t* lv_event_get_display(lv_event_t* e) {
  for (lv_display_t* d = lv_global.displays; d != nullptr; d = d->next) {
    // The target is looked up in the list instead of being cast, since an event may also belong to
    // an object; then the result is null.
    if (d == e->current_target) return d;
  }
  return nullptr;
}

uint32_t lv_display_get_invalidated_count(const lv_display_t* disp) { return disp->inv_cnt; }
const lv_area_t* lv_display_get_invalidated_area(const lv_display_t* disp, uint32_t index) {
  return index < disp->inv_cnt ? &disp->inv_areas[index] : nullptr;
}

// The part of `area` on the screen that a change marks now, if any.
static bool marked_part(const lv_display_t* disp, const lv_area_t* area, lv_area_t* a) {
  // Changes made while the frame is drawn belong to that frame.
  if (lv_global.refreshing == disp) return false;
  lv_area_t screen{0, 0, disp->hor_res - 1, disp->ver_res - 1};
  return lv_area_intersect(a, area, &screen);
}

void lv_display_invalidate_unchanged(lv_display_t* disp, const lv_area_t* area) {
  lv_area_t a;
  // Records no area: refresh then still runs and sends its events, but with an empty list it draws
  // and flushes nothing.
  if (marked_part(disp, area, &a)) disp->inv_unchanged = true;
}

void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area) {
  lv_area_t screen{0, 0, disp->hor_res - 1, disp->ver_res - 1}, a;
  if (!marked_part(disp, area, &a)) return;
  for (uint32_t i = 0; i < disp->inv_cnt; ++i) {
    // Already covered by a listed area.
    if (lv_area_is_in(&a, &disp->inv_areas[i])) return;
  }
  if (disp->inv_cnt == LV_INV_BUF_SIZE) {
    // Too many pieces: redraw the whole frame.
    disp->inv_areas[0] = screen;
    // Later changes all lie inside the full screen, so they return at the test above until the
    // next refresh.
    disp->inv_cnt = 1;
    return;
  }
  disp->inv_areas[disp->inv_cnt++] = a;
}

// Joins areas that overlap or touch, until none do.
static void join_areas(lv_display_t* d) {
  bool joined = true;
  while (joined) {
    joined = false;
    for (uint32_t i = 0; i < d->inv_cnt && !joined; ++i) {
      for (uint32_t j = i + 1; j < d->inv_cnt; ++j) {
        // Grown by one pixel so that neighbours count as touching: columns 0..9 become -1..10 and
        // meet 10..19.
        lv_area_t grown{d->inv_areas[i].x1 - 1, d->inv_areas[i].y1 - 1, d->inv_areas[i].x2 + 1, d->inv_areas[i].y2 + 1};
        if (!lv_area_is_on(&grown, &d->inv_areas[j])) continue;
        lv_area_join(&d->inv_areas[i], &d->inv_areas[i], &d->inv_areas[j]);
        // The last area fills the free slot. The search then starts over, because the larger box
        // may now touch areas it missed before; it ends since each join removes one.
        d->inv_areas[j] = d->inv_areas[--d->inv_cnt];
        joined = true;
        break;
      }
    }
  }
}

// Draws an object, then its children clipped to its box.
void lv_obj_draw_tree(lv_obj_t* obj, lv_layer_t* layer) {
  if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
  lv_area_t clip_saved = layer->clip_area, visible;
  bool overflow = lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
  bool on = lv_area_intersect(&visible, &clip_saved, &obj->coords);
  // An object outside the clip is skipped with its children, unless they may show outside its box.
  if (!on && !overflow) return;
  // Opacity includes the parents, so a nearly transparent object hides its whole subtree.
  if (lv_obj_get_style_opa_recursive(obj, LV_PART_MAIN) < LV_OPA_MIN) return;
  if (on) {
    layer->clip_area = visible;
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_BEGIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_END, layer);
  }
  lv_area_t mask_saved = layer->mask_area;
  int32_t radius_saved = layer->mask_radius;
  int32_t radius = lv_obj_get_style_radius(obj, LV_PART_MAIN);
  if (lv_obj_get_style_clip_corner(obj, LV_PART_MAIN) && radius > 0) {
    // The rounded mask applies to the children. One set by a child replaces it for that child's
    // own subtree and is undone on the way back.
    layer->mask_area = obj->coords;
    layer->mask_radius = radius;
  }
  // Children may draw outside the box only with the overflow flag, yet still within the clip of
  // the parent. If the object itself is off the clip, overflow is set here, so the empty box is
  // not used.
  layer->clip_area = overflow ? clip_saved : visible;
  // Later children are drawn over earlier ones.
  for (uint32_t i = 0; i < obj->child_cnt; ++i) lv_obj_draw_tree(obj->children[i], layer);
  layer->mask_area = mask_saved;
  layer->mask_radius = radius_saved;
  if (on) {
    // The post events draw on top of the children, with the object's own clip back in place.
    layer->clip_area = visible;
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST_BEGIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST_END, layer);
  }
  layer->clip_area = clip_saved;
}

void lv_refr_set_disp_refreshing(lv_display_t* disp) { lv_global.refreshing = disp; }
lv_display_t* lv_refr_get_disp_refreshing(void) { return lv_global.refreshing; }

static void render_area(lv_display_t* d, const lv_area_t* area) {
  uint32_t px = lv_color_format_get_size(d->color_format);
  lv_layer_t layer{};
  layer.buf = d->buf;
  layer.stride = uint32_t(d->hor_res) * px;
  layer.color_format = d->color_format;
  // The buffer holds the full frame, so screen coordinates address it directly; the clip alone
  // limits drawing to the area.
  layer.buf_area = lv_area_t{0, 0, d->hor_res - 1, d->ver_res - 1};
  layer.clip_area = *area;
  layer.opa = LV_OPA_COVER;
  // Every refreshed area starts black (an unlit pixel).
  for (int32_t y = area->y1; y <= area->y2; ++y) {
    // A row starts at y * stride + x1 * px: for x 5 and y 2 on a 480-wide RGB888 display that is 2
    // * 1440 + 15 = 2895.
    memset(d->buf + uint32_t(y) * layer.stride + uint32_t(area->x1) * px, 0, uint32_t(lv_area_get_width(area)) * px);
  }
  // Drawn from back to front, so the system layer ends on top.
  lv_obj_t* roots[] = {d->bottom_layer, d->act_scr, d->top_layer, d->sys_layer};
  for (lv_obj_t* r : roots) {
    if (r != nullptr) lv_obj_draw_tree(r, &layer);
  }
  lv_draw_dispatch_layer(&layer);
}

static void refresh(lv_display_t* d) {
  lv_display_send_event(d, LV_EVENT_REFR_START, nullptr);
  // Done before the test below, because a layout change can itself mark areas.
  lv_display_update_layout(d);
  // Without a buffer the marked areas stay listed until one is set. No ready event follows in this
  // case.
  if ((d->inv_cnt == 0 && !d->inv_unchanged) || d->buf == nullptr) return;
  d->inv_unchanged = false;
  join_areas(d);
  lv_display_t* saved = lv_global.refreshing;
  // From here on marked_part refuses changes to this display, so the list cannot change while the
  // loop reads it.
  lv_global.refreshing = d;
  uint32_t cnt = d->inv_cnt;
  lv_display_send_event(d, LV_EVENT_RENDER_START, nullptr);
  for (uint32_t i = 0; i < cnt; ++i) {
    lv_area_t area = d->inv_areas[i];
    render_area(d, &area);
    if (d->flush_cb == nullptr) continue;
    // Set before the callback, which may already report ready; setting it afterwards would wipe
    // that out and wait for ever.
    d->flushing = true;
    // True for the final area, so the driver can show the frame once: with 3 areas, at i = 2.
    d->flushing_last = i + 1 == cnt;
    lv_display_send_event(d, LV_EVENT_FLUSH_START, &area);
    d->flush_cb(d, &area, d->buf);
    while (d->flushing) lv_delay_ms(1);
    lv_display_send_event(d, LV_EVENT_FLUSH_FINISH, &area);
  }
  // Cleared before refreshing is restored, so changes made by the two events below are kept for
  // the next frame.
  d->inv_cnt = 0;
  lv_global.refreshing = saved;
  lv_display_send_event(d, LV_EVENT_RENDER_READY, nullptr);
  lv_display_send_event(d, LV_EVENT_REFR_READY, nullptr);
}

void lv_display_refr_timer_cb(lv_timer_t* timer) { refresh(static_cast<lv_display_t*>(timer->user_data)); }

void lv_refr_now(lv_display_t* disp) {
  if (disp != nullptr) {
    // Draws at once, without waiting for the timer. Unlike lv_timer_handler, it does not take the
    // lock itself.
    refresh(disp);
    return;
  }
  for (lv_display_t* d = lv_global.displays; d != nullptr; d = d->next) refresh(d);
}

void lv_screen_load(lv_obj_t* scr) {
  lv_display_t* d = scr->display;
  if (d == nullptr || d->act_scr == scr) return;
  // The former screen is not deleted; it stays in the display's list and can be loaded again.
  d->act_scr = scr;
  d->layout_dirty = true;
  lv_obj_invalidate(scr);
}
lv_obj_t* lv_screen_active(void) {
  // Null while there is no default display, as for the three layer functions below.
  return lv_global.default_display != nullptr ? lv_global.default_display->act_scr : nullptr;
}
lv_obj_t* lv_layer_top(void) {
  return lv_global.default_display != nullptr ? lv_global.default_display->top_layer : nullptr;
}
lv_obj_t* lv_layer_sys(void) {
  return lv_global.default_display != nullptr ? lv_global.default_display->sys_layer : nullptr;
}
lv_obj_t* lv_layer_bottom(void) {
  return lv_global.default_display != nullptr ? lv_global.default_display->bottom_layer : nullptr;
}
