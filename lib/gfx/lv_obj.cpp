// Objects and classes, flags and states, events, styles, themes, groups and
// scrolling.
#include <cstring>

#include "lv_private.h"

// ---- Styles ----------------------------------------------------------------

void lv_style_init(lv_style_t* style) { *style = lv_style_t{nullptr, 0}; }
// Frees the entry array but not the struct, which stays usable as an empty style. remove_style_at
// frees the struct separately for local styles.
void lv_style_reset(lv_style_t* style) {
  lv_free(style->entries);
  lv_style_init(style);
}
// Keeps a property at most once in the list: an existing entry is overwritten in place, otherwise
// the array grows by one. Objects using the style are not told; that takes
// lv_obj_report_style_change.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
  for (uint32_t i = 0; i < style->count; ++i) {
    if (style->entries[i].prop == prop) {
      style->entries[i].value = value;
      return;
    }
  }
  style->entries =
      static_cast<lv_style_entry_t*>(lv_realloc(style->entries, (style->count + 1) * sizeof(lv_style_entry_t)));
  style->entries[style->count++] = lv_style_entry_t{prop, value};
}
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop) {
  for (uint32_t i = 0; i < style->count; ++i) {
    if (style->entries[i].prop == prop) {
      // The last entry fills the gap, so order is not kept, which is fine because a property
      // occurs once. Removing entry 0 of 3 moves entry 2 into its place and leaves a count of 2;
      // the array is not shrunk.
      style->entries[i] = style->entries[--style->count];
      return true;
    }
  }
  return false;
}
// Writes *value only when the property is found, so a caller must check the result before reading
// it.
lv_result_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
  for (uint32_t i = 0; i < style->count; ++i) {
    if (style->entries[i].prop == prop) {
      *value = style->entries[i].value;
      return LV_RESULT_OK;
    }
  }
  return LV_RESULT_INVALID;
}
// Names the properties that lv_obj_get_style_prop looks up along the parents when the object
// itself has no match. Other properties fall straight to their default.
bool lv_style_prop_has_flag_inherit(lv_style_prop_t prop) {
  switch (prop) {
    case LV_STYLE_TEXT_COLOR:
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_TEXT_FONT:
    case LV_STYLE_TEXT_LETTER_SPACE:
    case LV_STYLE_TEXT_LINE_SPACE:
    case LV_STYLE_TEXT_ALIGN: return true;
    default: return false;
  }
}
// The fonts are the program's; it names the one for a text without one.
static const lv_font_t* default_font = nullptr;
// Keeps the pointer, not a copy, so the font must stay alive as long as texts may be drawn with
// it.
void lv_font_set_default(const lv_font_t* font) { default_font = font; }
const lv_font_t* lv_font_get_default(void) { return default_font; }

// Gives the value used when no matching style sets the property. Properties not named in the
// switch come out as a null pointer.
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop) {
  // The whole union: a pointer property read from a number would keep
  // whatever the stack held in its upper half.
  lv_style_value_t v;
  v.ptr = nullptr;
  switch (prop) {
    // A text no theme gave a font is still drawn, in the program's default.
    case LV_STYLE_TEXT_FONT: v.ptr = default_font; break;
    case LV_STYLE_WIDTH:
    case LV_STYLE_HEIGHT: v.num = LV_SIZE_CONTENT; break;
    case LV_STYLE_MAX_WIDTH:
    case LV_STYLE_MAX_HEIGHT: v.num = LV_COORD_MAX; break;
    case LV_STYLE_BG_COLOR: v.color = lv_color_white(); break;
    case LV_STYLE_BG_GRAD_COLOR:
    case LV_STYLE_BORDER_COLOR:
    case LV_STYLE_TEXT_COLOR:
    case LV_STYLE_IMAGE_RECOLOR: v.color = lv_color_black(); break;
    case LV_STYLE_BORDER_OPA:
    case LV_STYLE_OPA:
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_IMAGE_OPA: v.num = LV_OPA_COVER; break;
    default: break;
  }
  return v;
}

// Generates three functions for a property: a setter on a style, a setter for an object's local
// style, and a getter that resolves through lv_obj_get_style_prop. The union is cleared through
// num first because the field written next may be narrower and would leave stray bytes beside it.
#define LV_STYLE_DEFINE_PROP(name, NAME, type, field)                                     \
  void lv_style_set_##name(lv_style_t* style, type value) {                               \
    lv_style_value_t v;                                                                   \
    v.num = 0;                                                                            \
    v.field = value;                                                                      \
    lv_style_set_prop(style, LV_STYLE_##NAME, v);                                         \
  }                                                                                       \
  void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) { \
    lv_style_value_t v;                                                                   \
    v.num = 0;                                                                            \
    v.field = value;                                                                      \
    lv_obj_set_local_style_prop(obj, LV_STYLE_##NAME, v, selector);                       \
  }                                                                                       \
  type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                     \
    return (type)lv_obj_get_style_prop(obj, part, LV_STYLE_##NAME).field;                 \
  }
LV_STYLE_PROP_LIST(LV_STYLE_DEFINE_PROP)
#undef LV_STYLE_DEFINE_PROP

void lv_style_set_text_font(lv_style_t* style, const lv_font_t* value) {
  // The font travels in the union's pointer field, so its three functions are written out here
  // instead of coming from the macro.
  lv_style_value_t v;
  v.ptr = value;
  lv_style_set_prop(style, LV_STYLE_TEXT_FONT, v);
}
void lv_obj_set_style_text_font(lv_obj_t* obj, const lv_font_t* value, lv_style_selector_t selector) {
  lv_style_value_t v;
  v.ptr = value;
  lv_obj_set_local_style_prop(obj, LV_STYLE_TEXT_FONT, v, selector);
}
const lv_font_t* lv_obj_get_style_text_font(const lv_obj_t* obj, lv_part_t part) {
  return static_cast<const lv_font_t*>(lv_obj_get_style_prop(obj, part, LV_STYLE_TEXT_FONT).ptr);
}

static lv_display_t* root_display(const lv_obj_t* obj) {
  while (obj->parent != nullptr) obj = obj->parent;
  // The display is recorded on the topmost object alone, which is why the walk up is needed. It is
  // null for a screen created while there was no default display.
  return obj->display;
}

// Records that a layout pass is needed for the whole display; nothing is computed here, so several
// changes in a row cost one flag.
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj) {
  lv_display_t* d = root_display(obj);
  if (d != nullptr) d->layout_dirty = true;
}

static void refresh_style(lv_obj_t* obj) {
  lv_obj_invalidate(obj);
  lv_obj_mark_layout_as_dirty(obj);
  // Before construction is finished the event is held back, so styles set by constructors and the
  // theme do not reach handlers ahead of LV_EVENT_CREATE.
  if (obj->constructed) lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, nullptr);
}

// Keeps the array in order of priority, lowest first, with the local styles at the end;
// lv_obj_get_style_prop depends on this. Adding C to [A, B, L], where L is local, walks back from
// 3 to 2 and gives [A, B, C, L]. The style is stored as a pointer, so an added style must outlive
// its use by the object.
static void insert_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector, bool is_local) {
  obj->styles = static_cast<lv_obj_style_t*>(lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t)));
  uint32_t at = obj->style_cnt;
  if (!is_local) {
    // Added styles go below the local ones.
    while (at > 0 && obj->styles[at - 1].is_local) --at;
    memmove(&obj->styles[at + 1], &obj->styles[at], (obj->style_cnt - at) * sizeof(lv_obj_style_t));
  }
  obj->styles[at] = lv_obj_style_t{style, selector, is_local};
  obj->style_cnt++;
}

void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
  insert_style(obj, style, selector, false);
  refresh_style(obj);
}

// A local style was allocated by lv_obj_set_local_style_prop and belongs to the object, so it is
// freed here. An added style belongs to the program and is merely unlinked.
static void remove_style_at(lv_obj_t* obj, uint32_t i) {
  if (obj->styles[i].is_local) {
    auto* local = const_cast<lv_style_t*>(obj->styles[i].style);
    lv_style_reset(local);
    lv_free(local);
  }
  memmove(&obj->styles[i], &obj->styles[i + 1], (obj->style_cnt - i - 1) * sizeof(lv_obj_style_t));
  obj->style_cnt--;
}

// Removes added styles whose selector is exactly the one given; a null style matches any of them.
// Local styles are passed over. The object is refreshed once at the end, and only if something
// went.
bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
  bool found = false;
  for (uint32_t i = 0; i < obj->style_cnt;) {
    const lv_obj_style_t& s = obj->styles[i];
    if (!s.is_local && (style == nullptr || s.style == style) && s.selector == selector) {
      // The index stays put after a removal because the next entry has slid into this slot.
      remove_style_at(obj, i);
      found = true;
    } else {
      ++i;
    }
  }
  if (found) refresh_style(obj);
  return found;
}

// Drops local styles as well as added ones, going from the end so that no entries have to be
// shifted, and refreshes once when the list is empty.
void lv_obj_remove_style_all(lv_obj_t* obj) {
  while (obj->style_cnt > 0) remove_style_at(obj, obj->style_cnt - 1);
  refresh_style(obj);
}

static bool obj_uses_style(const lv_obj_t* obj, const lv_style_t* style) {
  for (uint32_t i = 0; i < obj->style_cnt; ++i) {
    if (obj->styles[i].style == style) return true;
  }
  return false;
}
static void report_style_tree(lv_obj_t* obj, const lv_style_t* style) {
  // A null style stands for a change of unknown extent and refreshes the whole tree.
  if (style == nullptr || obj_uses_style(obj, style)) refresh_style(obj);
  for (uint32_t i = 0; i < obj->child_cnt; ++i) report_style_tree(obj->children[i], style);
}
// Must be called after editing a style that objects already use, since the style has no list of
// its users. It finds them by walking the layers and screens of each display.
void lv_obj_report_style_change(lv_style_t* style) {
  for (lv_display_t* d = lv_global.displays; d != nullptr; d = d->next) {
    lv_obj_t* roots[] = {d->bottom_layer, d->top_layer, d->sys_layer};
    for (lv_obj_t* r : roots)
      if (r != nullptr) report_style_tree(r, style);
    for (uint32_t i = 0; i < d->screen_cnt; ++i) report_style_tree(d->screens[i], style);
  }
}

// Keeps one local style per selector: the first property set for a selector allocates it, later
// ones reuse it. The style is a block of its own, so the pointer stays good when the object's
// array is reallocated.
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector) {
  lv_style_t* local = nullptr;
  for (uint32_t i = 0; i < obj->style_cnt; ++i) {
    if (obj->styles[i].is_local && obj->styles[i].selector == selector) {
      local = const_cast<lv_style_t*>(obj->styles[i].style);
      break;
    }
  }
  if (local == nullptr) {
    local = static_cast<lv_style_t*>(lv_malloc(sizeof(lv_style_t)));
    lv_style_init(local);
    insert_style(obj, local, selector, true);
  }
  lv_style_set_prop(local, prop, value);
  refresh_style(obj);
}

// Looks in the one local style of this selector and refreshes only if the property was there. The
// style stays in the list even when its last property is gone, ready for the next set.
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_selector_t selector) {
  for (uint32_t i = 0; i < obj->style_cnt; ++i) {
    if (obj->styles[i].is_local && obj->styles[i].selector == selector) {
      bool removed = lv_style_remove_prop(const_cast<lv_style_t*>(obj->styles[i].style), prop);
      if (removed) refresh_style(obj);
      return removed;
    }
  }
  return false;
}

// Resolves a property from the object's styles. A style counts if its part matches and its states
// are all active on the object; among those the highest state number wins. With object state 3 and
// styles for states 0, 1, 2 and 4, the last is skipped because bit 4 is not active, and the one
// for 2 wins if it sets the property.
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
  for (;;) {
    lv_style_value_t best{};
    // Starts below 0 so that a style for state 0 can win and still be told apart from finding
    // nothing.
    int32_t best_weight = -1;
    // Runs from the end, so local styles and later added ones are seen first.
    for (uint32_t i = obj->style_cnt; i-- > 0;) {
      const lv_obj_style_t& s = obj->styles[i];
      if ((s.selector & LV_PART_ANY) != part) continue;
      // The low 16 bits of a selector hold the states, the bits above them the part.
      lv_state_t st = lv_state_t(s.selector & 0xFFFF);
      if ((st & ~obj->state) != 0) continue;
      // An equal weight is skipped too, so of two styles for the same state the one nearer the end
      // of the list keeps its value.
      if (int32_t(st) <= best_weight) continue;
      lv_style_value_t v;
      if (lv_style_get_prop(s.style, prop, &v) == LV_RESULT_OK) {
        best = v;
        best_weight = st;
      }
    }
    if (best_weight >= 0) return best;
    // An inherited property goes on to the parent, with the parent's own state and always its main
    // part. At the topmost object the search ends with the default.
    if (!lv_style_prop_has_flag_inherit(prop) || obj->parent == nullptr) return lv_style_prop_get_default(prop);
    obj = obj->parent;
    part = LV_PART_MAIN;
  }
}

// Multiplies the opacity of the part by the main opacity of each ancestor on a scale of 255. A
// part at 128 under one parent at 128 gives 128 * 128 / 255, about 64. The sum is kept in 32 bits
// because a product can reach 65025.
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part) {
  uint32_t opa = lv_obj_get_style_opa(obj, part);
  for (const lv_obj_t* p = obj->parent; p != nullptr; p = p->parent)
    opa = lv_div255(opa * lv_obj_get_style_opa(p, LV_PART_MAIN));
  return lv_opa_t(opa);
}

// Sets four separate local properties, and each of them refreshes the object, so a constructed
// object gets four LV_EVENT_STYLE_CHANGED events from one call.
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
  lv_obj_set_style_pad_hor(obj, value, selector);
  lv_obj_set_style_pad_ver(obj, value, selector);
}
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
  lv_obj_set_style_pad_left(obj, value, selector);
  lv_obj_set_style_pad_right(obj, value, selector);
}
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
  lv_obj_set_style_pad_top(obj, value, selector);
  lv_obj_set_style_pad_bottom(obj, value, selector);
}
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
  lv_obj_set_style_pad_row(obj, value, selector);
  lv_obj_set_style_pad_column(obj, value, selector);
}
void lv_obj_set_style_margin_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
  lv_obj_set_style_margin_left(obj, value, selector);
  lv_obj_set_style_margin_right(obj, value, selector);
  lv_obj_set_style_margin_top(obj, value, selector);
  lv_obj_set_style_margin_bottom(obj, value, selector);
}
void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t selector) {
  lv_obj_set_style_width(obj, w, selector);
  lv_obj_set_style_height(obj, h, selector);
}

// ---- Events ------------------------------------------------------------------

static bool event_bubbles(lv_event_code_t code) {
  // Events about the object itself, such as drawing, its life cycle and its geometry, stay with
  // it. The others may climb to the parent, if the object has LV_OBJ_FLAG_EVENT_BUBBLE.
  switch (code) {
    case LV_EVENT_DRAW_MAIN_BEGIN:
    case LV_EVENT_DRAW_MAIN:
    case LV_EVENT_DRAW_MAIN_END:
    case LV_EVENT_DRAW_POST_BEGIN:
    case LV_EVENT_DRAW_POST:
    case LV_EVENT_DRAW_POST_END:
    case LV_EVENT_CREATE:
    case LV_EVENT_DELETE:
    case LV_EVENT_CHILD_CREATED:
    case LV_EVENT_CHILD_DELETED:
    case LV_EVENT_CHILD_CHANGED:
    case LV_EVENT_SIZE_CHANGED:
    case LV_EVENT_STYLE_CHANGED:
    case LV_EVENT_LAYOUT_CHANGED:
    case LV_EVENT_GET_SELF_SIZE: return false;
    default: return true;
  }
}

// Flags the events in progress that involve this target, following the chain from the innermost
// send outwards. Their dispatchers test the flag after each callback and return without touching
// the freed object.
void lv_event_mark_deleted(void* target) {
  for (lv_event_t* e = lv_global.event_head; e != nullptr; e = e->prev) {
    if (e->current_target == target || e->original_target == target) e->deleted = true;
  }
}

static lv_result_t run_user_callbacks(lv_event_t* e, lv_event_dsc_t** list, uint32_t* cnt, bool preprocess) {
  // The list may change under a callback: walk by index and stop if the
  // target went away.
  for (uint32_t i = 0; i < *cnt; ++i) {
    // Copied by value, because a callback that adds another may reallocate the list while this
    // entry is in use.
    lv_event_dsc_t d = (*list)[i];
    bool pre = (d.filter & LV_EVENT_PREPROCESS) != 0;
    if (pre != preprocess) continue;
    lv_event_code_t f = lv_event_code_t(d.filter & ~LV_EVENT_PREPROCESS);
    if (f != LV_EVENT_ALL && f != e->code) continue;
    e->user_data = d.user_data;
    d.cb(e);
    // This test has to come before the loop condition: cnt and list point into the object, which
    // is gone if the flag is set.
    if (e->deleted) return LV_RESULT_INVALID;
    if (e->stop_processing) break;
  }
  return LV_RESULT_OK;
}

// Runs one object's share of an event in a fixed order: preprocess callbacks, the class handler,
// ordinary callbacks, then the parent if the event bubbles. LV_RESULT_INVALID means a target was
// deleted on the way, and the object must not be read after that.
static lv_result_t obj_event_core(lv_event_t* e) {
  auto* obj = static_cast<lv_obj_t*>(e->current_target);
  if (run_user_callbacks(e, &obj->events, &obj->event_cnt, true) != LV_RESULT_OK) return LV_RESULT_INVALID;
  // Only the nearest class with a handler is called. Handlers of its base classes run when it
  // passes the event on with lv_obj_event_base.
  const lv_obj_class_t* c = obj->class_p;
  while (c != nullptr && c->event_cb == nullptr) c = c->base_class;
  if (c != nullptr) {
    e->user_data = nullptr;
    c->event_cb(c, e);
    if (e->deleted) return LV_RESULT_INVALID;
  }
  if (!e->stop_processing && run_user_callbacks(e, &obj->events, &obj->event_cnt, false) != LV_RESULT_OK) {
    return LV_RESULT_INVALID;
  }
  if (!e->stop_bubbling && event_bubbles(e->code) && lv_obj_has_flag(obj, LV_OBJ_FLAG_EVENT_BUBBLE) &&
      obj->parent != nullptr) {
    // The same event moves up with a new current target while the original target stays, so the
    // deletion of either is noticed. Stopping the processing applied to the child alone, hence the
    // reset. The bubble flag is tested again on the parent.
    e->current_target = obj->parent;
    e->stop_processing = false;
    return obj_event_core(e);
  }
  return LV_RESULT_OK;
}

// Sends synchronously: the event lives in this stack frame, so neither it nor a param on the
// caller's stack may be kept by a callback. The result is LV_RESULT_INVALID for a null object or
// when a target was deleted meanwhile; a caller must then leave the object alone.
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param) {
  if (obj == nullptr) return LV_RESULT_INVALID;
  lv_event_t e{};
  e.current_target = obj;
  e.original_target = obj;
  e.code = event_code;
  e.param = param;
  // Links the event into the chain that lv_event_mark_deleted walks. Nested sends stack up on it
  // and unlink in reverse order.
  e.prev = lv_global.event_head;
  lv_global.event_head = &e;
  lv_result_t res = obj_event_core(&e);
  lv_global.event_head = e.prev;
  return res;
}

// Called by a class handler to hand the event to the next handler above it. The handler must pass
// the class it was called with, not the object's: for a chain C, B, A, the handler of B passing C
// would be given B again and call itself without end. A null class starts at the object's own
// class.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
  const lv_obj_class_t* base =
      class_p != nullptr ? class_p->base_class : static_cast<lv_obj_t*>(e->current_target)->class_p;
  while (base != nullptr && base->event_cb == nullptr) base = base->base_class;
  if (base == nullptr) return LV_RESULT_OK;
  base->event_cb(base, e);
  return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

// Callbacks run in the order they were added, and adding the same one twice makes it run twice.
void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data) {
  obj->events = static_cast<lv_event_dsc_t*>(lv_realloc(obj->events, (obj->event_cnt + 1) * sizeof(lv_event_dsc_t)));
  obj->events[obj->event_cnt++] = lv_event_dsc_t{event_cb, filter, user_data};
}
// Removes the first match and keeps the order of the rest, since that is the calling order. With
// any_data set the user data is not compared. It works on a bare list and count, so it is not tied
// to objects.
bool lv_event_dsc_remove(lv_event_dsc_t* list, uint32_t* cnt, lv_event_cb_t cb, void* user_data, bool any_data) {
  for (uint32_t i = 0; i < *cnt; ++i) {
    if (list[i].cb == cb && (any_data || list[i].user_data == user_data)) {
      memmove(&list[i], &list[i + 1], (*cnt - i - 1) * sizeof(lv_event_dsc_t));
      --*cnt;
      return true;
    }
  }
  return false;
}
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb) {
  return lv_event_dsc_remove(obj->events, &obj->event_cnt, event_cb, nullptr, true);
}
bool lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data) {
  return lv_event_dsc_remove(obj->events, &obj->event_cnt, event_cb, user_data, false);
}
uint32_t lv_obj_get_event_count(lv_obj_t* obj) { return obj->event_cnt; }

lv_event_code_t lv_event_get_code(lv_event_t* e) { return lv_event_code_t(e->code & ~LV_EVENT_PREPROCESS); }
void* lv_event_get_target(lv_event_t* e) { return e->original_target; }
void* lv_event_get_current_target(lv_event_t* e) { return e->current_target; }
lv_obj_t* lv_event_get_target_obj(lv_event_t* e) { return static_cast<lv_obj_t*>(e->original_target); }
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e) { return static_cast<lv_obj_t*>(e->current_target); }
void* lv_event_get_user_data(lv_event_t* e) { return e->user_data; }
void* lv_event_get_param(lv_event_t* e) { return e->param; }
// The param is a layer only for the draw events; for other codes the result is null rather than a
// wrongly typed pointer.
lv_layer_t* lv_event_get_layer(lv_event_t* e) {
  switch (e->code) {
    case LV_EVENT_DRAW_MAIN_BEGIN:
    case LV_EVENT_DRAW_MAIN:
    case LV_EVENT_DRAW_MAIN_END:
    case LV_EVENT_DRAW_POST_BEGIN:
    case LV_EVENT_DRAW_POST:
    case LV_EVENT_DRAW_POST_END: return static_cast<lv_layer_t*>(e->param);
    default: return nullptr;
  }
}
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e) {
  return e->code == LV_EVENT_SCROLL_BEGIN ? static_cast<lv_anim_t*>(e->param) : nullptr;
}
// The param points to a 32-bit key, as lv_group_send_data passes it. Other events, or one without
// a param, read as key 0.
uint32_t lv_event_get_key(lv_event_t* e) {
  return e->code == LV_EVENT_KEY && e->param != nullptr ? *static_cast<uint32_t*>(e->param) : 0;
}
void lv_event_stop_bubbling(lv_event_t* e) { e->stop_bubbling = true; }
void lv_event_stop_processing(lv_event_t* e) { e->stop_processing = true; }

// ---- The base class ------------------------------------------------------------

static void obj_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  // Base constructors run first, so a derived class can still clear any of these defaults in its
  // own.
  obj->flags |= LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ELASTIC |
                LV_OBJ_FLAG_SCROLL_MOMENTUM | LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_SNAPPABLE |
                LV_OBJ_FLAG_SCROLL_WITH_ARROW | LV_OBJ_FLAG_PRESS_LOCK | LV_OBJ_FLAG_GESTURE_BUBBLE;
  // A screen has no parent and so gets neither focus by click nor scrolling on focus.
  if (obj->parent != nullptr) obj->flags |= LV_OBJ_FLAG_CLICK_FOCUSABLE | LV_OBJ_FLAG_SCROLL_ON_FOCUS;
  obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
  obj->scroll_dir = LV_DIR_ALL;
}

// The vertical scroll bar, drawn over the children in the scroll bar
// part's styles (its width, right and vertical padding, colours). On: when
// the object can scroll at all; Auto: when its content goes beyond it;
// Active: only while a scroll is in progress, which has no input here.
static void draw_scrollbar(lv_obj_t* obj, lv_layer_t* layer) {
  lv_scrollbar_mode_t mode = obj->scrollbar_mode;
  if (mode == LV_SCROLLBAR_MODE_OFF || mode == LV_SCROLLBAR_MODE_ACTIVE) return;
  if (!lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE) || (obj->scroll_dir & LV_DIR_VER) == 0) return;
  int32_t width = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
  // The width has to be a plain positive length; a special coordinate gives no bar.
  if (width <= 0 || LV_COORD_IS_SPEC(width)) return;
  int32_t top = lv_obj_get_scroll_top(obj), bottom = lv_obj_get_scroll_bottom(obj);
  if (top < 0) top = 0;
  if (bottom < 0) bottom = 0;
  if (mode == LV_SCROLLBAR_MODE_AUTO && top + bottom == 0) return;
  int32_t h = lv_obj_get_height(obj);
  int32_t view =
      h - lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR) - lv_obj_get_style_pad_bottom(obj, LV_PART_SCROLLBAR);
  if (view <= 0) return;
  int32_t content = h + top + bottom;
  // The bar is to the track as the height is to the whole content. With height and track 100, 50
  // hidden above and 150 below, the content is 300, the bar 100 * 100 / 300 = 33 long and its
  // offset (100 - 33) * 50 / 200 = 16. The products are taken in 64 bits so large contents do not
  // overflow.
  int32_t len = int32_t(int64_t(view) * h / content);
  if (len < 1) len = 1;
  // With nothing to scroll, which can happen when the bar is set to On, the offset is 0 and the
  // division is avoided.
  int32_t pos = top + bottom > 0 ? int32_t(int64_t(view - len) * top / (top + bottom)) : 0;
  int32_t x2 = obj->coords.x2 - lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
  int32_t y1 = obj->coords.y1 + lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR) + pos;
  // Both ends of an area are inclusive, hence the 1 added on the left and taken off at the bottom.
  lv_area_t bar{x2 - width + 1, y1, x2, y1 + len - 1};
  lv_draw_rect_dsc_t dsc;
  lv_obj_init_draw_rect_dsc(obj, LV_PART_SCROLLBAR, &dsc);
  lv_draw_rect(layer, &dsc, &bar);
}

// Paints the background in the main pass and the scroll bar in the later one. A derived class
// without a handler gets this one directly; one with its own has to call lv_obj_event_base to keep
// it.
static void obj_event(const lv_obj_class_t*, lv_event_t* e) {
  auto* obj = static_cast<lv_obj_t*>(e->current_target);
  if (e->code == LV_EVENT_DRAW_POST) {
    draw_scrollbar(obj, lv_event_get_layer(e));
    return;
  }
  if (e->code != LV_EVENT_DRAW_MAIN) return;
  lv_draw_rect_dsc_t dsc;
  lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &dsc);
  lv_draw_rect(lv_event_get_layer(e), &dsc, &obj->coords);
}

// clang-format off
const lv_obj_class_t lv_obj_class = {
    nullptr, obj_constructor, nullptr, obj_event, "obj", LV_DPI_DEF, LV_DPI_DEF,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_obj_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

// ---- Create and delete --------------------------------------------------------------

static void children_insert(lv_obj_t* parent, lv_obj_t* obj, uint32_t at) {
  // The capacity goes 4, 8, 16 and so on, so adding many children rarely reallocates. The position
  // must not exceed the count; equal to it means append.
  if (parent->child_cnt == parent->child_cap) {
    parent->child_cap = parent->child_cap == 0 ? 4 : parent->child_cap * 2;
    parent->children = static_cast<lv_obj_t**>(lv_realloc(parent->children, parent->child_cap * sizeof(lv_obj_t*)));
  }
  memmove(&parent->children[at + 1], &parent->children[at], (parent->child_cnt - at) * sizeof(lv_obj_t*));
  parent->children[at] = obj;
  parent->child_cnt++;
}
// Closes the gap so the remaining children keep their order. The capacity stays, and an object
// that is not in the list changes nothing.
static void children_remove(lv_obj_t* parent, lv_obj_t* obj) {
  for (uint32_t i = 0; i < parent->child_cnt; ++i) {
    if (parent->children[i] == obj) {
      memmove(&parent->children[i], &parent->children[i + 1], (parent->child_cnt - i - 1) * sizeof(lv_obj_t*));
      parent->child_cnt--;
      return;
    }
  }
}

// First half of creation: allocates the zeroed object and links it in as the parent's last child
// or as a screen of the default display. No constructor has run yet, so lv_obj_class_init_obj has
// to follow.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
  uint32_t size = 0;
  // A size of 0 means the class adds no fields and takes the size of its nearest base that states
  // one.
  for (const lv_obj_class_t* c = class_p; c != nullptr && size == 0; c = c->base_class) size = c->instance_size;
  if (size < sizeof(lv_obj_t)) size = sizeof(lv_obj_t);
  auto* obj = static_cast<lv_obj_t*>(lv_malloc_zeroed(size));
  obj->class_p = class_p;
  obj->parent = parent;
  if (parent != nullptr) {
    children_insert(parent, obj, parent->child_cnt);
  } else {
    lv_display_t* d = lv_display_get_default();
    obj->display = d;
    if (d != nullptr) {
      d->screens = static_cast<lv_obj_t**>(lv_realloc(d->screens, (d->screen_cnt + 1) * sizeof(lv_obj_t*)));
      d->screens[d->screen_cnt++] = obj;
    }
  }
  return obj;
}

// Goes from the base class down, so a constructor finds the fields of its bases already set up.
static void construct(const lv_obj_class_t* c, lv_obj_t* obj) {
  if (c->base_class != nullptr) construct(c->base_class, obj);
  if (c->constructor_cb != nullptr) c->constructor_cb(c, obj);
}

// Second half of creation, in an order that matters: the default size comes first so constructors
// and the theme can override it, and the object counts as constructed only after both. The events
// come last, when handlers can see a finished object.
void lv_obj_class_init_obj(lv_obj_t* obj) {
  if (obj->parent == nullptr) {
    lv_display_t* d = obj->display;
    if (d != nullptr) lv_obj_set_size(obj, d->hor_res, d->ver_res);
  } else {
    int32_t w = 0, h = 0;
    // A default of 0 means the class states none, so the nearest base with a value decides. Width
    // and height are searched separately and may come from different classes.
    for (const lv_obj_class_t* c = obj->class_p; c != nullptr && w == 0; c = c->base_class) w = c->width_def;
    for (const lv_obj_class_t* c = obj->class_p; c != nullptr && h == 0; c = c->base_class) h = c->height_def;
    if (w != 0) lv_obj_set_width(obj, w);
    if (h != 0) lv_obj_set_height(obj, h);
  }
  construct(obj->class_p, obj);
  lv_theme_apply(obj);
  obj->constructed = true;
  lv_obj_mark_layout_as_dirty(obj);
  lv_obj_invalidate(obj);
  lv_obj_send_event(obj, LV_EVENT_CREATE, nullptr);
  if (obj->parent != nullptr) {
    lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
  }
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
  lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
  lv_obj_class_init_obj(obj);
  return obj;
}

// Every live object is reachable from a display; the check walks them.
static bool tree_has(const lv_obj_t* root, const lv_obj_t* obj) {
  if (root == obj) return true;
  for (uint32_t i = 0; i < root->child_cnt; ++i) {
    if (tree_has(root->children[i], obj)) return true;
  }
  return false;
}
// Compares addresses and never reads through obj, so a pointer to an object already deleted may be
// asked about. If a new object has since taken that address, the answer is true.
bool lv_obj_is_valid(const lv_obj_t* obj) {
  if (obj == nullptr) return false;
  for (lv_display_t* d = lv_global.displays; d != nullptr; d = d->next) {
    lv_obj_t* roots[] = {d->bottom_layer, d->top_layer, d->sys_layer};
    for (lv_obj_t* r : roots)
      if (r != nullptr && tree_has(r, obj)) return true;
    for (uint32_t i = 0; i < d->screen_cnt; ++i)
      if (tree_has(d->screens[i], obj)) return true;
  }
  return false;
}

// Deletes an object and its subtree. The top flag marks the object the caller named: only that one
// reports to its parent, while the descendants go without such events.
static void delete_core(lv_obj_t* obj, bool top) {
  // A handler of LV_EVENT_DELETE may ask to delete the same object again; that call ends here.
  if (obj->is_deleting) return;
  obj->is_deleting = true;
  lv_obj_invalidate(obj);
  // Sent while children, styles and user data are still in place, so handlers can use them for
  // their own cleanup. The children go next, last one first.
  lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
  while (obj->child_cnt > 0) delete_core(obj->children[obj->child_cnt - 1], false);
  // A null callback removes all animations of the object, so none can run on it after it is freed.
  lv_anim_delete(obj, nullptr);
  if (obj->group != nullptr) lv_group_remove_obj(obj);
  // Destructors run from the object's class down to the base, the reverse of construction.
  for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
    if (c->destructor_cb != nullptr) c->destructor_cb(c, obj);
  }
  while (obj->style_cnt > 0) remove_style_at(obj, obj->style_cnt - 1);
  lv_free(obj->styles);
  lv_free(obj->events);
  lv_free(obj->children);
  lv_obj_t* parent = obj->parent;
  if (parent != nullptr) {
    children_remove(parent, obj);
    lv_obj_mark_layout_as_dirty(parent);
  } else {
    lv_display_remove_screen(obj);
  }
  // Must happen before control returns to any dispatcher still working on this object, for that
  // flag is how it learns to stop.
  lv_event_mark_deleted(obj);
  lv_free(obj);
  // A parent that is itself being deleted is not told about its children.
  if (top && parent != nullptr && !parent->is_deleting) {
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
    lv_obj_send_event(parent, LV_EVENT_CHILD_DELETED, nullptr);
  }
}

void lv_obj_delete(lv_obj_t* obj) { delete_core(obj, true); }
// Each direct child is deleted as if by its own call, so the parent gets the child events once per
// child. The object itself and its styles remain.
void lv_obj_clean(lv_obj_t* obj) {
  while (obj->child_cnt > 0) delete_core(obj->children[obj->child_cnt - 1], true);
}

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) { return obj->class_p; }
// True for exactly this class; lv_obj_has_class also accepts objects of classes derived from it.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) { return obj->class_p == class_p; }
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
  for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
    if (c == class_p) return true;
  }
  return false;
}
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) { return obj->parent; }
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
  while (obj->parent != nullptr) obj = obj->parent;
  return const_cast<lv_obj_t*>(obj);
}
lv_display_t* lv_obj_get_display(const lv_obj_t* obj) { return root_display(obj); }
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx) {
  // A negative index counts from the end: with 3 children, -1 gives 2, while -4 gives -1 and so
  // null. The 64-bit sum keeps the unsigned count from wrapping.
  int64_t i = idx < 0 ? int64_t(obj->child_cnt) + idx : idx;
  if (i < 0 || i >= int64_t(obj->child_cnt)) return nullptr;
  return obj->children[i];
}
uint32_t lv_obj_get_child_count(const lv_obj_t* obj) { return obj->child_cnt; }
// Searches the parent's list, so the cost grows with the number of siblings. A screen has no index
// and gives -1.
int32_t lv_obj_get_index(const lv_obj_t* obj) {
  if (obj->parent == nullptr) return -1;
  for (uint32_t i = 0; i < obj->parent->child_cnt; ++i) {
    if (obj->parent->children[i] == obj) return int32_t(i);
  }
  return -1;
}
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index) {
  lv_obj_t* parent = obj->parent;
  if (parent == nullptr) return;
  // Negative positions count from the end, before the object is taken out: with 4 children, -1
  // becomes 3, which is the last place. Anything still below 0 goes to the front.
  if (index < 0) index += int32_t(parent->child_cnt);
  if (index < 0) index = 0;
  children_remove(parent, obj);
  // The limit is checked against the shortened list, so a position past the end appends.
  if (uint32_t(index) > parent->child_cnt) index = int32_t(parent->child_cnt);
  children_insert(parent, obj, uint32_t(index));
  lv_obj_mark_layout_as_dirty(parent);
  lv_obj_invalidate(parent);
  lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
}
// Appends the object as the new parent's last child. A screen cannot be given a parent, and a null
// or unchanged parent does nothing. The display needs no update because it is looked up through
// the topmost object.
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent) {
  if (obj->parent == nullptr || parent == nullptr || obj->parent == parent) return;
  // Has to come before the move, while the object still sits under the old parent whose area needs
  // redrawing.
  lv_obj_invalidate(obj);
  lv_obj_t* old = obj->parent;
  children_remove(old, obj);
  obj->parent = parent;
  children_insert(parent, obj, parent->child_cnt);
  lv_obj_mark_layout_as_dirty(old);
  lv_obj_mark_layout_as_dirty(parent);
  lv_obj_send_event(old, LV_EVENT_CHILD_CHANGED, obj);
  lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
}
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) { obj->user_data = user_data; }
void* lv_obj_get_user_data(lv_obj_t* obj) { return obj->user_data; }

// ---- Flags and states ------------------------------------------------------------

void lv_obj_add_flag(lv_obj_t* obj, uint32_t f) { lv_obj_set_flag(obj, f, true); }
void lv_obj_remove_flag(lv_obj_t* obj, uint32_t f) { lv_obj_set_flag(obj, f, false); }
void lv_obj_set_flag(lv_obj_t* obj, uint32_t f, bool v) {
  uint32_t flags = v ? (obj->flags | f) : (obj->flags & ~f);
  if (flags == obj->flags) return;
  bool visual = (f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING |
                      LV_OBJ_FLAG_OVERFLOW_VISIBLE | LV_OBJ_FLAG_FLEX_IN_NEW_TRACK)) != 0;
  // Invalidated on both sides of the change: before, to cover the object as it was shown, and
  // after, to cover it as it will be. Hiding depends on the first and showing on the second.
  if (visual) lv_obj_invalidate(obj);
  obj->flags = flags;
  if (visual) {
    lv_obj_invalidate(obj);
    lv_obj_mark_layout_as_dirty(obj);
  }
}
// Asks for all the given bits, where lv_obj_has_flag_any is content with one of them.
bool lv_obj_has_flag(const lv_obj_t* obj, uint32_t f) { return (obj->flags & f) == f; }
bool lv_obj_has_flag_any(const lv_obj_t* obj, uint32_t f) { return (obj->flags & f) != 0; }

// Changing the state changes which styles match, so the object is refreshed like after a style
// change. Setting a state it already has does nothing.
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v) {
  lv_state_t s = v ? lv_state_t(obj->state | state) : lv_state_t(obj->state & ~state);
  if (s == obj->state) return;
  obj->state = s;
  refresh_style(obj);
}
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) { lv_obj_set_state(obj, state, true); }
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) { lv_obj_set_state(obj, state, false); }
// All the given states must be active, and asking for state 0 is false rather than trivially true.
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) { return (obj->state & state) == state && state != 0; }
lv_state_t lv_obj_get_state(const lv_obj_t* obj) { return obj->state; }

// ---- Themes ------------------------------------------------------------------

static void theme_apply(lv_theme_t* th, lv_obj_t* obj) {
  // The parent theme goes first, so the styles the child theme adds come later in the list and win
  // at equal state.
  if (th->parent != nullptr) theme_apply(th->parent, obj);
  if (th->apply_cb != nullptr) th->apply_cb(th, obj);
}
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
  lv_display_t* d = obj != nullptr ? lv_obj_get_display(obj) : lv_display_get_default();
  return d != nullptr ? d->theme : nullptr;
}
// A theme-inheritable class is styled as its base class first, then as
// itself, so a theme that knows only the base still styles it.
static void theme_apply_as(lv_theme_t* th, lv_obj_t* obj, const lv_obj_class_t* c) {
  if (c->theme_inheritable && c->base_class != nullptr) theme_apply_as(th, obj, c->base_class);
  const lv_obj_class_t* own = obj->class_p;
  // The class is swapped for the duration of the call, so a theme that tests it with
  // lv_obj_check_type recognises the base. It is put back before returning, as destructors and
  // event dispatch rely on the real one.
  obj->class_p = c;
  theme_apply(th, obj);
  obj->class_p = own;
}
void lv_theme_apply(lv_obj_t* obj) {
  lv_theme_t* th = lv_theme_get_from_obj(obj);
  if (th != nullptr) theme_apply_as(th, obj, obj->class_p);
}
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj) {
  lv_theme_t* th = lv_theme_get_from_obj(obj);
  return th != nullptr ? th->font_small : nullptr;
}
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj) {
  lv_theme_t* th = lv_theme_get_from_obj(obj);
  return th != nullptr ? th->font_normal : nullptr;
}
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj) {
  lv_theme_t* th = lv_theme_get_from_obj(obj);
  return th != nullptr ? th->font_large : nullptr;
}

// ---- Groups --------------------------------------------------------------------

lv_group_t* lv_group_create(void) {
  auto* g = static_cast<lv_group_t*>(lv_malloc_zeroed(sizeof(lv_group_t)));
  g->wrap = true;
  return g;
}
// The objects survive and are only detached. Their group pointers are cleared before the state
// changes, so a style handler set off by it no longer finds the group. No LV_EVENT_DEFOCUSED is
// sent.
void lv_group_delete(lv_group_t* group) {
  for (uint32_t i = 0; i < group->obj_cnt; ++i) group->objs[i]->group = nullptr;
  if (group->focused != nullptr) lv_obj_remove_state(group->focused, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY);
  lv_free(group->objs);
  lv_free(group);
}
lv_group_t* lv_obj_get_group(const lv_obj_t* obj) { return obj->group; }

// Moves the focus, with null meaning none. The new object is recorded before any event goes out,
// so handlers asking the group for its focus already get the new one.
static void group_focus(lv_group_t* g, lv_obj_t* obj) {
  if (g->focused == obj) return;
  lv_obj_t* old = g->focused;
  g->focused = obj;
  if (old != nullptr) {
    lv_obj_remove_state(old, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY | LV_STATE_EDITED);
    lv_obj_send_event(old, LV_EVENT_DEFOCUSED, g);
  }
  if (obj != nullptr) {
    lv_obj_add_state(obj, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY);
    // A handler may delete the object; the flag test and scrolling below must then be skipped.
    if (lv_obj_send_event(obj, LV_EVENT_FOCUSED, g) != LV_RESULT_OK) return;
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS)) lv_obj_scroll_to_view_recursive(obj, LV_ANIM_ON);
  }
}

// An object is in one group at a time, so it leaves its old one first. The first object added to a
// group without a focus receives the focus at once.
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj) {
  if (obj->group == group) return;
  if (obj->group != nullptr) lv_group_remove_obj(obj);
  group->objs = static_cast<lv_obj_t**>(lv_realloc(group->objs, (group->obj_cnt + 1) * sizeof(lv_obj_t*)));
  group->objs[group->obj_cnt++] = obj;
  obj->group = group;
  if (group->focused == nullptr) group_focus(group, obj);
}

static int32_t group_index(const lv_group_t* g, const lv_obj_t* obj) {
  for (uint32_t i = 0; i < g->obj_cnt; ++i) {
    if (g->objs[i] == obj) return int32_t(i);
  }
  return -1;
}

void lv_group_remove_obj(lv_obj_t* obj) {
  lv_group_t* g = obj->group;
  if (g == nullptr) return;
  int32_t i = group_index(g, obj);
  if (g->focused == obj) {
    // The focus moves on to a neighbour, as a user would expect.
    lv_obj_t* next = nullptr;
    if (i + 1 < int32_t(g->obj_cnt))
      next = g->objs[i + 1];
    else if (i > 0)
      next = g->objs[i - 1];
    lv_obj_remove_state(obj, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY | LV_STATE_EDITED);
    // Cleared first so that group_focus sees no old object and sends no LV_EVENT_DEFOCUSED to the
    // one leaving.
    g->focused = nullptr;
    if (next != nullptr && !obj->is_deleting)
      group_focus(g, next);
    else
      g->focused = next;
  }
  memmove(&g->objs[i], &g->objs[i + 1], (g->obj_cnt - uint32_t(i) - 1) * sizeof(lv_obj_t*));
  g->obj_cnt--;
  obj->group = nullptr;
}
// Goes from the end, so a focused last object hands the focus to the one before it: with 3 objects
// and the third focused, the second and first are focused in turn before the group is empty.
void lv_group_remove_all_objs(lv_group_t* group) {
  while (group->obj_cnt > 0) lv_group_remove_obj(group->objs[group->obj_cnt - 1]);
}
void lv_group_focus_obj(lv_obj_t* obj) {
  if (obj != nullptr && obj->group != nullptr) group_focus(obj->group, obj);
}

// Moves the focus one step in either direction, passing over hidden objects. With 3 objects and
// index 2 focused, a step forward reaches 3, wraps to 0, and goes on to 1 if 0 is hidden. With
// wrapping off it stops at the end and the focus stays.
static void group_step(lv_group_t* g, int32_t dir) {
  if (g->obj_cnt == 0) return;
  // Without a focus the walk starts just outside the list, so the first step lands on the first
  // object going forward or the last going back.
  int32_t start = g->focused != nullptr ? group_index(g, g->focused) : (dir > 0 ? -1 : int32_t(g->obj_cnt));
  int32_t i = start;
  for (uint32_t n = 0; n < g->obj_cnt; ++n) {
    i += dir;
    if (i < 0 || i >= int32_t(g->obj_cnt)) {
      if (!g->wrap) return;
      i = i < 0 ? int32_t(g->obj_cnt) - 1 : 0;
    }
    // Back at the start means no other object can take the focus.
    if (i == start) return;
    if (!lv_obj_has_flag(g->objs[i], LV_OBJ_FLAG_HIDDEN)) {
      group_focus(g, g->objs[i]);
      return;
    }
  }
}
void lv_group_focus_next(lv_group_t* group) { group_step(group, 1); }
void lv_group_focus_prev(lv_group_t* group) { group_step(group, -1); }
lv_obj_t* lv_group_get_focused(const lv_group_t* group) { return group->focused; }
void lv_group_set_wrap(lv_group_t* group, bool en) { group->wrap = en; }
bool lv_group_get_wrap(lv_group_t* group) { return group->wrap; }
// The mode belongs to the group, while LV_STATE_EDITED goes to the object focused now. Without a
// focus only the mode is stored.
void lv_group_set_editing(lv_group_t* group, bool edit) {
  group->editing = edit;
  if (group->focused != nullptr) lv_obj_set_state(group->focused, LV_STATE_EDITED, edit);
}
bool lv_group_get_editing(const lv_group_t* group) { return group->editing; }
uint32_t lv_group_get_obj_count(lv_group_t* group) { return group->obj_cnt; }
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index) {
  return index < group->obj_cnt ? group->objs[index] : nullptr;
}
// Sends the key to the focused object; without one it is dropped and still counts as OK. The param
// is the address of this function's argument, so a handler must copy the key, not keep the
// pointer.
lv_result_t lv_group_send_data(lv_group_t* group, uint32_t c) {
  if (group->focused == nullptr) return LV_RESULT_OK;
  return lv_obj_send_event(group->focused, LV_EVENT_KEY, &c);
}
