/*
 * Covers a screen change with a snapshot and takes the snapshot away at the turning point of a
 * there-and-back animation. The order of use is set_preset, show, rebuild the screen beneath, then
 * start, which does nothing unless the overlay is visible. For a colour the animated value is the
 * opacity; for a mask it only times the moment the snapshot goes, while the mask plays by itself.
 * The press movement is a second animation on the same variable. show begins with reset, so an
 * unfinished run cannot disturb the next one.
 */
#include "status_app/widgets/transition_overlay/transition_overlay.h"

#include "kova/core/check.h"

namespace {

// The Press effect's depth in pixels.
constexpr int32_t kPressDepth = 3;
constexpr int32_t kColorCovered = LV_OPA_COVER;
// The mask's value runs from 0 to 1 and the linear path rounds down, so 1 is reached only when the
// in time is over.
constexpr int32_t kMaskCovered = 1;

TransitionOverlay* checked(TransitionOverlay* overlay) {
  kova_check(overlay != nullptr);
  return overlay;
}

lv_blend_mode_t color_blend_mode(TransitionOverlayBlendMode mode) {
  switch (mode) {
    case TransitionOverlayBlendModeNormal: return LV_BLEND_MODE_NORMAL;
    case TransitionOverlayBlendModeMultiply: return LV_BLEND_MODE_MULTIPLY;
    case TransitionOverlayBlendModeAdd: return LV_BLEND_MODE_ADDITIVE;
    default: kova_crash(nullptr);
  }
}

// A mask over a picture only makes sense blended: a normal one would
// just hide the screen it hands over to.
WidgetBlendMode mask_blend_mode(TransitionOverlayBlendMode mode) {
  switch (mode) {
    case TransitionOverlayBlendModeMultiply: return WidgetBlendModeMultiply;
    case TransitionOverlayBlendModeAdd: return WidgetBlendModeAdditive;
    default: kova_crash(nullptr);
  }
}

void show_obj(lv_obj_t* obj, bool show) {
  if (show) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
  } else {
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
  }
}

// The animations all run on the overlay itself, each with its own
// callback, so one delete of the overlay's animations stops them all.
void color_exec(void* var, int32_t value) {
  auto* o = static_cast<TransitionOverlay*>(var);
  lv_obj_set_style_bg_opa(o->color, lv_opa_t(value), LV_PART_MAIN);
  // At full opacity the snapshot can go unnoticed; from here on the falling opacity uncovers the
  // new screen.
  if (value == kColorCovered) widget_set_visible(&o->snap->base, false);
}

// The value moves nothing on screen, so the preset's in time has to match the moment at which the
// mask file covers the picture.
void mask_exec(void* var, int32_t value) {
  auto* o = static_cast<TransitionOverlay*>(var);
  if (value == kMaskCovered) widget_set_visible(&o->snap->base, false);
}

void press_exec(void* var, int32_t value) {
  auto* o = static_cast<TransitionOverlay*>(var);
  widget_set_pos_y(&o->snap->base, value);
  if (o->press_widget != nullptr) widget_set_pos_y(o->press_widget, value);
}

void handover_completed(lv_anim_t* a) {
  auto* o = static_cast<TransitionOverlay*>(a->var);
  // The snapshot is made visible again under an overlay that is hidden in the same callback, so
  // the old picture does not come back.
  widget_set_visible(&o->snap->base, true);
  widget_set_visible(&o->base, false);
}

void start_handover(TransitionOverlay* o, lv_anim_exec_xcb_t exec, int32_t covered, lv_anim_path_cb_t path) {
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, o);
  lv_anim_set_exec_cb(&a, exec);
  lv_anim_set_values(&a, 0, covered);
  lv_anim_set_duration(&a, o->preset.timings.in_ms);
  // LVGL calls the completed callback after the way back. With 200 ms in and 300 ms out the
  // snapshot goes at 200 ms and the overlay hides at 500 ms.
  lv_anim_set_playback_duration(&a, o->preset.timings.out_ms);
  lv_anim_set_path_cb(&a, path);
  lv_anim_set_completed_cb(&a, handover_completed);
  lv_anim_start(&a);
}

void start_press(TransitionOverlay* o) {
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, o);
  lv_anim_set_exec_cb(&a, press_exec);
  lv_anim_set_values(&a, 0, kPressDepth);
  lv_anim_set_duration(&a, o->preset.timings.in_ms);
  // The lift takes the in time too, not the out time: with 100 ms in and 400 ms out, the picture
  // sinks 3 pixels and is back at 200 ms, while the handover runs to 500 ms.
  lv_anim_set_playback_duration(&a, o->preset.timings.in_ms);
  lv_anim_set_path_cb(&a, lv_anim_path_ease_in);
  lv_anim_start(&a);
}

// Children created later lie on top, so the order here puts the colour over the snapshot and the
// mask over both.
void transition_overlay_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* o = reinterpret_cast<TransitionOverlay*>(obj);
  o->snap = snap_image_alloc(&o->base);
  o->color = lv_obj_create(obj);
  lv_obj_remove_style_all(o->color);
  lv_obj_set_size(o->color, lv_pct(100), lv_pct(100));
  lv_obj_set_style_bg_opa(o->color, LV_OPA_TRANSP, LV_PART_MAIN);
  show_obj(o->color, false);
  o->mask = anim_image_alloc(&o->base);
  widget_set_visible(&o->mask->base, false);
  lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

}  // namespace

// No destructor is given: the snapshot, colour and mask are children and go with the overlay, and
// LVGL drops an object's animations when it deletes it.
const lv_obj_class_t transition_overlay_lvgl_class = {
    &widget_lvgl_class,
    transition_overlay_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-transition-overlay",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(TransitionOverlay),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TransitionOverlay* transition_overlay_alloc(Widget* parent) {
  kova_check(parent != nullptr);
  return reinterpret_cast<TransitionOverlay*>(widget_object_alloc(&transition_overlay_lvgl_class, parent));
}

void transition_overlay_free(TransitionOverlay* overlay) { widget_free(&checked(overlay)->base); }

Widget* transition_overlay_get_base(TransitionOverlay* overlay) { return &checked(overlay)->base; }

// The widget is borrowed. Set null, or another widget, before deleting it, because reset and the
// press animation use the pointer.
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget) {
  checked(overlay)->press_widget = widget;
}

void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset) {
  TransitionOverlay* o = checked(overlay);
  kova_check(preset != nullptr);
  kova_check(preset->type < TransitionOverlayTypeMax);
  o->preset = *preset;
  // The type tells which union member is valid, so the colour branch returns before file_path is
  // looked at.
  if (o->preset.type == TransitionOverlayTypeColor) {
    lv_obj_set_style_bg_color(o->color, lv_color_make(preset->color.r, preset->color.g, preset->color.b), LV_PART_MAIN);
    return;
  }
  kova_check(preset->file_path != nullptr);
  anim_image_set_source(o->mask, preset->file_path);
  anim_image_set_loop(o->mask, false);
  anim_image_stop(o->mask);
}

void transition_overlay_show(TransitionOverlay* overlay) {
  TransitionOverlay* o = checked(overlay);
  transition_overlay_reset(o);
  // Captured before the overlay is made visible, so that from a hidden overlay the picture holds
  // the screen alone.
  snap_image_capture_display(o->snap);
  widget_set_visible(&o->snap->base, true);
  show_obj(o->color, false);
  widget_set_visible(&o->mask->base, false);
  widget_set_visible(&o->base, true);
}

void transition_overlay_start(TransitionOverlay* overlay) {
  TransitionOverlay* o = checked(overlay);
  if (!widget_is_visible(&o->base)) return;
  if (o->preset.type == TransitionOverlayTypeColor) {
    lv_obj_set_style_blend_mode(o->color, color_blend_mode(o->preset.blend_mode), LV_PART_MAIN);
    // A run cut short by reset can leave the colour partly opaque; clearing it before it is shown
    // avoids a flash.
    lv_obj_set_style_bg_opa(o->color, LV_OPA_TRANSP, LV_PART_MAIN);
    show_obj(o->color, true);
    start_handover(o, color_exec, kColorCovered, lv_anim_path_ease_in_out);
  } else {
    widget_set_blend_mode(&o->mask->base, mask_blend_mode(o->preset.blend_mode));
    // A mask file that could not be loaded shows nothing, not the
    // load-error icon over the whole hand-over.
    widget_set_visible(&o->mask->base, o->mask->is_loaded);
    anim_image_start(o->mask);
    start_handover(o, mask_exec, kMaskCovered, lv_anim_path_linear);
  }
  // Both animations use the overlay as their variable, but LVGL replaces one only when the
  // callback matches too, so they run side by side.
  if (o->preset.effect == TransitionOverlayEffectPress) start_press(o);
}

void transition_overlay_reset(TransitionOverlay* overlay) {
  TransitionOverlay* o = checked(overlay);
  // A null callback matches all animations of the overlay. Deleting does not call the completed
  // callback, so a visible overlay stays visible.
  lv_anim_delete(o, nullptr);
  anim_image_rewind(o->mask);
  anim_image_stop(o->mask);
  // The pressed widget goes to 0, 0 and not to a remembered place, so that must be its resting
  // position.
  if (o->press_widget != nullptr) widget_set_pos(o->press_widget, 0, 0);
  widget_set_pos(&o->snap->base, 0, 0);
}
