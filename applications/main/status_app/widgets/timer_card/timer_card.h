// The back display's card of a running session: "ACTIVE" between two
// signs, a copy of the front display at twice its size, and the time left.
//
// How it works. The copy is an image whose descriptor points at the GUI's
// front draw buffer, so nothing is copied; a callback on the front
// display's refresh-ready event invalidates the image after every second
// front refresh, and the back display redraws the copy from whatever the
// buffer then holds. The card keeps the record "gui" open while it lives.
#pragma once

#include <cstdint>

#include "gui/gui.h"
#include "gui/modules/widget/widget.h"

#define TIMER_CARD_LEFT_IMAGE "C:/ext/apps_assets/tavo/images/active_indicator_left_28x7.bin"
#define TIMER_CARD_RIGHT_IMAGE "C:/ext/apps_assets/tavo/images/active_indicator_right_28x7.bin"

typedef struct {
  Widget base;
  lv_display_t* display;      // the front display
  lv_display_t* own_display;  // the back display, where the card is
  lv_obj_t* left_image;
  lv_obj_t* right_image;
  lv_obj_t* top_static_text;
  lv_obj_t* mirror_image;
  lv_obj_t* bottom_timer_text;
  lv_obj_t* bottom_static_text;
  lv_image_dsc_t mirror_image_dsc;
  uint32_t refresh_count;
  bool copy_due;    // the copy is to be drawn at the back display's next refresh
  bool copy_whole;  // `copied` is what the whole copy shows
  uint8_t* copied;  // the front frame the copy was last drawn from
} TimerCard;

extern const lv_obj_class_t timer_card_lvgl_class;

TimerCard* timer_card_alloc(Widget* parent);
Widget* timer_card_get_base(TimerCard* card);
// The rows keep their place when hidden.
void timer_card_show_header(TimerCard* card, bool show);
void timer_card_show_time(TimerCard* card, bool show);
// "59:59" below an hour, "1:00:00" from it.
void timer_card_set_time(TimerCard* card, uint32_t time_s);
