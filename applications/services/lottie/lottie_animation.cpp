/*
 * Connects a GUI widget to a task of the Lottie service. Creating the widget opens the service's
 * record and allocates the task; setting a source loads the file, sizes the widget's own pixel
 * buffer and starts playback. From then on the service's thread calls back with each frame, which
 * is copied into that buffer, and the canvas is marked for redrawing. The buffer is shared by both
 * threads, so the callback touches it only under the LVGL lock.
 */
#include "lottie/lottie_animation.h"

#include <cstdlib>

#include "kova/core/check.h"
#include "kova/core/record.h"

namespace {

// In the service's thread.
void lottie_animation_update_callback(const uint8_t* buffer, void* context) {
  auto* a = static_cast<LottieAnimation*>(context);
  // The wait is bounded because a thread holding this lock may itself be waiting for the service
  // to answer; waiting here without limit would then block both.
  if (lv_lock_timeout(kLottieAnimationLockTicks) != LV_RESULT_OK) return;
  if (a->canvas_buf != nullptr) {
    lottie_frame_copy(a->canvas_buf, lottie_service_stride(a->info.canvas_width), a->canvas_buf_size, buffer,
                      a->info.stride, a->info.canvas_buf_size, a->info.canvas_width, a->info.canvas_height);
    lv_obj_invalidate(a->canvas);
  }
  lv_unlock();
}

void lottie_animation_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* a = reinterpret_cast<LottieAnimation*>(obj);
  a->service = static_cast<LottieService*>(kova_record_open(RECORD_LOTTIE));
  a->canvas = lv_canvas_create(obj);
  a->lottie_task = lottie_service_task_alloc(a->service, lottie_animation_update_callback, a);
}

void lottie_animation_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* a = reinterpret_cast<LottieAnimation*>(obj);
  // The task goes first: this call returns after the service has freed the timer that drives the
  // callback, which writes to the buffer released next.
  lottie_service_task_free(a->lottie_task);
  free(a->canvas_buf);
  kova_record_close(RECORD_LOTTIE);
}

// The widget's buffer and canvas for the animation's size.
void lottie_animation_init_canvas(LottieAnimation* a, const LottieServiceTaskInfo& info) {
  size_t size = size_t(lottie_service_stride(info.canvas_width)) * size_t(info.canvas_height);
  // The buffer is kept when the byte count is unchanged: 64x32 and 32x64 both need 8192 bytes. The
  // canvas is still set again below, since its width and height may differ.
  if (size != a->canvas_buf_size) {
    free(a->canvas_buf);
    a->canvas_buf = static_cast<uint8_t*>(malloc(size));
    a->canvas_buf_size = size;
  }
  a->info = info;
  lv_canvas_set_buffer(a->canvas, a->canvas_buf, info.canvas_width, info.canvas_height,
                       LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED);
}

LottieAnimation* checked(LottieAnimation* a) {
  kova_check(a != nullptr);
  return a;
}

}  // namespace

// The instance size must cover the whole LottieAnimation, because the constructor and destructor
// cast the plain object to it.
const lv_obj_class_t lottie_animation_lvgl_class = {
    &widget_lvgl_class,
    lottie_animation_lvgl_constructor,
    lottie_animation_lvgl_destructor,
    nullptr,
    "widget-lottie-animation",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(LottieAnimation),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

LottieAnimation* lottie_animation_alloc(Widget* parent) {
  return reinterpret_cast<LottieAnimation*>(widget_object_alloc(&lottie_animation_lvgl_class, parent));
}

void lottie_animation_free(LottieAnimation* animation) { widget_free(&checked(animation)->base); }

Widget* lottie_animation_get_base(LottieAnimation* animation) { return &checked(animation)->base; }

// The order matters: the size is known only once the file is loaded, and the canvas must have its
// buffer before frames arrive.
bool lottie_animation_set_source(LottieAnimation* animation, const char* path) {
  LottieAnimation* a = checked(animation);
  kova_check(path != nullptr);
  LottieServiceTaskInfo info{};
  if (!lottie_service_task_set_source(a->lottie_task, path)) return false;
  if (!lottie_service_task_get_info(a->lottie_task, &info)) return false;
  lottie_animation_init_canvas(a, info);
  return lottie_service_task_start(a->lottie_task);
}

bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot) {
  kova_check(slot != nullptr);
  return lottie_service_task_override_slot(checked(animation)->lottie_task, slot);
}
