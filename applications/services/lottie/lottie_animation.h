// The Lottie widget: shows the frames the Lottie service renders for its
// task. Frames arrive in the service's thread and are copied into the
// widget's own buffer under the graphics library's lock, waited for at
// most 16 ticks: a frame that cannot get the lock in time is dropped and
// the widget keeps showing the one before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gui/modules/widget/widget.h"
#include "lottie/lottie_service.h"

inline constexpr uint32_t kLottieAnimationLockTicks = 16;

typedef struct {
  Widget base;
  lv_obj_t* canvas;  // ARGB8888, premultiplied
  uint8_t* canvas_buf;
  size_t canvas_buf_size;
  LottieServiceTaskInfo info;  // the service's frame: size and stride
  LottieService* service;
  LottieServiceTask* lottie_task;
} LottieAnimation;

extern const lv_obj_class_t lottie_animation_lvgl_class;

LottieAnimation* lottie_animation_alloc(Widget* parent);
void lottie_animation_free(LottieAnimation* animation);
Widget* lottie_animation_get_base(LottieAnimation* animation);
// Loads the file, sizes the widget to the animation and starts it; false
// at the first step that fails (the widget stays empty).
bool lottie_animation_set_source(LottieAnimation* animation, const char* path);
bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot);
