// The Matter code view: a white card filling its parent with the Matter
// logo and word-mark at the top left, "Manual code" and the manual code at
// the bottom left and a 50-pixel QR code of the pairing payload at the
// right.
#pragma once

#include "gui/modules/widget/widget.h"

typedef struct {
  Widget base;
  lv_obj_t* logo;
  lv_obj_t* word_mark;
  lv_obj_t* title;
  lv_obj_t* manual_code;
  lv_obj_t* qr_code;
} MatterCodeView;

extern const lv_obj_class_t matter_code_view_lvgl_class;

// A null view is a programming error in every call.
MatterCodeView* matter_code_view_alloc(Widget* parent);
void matter_code_view_free(MatterCodeView* view);
// The path ("C:/ext/...") is required.
void matter_code_view_set_logo_path(MatterCodeView* view, const char* path);
// Both texts are required; a payload too long for a QR code shows none.
void matter_code_view_set_codes(MatterCodeView* view, const char* qr_payload, const char* manual_code);
