/*
 * Arranges child widgets in a row or a column with LVGL's flex layout. The direction is set once
 * at allocation and lives in the object's flex-flow style, from which the event handler and the
 * spacing setter read it back. Children are stretched by reacting to LVGL's child-created event,
 * so callers simply create them with the layout as parent.
 */
#include "gui/modules/flex_layout/flex_layout.h"

#include "kova/core/check.h"

namespace {

bool is_column(const lv_obj_t* obj) { return lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) == LV_FLEX_FLOW_COLUMN; }

void flex_event_callback(const lv_obj_class_t* class_p, lv_event_t* e) {
  if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
  if (lv_event_get_code(e) != LV_EVENT_CHILD_CREATED) return;
  lv_obj_t* layout = lv_event_get_current_target_obj(e);
  auto* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
  // The event's parameter is the new object. An event about anything but a direct child is
  // ignored, so deeper descendants keep their size.
  if (child == nullptr || lv_obj_get_parent(child) != layout) return;
  if (is_column(layout)) {
    lv_obj_set_width(child, lv_pct(100));
  } else {
    lv_obj_set_height(child, lv_pct(100));
  }
}

FlexLayout* checked(FlexLayout* layout) {
  kova_check(layout != nullptr);
  return layout;
}

}  // namespace

const lv_obj_class_t flex_layout_lvgl_class = {
    &widget_lvgl_class,
    nullptr,
    nullptr,
    flex_event_callback,
    "widget-flex-layout",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(FlexLayout),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
  kova_check(type < FlexLayoutTypeMax);
  auto* layout = reinterpret_cast<FlexLayout*>(widget_object_alloc(&flex_layout_lvgl_class, parent));
  lv_obj_set_flex_flow(&layout->base.base, type == FlexLayoutTypeRow ? LV_FLEX_FLOW_ROW : LV_FLEX_FLOW_COLUMN);
  return layout;
}

void flex_layout_free(FlexLayout* layout) { widget_free(&checked(layout)->base); }

Widget* flex_layout_get_base(FlexLayout* layout) { return &checked(layout)->base; }

void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
  lv_obj_t* obj = &checked(layout)->base.base;
  // LVGL names the gap after what it separates: children stacked in a column are rows, so their
  // gap is pad_row, and those in a row use pad_column.
  if (is_column(obj)) {
    lv_obj_set_style_pad_row(obj, spacing, 0);
  } else {
    lv_obj_set_style_pad_column(obj, spacing, 0);
  }
}

// Free space along the layout's direction is shared in proportion to `grow`: with 90 pixels free,
// children with 1 and 2 get 30 and 60. A value of 0 turns growing off.
void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow) {
  kova_check(child != nullptr);
  if (lv_obj_get_parent(&child->base) == &checked(layout)->base.base) lv_obj_set_flex_grow(&child->base, grow);
}
