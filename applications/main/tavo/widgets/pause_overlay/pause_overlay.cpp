/*
 * Stacks a frozen picture of the display, an additive sweep and a sign, and switches between shown
 * and hidden through animations. Each call to show or hide first cancels what is still running, so
 * that an old transition cannot undo the new one. Showing captures the display, prepares the
 * animations and reveals the widget last; hiding fades the whole widget and sets the hidden flag
 * when the fade ends.
 */
#include "tavo/widgets/pause_overlay/pause_overlay.h"

#include "kova/core/check.h"
#include "status_app/widgets/widget_parts/widget_parts.h"

#define TAG "PauseOverlay"

namespace {

void set_opa(void* obj, int32_t value) {
  lv_obj_set_style_opa(static_cast<lv_obj_t*>(obj), lv_opa_t(value), LV_PART_MAIN);
}
void set_image_opa(void* obj, int32_t value) {
  lv_obj_set_style_image_opa(static_cast<lv_obj_t*>(obj), lv_opa_t(value), LV_PART_MAIN);
}
void set_y(void* obj, int32_t value) { lv_obj_set_y(static_cast<lv_obj_t*>(obj), value); }

// Runs once the entry delay is over, so the sign stays out of sight until it begins to move.
void entry_started(lv_anim_t* a) { lv_obj_remove_flag(static_cast<lv_obj_t*>(a->var), LV_OBJ_FLAG_HIDDEN); }
void fade_completed(lv_anim_t* a) { lv_obj_add_flag(static_cast<lv_obj_t*>(a->var), LV_OBJ_FLAG_HIDDEN); }

void pause_overlay_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* p = reinterpret_cast<PauseOverlay*>(obj);
  // Children are drawn in the order of their creation: the snapshot lies at the bottom, the sweep
  // over it and the sign on top.
  p->snap = snap_image_alloc(&p->base);
  snap_image_set_effect(p->snap, SnapImageEffectBlur, 255);
  snap_image_set_effect(p->snap, SnapImageEffectDim, 160);

  p->mask = anim_image_alloc(&p->base);
  if (anim_image_set_source(p->mask, PAUSE_OVERLAY_MASK)) {
    anim_image_set_loop(p->mask, false);
    anim_image_stop(p->mask);
    // Additive blending lets black pixels of the sweep leave the snapshot as it is.
    widget_set_blend_mode(anim_image_get_base(p->mask), WidgetBlendModeAdditive);
  } else {
    widget_set_visible(anim_image_get_base(p->mask), false);  // no load-error icon over the frozen screen
  }

  p->layout = widget_parts_box_alloc(obj);
  lv_obj_set_flex_flow(p->layout, LV_FLEX_FLOW_ROW);
  lv_obj_set_flex_align(p->layout, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  lv_obj_set_style_pad_column(p->layout, 4, LV_PART_MAIN);
  // The offset of -1 is also where the entry animation ends.
  lv_obj_align(p->layout, LV_ALIGN_CENTER, 0, -1);
  p->pause_img = widget_parts_file_image_alloc(p->layout, PAUSE_OVERLAY_IMAGE, TAG);
  lv_obj_t* label = lv_label_create(p->layout);
  lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
  lv_label_set_text(label, "PAUSED");

  lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

PauseOverlay* checked(PauseOverlay* overlay) {
  kova_check(overlay != nullptr);
  return overlay;
}

// A null callback matches every animation of that object. Deleting a fade does not call its
// completion callback, so a fade cut short by a new show cannot hide the overlay afterwards.
void stop_animations(PauseOverlay* p) {
  lv_anim_delete(p, nullptr);
  lv_anim_delete(p->layout, nullptr);
  lv_anim_delete(p->pause_img, nullptr);
}

}  // namespace

const lv_obj_class_t pause_overlay_lvgl_class = {
    &widget_lvgl_class,
    pause_overlay_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-pause-overlay",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(PauseOverlay),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

PauseOverlay* pause_overlay_alloc(Widget* parent) {
  kova_check(parent != nullptr);
  return reinterpret_cast<PauseOverlay*>(widget_object_alloc(&pause_overlay_lvgl_class, parent));
}

void pause_overlay_free(PauseOverlay* overlay) { widget_free(&checked(overlay)->base); }

void pause_overlay_show(PauseOverlay* overlay, bool show) {
  PauseOverlay* p = checked(overlay);
  stop_animations(p);
  // The blink may have been stopped halfway, so the icon returns to full opacity before it fades
  // with the rest or blinks again.
  lv_obj_set_style_image_opa(p->pause_img, LV_OPA_COVER, LV_PART_MAIN);
  if (!show) {
    lv_anim_t fade;
    lv_anim_init(&fade);
    lv_anim_set_var(&fade, p);
    lv_anim_set_exec_cb(&fade, set_opa);
    lv_anim_set_values(&fade, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_duration(&fade, 200);
    lv_anim_set_path_cb(&fade, lv_anim_path_ease_in_out);
    lv_anim_set_completed_cb(&fade, fade_completed);
    lv_anim_start(&fade);
    return;
  }
  // Taken before the widget is revealed below, so that a hidden overlay does not end up in its own
  // picture.
  snap_image_capture_display(p->snap);

  lv_anim_t blink;
  lv_anim_init(&blink);
  lv_anim_set_var(&blink, p->pause_img);
  lv_anim_set_exec_cb(&blink, set_image_opa);
  lv_anim_set_values(&blink, LV_OPA_COVER, LV_OPA_TRANSP);
  // The icon stays lit for the first 416 ms, then goes out and comes back in 666 ms each, a period
  // of 1332 ms.
  lv_anim_set_delay(&blink, 416);
  lv_anim_set_duration(&blink, 666);
  lv_anim_set_playback_duration(&blink, 666);
  lv_anim_set_path_cb(&blink, lv_anim_path_ease_in_out);
  lv_anim_set_repeat_count(&blink, LV_ANIM_REPEAT_INFINITE);
  lv_anim_start(&blink);

  lv_anim_t entry;
  lv_anim_init(&entry);
  lv_anim_set_var(&entry, p->layout);
  lv_anim_set_exec_cb(&entry, set_y);
  lv_anim_set_values(&entry, -4, -1);
  lv_anim_set_delay(&entry, 83);
  lv_anim_set_duration(&entry, 333);
  lv_anim_set_path_cb(&entry, lv_anim_path_custom_bezier3);
  // In LVGL's fixed point 1024 is 1.0, so the last control value is 3.0: the sign overshoots its
  // resting place and springs back.
  lv_anim_set_bezier3_param(&entry, 614, 0, 307, 3072);
  lv_anim_set_early_apply(&entry, false);
  lv_anim_set_start_cb(&entry, entry_started);
  lv_anim_start(&entry);

  // A finished or interrupted fade leaves the widget partly or fully transparent.
  lv_obj_set_style_opa(&p->base.base, LV_OPA_COVER, LV_PART_MAIN);
  anim_image_rewind(p->mask);
  anim_image_start(p->mask);
  // An earlier show left the sign visible. Hiding it here still works after the entry was started,
  // as the start callback waits for the 83 ms delay.
  lv_obj_add_flag(p->layout, LV_OBJ_FLAG_HIDDEN);
  widget_set_visible(&p->base, true);
}
