#include "settings/views/status_view/status_view.h"

#include "kova/core/check.h"

namespace {

StatusView* checked(StatusView* view) {
  kova_check(view != nullptr);
  return view;
}

lv_obj_t* text_label(lv_obj_t* parent, uint32_t color) {
  lv_obj_t* label = lv_label_create(parent);
  lv_label_set_text(label, "");
  lv_obj_set_size(label, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  lv_obj_set_style_text_color(label, lv_color_hex(color), 0);
  lv_obj_set_style_text_align(label, LV_TEXT_ALIGN_CENTER, 0);
  return label;
}

void status_view_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* view = reinterpret_cast<StatusView*>(obj);
  const bool front = lv_display_get_horizontal_resolution(lv_obj_get_display(obj)) < 100;
  lv_obj_set_flex_flow(obj, front ? LV_FLEX_FLOW_ROW : LV_FLEX_FLOW_COLUMN);
  lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  lv_obj_set_style_pad_column(obj, 3, 0);
  lv_obj_set_style_pad_row(obj, 3, 0);
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
  view->icon = lv_image_create(obj);
  lv_obj_set_size(view->icon, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  view->header = text_label(obj, 0xFFFFFF);
  view->additional_text = text_label(obj, 0xAAAAAA);
  if (front) {
    // The matrix is too narrow for a sentence on one line: the header takes
    // the width beside the picture and wraps there.
    lv_obj_set_flex_grow(view->header, 1);
    lv_obj_set_style_text_align(view->header, LV_TEXT_ALIGN_LEFT, 0);
  }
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

StatusView* status_view_alloc(Widget* parent) {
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
