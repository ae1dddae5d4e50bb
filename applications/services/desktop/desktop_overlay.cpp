/*
 * Covers the front display by fading a full-size black widget to opaque, and uncovers it by
 * playing half of a mask animation over the picture. Both widgets are made once, hidden, and
 * reused for each change. Show leaves the black widget visible until hide removes it, while the
 * mask hides itself through its completed callback. The widgets are touched under gui_lock.
 */
#include "desktop/desktop_overlay.h"

#include <cstdlib>

#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/widget/widget.h"
#include "kova/core/check.h"

struct DesktopOverlay {
  Gui* gui;
  Widget* fade_out_widget;
  AnimImage* mask_anim_image;
  bool mask_loaded;
  bool show_requested;
};

namespace {

typedef struct {
  uint32_t begin;
  uint32_t end;
} DesctopOverlayFrameRange;

// Indexed by the transition type: the mask wipes in from the other side.
constexpr DesctopOverlayFrameRange mask_anim_frame_ranges[] = {{10, 19}, {0, 9}};

constexpr uint32_t kFadeMs = 100;

// LVGL calls this for each step of the fade with a value from 0 to 255, which is used as the
// opacity unchanged. Together with the widget it also identifies the animation for lv_anim_delete,
// so both must match those given at the start.
void fade_exec(void* var, int32_t value) {
  lv_obj_set_style_bg_opa(static_cast<lv_obj_t*>(var), static_cast<lv_opa_t>(value), 0);
}

// Without this the mask would stay over the picture after its last frame.
void mask_completed(AnimImage* mask, void*) { widget_set_visible(anim_image_get_base(mask), false); }

}  // namespace

DesktopOverlay* desktop_overlay_alloc(Gui* gui) {
  kova_check(gui != nullptr);
  auto* overlay = static_cast<DesktopOverlay*>(malloc(sizeof(DesktopOverlay)));
  overlay->gui = gui;
  gui_lock(gui);
  Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdFront);
  overlay->fade_out_widget = widget_alloc(root);
  widget_set_size(overlay->fade_out_widget, kWidgetSizeFull, kWidgetSizeFull);
  widget_set_background_color(overlay->fade_out_widget, Color{0, 0, 0}, 1.0f);
  widget_set_visible(overlay->fade_out_widget, false);
  overlay->mask_anim_image = anim_image_alloc(root);
  // Multiplying keeps the picture where the mask is white and blackens it where the mask is black.
  widget_set_blend_mode(anim_image_get_base(overlay->mask_anim_image), WidgetBlendModeMultiply);
  overlay->mask_loaded = anim_image_set_source(overlay->mask_anim_image, DESKTOP_MASK_ANIMATION);
  anim_image_stop(overlay->mask_anim_image);
  anim_image_set_completed_callback(overlay->mask_anim_image, mask_completed, overlay);
  widget_set_visible(anim_image_get_base(overlay->mask_anim_image), false);
  gui_unlock(gui);
  return overlay;
}

void desktop_overlay_free(DesktopOverlay* overlay) {
  gui_lock(overlay->gui);
  // The fade refers to the widget, so it has to go before the widget is freed.
  lv_anim_delete(overlay->fade_out_widget, fade_exec);
  anim_image_free(overlay->mask_anim_image);
  widget_free(overlay->fade_out_widget);
  gui_unlock(overlay->gui);
  free(overlay);
}

void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
  kova_check(type <= DesktopOverlayTransitionTypeNone);
  if (type != DesktopOverlayTransitionTypeNone) {
    gui_lock(overlay->gui);
    widget_set_visible(overlay->fade_out_widget, true);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, overlay->fade_out_widget);
    lv_anim_set_exec_cb(&anim, fade_exec);
    lv_anim_set_values(&anim, 0, 255);
    lv_anim_set_duration(&anim, kFadeMs);
    lv_anim_set_path_cb(&anim, lv_anim_path_ease_in_out);
    // Applies opacity 0 as soon as the fade starts. The widget is already visible and still has
    // the opacity of its creation or of the last fade, so it could otherwise flash black first.
    lv_anim_set_early_apply(&anim, true);
    lv_anim_start(&anim);
    gui_unlock(overlay->gui);
  }
  overlay->show_requested = true;
}

void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
  kova_check(type <= DesktopOverlayTransitionTypeNone);
  gui_lock(overlay->gui);
  // Hide may come before the 100 ms are over, so a fade still running is ended here.
  lv_anim_delete(overlay->fade_out_widget, fade_exec);
  widget_set_visible(overlay->fade_out_widget, false);
  // A mask file that did not load plays nothing (and shows no error icon).
  if (type != DesktopOverlayTransitionTypeNone && overlay->mask_loaded) {
    // Up (0) selects frames 10 to 19, Down (1) frames 0 to 9. None (2) has no row, so it must be
    // ruled out before this line.
    const DesctopOverlayFrameRange& range = mask_anim_frame_ranges[type];
    widget_set_visible(anim_image_get_base(overlay->mask_anim_image), true);
    anim_image_set_range(overlay->mask_anim_image, range.begin, range.end, false, false);
    anim_image_start(overlay->mask_anim_image);
  }
  gui_unlock(overlay->gui);
  overlay->show_requested = false;
}

bool desktop_overlay_is_show_requested(const DesktopOverlay* overlay) { return overlay->show_requested; }
