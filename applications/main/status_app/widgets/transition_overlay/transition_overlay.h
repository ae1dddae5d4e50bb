// The transition overlay: covers a change of screen on its display.
//
// How it works. show() freezes the display's current picture into a
// snapshot that lies over everything beneath the overlay, so the caller can
// tear down the old screen and build the new one unseen. start() then runs
// one animation of the overlay from 0 up to its end value over the preset's
// in time and back over its out time. At the end value the snapshot is
// hidden: the way back shows the new screen through the fading colour, or
// under the mask animation that goes on playing. When the animation ends the
// overlay hides itself. The Press effect sinks the picture and the pressed
// widget by a few pixels and lifts them again, alongside.
#pragma once

#include <cstdint>

#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/snap_image/snap_image.h"
#include "toolbox/color/color.h"

typedef enum : uint8_t {
  TransitionOverlayTypeColor = 0,
  TransitionOverlayTypeMask = 1,
  TransitionOverlayTypeMax = 2,
} TransitionOverlayType;

// The library's normal, multiply and additive modes.
typedef enum : uint8_t {
  TransitionOverlayBlendModeNormal = 0,
  TransitionOverlayBlendModeMultiply = 1,
  TransitionOverlayBlendModeAdd = 2,
  TransitionOverlayBlendModeMax = 3,
} TransitionOverlayBlendMode;

typedef enum : uint8_t {
  TransitionOverlayEffectNone = 0,
  TransitionOverlayEffectPress = 1,
  TransitionOverlayEffectMax = 2,
} TransitionOverlayEffect;

typedef struct {
  uint32_t in_ms;
  uint32_t out_ms;
} TransitionOverlayTimings;

typedef struct {
  TransitionOverlayType type;
  TransitionOverlayBlendMode blend_mode;
  TransitionOverlayTimings timings;
  TransitionOverlayEffect effect;
  union {
    Color color;            // Color type
    const char* file_path;  // Mask type: an ".anim" storage path
  };
} TransitionOverlayPreset;

typedef struct {
  Widget base;
  SnapImage* snap;
  AnimImage* mask;
  lv_obj_t* color;
  Widget* press_widget;  // null: none
  TransitionOverlayPreset preset;
} TransitionOverlay;

extern const lv_obj_class_t transition_overlay_lvgl_class;

// Created hidden, 100 % x 100 % of the parent.
TransitionOverlay* transition_overlay_alloc(Widget* parent);
void transition_overlay_free(TransitionOverlay* overlay);
Widget* transition_overlay_get_base(TransitionOverlay* overlay);
// The widget that the Press effect moves with the picture (null: none).
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget);
// Copies the preset and readies the colour or loads the mask (stopped, not
// looping; a file that cannot be used shows nothing but the fade's timing).
void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset);
// Resets, freezes the display's picture and covers the display with it.
void transition_overlay_show(TransitionOverlay* overlay);
// Runs the preset's animation; nothing while the overlay is hidden. A blend
// mode the preset's type cannot use stops the system.
void transition_overlay_start(TransitionOverlay* overlay);
// Stops every animation and puts the moved widgets back at 0, 0.
void transition_overlay_reset(TransitionOverlay* overlay);
