// The snapshot image: a copy of its display's current frame, optionally
// blurred and dimmed, shown behind overlays. It keeps one full frame (and
// a blur pass a second, temporary one).
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef enum : uint8_t {
  SnapImageEffectBlur = 0,
  SnapImageEffectDim = 1,
  SnapImageEffectMax = 2,
} SnapImageEffect;

typedef struct {
  Widget base;
  lv_obj_t* canvas;
  uint8_t* canvas_buf;
  uint32_t canvas_buf_size;
  uint8_t effect_strength[SnapImageEffectMax];  // 0: off
} SnapImage;

extern const lv_obj_class_t snap_image_lvgl_class;

SnapImage* snap_image_alloc(Widget* parent);
void snap_image_free(SnapImage* snap_image);
Widget* snap_image_get_base(SnapImage* snap_image);
// Blur: strength / 127 passes of a 3 x 3 box blur; dim: darkened by the
// strength (255 black). Effects work on RGB888 displays only.
void snap_image_set_effect(SnapImage* snap_image, SnapImageEffect effect, uint8_t strength);
void snap_image_capture_display(SnapImage* snap_image);

// The effects on an RGB888 buffer of width x height pixels.
void snap_image_blur(uint8_t* pixels, int32_t width, int32_t height, uint8_t strength);
void snap_image_dim(uint8_t* pixels, int32_t width, int32_t height, uint8_t strength);
