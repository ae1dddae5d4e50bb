// The label class.
#pragma once

#include <cstdint>

#include "lv_area.h"
#include "lv_obj.h"

// How a label shows a text that does not fit. Wrap: lines break at the
// label's width (a content-sized label is as wide as its longest line).
// Scroll: one line moving back and forth so that all of it is seen.
// Scroll circular: one line moving left for ever, followed by itself after a
// gap of three spaces. Clip: lines end only at line feeds, cut at the box.
typedef enum : uint8_t {
  LV_LABEL_LONG_WRAP = 0,
  LV_LABEL_LONG_SCROLL = 2,
  LV_LABEL_LONG_SCROLL_CIRCULAR = 3,
  LV_LABEL_LONG_CLIP = 4,
} lv_label_long_mode_t;
#define LV_LABEL_DEF_SCROLL_SPEED (LV_DPI_DEF / 3)  // pixels a second
#define LV_LABEL_WAIT_CHAR_COUNT 3

typedef struct {
  lv_obj_t obj;
  char* text;
  int32_t ofs_x;       // of the scrolling text
  int32_t scroll_end;  // the end value of the running scroll, 0: none
  lv_label_long_mode_t long_mode;
  bool static_txt;  // text is the caller's, not a copy
  bool recolor;
} lv_label_t;
extern const lv_obj_class_t lv_label_class;

// A new label reads "Text".
lv_obj_t* lv_label_create(lv_obj_t* parent);
// Copies the text; null shows the current text again (after changing it in place).
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Shows the caller's text without copying it: it must outlive the label.
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);
void lv_label_set_recolor(lv_obj_t* obj, bool en);
bool lv_label_get_recolor(const lv_obj_t* obj);
