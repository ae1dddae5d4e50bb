// The frozen screen of a paused session: a blurred, dimmed copy of the
// display with a sweep over it and a blinking "PAUSED" sign that drops in.
// A missing image or sweep file leaves that part out (with a log line).
#pragma once

#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/snap_image/snap_image.h"

#define PAUSE_OVERLAY_IMAGE "C:/ext/apps_assets/tavo/images/pause_5x5.bin"
#define PAUSE_OVERLAY_MASK "/ext/apps_assets/tavo/animations/transition_pause_72x16.anim"

typedef struct {
  Widget base;
  SnapImage* snap;
  AnimImage* mask;
  lv_obj_t* layout;
  lv_obj_t* pause_img;
} PauseOverlay;

extern const lv_obj_class_t pause_overlay_lvgl_class;

// Created hidden.
PauseOverlay* pause_overlay_alloc(Widget* parent);
void pause_overlay_free(PauseOverlay* overlay);
// Showing freezes the display as it is now and restarts every animation;
// hiding fades the overlay out over 200 ms.
void pause_overlay_show(PauseOverlay* overlay, bool show);
