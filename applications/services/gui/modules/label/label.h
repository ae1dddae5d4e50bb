// The label widget: the one text element. It owns a copy of its text and
// shows it through an inner label that follows the widget's size: a label
// given a fixed size wraps and aligns its text inside it, a content-sized
// one is as large as its text.
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"
#include "kova/core/string.h"

typedef enum : uint8_t {
  LabelFontSizeSmall = 0,
  LabelFontSizeNormal = 1,
  LabelFontSizeLarge = 2,
} LabelFontSize;

typedef struct {
  Widget base;
  lv_obj_t* label;
  KovaString* text;
} Label;

extern const lv_obj_class_t label_lvgl_class;

Label* label_alloc(Widget* parent);
void label_free(Label* label);
Widget* label_get_base(Label* label);
void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The display theme's small, normal or large font; another value is a
// programming error.
void label_set_text_font_size(Label* label, LabelFontSize size);
void label_set_line_spacing(Label* label, int32_t spacing);
// 0..3: auto, left, centre, right; above 3 a programming error.
void label_set_text_align(Label* label, uint8_t align);
