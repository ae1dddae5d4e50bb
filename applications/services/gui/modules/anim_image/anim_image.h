// The image widget (an LVGL image file or descriptor) and the animated-image
// widget, which plays an animation file (".anim", anim_image_file.h) from
// the card one frame at a time into a canvas.
//
// How it works. The animated image keeps one frame in memory and its file
// open while it plays. An LVGL timer at the file's rate shows the next
// frame: at the first frame of each pass through the range it seeks, later
// frames are read on from where the last read ended. At the end of a pass
// a queued range takes over, a looping range starts again, and otherwise
// the timer pauses, the file is closed and the completion callback runs.
// Files that cannot be used show a 9 x 9 load-error icon instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gui/modules/widget/widget.h"
#include "storage/client/storage.h"

// The load-error icon: 9 x 9, 1-bit indexed (index 0 transparent, 1 0xFF00FF).
extern const lv_image_dsc_t I_load_error_9x9;

typedef struct {
  Widget base;
  lv_obj_t* image;
} Image;
extern const lv_obj_class_t image_lvgl_class;

Image* image_alloc(Widget* parent);
void image_free(Image* image);
Widget* image_get_base(Image* image);
// A path ("C:/ext/...") or an lv_image_dsc_t; false (and the icon shown)
// when the library cannot use it.
bool image_set_source(Image* image, const void* source);

typedef struct {
  uint32_t begin_idx;
  uint32_t end_idx;  // inclusive
  bool loop;
} AnimImageRange;

typedef struct AnimImage AnimImage;
typedef void (*AnimImageCompletedCallback)(AnimImage* anim_image, void* context);
// Returns the frame index at which to be called next.
typedef uint32_t (*AnimImageFrameCallback)(AnimImage* anim_image, void* context);

struct AnimImage {
  Widget base;
  lv_obj_t* canvas;
  lv_timer_t* timer;
  uint8_t* canvas_buf;
  uint8_t* previous_buf;  // the frame before the last read, to tell whether it changed
  uint32_t canvas_buf_size;
  char* file_path;
  Storage* storage;
  File* file;
  AnimImageCompletedCallback completed_callback;
  void* completed_callback_context;
  uint32_t frame_callback_idx;
  AnimImageFrameCallback frame_callback;
  void* frame_callback_context;
  uint32_t frame_rate;
  uint32_t frame_count;
  uint32_t frame_size;
  uint32_t current_idx;
  AnimImageRange current_range;
  AnimImageRange waiting_range;
  bool has_waiting_range;
  bool is_loaded;
};
extern const lv_obj_class_t anim_image_lvgl_class;

AnimImage* anim_image_alloc(Widget* parent);
void anim_image_free(AnimImage* anim_image);
Widget* anim_image_get_base(AnimImage* anim_image);
// Loads the file (a storage path) and plays all its frames in a loop.
bool anim_image_set_source(AnimImage* anim_image, const char* path);
// Frames begin..end (clamped to the file); with wait_end after the current
// pass. Nothing while no file is loaded; end < begin is a programming error.
void anim_image_set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop, bool wait_end);
void anim_image_set_loop(AnimImage* anim_image, bool loop);
void anim_image_start(AnimImage* anim_image);
// Pauses and closes the file; the shown frame stays.
void anim_image_stop(AnimImage* anim_image);
void anim_image_rewind(AnimImage* anim_image);
void anim_image_set_frame_callback(AnimImage* anim_image, uint32_t frame_idx, AnimImageFrameCallback callback,
                                   void* context);
void anim_image_set_completed_callback(AnimImage* anim_image, AnimImageCompletedCallback callback, void* context);
