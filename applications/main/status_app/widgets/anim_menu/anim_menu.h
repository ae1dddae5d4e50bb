// The animated two-item menu of the start and setup screens: one animation
// file holds, for each item in turn, the item's idle loop and then the move
// from it to the next item. Short Up goes from the first item to the
// second, Short Down back; Ok or Start reports the current item.
#pragma once

#include <cstdint>

#include "gui/modules/anim_image/anim_image.h"

typedef void (*AnimMenuCallback)(uint32_t index, void* context);

typedef struct {
  uint32_t begin;
  uint32_t end;  // inclusive
} AnimMenuFrameRange;

typedef struct {
  AnimImage base;
  AnimMenuCallback callback;
  void* context;
  uint32_t idle_frames;
  uint32_t transition_frames;
  uint32_t current_idx;
  bool is_loaded;
} AnimMenu;

extern const lv_obj_class_t anim_menu_lvgl_class;

AnimMenu* anim_menu_alloc(Widget* parent);
// Loads the file and loops item 0's idle frames; false when the file does
// not load (the menu still moves and reports, showing nothing new).
bool anim_menu_set_source(AnimMenu* menu, const char* file_path, uint32_t idle_frames, uint32_t transition_frames);
void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context);

// The frames of item i's idle loop and of its move to the next item.
AnimMenuFrameRange anim_menu_calc_idle_range(const AnimMenu* menu, uint32_t i);
AnimMenuFrameRange anim_menu_calc_transition_range(const AnimMenu* menu, uint32_t i);
