// The status view: a picture, a header and an optional further line, on
// the whole of its parent, placed by each display's theme: on the back
// panel one under the other about the centre, each as large as its
// content; on the front matrix the picture at the left and the texts
// beside it, the header wrapping in that width.
#pragma once

#include "gui/modules/widget/widget.h"

typedef struct {
  Widget base;
  lv_obj_t* icon;
  lv_obj_t* header;
  lv_obj_t* additional_text;
} StatusView;

extern const lv_obj_class_t status_view_lvgl_class;

// A null view is a programming error in every call.
StatusView* status_view_alloc(Widget* parent);
void status_view_free(StatusView* view);
Widget* status_view_get_base(StatusView* view);
// Clears the source first, so the same path loads the file again. The
// path ("C:/ext/...") is required.
void status_view_set_icon(StatusView* view, const char* path);
// The texts are required (empty hides nothing, it shows nothing).
void status_view_set_header(StatusView* view, const char* text);
void status_view_set_additional_text(StatusView* view, const char* text);
