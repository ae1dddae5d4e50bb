/*
 * A list of text rows from which the user picks one. The list's constructor makes the focus group
 * and registers the input callback; each added row joins that group, and an input event goes
 * through the focus list to the focused row's own callback. The casts between widgets, rows and
 * LVGL objects hold because the base is the first member of each struct.
 */
#include "gui/modules/submenu/submenu.h"

#include "gui/modules/focus_list/focus_list.h"
#include "kova/core/check.h"
#include "lv_theme_tavo.h"

namespace {

void submenu_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* submenu = reinterpret_cast<Submenu*>(obj);
  submenu->group = focus_list_init(obj);
  widget_set_input_feed_callback(&submenu->base, submenu_input_callback);
}

// The rows are deleted before this runs and leave the group as they go, so the group is empty when
// it is deleted.
void submenu_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_group_delete(reinterpret_cast<Submenu*>(obj)->group);
}

void submenu_item_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* item = reinterpret_cast<SubmenuItem*>(obj);
  focus_list_row_init(obj);
  item->cursor = focus_list_label_alloc(&submenu_cursor_lvgl_class, obj, "\xE2\x96\xB9");  // U+25B9
  item->label = lv_label_create(obj);
  lv_label_set_long_mode(item->label, LV_LABEL_LONG_WRAP);
  // The text takes the width the cursor leaves, which also sets where it wraps.
  lv_obj_set_flex_grow(item->label, 1);
}

// LVGL sends focus events to the row, not to its children, so the state is passed on to the cursor
// by hand.
void submenu_item_lvgl_event(const lv_obj_class_t* class_p, lv_event_t* e) {
  // The base class handles the event first; any result but OK means the object may be gone, so the
  // row must not be touched.
  if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
  lv_event_code_t code = lv_event_get_code(e);
  if (code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
  auto* item = reinterpret_cast<SubmenuItem*>(lv_event_get_current_target_obj(e));
  lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
}

Submenu* checked(Submenu* submenu) {
  kova_check(submenu != nullptr);
  return submenu;
}

}  // namespace

const lv_obj_class_t submenu_lvgl_class = {
    &widget_lvgl_class,
    submenu_lvgl_constructor,
    submenu_lvgl_destructor,
    nullptr,
    "widget-submenu",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(Submenu),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
const lv_obj_class_t submenu_item_lvgl_class = {
    &lv_obj_class,
    submenu_item_lvgl_constructor,
    nullptr,
    submenu_item_lvgl_event,
    "submenu-item",
    kWidgetSizeFull,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(SubmenuItem),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
const lv_obj_class_t submenu_cursor_lvgl_class = {
    &lv_label_class,
    nullptr,
    nullptr,
    nullptr,
    "submenu-cursor",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_label_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleSubmenu, &submenu_lvgl_class},
    {ThemeTavoRoleSubmenuItem, &submenu_item_lvgl_class},
    {ThemeTavoRoleSubmenuCursor, &submenu_cursor_lvgl_class},
};

Submenu* submenu_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<Submenu*>(widget_object_alloc(&submenu_lvgl_class, parent));
}

void submenu_free(Submenu* submenu) { widget_free(&checked(submenu)->base); }

Widget* submenu_get_base(Submenu* submenu) { return &checked(submenu)->base; }

// The index is handed back to the callback as given and is not checked for duplicates. The label
// text is copied, but the context is kept as a bare pointer and must stay valid as long as the row
// can be chosen.
void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* context) {
  checked(submenu);
  kova_check(label != nullptr);
  lv_obj_t* obj = lv_obj_class_create_obj(&submenu_item_lvgl_class, &submenu->base.base);
  lv_obj_class_init_obj(obj);
  auto* item = reinterpret_cast<SubmenuItem*>(obj);
  item->index = index;
  item->callback = callback;
  item->context = context;
  lv_label_set_text(item->label, label);
  // LVGL focuses the first object added to an empty group, so the first row gets its cursor at
  // once. The row must be fully built by then.
  lv_group_add_obj(submenu->group, obj);
}

bool submenu_input_callback(Widget* widget, const InputEvent* event) {
  return focus_list_input(reinterpret_cast<Submenu*>(widget)->group, event, [](lv_obj_t* row) {
    auto* item = reinterpret_cast<SubmenuItem*>(row);
    // A row without a callback can be focused, but choosing it does nothing.
    if (item->callback != nullptr) item->callback(item->index, item->context);
  });
}
