#include "settings/views/status_view/status_view.h"

#include "kova/core/check.h"
#include "lv_theme_tavo.h"

namespace {

StatusView* checked(StatusView* view) {
  kova_check(view != nullptr);
  return view;
}

// The parts' own classes, so that each display's theme styles them.
constexpr lv_obj_class_t status_view_icon_lvgl_class =
    widget_part_class(&lv_image_class, "status-view-icon", sizeof(lv_image_t));
constexpr lv_obj_class_t status_view_header_lvgl_class =
    widget_part_class(&lv_label_class, "status-view-header", sizeof(lv_label_t));
constexpr lv_obj_class_t status_view_additional_text_lvgl_class =
    widget_part_class(&lv_label_class, "status-view-additional-text", sizeof(lv_label_t));

// Beside the front's picture: the matrix is too narrow for a sentence on
// one line, so the header wraps in the width right of it.
constexpr int32_t kFrontTextWidth = 62;

lv_obj_t* text_label(const lv_obj_class_t* class_p, lv_obj_t* parent, bool front) {
  lv_obj_t* label = widget_part_create(class_p, parent);
  lv_label_set_text(label, "");
  if (front) {
    lv_obj_set_width(label, kFrontTextWidth);
  } else {
    lv_obj_set_style_text_align(label, LV_TEXT_ALIGN_CENTER, 0);
  }
  return label;
}

// The themes place the parts by alignment: on the back one under the other
// about the centre, on the front the picture at the left and the texts
// beside it.
void status_view_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* view = reinterpret_cast<StatusView*>(obj);
  const bool front = lv_display_get_horizontal_resolution(lv_obj_get_display(obj)) < 100;
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
  view->icon = widget_part_create(&status_view_icon_lvgl_class, obj);
  view->header = text_label(&status_view_header_lvgl_class, obj, front);
  view->additional_text = text_label(&status_view_additional_text_lvgl_class, obj, front);
}

}  // namespace

const lv_obj_class_t status_view_lvgl_class = {
    &widget_lvgl_class,
    status_view_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-status-view",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(StatusView),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleStatusView, &status_view_lvgl_class},
    {ThemeTavoRoleStatusViewIcon, &status_view_icon_lvgl_class},
    {ThemeTavoRoleStatusViewHeader, &status_view_header_lvgl_class},
    {ThemeTavoRoleStatusViewAdditionalText, &status_view_additional_text_lvgl_class},
};

StatusView* status_view_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<StatusView*>(widget_object_alloc(&status_view_lvgl_class, parent));
}

void status_view_free(StatusView* view) { widget_free(&checked(view)->base); }

Widget* status_view_get_base(StatusView* view) { return &checked(view)->base; }

void status_view_set_icon(StatusView* view, const char* path) {
  checked(view);
  kova_check(path != nullptr);
  lv_image_set_src(view->icon, nullptr);
  lv_image_set_src(view->icon, path);
}

void status_view_set_header(StatusView* view, const char* text) {
  checked(view);
  kova_check(text != nullptr);
  lv_label_set_text(view->header, text);
}

void status_view_set_additional_text(StatusView* view, const char* text) {
  checked(view);
  kova_check(text != nullptr);
  lv_label_set_text(view->additional_text, text);
}
