/*
 * Shows a bar with an optional image, an optional title and a breadcrumb trail. The trail is a
 * stack of location names: push copies a name onto it, pop frees the last one, and both then
 * rebuild the breadcrumb text from the whole stack. The three parts start hidden and appear once
 * they have something to show.
 */
#include "gui/modules/nav_bar/nav_bar.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kova/core/check.h"

namespace {

constexpr uint32_t kGrey = 0x777777;

lv_obj_t* small_label(lv_obj_t* parent) {
  lv_obj_t* label = lv_label_create(parent);
  // The font comes from the theme of the parent's display. The label starts hidden, so it takes no
  // room in the flex row until it is given content.
  lv_obj_set_style_text_font(label, lv_theme_get_font_small(parent), 0);
  lv_obj_set_style_text_color(label, lv_color_hex(kGrey), 0);
  lv_obj_add_flag(label, LV_OBJ_FLAG_HIDDEN);
  return label;
}

void nav_bar_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* bar = reinterpret_cast<NavBar*>(obj);
  lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
  lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  lv_obj_set_style_pad_column(obj, 3, 0);
  bar->header_image = lv_image_create(obj);
  lv_obj_add_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
  bar->header_label = small_label(obj);
  lv_obj_set_style_text_align(bar->header_label, LV_TEXT_ALIGN_CENTER, 0);
  bar->breadcrumbs_label = small_label(obj);
  // Turns on LVGL's inline colour markup, which nav_bar_update_breadcrumbs uses for the current
  // location.
  lv_label_set_recolor(bar->breadcrumbs_label, true);
}

void nav_bar_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* bar = reinterpret_cast<NavBar*>(obj);
  // Each name is a separate strdup copy, so the names go first and then the array that holds them.
  for (uint32_t i = 0; i < bar->location_count; ++i) free(bar->locations[i]);
  free(bar->locations);
}

void nav_bar_update_breadcrumbs(NavBar* bar) {
  // Leaves early on an empty stack, since the code below reads the entry at location_count - 1.
  if (bar->location_count == 0) {
    lv_obj_add_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
    return;
  }
  std::string text;
  for (uint32_t i = 0; i + 1 < bar->location_count; ++i) text += std::string(">  ") + bar->locations[i] + "  ";
  // The last name is wrapped in white and the others keep the label's grey. For "Apps" and "Clock"
  // the text is ">  Apps  >  #FFFFFF Clock #", of which the screen shows the names and arrows
  // without the markup.
  text += std::string(">  #FFFFFF ") + bar->locations[bar->location_count - 1] + " #";
  // LVGL copies the text, so the local string may go at the end of the function.
  lv_label_set_text(bar->breadcrumbs_label, text.c_str());
  lv_obj_remove_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
}

NavBar* checked(NavBar* bar) {
  kova_check(bar != nullptr);
  return bar;
}

}  // namespace

const lv_obj_class_t nav_bar_lvgl_class = {
    &widget_lvgl_class,
    nav_bar_lvgl_constructor,
    nav_bar_lvgl_destructor,
    nullptr,
    "widget-nav-bar",
    kWidgetSizeFull,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(NavBar),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

NavBar* nav_bar_alloc(Widget* parent) {
  return reinterpret_cast<NavBar*>(widget_object_alloc(&nav_bar_lvgl_class, parent));
}

void nav_bar_free(NavBar* nav_bar) { widget_free(&checked(nav_bar)->base); }

Widget* nav_bar_get_base(NavBar* nav_bar) { return &checked(nav_bar)->base; }

void nav_bar_set_header_image(NavBar* nav_bar, const void* source) {
  NavBar* bar = checked(nav_bar);
  lv_image_set_src(bar->header_image, source);
  lv_obj_set_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN, source == nullptr);
}

void nav_bar_set_header_text(NavBar* nav_bar, const char* text) {
  NavBar* bar = checked(nav_bar);
  lv_label_set_text(bar->header_label, text != nullptr ? text : "");
  // Null hides the title, while an empty string leaves the label visible with no text.
  lv_obj_set_flag(bar->header_label, LV_OBJ_FLAG_HIDDEN, text == nullptr);
}

void nav_bar_push_location(NavBar* nav_bar, const char* name) {
  NavBar* bar = checked(nav_bar);
  kova_check(name != nullptr);
  // The array grows by one pointer per push; with two names stored, the third push makes room for
  // three.
  bar->locations = static_cast<char**>(realloc(bar->locations, sizeof(char*) * (bar->location_count + 1)));
  bar->locations[bar->location_count++] = strdup(name);
  nav_bar_update_breadcrumbs(bar);
}

void nav_bar_pop_location(NavBar* nav_bar) {
  NavBar* bar = checked(nav_bar);
  // Popping an empty stack stops here, before the unsigned count could wrap.
  kova_check(bar->location_count > 0);
  // The count drops first, so it is then the index of the last name: from 2 it becomes 1 and
  // locations[1] is freed. The array keeps its size until the next push reallocates it.
  free(bar->locations[--bar->location_count]);
  nav_bar_update_breadcrumbs(bar);
}
