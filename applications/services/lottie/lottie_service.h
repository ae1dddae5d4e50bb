// The Lottie service: renders Lottie animations (JSON vector animations)
// with the distribution's rlottie in its own thread, away from the GUI
// thread, and hands each frame to the task's callback.
//
// How it works. Every call is one request through a queue of one message,
// answered by the service thread before the call returns. A task owns a
// render buffer (ARGB8888, premultiplied, `stride` bytes a row) and a
// periodic timer of the service's event loop; at every tick the frame moves
// on by the real time elapsed, so late ticks skip frames rather than slow
// the animation down. Files are read through the storage service and
// checked before rlottie sees them (size, JSON, no external image files,
// a frame rate and frame count that make sense, a canvas of bounded size).
//
// Slots: rlottie has no slot support, so the service does it on the JSON
// itself: a property carrying "sid" takes the value of that slot, from the
// file's own "slots" at load and from an override text later (which then
// reloads the animation at its current frame).
#pragma once

#include <cstddef>
#include <cstdint>

#define RECORD_LOTTIE "lottie"

// Largest file and canvas the service accepts (the widget keeps one frame).
inline constexpr size_t kLottieMaxFileSize = 256 * 1024;
inline constexpr int32_t kLottieMaxSide = 256;

typedef struct LottieService LottieService;
typedef struct LottieServiceTask LottieServiceTask;

// Runs in the service thread with the task's render buffer.
typedef void (*LottieServiceTaskCallback)(const uint8_t* buffer, void* context);

typedef struct {
  int32_t canvas_width;
  int32_t canvas_height;
  size_t canvas_buf_size;  // stride x height
  uint32_t stride;         // bytes a row, at least 4 x width
} LottieServiceTaskInfo;

int32_t lottie_srv(void* context);

// Any thread but the service's own; each call waits for the service.
LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback, void* context);
void lottie_service_task_free(LottieServiceTask* task);
bool lottie_service_task_set_source(LottieServiceTask* task, const char* file_path);
bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str);
// false before a successful set_source.
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* task_info);
bool lottie_service_task_start(LottieServiceTask* task);

// The bytes of one row of an ARGB8888 buffer of `width` pixels, as the
// graphics library lays it out.
uint32_t lottie_service_stride(int32_t width);

// Copies a frame between buffers whose rows may differ in length: `width`
// pixels of each of `height` rows; rows are never read or written past
// either buffer's own size.
void lottie_frame_copy(uint8_t* dst, uint32_t dst_stride, size_t dst_size, const uint8_t* src, uint32_t src_stride,
                       size_t src_size, int32_t width, int32_t height);
