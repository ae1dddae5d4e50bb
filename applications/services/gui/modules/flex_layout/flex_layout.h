// The flex layout: a widget that lays its children out in a row or a
// column and stretches each new child across (full height in a row, full
// width in a column).
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef enum : uint8_t {
  FlexLayoutTypeRow = 0,
  FlexLayoutTypeColumn = 1,
  FlexLayoutTypeMax = 2,
} FlexLayoutType;

typedef struct {
  Widget base;
} FlexLayout;

extern const lv_obj_class_t flex_layout_lvgl_class;

// A type of FlexLayoutTypeMax or more is a programming error.
FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* layout);
Widget* flex_layout_get_base(FlexLayout* layout);
// The gap between children.
void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing);
// Only for a direct child of this layout; otherwise nothing.
void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow);
