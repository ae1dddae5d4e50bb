// Inner parts that the status applications' widgets build themselves from.
#pragma once

#include "lvgl.h"

// A plain object without the theme's styles, as large as its content: a
// row, a column or a box of a widget.
lv_obj_t* widget_parts_box_alloc(lv_obj_t* parent);
// An image of a file ("C:/ext/..."); a file that cannot be used leaves the
// image empty and logs a warning under `tag`.
lv_obj_t* widget_parts_file_image_alloc(lv_obj_t* parent, const char* path, const char* tag);
