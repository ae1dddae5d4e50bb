/*
 * A settings list whose rows each pair a label with an editor for one int32_t value: a number, a
 * time in minutes, a choice or a switch. All four kinds share one model, a value on a grid from
 * min to max in equal steps, and differ only in how the value is turned into text. The add
 * functions build the row, attach suffix or choices and then draw the text. Keys either move the
 * focus between rows or, while the list's edited pointer is set, step that editor's value. User
 * steps call the row's callback; setting a value from code does not.
 */
#include "gui/modules/var_item_list/var_item_list.h"

#include <cstdlib>
#include <cstring>

#include "gui/modules/focus_list/focus_list.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "lv_font_tavo.h"
#include "lv_theme_tavo.h"

#define TAG "VarItemList"

namespace {

constexpr const char* kInfinity = "\xE2\x88\x9E";   // U+221E
// Serves both as the row's cursor and as the right arrow in the small font.
constexpr const char* kCursor = "\xE2\x96\xB9";     // U+25B9
constexpr const char* kSmallLeft = "\xE2\x97\x83";  // U+25C3

void var_item_list_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* list = reinterpret_cast<VarItemList*>(obj);
  list->group = focus_list_init(obj);
  widget_set_input_feed_callback(&list->base, var_item_list_input_callback);
}

// The rows have been deleted and have left the group before this runs.
void var_item_list_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_group_delete(reinterpret_cast<VarItemList*>(obj)->group);
}

void var_item_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* item = reinterpret_cast<VarItem*>(obj);
  focus_list_row_init(obj);
  item->cursor = focus_list_label_alloc(&var_item_cursor_lvgl_class, obj, kCursor);
  item->label = lv_label_create(obj);
  lv_label_set_long_mode(item->label, LV_LABEL_LONG_WRAP);
  lv_obj_set_flex_grow(item->label, 1);
  // Initialising the editor runs its own constructor, so its arrows and text exist once the row is
  // built.
  lv_obj_t* editor = lv_obj_class_create_obj(&var_item_editor_lvgl_class, obj);
  lv_obj_class_init_obj(editor);
  item->editor = reinterpret_cast<VarItemEditor*>(editor);
}

void var_item_lvgl_event(const lv_obj_class_t* class_p, lv_event_t* e) {
  if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
  auto* item = reinterpret_cast<VarItem*>(lv_event_get_current_target_obj(e));
  // The group focuses the row, not its children, so the cursor's state has to follow here.
  if (lv_event_get_code(e) == LV_EVENT_FOCUSED) lv_obj_add_state(item->cursor, LV_STATE_FOCUSED);
  if (lv_event_get_code(e) == LV_EVENT_DEFOCUSED) lv_obj_remove_state(item->cursor, LV_STATE_FOCUSED);
}

void var_item_editor_lvlgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* editor = reinterpret_cast<VarItemEditor*>(obj);
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
  lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
  // The arrow characters are chosen once, from the theme font at construction; a later change of
  // font leaves them as they are.
  bool small = lv_theme_get_font_normal(obj) == &lv_font_tiny5_8;
  editor->arrow_left = focus_list_label_alloc(&var_item_arrow_lvgl_class, obj, small ? kSmallLeft : "<");
  editor->text = lv_label_create(obj);
  lv_label_set_text(editor->text, "");
  editor->arrow_right = focus_list_label_alloc(&var_item_arrow_lvgl_class, obj, small ? kCursor : ">");
}

// Undoes set_choices: the texts first, then the array holding them, then the struct. Null is
// accepted, as only selector rows have choices.
void free_choices(VarItemSelectorChoices* choices) {
  if (choices == nullptr) return;
  for (uint32_t i = 0; i < choices->count; ++i) free(choices->text[i]);
  free(choices->text);
  free(choices);
}

// The suffix and choices are the editor's own copies. Either may be null, which free and
// free_choices accept.
void var_item_editor_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* editor = reinterpret_cast<VarItemEditor*>(obj);
  free(editor->suffix);
  free_choices(editor->choices);
}

// Redraws the arrows and text from the current state; whatever changes the value, flags, suffix or
// choices must call it afterwards. An arrow is disabled when the value is at its end, so both are
// when min equals max.
void var_item_editor_update(VarItemEditor* e) {
  lv_obj_set_state(e->arrow_left, LV_STATE_DISABLED, e->value == e->min);
  lv_obj_set_state(e->arrow_right, LV_STATE_DISABLED, e->value == e->max);
  // The infinity sign replaces the text at a flagged end for every type, and suffix and choices
  // are then not looked at.
  if ((e->value == e->min && (e->flags & VarItemFlagMinIsInf) != 0) ||
      (e->value == e->max && (e->flags & VarItemFlagMaxIsInf) != 0)) {
    lv_label_set_text(e->text, kInfinity);
    return;
  }
  // Widened to long to match %ld whatever type int32_t is on the platform.
  long v = e->value;
  switch (e->type) {
    case VarItemTypeSpinbox:
      if (e->suffix != nullptr) {
        lv_label_set_text_fmt(e->text, "%ld %s", v, e->suffix);
      } else {
        lv_label_set_text_fmt(e->text, "%ld", v);
      }
      break;
    case VarItemTypeTimebox:
      // 45 gives "45 m", 120 gives "2 h" and 90 gives "1:30"; 0 falls in the first case and gives
      // "0 m".
      if (v / 60 == 0) {
        lv_label_set_text_fmt(e->text, "%ld m", v % 60);
      } else if (v % 60 == 0) {
        lv_label_set_text_fmt(e->text, "%ld h", v / 60);
      } else {
        lv_label_set_text_fmt(e->text, "%ld:%02ld", v / 60, v % 60);
      }
      break;
    case VarItemTypeSelector:
      // The value is the index into the choices, so they must be attached before the first update.
      kova_check(e->choices != nullptr && e->value >= 0 && uint32_t(e->value) < e->choices->count);
      if (e->suffix != nullptr) {
        lv_label_set_text_fmt(e->text, "%s %s", e->choices->text[e->value], e->suffix);
      } else {
        lv_label_set_text_fmt(e->text, "%s", e->choices->text[e->value]);
      }
      break;
    default: lv_label_set_text(e->text, e->value != 0 ? "On" : "Off"); break;
  }
}

// A value the row can take: in range and on the grid that starts at min.
bool on_grid(const VarItemEditor* e, int32_t value) {
  if (value < e->min || value > e->max) return false;
  if (e->step == 0) return value == e->min;
  // With min 5 and step 10, 25 is on the grid (20 % 10 = 0) and 20 is not (15 % 10 = 5). The
  // difference is taken in 64 bits because a wide range can exceed int32_t.
  return (int64_t(value) - e->min) % e->step == 0;
}

// The common part of all rows, starting at the minimum. It does not draw the value: the caller
// first attaches suffix and choices and then calls var_item_editor_update.
VarItem* add_item(VarItemList* list, const char* label, VarItemType type, int32_t min, int32_t max, int32_t step,
                  VarItemChangeCallback callback, void* context) {
  kova_check(list != nullptr);
  kova_check(label != nullptr);
  kova_check(max >= min);
  kova_check(step >= 0);
  // A row that cannot step stays at its minimum rather than divide by 0.
  if (step == 0 && max != min) KOVA_LOG_W(TAG, "Step 0 for %s: the value stays at %ld", label, long(min));
  // The range must be a whole number of steps, so that stepping reaches max exactly: 0 to 100
  // passes with step 10 and fails with step 30, as 100 % 30 = 10.
  kova_check(step == 0 || (int64_t(max) - min) % step == 0);
  // LVGL zeroes new objects, so the editor's suffix, choices and flags start empty without being
  // set below.
  lv_obj_t* obj = lv_obj_class_create_obj(&var_item_lvgl_class, &list->base.base);
  lv_obj_class_init_obj(obj);
  auto* item = reinterpret_cast<VarItem*>(obj);
  lv_label_set_text(item->label, label);
  VarItemEditor* e = item->editor;
  e->type = type;
  e->min = min;
  e->max = max;
  e->step = step;
  e->value = min;
  e->callback = callback;
  e->context = context;
  // LVGL focuses the first row to join the group, so its cursor shows at once.
  lv_group_add_obj(list->group, obj);
  return item;
}

// Null means no suffix. The text is copied, and a second suffix is refused because it would leak
// the first.
void set_suffix(VarItemEditor* e, const char* suffix) {
  if (suffix == nullptr) return;
  kova_check(e->type == VarItemTypeSpinbox || e->type == VarItemTypeSelector);
  kova_check(e->suffix == nullptr);
  e->suffix = strdup(suffix);
}

// The text_of function hides how the source is laid out, so plain texts and key-value entries
// share this code. The source is read only during the call, as every text is copied.
void set_choices(VarItemEditor* e, uint32_t count, const char* (*text_of)(const void*, uint32_t), const void* source) {
  kova_check(e->type == VarItemTypeSelector);
  kova_check(e->choices == nullptr);
  auto* choices = static_cast<VarItemSelectorChoices*>(malloc(sizeof(VarItemSelectorChoices)));
  choices->count = count;
  choices->text = static_cast<char**>(malloc(sizeof(char*) * count));
  for (uint32_t i = 0; i < count; ++i) {
    const char* text = text_of(source, i);
    kova_check(text != nullptr);
    choices->text[i] = strdup(text);
  }
  e->choices = choices;
}

VarItem* add_selector(VarItemList* list, const char* label, const char* suffix, uint32_t count,
                      const char* (*text_of)(const void*, uint32_t), const void* source, VarItemChangeCallback callback,
                      void* context) {
  kova_check(source != nullptr);
  // With a count of 0, count - 1 would wrap round. A count above 2^31 turns negative in the cast
  // below and fails add_item's check of max against min.
  kova_check(count >= 1);
  VarItem* item = add_item(list, label, VarItemTypeSelector, 0, int32_t(count - 1), 1, callback, context);
  set_suffix(item->editor, suffix);
  set_choices(item->editor, count, text_of, source);
  var_item_editor_update(item->editor);
  return item;
}

// Switches a row between being focused and being edited. The states are set directly and the
// group's focus stays on the row, so no focus event comes to update the cursor, and it must be
// changed here along with the editor.
void var_item_editor_set_edited(VarItemList* list, VarItemEditor* editor, bool edited) {
  auto* item = reinterpret_cast<VarItem*>(lv_obj_get_parent(&editor->base));
  if (edited) {
    lv_obj_add_state(&editor->base, LV_STATE_EDITED);
    lv_obj_add_state(item->cursor, LV_STATE_EDITED);
    lv_obj_remove_state(&item->base, LV_STATE_FOCUSED);
    lv_obj_remove_state(item->cursor, LV_STATE_FOCUSED);
    // From here on the Up and Down keys go to this editor instead of moving the focus.
    list->edited = editor;
  } else {
    lv_obj_remove_state(&editor->base, LV_STATE_EDITED);
    lv_obj_remove_state(item->cursor, LV_STATE_EDITED);
    lv_obj_add_state(&item->base, LV_STATE_FOCUSED);
    lv_obj_add_state(item->cursor, LV_STATE_FOCUSED);
    list->edited = nullptr;
  }
}

void step_value(VarItemEditor* e, bool up) {
  if (e->step == 0) return;
  // On the grid, min + k x step: never past either end.
  int64_t next = int64_t(e->value) + (up ? e->step : -e->step);
  // A step past the end is dropped without a callback: at 100 of 0 to 100 with step 10, Up gives
  // 110 and changes nothing. The sum is 64-bit, so it cannot overflow near the ends of int32_t.
  if (next > e->max || next < e->min) return;
  e->value = int32_t(next);
  auto* item = reinterpret_cast<VarItem*>(lv_obj_get_parent(&e->base));
  // The new value is already stored, so the callback can read it with var_item_get_value. The text
  // is drawn afterwards and thus also shows a value the callback has set itself.
  if (e->callback != nullptr) e->callback(item, e->context);
  var_item_editor_update(e);
}

VarItem* checked(VarItem* item) {
  kova_check(item != nullptr);
  return item;
}

}  // namespace

const lv_obj_class_t var_item_list_lvgl_class = {
    &widget_lvgl_class,
    var_item_list_lvgl_constructor,
    var_item_list_lvgl_destructor,
    nullptr,
    "widget-var-item-list",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(VarItemList),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
const lv_obj_class_t var_item_lvgl_class = {
    &lv_obj_class,
    var_item_lvgl_constructor,
    nullptr,
    var_item_lvgl_event,
    "var-item",
    kWidgetSizeFull,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(VarItem),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// Has a destructor, unlike the row, because it owns heap copies besides its child objects.
const lv_obj_class_t var_item_editor_lvgl_class = {
    &lv_obj_class,
    var_item_editor_lvlgl_constructor,
    var_item_editor_lvgl_destructor,
    nullptr,
    "var-item-editor",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(VarItemEditor),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// A default size of 0 makes LVGL use the label's own.
const lv_obj_class_t var_item_cursor_lvgl_class = {
    &lv_label_class,
    nullptr,
    nullptr,
    nullptr,
    "var-item-cursor",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_label_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
const lv_obj_class_t var_item_arrow_lvgl_class = {
    &lv_label_class,
    nullptr,
    nullptr,
    nullptr,
    "var-item-arrow",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_label_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleVarItemList, &var_item_list_lvgl_class},
    {ThemeTavoRoleVarItem, &var_item_lvgl_class},
    {ThemeTavoRoleVarItemEditor, &var_item_editor_lvgl_class},
    {ThemeTavoRoleVarItemCursor, &var_item_cursor_lvgl_class},
    {ThemeTavoRoleVarItemArrow, &var_item_arrow_lvgl_class},
};

VarItemList* var_item_list_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<VarItemList*>(widget_object_alloc(&var_item_list_lvgl_class, parent));
}

void var_item_list_free(VarItemList* list) {
  kova_check(list != nullptr);
  widget_free(&list->base);
}

Widget* var_item_list_get_base(VarItemList* list) {
  kova_check(list != nullptr);
  return &list->base;
}

VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context) {
  VarItem* item = add_item(list, label, VarItemTypeSpinbox, min, max, step, callback, context);
  // The suffix goes in before the update, or the first text would lack it.
  set_suffix(item->editor, suffix);
  var_item_editor_update(item->editor);
  return item;
}

// The limits and step are in minutes: 0, 120 and 15 run from "0 m" over "1:15" to "2 h".
VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context) {
  VarItem* item = add_item(list, label, VarItemTypeTimebox, min_mn, max_mn, step_mn, callback, context);
  var_item_editor_update(item->editor);
  return item;
}

VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char* const* texts,
                                    uint32_t count, VarItemChangeCallback callback, void* context) {
  return add_selector(
      list, label, suffix, count, [](const void* s, uint32_t i) { return static_cast<const char* const*>(s)[i]; },
      texts, callback, context);
}

// Only the keys are copied, as the texts to show. The entries' values are not kept, which is why
// var_item_set_value_key_value takes the entries again.
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* entries, uint32_t count,
                                              VarItemChangeCallback callback, void* context) {
  return add_selector(
      list, label, suffix, count,
      [](const void* s, uint32_t i) { return static_cast<const VarItemKeyValue*>(s)[i].key; }, entries, callback,
      context);
}

// A range of 0 to 1 with step 1, so while editing Up turns it on and Down turns it off.
VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback, void* context) {
  VarItem* item = add_item(list, label, VarItemTypeSwitch, 0, 1, 1, callback, context);
  var_item_editor_update(item->editor);
  return item;
}

// For values from code: one out of range or off the grid fails the check. The row's callback is
// not called, so a callback may use this without calling itself again.
void var_item_set_value(VarItem* item, int32_t value) {
  VarItemEditor* e = checked(item)->editor;
  kova_check(on_grid(e, value));
  if (value == e->value) return;
  e->value = value;
  var_item_editor_update(e);
}

// Looks up the entry with this value and selects its index. The entries must be those the row was
// made with, or at least as many, since the loop runs over the row's own range. Of duplicate
// values the first one is taken.
bool var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* entries, int32_t value) {
  VarItemEditor* e = checked(item)->editor;
  kova_check(entries != nullptr);
  for (int32_t i = e->min; i <= e->max; ++i) {
    if (entries[i].value == value) {
      var_item_set_value(item, i);
      return true;
    }
  }
  // The value comes from a settings file or a peer: not a reason to stop.
  KOVA_LOG_W(TAG, "Value %ld is none of the choices of %s", long(value), lv_label_get_text(item->label));
  return false;
}

// For a selector this is the index of the choice, not the value of a key-value entry.
int32_t var_item_get_value(VarItem* item) { return checked(item)->editor->value; }

// Replaces all flags rather than adding to them, then redraws, as the text at either end may
// change.
void var_item_set_flags(VarItem* item, uint32_t flags) {
  checked(item)->editor->flags = flags;
  var_item_editor_update(item->editor);
}

bool var_item_list_input_callback(Widget* widget, const InputEvent* event) {
  auto* list = reinterpret_cast<VarItemList*>(widget);
  // Only short presses count; other event types are reported as not handled.
  if (event->type != InputTypeShort) return false;
  VarItemEditor* edited = list->edited;
  switch (event->key) {
    case InputKeyUp:
    case InputKeyDown:
      if (edited != nullptr) {
        step_value(edited, event->key == InputKeyUp);
      } else {
        focus_list_step(list->group, event->key == InputKeyUp);
      }
      return true;
    case InputKeyOk:
    case InputKeyStart:
      if (edited != nullptr) {
        // Leaves the value as it is, without a callback, since each step has already reported its
        // change.
        var_item_editor_set_edited(list, edited, false);
      } else if (lv_obj_t* focused = lv_group_get_focused(list->group)) {
        var_item_editor_set_edited(list, reinterpret_cast<VarItem*>(focused)->editor, true);
      }
      return true;
    case InputKeyBack: {
      // Outside editing Back is not used here, and false tells the caller so.
      if (edited == nullptr) return false;
      var_item_editor_set_edited(list, edited, false);
      auto* item = reinterpret_cast<VarItem*>(lv_obj_get_parent(&edited->base));
      // Back does not restore the old value. It calls the callback once more with the value
      // reached, after the edited pointer has been cleared.
      if (edited->callback != nullptr) edited->callback(item, edited->context);
      return true;
    }
    default: return false;
  }
}
