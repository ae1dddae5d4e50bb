/*
 * Builds a scrolling menu from LVGL objects and runs a callback for the chosen row. The menu owns
 * a focus group; menu_add_item creates a row, fills in its parts and appends it to that group. Key
 * events arrive through the input callback set in the constructor and go to the shared focus list
 * code, which moves the focus or hands back the focused row. Focus changes then reach the row's
 * event handler, which passes the focused state on to its parts.
 */
#include "gui/modules/menu/menu.h"

#include "gui/modules/focus_list/focus_list.h"
#include "kova/core/check.h"
#include "lv_theme_tavo.h"

namespace {

void menu_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* menu = reinterpret_cast<Menu*>(obj);
  menu->group = focus_list_init(obj);
  // Set in the constructor, so a menu answers keys as soon as it exists.
  widget_set_input_feed_callback(&menu->base, menu_input_callback);
}

void menu_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  // Groups are not part of the object tree, so deleting the menu would not delete this one.
  lv_group_delete(reinterpret_cast<Menu*>(obj)->group);
}

// The order of creation is the order on screen, from left to right: icon, title, sub-title, arrow.
void menu_item_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* item = reinterpret_cast<MenuItem*>(obj);
  focus_list_row_init(obj);
  lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
  item->icon = lv_obj_class_create_obj(&menu_icon_lvgl_class, obj);
  lv_obj_class_init_obj(item->icon);
  item->label = lv_label_create(obj);
  // The title takes the spare width, which pushes the sub-title and the arrow to the right edge.
  lv_obj_set_flex_grow(item->label, 1);
  item->sub_label = focus_list_label_alloc(&menu_sublabel_lvgl_class, obj, "");
  lv_label_set_long_mode(item->sub_label, LV_LABEL_LONG_CLIP);
  item->arrow = focus_list_label_alloc(&menu_arrow_lvgl_class, obj, ">");
}

void menu_item_lvgl_event(const lv_obj_class_t* class_p, lv_event_t* e) {
  if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
  lv_event_code_t code = lv_event_get_code(e);
  if (code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
  auto* item = reinterpret_cast<MenuItem*>(lv_event_get_current_target_obj(e));
  // LVGL gives the focused state to the row alone. These parts have classes of their own, and a
  // theme's focused styles for them apply only if they carry the state too.
  for (lv_obj_t* part : {item->icon, item->sub_label, item->arrow}) {
    lv_obj_set_state(part, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
  }
}

Menu* checked(Menu* menu) {
  kova_check(menu != nullptr);
  return menu;
}

}  // namespace

const lv_obj_class_t menu_lvgl_class = {
    &widget_lvgl_class,
    menu_lvgl_constructor,
    menu_lvgl_destructor,
    nullptr,
    "widget-menu",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(Menu),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// A row derives from the plain LVGL object, not from Widget, so a MenuItem must not be passed to
// widget functions.
const lv_obj_class_t menu_item_lvgl_class = {
    &lv_obj_class,
    menu_item_lvgl_constructor,
    nullptr,
    menu_item_lvgl_event,
    "menu-item",
    kWidgetSizeFull,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(MenuItem),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// This class and the two below add no behaviour; they exist so that the theme can tell these parts
// from ordinary images and labels. A default size of 0 makes LVGL use the base class's default.
const lv_obj_class_t menu_icon_lvgl_class = {
    &lv_image_class,
    nullptr,
    nullptr,
    nullptr,
    "menu-icon",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_image_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
const lv_obj_class_t menu_sublabel_lvgl_class = {
    &lv_label_class,
    nullptr,
    nullptr,
    nullptr,
    "menu-sublabel",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_label_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
const lv_obj_class_t menu_arrow_lvgl_class = {
    &lv_label_class,
    nullptr,
    nullptr,
    nullptr,
    "menu-arrow",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_label_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleMenu, &menu_lvgl_class},
    {ThemeTavoRoleMenuItem, &menu_item_lvgl_class},
    {ThemeTavoRoleMenuIcon, &menu_icon_lvgl_class},
    {ThemeTavoRoleMenuSublabel, &menu_sublabel_lvgl_class},
    {ThemeTavoRoleMenuArrow, &menu_arrow_lvgl_class},
};

Menu* menu_alloc(Widget* parent) {
  // Done before the menu is created, since LVGL applies the theme to an object as it is made.
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<Menu*>(widget_object_alloc(&menu_lvgl_class, parent));
}

void menu_free(Menu* menu) { widget_free(&checked(menu)->base); }

Widget* menu_get_base(Menu* menu) { return &checked(menu)->base; }

// Both texts are copied by LVGL, but an icon given as an image descriptor is kept by pointer and
// must outlive the row. `index` and `context` are stored untouched for the callback; `index` need
// not be the row's position.
void menu_add_item(Menu* menu, const char* label, const char* sub_label, const void* icon, uint32_t index,
                   MenuItemCallback callback, void* context) {
  checked(menu);
  kova_check(label != nullptr);
  kova_check(icon != nullptr);
  lv_obj_t* obj = lv_obj_class_create_obj(&menu_item_lvgl_class, &menu->base.base);
  lv_obj_class_init_obj(obj);
  auto* item = reinterpret_cast<MenuItem*>(obj);
  item->index = index;
  item->callback = callback;
  item->context = context;
  lv_image_set_src(item->icon, icon);
  lv_label_set_text(item->label, label);
  if (sub_label != nullptr) lv_label_set_text(item->sub_label, sub_label);
  // An empty sub-title is hidden as well, because a visible label would still take part in the
  // flex layout and could add a gap.
  lv_obj_set_flag(item->sub_label, LV_OBJ_FLAG_HIDDEN, sub_label == nullptr || sub_label[0] == '\0');
  lv_obj_set_flag(item->arrow, LV_OBJ_FLAG_HIDDEN, sub_label == nullptr);
  // Rows join the group in the order they are added, which gives them their positions for
  // menu_set_selected_item_index. LVGL focuses the first object added to a group, so a menu with
  // rows starts with one selected.
  lv_group_add_obj(menu->group, obj);
}

// `index` is the position in the group, not the value given to menu_add_item. If two rows were
// added with the values 10 and 20, passing 1 focuses the second, whose callback later receives 20.
void menu_set_selected_item_index(Menu* menu, uint32_t index) {
  kova_check(index < lv_group_get_obj_count(checked(menu)->group));
  lv_group_focus_obj(lv_group_get_obj_by_index(menu->group, index));
}

bool menu_input_callback(Widget* widget, const InputEvent* event) {
  // The casts hold because Menu and MenuItem both begin with their base object, and menu_add_item
  // puts nothing but MenuItems in the group. The lambda captures nothing, as it must to become a
  // plain function pointer.
  return focus_list_input(reinterpret_cast<Menu*>(widget)->group, event, [](lv_obj_t* row) {
    auto* item = reinterpret_cast<MenuItem*>(row);
    // A row without a callback does nothing, yet the key still counts as consumed.
    if (item->callback != nullptr) item->callback(item->index, item->context);
  });
}
