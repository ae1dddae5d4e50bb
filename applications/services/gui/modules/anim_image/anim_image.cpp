/*
 * Provides two widgets: one shows a still image, the other plays frames from a file. For playback,
 * anim_image_set_source checks the file, sizes the buffers and starts the full range, after which
 * a timer calls anim_image_update to read one frame straight into the canvas buffer. Reads are
 * sequential, so current_idx and the position of the open file must stay in step; ensure_open
 * restores this after the file was closed. The functions work on library objects and shared
 * buffers, so callers need the library's lock.
 */
#include "gui/modules/anim_image/anim_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gui/modules/anim_image/anim_image_file.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"

#define TAG "AnimImage"

namespace {

constexpr uint8_t kLoadErrorData[] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF,  // palette: transparent, 0xFF00FF (B, G, R, A)
    0xFF, 0x80, 0x80, 0x80, 0xA2, 0x80, 0x94, 0x80, 0x88, 0x80, 0x94, 0x80, 0xA2, 0x80, 0x80, 0x80, 0xFF, 0x80,
};

void image_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  reinterpret_cast<Image*>(obj)->image = lv_image_create(obj);
}

void anim_image_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj);
void anim_image_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj);
void anim_image_timer_callback(lv_timer_t* timer);

}  // namespace

// Nine one-bit pixels take two bytes, hence a stride of 2. The data is 8 bytes of palette and 9 *
// 2 = 18 bytes of rows.
const lv_image_dsc_t I_load_error_9x9 = {
    {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 9, 9, 2, 0}, sizeof(kLoadErrorData), kLoadErrorData, nullptr};

// The instance size is sizeof(Image), which makes the casts between the object and Image valid. No
// destructor is needed, since the library deletes the inner image with its parent.
const lv_obj_class_t image_lvgl_class = {
    &widget_lvgl_class,
    image_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-image",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(Image),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// This class needs a destructor: the timer, the buffers, the path and the file are not child
// objects that the library would delete.
const lv_obj_class_t anim_image_lvgl_class = {
    &widget_lvgl_class,
    anim_image_lvgl_constructor,
    anim_image_lvgl_destructor,
    nullptr,
    "widget-anim-image",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(AnimImage),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

Image* image_alloc(Widget* parent) { return reinterpret_cast<Image*>(widget_object_alloc(&image_lvgl_class, parent)); }

void image_free(Image* image) {
  kova_check(image != nullptr);
  widget_free(&image->base);
}

Widget* image_get_base(Image* image) {
  kova_check(image != nullptr);
  return &image->base;
}

bool image_set_source(Image* image, const void* source) {
  kova_check(image != nullptr);
  kova_check(source != nullptr);
  // lv_image_set_src returns no result, so success is read from the stored source. Without
  // clearing it first, the previous image could pass for the new one.
  lv_image_set_src(image->image, nullptr);
  lv_image_set_src(image->image, source);
  if (lv_image_get_src(image->image) != nullptr) return true;
  lv_image_set_src(image->image, &I_load_error_9x9);
  return false;
}

// ---- Animated image ------------------------------------------------------------

namespace {

// Does nothing on a closed file, so error paths can call it without knowing the state.
void close_file(AnimImage* a) {
  if (storage_file_is_open(a->file)) storage_file_close(a->file);
}

void show_load_error(AnimImage* a) {
  // A canvas is an image object underneath, so it accepts the icon. The next successful load
  // replaces it through lv_canvas_set_buffer.
  lv_image_set_src(a->canvas, &I_load_error_9x9);
  lv_obj_invalidate(a->canvas);
}

// Opens a closed file at the frame that is shown next.
bool ensure_open(AnimImage* a) {
  // An open file is left where it stands, as the next read continues from there.
  if (storage_file_is_open(a->file)) return true;
  if (!storage_file_open(a->file, a->file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    KOVA_LOG_E(TAG, "Failed to open file %s", a->file_path);
    return false;
  }
  // Frames follow the header without gaps: with 3456-byte frames, index 3 starts 10368 bytes after
  // it.
  if (!storage_file_seek(a->file, kAnimImageHeaderSize + a->current_idx * a->frame_size, true)) {
    KOVA_LOG_E(TAG, "Failed to seek file %s", a->file_path);
    // Closed again, so that an open file here means a positioned one.
    close_file(a);
    return false;
  }
  return true;
}

void anim_image_update(AnimImage* a) {
  // Only the first frame of a pass seeks, which is also how a new range or a rewind takes effect
  // on an open file.
  if (a->current_idx == a->current_range.begin_idx) {
    if (!storage_file_is_open(a->file) ||
        !storage_file_seek(a->file, kAnimImageHeaderSize + a->current_idx * a->frame_size, true)) {
      KOVA_LOG_E(TAG, "Failed to seek file %s", a->file_path);
      close_file(a);
      return;
    }
  }
  if (a->frame_callback != nullptr && a->current_idx == a->frame_callback_idx) {
    // Runs before the frame is read, so the canvas still holds the preceding one. Returning the
    // same index asks for a call on the next pass as well.
    a->frame_callback_idx = a->frame_callback(a, a->frame_callback_context);
  }
  // Saved before the read overwrites the canvas buffer, for the comparison below.
  std::memcpy(a->previous_buf, a->canvas_buf, a->frame_size);
  if (!storage_file_is_open(a->file) || storage_file_read(a->file, a->canvas_buf, a->frame_size) != a->frame_size) {
    KOVA_LOG_E(TAG, "Failed to read a frame from file");
    close_file(a);
    return;
  }
  // A frame equal to the one shown is drawn nowhere again, but counts as a
  // refresh for whoever follows the display's.
  if (std::memcmp(a->previous_buf, a->canvas_buf, a->frame_size) != 0) {
    // The pixels were written behind the library's back, so it has to be told to redraw.
    lv_obj_invalidate(a->canvas);
  } else {
    lv_obj_invalidate_unchanged(a->canvas);
  }
  a->current_idx += 1;
  // end_idx is inclusive: in the range 0..9 the index becomes 10 after the last frame, and only
  // then is the pass over.
  if (a->current_idx <= a->current_range.end_idx) return;
  bool took_waiting = a->has_waiting_range;
  // A waiting range wins even over a looping one.
  if (took_waiting) {
    a->current_range = a->waiting_range;
    a->has_waiting_range = false;
  }
  a->current_idx = a->current_range.begin_idx;
  // A range that has just taken over still has its own pass to play, so its loop flag does not
  // matter yet.
  if (took_waiting || a->current_range.loop) return;
  lv_timer_pause(a->timer);
  close_file(a);
  // Called last, with the timer paused, the file closed and the index back at the start, so a
  // restart made in the callback is not undone here.
  if (a->completed_callback != nullptr) a->completed_callback(a, a->completed_callback_context);
}

void anim_image_set_range_internal(AnimImage* a, uint32_t begin, uint32_t end, bool loop, bool wait_end) {
  // In a file of 10 frames, 5..20 becomes 5..9 and 12..20 becomes 9..9. frame_count must not be 0,
  // or the subtraction would wrap.
  begin = std::min(begin, a->frame_count - 1);
  end = std::min(end, a->frame_count - 1);
  if (wait_end) {
    // There is one slot: a second waiting range replaces the first.
    a->waiting_range = AnimImageRange{begin, end, loop};
    a->has_waiting_range = true;
  } else {
    a->current_range = AnimImageRange{begin, end, loop};
    a->current_idx = begin;
    a->has_waiting_range = false;
    // Shows the first frame at once instead of a timer period later. A one-frame range without
    // loop also ends within this call, so the completion callback can run before the caller gets
    // control back.
    anim_image_update(a);
  }
  if (a->current_idx < a->current_range.end_idx && lv_timer_get_paused(a->timer)) lv_timer_resume(a->timer);
}

void anim_image_timer_callback(lv_timer_t* timer) {
  anim_image_update(static_cast<AnimImage*>(lv_timer_get_user_data(timer)));
}

void anim_image_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* a = reinterpret_cast<AnimImage*>(obj);
  a->canvas = lv_canvas_create(obj);
  // The period is provisional until anim_image_set_source derives one from the file; the timer
  // stays paused until then.
  a->timer = lv_timer_create(anim_image_timer_callback, 1000, a);
  // A repeat count of -1 means without limit.
  lv_timer_set_repeat_count(a->timer, -1);
  lv_timer_pause(a->timer);
  a->storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  // One handle serves every file the widget plays. Fields not set in this constructor must start
  // as zero: canvas_buf_size then forces the first allocation, and free accepts the null pointers.
  a->file = storage_file_alloc(a->storage);
}

void anim_image_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* a = reinterpret_cast<AnimImage*>(obj);
  // Goes first, so no tick can reach the buffers freed below.
  lv_timer_delete(a->timer);
  free(a->canvas_buf);
  free(a->previous_buf);
  free(a->file_path);
  storage_file_free(a->file);
  // Closed after the file, which was allocated from this storage.
  kova_record_close(RECORD_STORAGE);
}

AnimImage* checked(AnimImage* a) {
  kova_check(a != nullptr);
  return a;
}

}  // namespace

AnimImage* anim_image_alloc(Widget* parent) {
  return reinterpret_cast<AnimImage*>(widget_object_alloc(&anim_image_lvgl_class, parent));
}

void anim_image_free(AnimImage* anim_image) { widget_free(&checked(anim_image)->base); }

Widget* anim_image_get_base(AnimImage* anim_image) { return &checked(anim_image)->base; }

bool anim_image_set_source(AnimImage* anim_image, const char* path) {
  AnimImage* a = checked(anim_image);
  kova_check(path != nullptr);
  // Cleared up front, so after a failed load start, stop, rewind and set_range do nothing.
  a->is_loaded = false;
  lv_timer_pause(a->timer);
  // Copied before the old path is freed, as the caller may pass that very string.
  char* copy = strdup(path);
  free(a->file_path);
  a->file_path = copy;
  close_file(a);
  AnimImageFileHeader header{};
  if (!storage_file_open(a->file, a->file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    KOVA_LOG_E(TAG, "Failed to open file %s", a->file_path);
  } else {
    uint8_t bytes[kAnimImageHeaderSize];
    if (storage_file_read(a->file, bytes, sizeof bytes) != sizeof bytes) {
      KOVA_LOG_E(TAG, "Failed to read file header");
    } else {
      header = anim_image_header_parse(bytes);
      a->is_loaded = anim_image_validate_header(&header, storage_file_size(a->file));
    }
  }
  if (!a->is_loaded) {
    close_file(a);
    show_load_error(a);
    return false;
  }
  a->frame_size = anim_image_header_frame_size(&header);
  a->frame_rate = header.fps;
  a->frame_count = header.frame_count;
  // The buffers only grow: after 3456-byte frames, a file with 1152-byte frames reuses them. When
  // they are replaced, the canvas may refer to the freed one until lv_canvas_set_buffer below, so
  // nothing may render in between.
  if (a->canvas_buf_size < a->frame_size) {
    free(a->canvas_buf);
    free(a->previous_buf);
    a->canvas_buf = static_cast<uint8_t*>(calloc(1, a->frame_size));
    a->previous_buf = static_cast<uint8_t*>(malloc(a->frame_size));
    a->canvas_buf_size = a->frame_size;
  }
  lv_canvas_set_buffer(a->canvas, a->canvas_buf, int32_t(header.width), int32_t(header.height),
                       header.bytes_per_pixel == 3 ? LV_COLOR_FORMAT_RGB888 : LV_COLOR_FORMAT_L8);
  // Whole milliseconds, rounded down: 30 frames per second gives 33.
  lv_timer_set_period(a->timer, 1000 / a->frame_rate);  // the header check keeps the rate at 1..100
  anim_image_set_range_internal(a, 0, a->frame_count - 1, true, false);
  return true;
}

void anim_image_set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop, bool wait_end) {
  AnimImage* a = checked(anim_image);
  // Tested before is_loaded, so a reversed range stops the system even with no file loaded.
  kova_check(end >= begin);
  if (!a->is_loaded) return;
  // A finished or stopped animation has closed its file, and the update needs it open.
  if (!ensure_open(a)) return;
  anim_image_set_range_internal(a, begin, end, loop, wait_end);
}

// Read at the end of a pass, so a change acts there. A waiting range brings its own flag, and a
// finished animation does not restart.
void anim_image_set_loop(AnimImage* anim_image, bool loop) { checked(anim_image)->current_range.loop = loop; }

void anim_image_start(AnimImage* anim_image) {
  AnimImage* a = checked(anim_image);
  if (!a->is_loaded) return;
  // Continues where anim_image_stop left off: if frame 4 was the last one shown, the file opens at
  // frame 5. After a completed pass it begins again at the start of the range.
  if (!ensure_open(a)) return;
  lv_timer_resume(a->timer);
}

void anim_image_stop(AnimImage* anim_image) {
  AnimImage* a = checked(anim_image);
  if (!a->is_loaded) return;
  lv_timer_pause(a->timer);
  close_file(a);
}

void anim_image_rewind(AnimImage* anim_image) {
  AnimImage* a = checked(anim_image);
  if (!a->is_loaded) return;
  // Also drops a waiting range. The canvas keeps its picture until the next tick, and a paused
  // animation stays paused.
  a->has_waiting_range = false;
  a->current_idx = a->current_range.begin_idx;
}

void anim_image_set_frame_callback(AnimImage* anim_image, uint32_t frame_idx, AnimImageFrameCallback callback,
                                   void* context) {
  AnimImage* a = checked(anim_image);
  // Compared with the index about to be read, so an index outside the played range does not fire.
  // A null callback turns the calls off.
  a->frame_callback_idx = frame_idx;
  a->frame_callback = callback;
  a->frame_callback_context = context;
}

void anim_image_set_completed_callback(AnimImage* anim_image, AnimImageCompletedCallback callback, void* context) {
  AnimImage* a = checked(anim_image);
  // Not called while the range loops or when a waiting range takes over; null turns it off.
  a->completed_callback = callback;
  a->completed_callback_context = context;
}
