// Title cards: an icon and a white title side by side in the middle of the
// card. The animated title card plays an animated icon and, on request, a
// one-shot background wave during which the title and the icon bob down
// and up by a table of offsets taken at set frames of the wave.
#pragma once

#include <cstdint>

#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/widget/widget.h"

typedef struct {
  Widget base;
  lv_obj_t* icon_image;
  lv_obj_t* title_label;
} TitleCard;

typedef struct {
  Widget base;
  AnimImage* background_anim_image;
  AnimImage* icon_anim_image;
  lv_obj_t* title_label;
  uint32_t background_anim_frame_idx;  // the next row of the bob table
} AnimTitleCard;

typedef struct {
  uint32_t next_frame_idx;
  int32_t offset;
} AnimTitleCardBackgroundAnimFrame;

extern const lv_obj_class_t title_card_lvgl_class;
extern const lv_obj_class_t title_card_label_lvgl_class;
extern const lv_obj_class_t anim_title_card_lvgl_class;
extern const lv_obj_class_t anim_title_card_label_lvgl_class;
extern const AnimTitleCardBackgroundAnimFrame background_anim_frames[6];

// The wave behind every animated title card.
#define ANIM_TITLE_CARD_BACKGROUND "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim"

TitleCard* title_card_alloc(Widget* parent);
void title_card_free(TitleCard* card);
void title_card_set_icon(TitleCard* card, const void* source);
void title_card_set_title(TitleCard* card, const char* title);

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* card);
// Loads the icon animation and stops it on its first frame.
void anim_title_card_set_icon(AnimTitleCard* card, const char* path);
void anim_title_card_set_title(AnimTitleCard* card, const char* title);
// Frames start..stop of the icon, once.
void anim_title_card_run_icon_anim(AnimTitleCard* card, uint32_t start, uint32_t stop);
void anim_title_card_run_background_anim(AnimTitleCard* card);
