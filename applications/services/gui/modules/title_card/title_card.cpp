/*
 * Builds two cards with a centred icon and title, one still and one animated. The animated card
 * owns a second, normally hidden animation for the background wave. Running the wave resets the
 * row counter, arms the frame callback and shows the wave; the callback then walks the offset
 * table, moving title and icon together, and the completion callback hides the wave again. The
 * icon's own animation runs independently of this.
 */
#include "gui/modules/title_card/title_card.h"

#include "kova/core/check.h"
#include "lv_theme_tavo.h"

// Each row gives the offset to apply now and the frame at which the next row is due. The first
// call comes at frame 2, so the offsets are 1 at frame 2, 2 at 6, 1 at 8, 0 at 12, 1 at 24 and 0
// at 30. The last row must have offset 0, or the title and icon would stay displaced.
const AnimTitleCardBackgroundAnimFrame background_anim_frames[6] = {
    {6, 1}, {8, 2}, {12, 1}, {24, 0}, {30, 1}, {2, 0},
};

namespace {

void centred_row(lv_obj_t* obj) {
  lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
  lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
}

// The colour is a local style, which in LVGL wins over the theme's, so the text is white in every
// theme.
lv_obj_t* white_label(const lv_obj_class_t* class_p, lv_obj_t* parent) {
  lv_obj_t* label = lv_obj_class_create_obj(class_p, parent);
  lv_obj_class_init_obj(label);
  lv_label_set_text(label, "");
  lv_obj_set_style_text_color(label, lv_color_hex(0xFFFFFF), 0);
  return label;
}

void title_card_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* card = reinterpret_cast<TitleCard*>(obj);
  centred_row(obj);
  card->icon_image = lv_image_create(obj);
  card->title_label = white_label(&title_card_label_lvgl_class, obj);
}

uint32_t background_frame_callback(AnimImage*, void* context) {
  auto* card = static_cast<AnimTitleCard*>(context);
  // Each run uses a row at most once: the wave does not loop.
  uint32_t row = card->background_anim_frame_idx < 6 ? card->background_anim_frame_idx : 5;
  // Counts on past the table; the row chosen above then stays at the last one, whose offset is 0.
  card->background_anim_frame_idx += 1;
  const AnimTitleCardBackgroundAnimFrame& f = background_anim_frames[row];
  // A translation moves only the drawn position, so the flex row is not laid out anew. The offsets
  // are absolute and do not add up from row to row.
  lv_obj_set_style_translate_y(card->title_label, f.offset, 0);
  lv_obj_set_style_translate_y(&card->icon_anim_image->base.base, f.offset, 0);
  return f.next_frame_idx;
}

void background_completed_callback(AnimImage* anim, void*) { widget_set_visible(anim_image_get_base(anim), false); }

void anim_title_card_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* card = reinterpret_cast<AnimTitleCard*>(obj);
  card->background_anim_frame_idx = 0;
  centred_row(obj);
  card->icon_anim_image = anim_image_alloc(&card->base);
  card->title_label = white_label(&anim_title_card_label_lvgl_class, obj);
  // Made after the icon and title, so LVGL draws it over them; additive blending adds the wave's
  // light to them instead of covering them.
  AnimImage* bg = anim_image_alloc(&card->base);
  card->background_anim_image = bg;
  // Kept out of the flex row, where the wave would otherwise take up space and push the icon and
  // title aside.
  widget_set_ignore_layout(anim_image_get_base(bg), true);
  widget_set_visible(anim_image_get_base(bg), false);
  widget_set_blend_mode(anim_image_get_base(bg), WidgetBlendModeAdditive);
  anim_image_set_source(bg, ANIM_TITLE_CARD_BACKGROUND);
  anim_image_set_frame_callback(bg, 2, background_frame_callback, card);
  anim_image_set_completed_callback(bg, background_completed_callback, card);
  anim_image_set_loop(bg, false);
  anim_image_stop(bg);
}

}  // namespace

const lv_obj_class_t title_card_lvgl_class = {
    &widget_lvgl_class,
    title_card_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-title-card",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(TitleCard),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
const lv_obj_class_t title_card_label_lvgl_class = {
    &lv_label_class,
    nullptr,
    nullptr,
    nullptr,
    "title-card-label",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_label_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// The icon, title and wave are children, which LVGL deletes with the card, so no destructor is
// needed.
const lv_obj_class_t anim_title_card_lvgl_class = {
    &widget_lvgl_class,
    anim_title_card_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-anim-title-card",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(AnimTitleCard),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
const lv_obj_class_t anim_title_card_label_lvgl_class = {
    &lv_label_class,
    nullptr,
    nullptr,
    nullptr,
    "anim-title-card-label",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_label_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleTitleCard, &title_card_lvgl_class},
    {ThemeTavoRoleTitleCardLabel, &title_card_label_lvgl_class},
    {ThemeTavoRoleAnimTitleCard, &anim_title_card_lvgl_class},
};

TitleCard* title_card_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<TitleCard*>(widget_object_alloc(&title_card_lvgl_class, parent));
}

void title_card_free(TitleCard* card) {
  kova_check(card != nullptr);
  widget_free(&card->base);
}

// LVGL copies a file path but keeps only the pointer to an image descriptor, so a descriptor must
// outlive its use here.
void title_card_set_icon(TitleCard* card, const void* source) {
  kova_check(card != nullptr && source != nullptr);
  lv_image_set_src(card->icon_image, source);
}

// The label keeps its own copy of the title, so the caller's string may go afterwards.
void title_card_set_title(TitleCard* card, const char* title) {
  kova_check(card != nullptr && title != nullptr);
  lv_label_set_text(card->title_label, title);
}

AnimTitleCard* anim_title_card_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<AnimTitleCard*>(widget_object_alloc(&anim_title_card_lvgl_class, parent));
}

void anim_title_card_free(AnimTitleCard* card) {
  kova_check(card != nullptr);
  widget_free(&card->base);
}

void anim_title_card_set_icon(AnimTitleCard* card, const char* path) {
  kova_check(card != nullptr && path != nullptr);
  anim_image_set_source(card->icon_anim_image, path);
  anim_image_stop(card->icon_anim_image);
}

void anim_title_card_set_title(AnimTitleCard* card, const char* title) {
  kova_check(card != nullptr && title != nullptr);
  lv_label_set_text(card->title_label, title);
}

// The range is set before the start, so that playback begins within it.
void anim_title_card_run_icon_anim(AnimTitleCard* card, uint32_t start, uint32_t stop) {
  kova_check(card != nullptr);
  anim_image_set_range(card->icon_anim_image, start, stop, false, false);
  anim_image_start(card->icon_anim_image);
}

void anim_title_card_run_background_anim(AnimTitleCard* card) {
  kova_check(card != nullptr);
  // Begins the table again even when the previous run was cut short or has counted past the end.
  card->background_anim_frame_idx = 0;
  AnimImage* bg = card->background_anim_image;
  // Armed anew on each run, as the last call may have left it waiting for a later frame: a run cut
  // short after frame 8 would still be due at 12.
  anim_image_set_frame_callback(bg, 2, background_frame_callback, card);
  // The previous run's completion, or the constructor, has hidden the wave.
  widget_set_visible(anim_image_get_base(bg), true);
  anim_image_rewind(bg);
  anim_image_start(bg);
}
