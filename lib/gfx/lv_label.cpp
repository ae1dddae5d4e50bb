// The label class: a text in the object's content box, drawn in its text
// styles; its content size is the text's size, and scrolling modes move the
// text with an animation of its offset.
#include <cstdio>
#include <cstring>

#include "lv_private.h"

namespace {

// Keeps a text, its measured size and its scroll animation in step. The setters that change the
// text, mode or recolouring end in text_changed, which asks for a redraw and a new layout and lets
// refresh_scroll decide whether the text has to move; size and style events go to refresh_scroll
// as well. The animation only changes ofs_x through set_ofs_x, and drawing reads it from there.
// Measuring and drawing both take their flags from text_flag, so they agree on where lines break.
lv_label_t* as_label(const lv_obj_t* obj) { return reinterpret_cast<lv_label_t*>(const_cast<lv_obj_t*>(obj)); }

bool scrolls(const lv_label_t* l) {
  return l->long_mode == LV_LABEL_LONG_SCROLL || l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
}

// Wrapping stops for the one-line modes and for a content-sized width (the
// label is then as wide as its lines), unless a layout gave the width (a
// label that grows in a flex row wraps at the width it got).
lv_text_flag_t text_flag(const lv_label_t* l) {
  uint32_t f = l->recolor ? LV_TEXT_FLAG_RECOLOR : LV_TEXT_FLAG_NONE;
  bool content_w = lv_obj_get_style_width(&l->obj, LV_PART_MAIN) == LV_SIZE_CONTENT && !l->obj.lay_force_w;
  if (l->long_mode != LV_LABEL_LONG_WRAP || content_w) {
    f |= LV_TEXT_FLAG_EXPAND;
  }
  return lv_text_flag_t(f);
}

void text_size(const lv_label_t* l, int32_t max_width, lv_point_t* size) {
  const lv_obj_t* obj = &l->obj;
  const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
  lv_text_get_size(size, l->text, font, lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN),
                   lv_obj_get_style_text_line_space(obj, LV_PART_MAIN), max_width, text_flag(l));
}

// The gap between the end of a circular text and its next copy.
int32_t circular_gap(const lv_obj_t* obj) {
  const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
  if (font == nullptr) return 0;
  lv_font_glyph_dsc_t g;
  // When no font has a space, the lookup leaves a width of 0 and only the letter spacing counts.
  lv_font_get_glyph_dsc(font, &g, ' ', 0);
  return LV_LABEL_WAIT_CHAR_COUNT * (g.adv_w + lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN));
}

void set_ofs_x(void* var, int32_t v) {
  auto* l = static_cast<lv_label_t*>(var);
  // An animation step that lands on the same pixel costs no redraw.
  if (l->ofs_x == v) return;
  l->ofs_x = v;
  lv_obj_invalidate(&l->obj);
}

// Starts, keeps or stops the scroll for the current text and width.
void refresh_scroll(lv_label_t* l) {
  lv_obj_t* obj = &l->obj;
  int32_t end = 0;
  lv_point_t size{};
  int32_t cw = lv_obj_get_content_width(obj);
  if (scrolls(l) && l->text != nullptr) {
    text_size(l, LV_COORD_MAX, &size);
    if (size.x > cw) {
      // With a text of 100 in a width of 60, the plain mode ends at -40, where the last pixel
      // shows. The circular mode with a gap of 15 ends at -115, where the second copy stands
      // exactly where the first began, so the restart does not show.
      end = l->long_mode == LV_LABEL_LONG_SCROLL ? cw - size.x : -(size.x + circular_gap(obj));
    }
  }
  // An unchanged goal keeps the running animation; otherwise each style or size event would throw
  // the text back to its start.
  if (end == l->scroll_end && (end == 0 || lv_anim_get(l, set_ofs_x) != nullptr)) return;
  // The old animation goes before the offset is reset, so it cannot move the text again.
  lv_anim_delete(l, set_ofs_x);
  l->scroll_end = end;
  set_ofs_x(l, 0);
  if (end == 0) return;
  // Milliseconds from pixels and pixels a second: 40 pixels at a speed of 40 take 1000.
  uint32_t duration = uint32_t(-end) * 1000u / LV_LABEL_DEF_SCROLL_SPEED;
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, l);
  lv_anim_set_exec_cb(&a, set_ofs_x);
  lv_anim_set_values(&a, 0, end);
  lv_anim_set_duration(&a, duration);
  lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
  // The plain mode travels back at the same pace; the circular one jumps to 0 and goes on.
  if (l->long_mode == LV_LABEL_LONG_SCROLL) lv_anim_set_playback_duration(&a, duration);
  lv_anim_start(&a);
}

void text_changed(lv_label_t* l) {
  lv_obj_invalidate(&l->obj);
  lv_obj_mark_layout_as_dirty(&l->obj);
  refresh_scroll(l);
}

void drop_text(lv_label_t* l) {
  // A static text belongs to the caller and is not freed. The flag is cleared too, so the next
  // text counts as owned unless the caller of this function sets it again.
  if (!l->static_txt) lv_free(l->text);
  l->text = nullptr;
  l->static_txt = false;
}

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_label_t* l = as_label(obj);
  l->long_mode = LV_LABEL_LONG_WRAP;
  // A heap copy, not the literal, because drop_text frees it.
  l->text = lv_strdup("Text");
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_label_t* l = as_label(obj);
  // The animation holds a pointer to this label and would write to it after it is gone.
  lv_anim_delete(l, set_ofs_x);
  drop_text(l);
}

void draw_text(lv_label_t* l, lv_layer_t* layer) {
  lv_obj_t* obj = &l->obj;
  lv_draw_label_dsc_t dsc;
  lv_obj_init_draw_label_dsc(obj, LV_PART_MAIN, &dsc);
  dsc.text = l->text;
  dsc.flag = text_flag(l);
  dsc.ofs_x = l->ofs_x;
  lv_area_t content = obj->coords;
  content.x1 += lv_obj_get_style_pad_left(obj, LV_PART_MAIN);
  content.x2 -= lv_obj_get_style_pad_right(obj, LV_PART_MAIN);
  content.y1 += lv_obj_get_style_pad_top(obj, LV_PART_MAIN);
  content.y2 -= lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN);
  if (scrolls(l) && l->scroll_end != 0) {
    // The moving line is as long as the text, aligned at the start.
    lv_point_t size;
    text_size(l, LV_COORD_MAX, &size);
    dsc.align = LV_TEXT_ALIGN_LEFT;
    // Areas include their last pixel, hence the -1: a text of 100 from x1 = 10 ends at 109.
    content.x2 = content.x1 + size.x - 1;
    lv_draw_label(layer, &dsc, &content);
    if (l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) {
      // The second copy follows one text and one gap behind, and so reaches offset 0 just as the
      // first reaches scroll_end.
      dsc.ofs_x += size.x + circular_gap(obj);
      lv_draw_label(layer, &dsc, &content);
    }
    return;
  }
  lv_draw_label(layer, &dsc, &content);
}

void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
  if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
  auto* obj = static_cast<lv_obj_t*>(lv_event_get_current_target(e));
  lv_label_t* l = as_label(obj);
  switch (lv_event_get_code(e)) {
    case LV_EVENT_DRAW_MAIN: draw_text(l, lv_event_get_layer(e)); break;
    case LV_EVENT_GET_SELF_SIZE: {
      auto* p = static_cast<lv_point_t*>(lv_event_get_param(e));
      lv_point_t size;
      // A known width is where lines wrap, and the height follows from it; with -1 the text is
      // measured without a limit.
      text_size(l, p->x >= 0 ? p->x : LV_COORD_MAX, &size);
      p->x = size.x;
      p->y = size.y;
      break;
    }
    case LV_EVENT_SIZE_CHANGED:
    // Both can change the room or the size of the text, and so whether it has to scroll.
    case LV_EVENT_STYLE_CHANGED: refresh_scroll(l); break;
    default: break;
  }
}

}  // namespace

// clang-format off
const lv_obj_class_t lv_label_class = {
    &lv_obj_class, label_constructor, label_destructor, label_event, "label", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_label_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

lv_obj_t* lv_label_create(lv_obj_t* parent) {
  lv_obj_t* obj = lv_obj_class_create_obj(&lv_label_class, parent);
  lv_obj_class_init_obj(obj);
  return obj;
}

void lv_label_set_text(lv_obj_t* obj, const char* text) {
  lv_label_t* l = as_label(obj);
  // Null or the pointer already held keeps the text, but the label is still measured and drawn
  // again.
  if (text != nullptr && text != l->text) {
    char* copy = lv_strdup(text);  // before the old text goes: text may point into it
    drop_text(l);
    l->text = copy;
  }
  text_changed(l);
}

void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
  lv_label_t* l = as_label(obj);
  va_list args, again;
  va_start(args, fmt);
  // The first vsnprintf uses up args, so the second pass needs a copy of its own.
  va_copy(again, args);
  // Only counts: "ab%d" with 12 gives 4, so 5 bytes are allocated for the terminator. A negative
  // result means a format error and leaves an empty text.
  int n = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  char* text = static_cast<char*>(lv_malloc(size_t(n < 0 ? 0 : n) + 1));
  if (n < 0)
    text[0] = '\0';
  else
    vsnprintf(text, size_t(n) + 1, fmt, again);
  va_end(again);
  // Only after formatting, as an argument may point into the old text.
  drop_text(l);
  l->text = text;
  text_changed(l);
}

void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
  lv_label_t* l = as_label(obj);
  // A caller that changed its buffer in place passes the same pointer again to have the label
  // refreshed.
  if (text != nullptr && text != l->text) {
    drop_text(l);
    l->text = const_cast<char*>(text);
    // Has to follow drop_text, which clears the flag.
    l->static_txt = true;
  }
  text_changed(l);
}

// The label's own pointer, not a copy: an owned text is freed when the next one is set.
char* lv_label_get_text(const lv_obj_t* obj) { return as_label(obj)->text; }

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode) {
  lv_label_t* l = as_label(obj);
  l->long_mode = long_mode;
  // The mode decides about wrapping as well as scrolling, so the size may change too.
  text_changed(l);
}
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) { return as_label(obj)->long_mode; }

void lv_label_set_recolor(lv_obj_t* obj, bool en) {
  lv_label_t* l = as_label(obj);
  l->recolor = en;
  text_changed(l);
}
bool lv_label_get_recolor(const lv_obj_t* obj) { return as_label(obj)->recolor; }
