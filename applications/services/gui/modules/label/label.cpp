/*
 * Shows text through an LVGL label nested in a widget. The string belongs to the widget, and the
 * inner label merely points at its characters, so each change of text must be followed by `show`.
 * When the widget's size changes, the event handler resizes the inner label to match. Spacing and
 * alignment are set on the outer widget and reach the inner label by style inheritance, while the
 * font is set on the inner label directly.
 */
#include "gui/modules/label/label.h"

#include <cstdarg>

#include "kova/core/check.h"
#include "lv_theme_tavo.h"

namespace {

void label_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* l = reinterpret_cast<Label*>(obj);
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
  l->label = lv_label_create(obj);
  l->text = kova_string_alloc();
  // The static variant keeps the pointer instead of copying, so the string must stay alive while
  // the label uses it.
  lv_label_set_text_static(l->label, kova_string_get_cstr(l->text));
}

void label_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  kova_string_free(reinterpret_cast<Label*>(obj)->text);
}

// The inner label fills a sized widget and follows the text otherwise.
void label_event_callback(const lv_obj_class_t* class_p, lv_event_t* e) {
  if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
  if (lv_event_get_code(e) != LV_EVENT_SIZE_CHANGED) return;
  auto* l = reinterpret_cast<Label*>(lv_event_get_current_target_obj(e));
  // Each axis is decided alone. With a width of 100 and a content height, the inner label gets 100
  // % by content, so long text wraps and the widget grows downwards. A percentage of a
  // content-sized parent would have no fixed size to refer to.
  bool content_w = lv_obj_get_style_width(&l->base.base, LV_PART_MAIN) == LV_SIZE_CONTENT;
  bool content_h = lv_obj_get_style_height(&l->base.base, LV_PART_MAIN) == LV_SIZE_CONTENT;
  lv_obj_set_size(l->label, content_w ? LV_SIZE_CONTENT : lv_pct(100), content_h ? LV_SIZE_CONTENT : lv_pct(100));
}

Label* checked(Label* label) {
  kova_check(label != nullptr);
  return label;
}

// Sets the pointer again even if it is the same: changing the string may have moved its
// characters, and LVGL measures and redraws the text only when told.
void show(Label* l) { lv_label_set_text_static(l->label, kova_string_get_cstr(l->text)); }

}  // namespace

const lv_obj_class_t label_lvgl_class = {
    &widget_lvgl_class,
    label_lvgl_constructor,
    label_lvgl_destructor,
    label_event_callback,
    "widget-label",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(Label),
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleLabel, &label_lvgl_class},
};

Label* label_alloc(Widget* parent) {
  // Must come before the object is made, because LVGL applies the theme during creation.
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<Label*>(widget_object_alloc(&label_lvgl_class, parent));
}

void label_free(Label* label) { widget_free(&checked(label)->base); }

Widget* label_get_base(Label* label) { return &checked(label)->base; }

void label_set_text(Label* label, const char* text) {
  kova_check(text != nullptr);
  kova_string_set_str(checked(label)->text, text);
  show(label);
}

// Formats straight into the widget's own string, then refreshes the inner label like
// label_set_text.
void label_set_text_fmt(Label* label, const char* format, ...) {
  kova_check(format != nullptr);
  va_list args;
  va_start(args, format);
  kova_string_vprintf(checked(label)->text, format, args);
  va_end(args);
  show(label);
}

void label_set_text_font_size(Label* label, LabelFontSize size) {
  lv_obj_t* inner = checked(label)->label;
  // Stays null only until the switch: each known size assigns a font and any other value stops in
  // the default branch.
  const lv_font_t* font = nullptr;
  switch (size) {
    case LabelFontSizeSmall: font = lv_theme_get_font_small(inner); break;
    case LabelFontSizeNormal: font = lv_theme_get_font_normal(inner); break;
    case LabelFontSizeLarge: font = lv_theme_get_font_large(inner); break;
    default: kova_crash("Label: unknown font size");
  }
  lv_obj_set_style_text_font(inner, font, 0);
}

void label_set_line_spacing(Label* label, int32_t spacing) {
  lv_obj_set_style_text_line_space(&checked(label)->base.base, spacing, 0);
}

void label_set_text_align(Label* label, uint8_t align) {
  // Checked while still a plain number, so that the cast below yields one of LVGL's alignments.
  kova_check(align <= LV_TEXT_ALIGN_RIGHT);
  lv_obj_set_style_text_align(&checked(label)->base.base, lv_text_align_t(align), 0);
}
