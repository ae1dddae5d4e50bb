/*
 * Shows a percentage as a fill child inside a full-size widget. Allocation hands the themes the
 * class table and then builds the object, whose constructor makes the fill. The value setter only
 * resizes that fill, so the percentage is not stored and there is nothing to read back.
 */
#include "gui/modules/progress_bar/progress_bar.h"

#include "kova/core/check.h"
#include "lv_theme_tavo.h"

namespace {

void progress_bar_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* p = reinterpret_cast<ProgressBar*>(obj);
  // Creating only allocates the object and hangs it on its parent; the init call applies the theme
  // and runs the constructors, so both are needed.
  p->bar = lv_obj_class_create_obj(&progress_bar_fill_lvgl_class, obj);
  lv_obj_class_init_obj(p->bar);
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

ProgressBar* checked(ProgressBar* bar) {
  kova_check(bar != nullptr);
  return bar;
}

}  // namespace

const lv_obj_class_t progress_bar_lvgl_class = {
    &widget_lvgl_class,
    progress_bar_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-progress-bar",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(ProgressBar),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// The default size is 0 percent wide and 100 percent high, so the bar looks empty until a value is
// set.
const lv_obj_class_t progress_bar_fill_lvgl_class = {
    &lv_obj_class,
    nullptr,
    nullptr,
    nullptr,
    "widget-progress-bar-fill",
    LV_COORD_TYPE_SPEC | 0,
    LV_COORD_TYPE_SPEC | 100,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_obj_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleProgressBar, &progress_bar_lvgl_class},
    {ThemeTavoRoleProgressBarFill, &progress_bar_fill_lvgl_class},
};

ProgressBar* progress_bar_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<ProgressBar*>(widget_object_alloc(&progress_bar_lvgl_class, parent));
}

void progress_bar_free(ProgressBar* bar) { widget_free(&checked(bar)->base); }

Widget* progress_bar_get_base(ProgressBar* bar) { return &checked(bar)->base; }

void progress_bar_set_value(ProgressBar* bar, int32_t percent) {
  lv_obj_set_size(checked(bar)->bar, lv_pct(percent), lv_pct(100));
}
