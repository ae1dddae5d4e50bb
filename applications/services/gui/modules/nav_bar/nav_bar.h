// The navigation bar: a header row with an optional image, an optional
// title and a breadcrumb trail of the locations pushed so far, the last one
// in white. The bar keeps its own copies of the names, so a caller may pass
// names it frees or reuses afterwards. It takes no input.
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef struct {
  Widget base;
  lv_obj_t* header_image;
  lv_obj_t* header_label;
  lv_obj_t* breadcrumbs_label;
  char** locations;  // owned copies, location_count of them
  uint32_t location_count;
} NavBar;

extern const lv_obj_class_t nav_bar_lvgl_class;

NavBar* nav_bar_alloc(Widget* parent);
void nav_bar_free(NavBar* nav_bar);
Widget* nav_bar_get_base(NavBar* nav_bar);
// Null hides the image (and clears its source).
void nav_bar_set_header_image(NavBar* nav_bar, const void* source);
// Null hides the title.
void nav_bar_set_header_text(NavBar* nav_bar, const char* text);
void nav_bar_push_location(NavBar* nav_bar, const char* name);
// Popping an empty trail is a programming error.
void nav_bar_pop_location(NavBar* nav_bar);
