/*
 * Defines an LVGL widget class for showing Matter pairing codes. Allocation makes the object and
 * LVGL runs the constructor, which creates all the children with the logo and codes still unset;
 * the two setters fill them in afterwards and may be called again. The struct starts with its
 * Widget base, so one pointer serves as view, widget and LVGL object. Freeing the base takes the
 * children with it.
 */
#include "settings/views/matter_code_view/matter_code_view.h"

#include <cstring>

#include "gui/modules/qr_code/qr_code.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "lv_font_tavo.h"

#define TAG "MatterCodeView"

namespace {

// Side of the code in pixels. Modules are drawn in whole pixels, so a code of 25 modules a side
// gets 2 pixels for each, while one of 29 gets 1.
constexpr int32_t kQrSize = 50;

MatterCodeView* checked(MatterCodeView* view) {
  kova_check(view != nullptr);
  return view;
}

// The alignment stays with the label, so a text set later, such as the manual code, still sits in
// its corner after the label has changed size.
lv_obj_t* label(lv_obj_t* parent, const char* text, lv_align_t align, int32_t x, int32_t y, lv_color_t color) {
  lv_obj_t* l = lv_label_create(parent);
  lv_label_set_text(l, text);
  lv_obj_set_style_text_color(l, color, 0);
  lv_obj_align(l, align, x, y);
  return l;
}

void matter_code_view_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* view = reinterpret_cast<MatterCodeView*>(obj);
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
  lv_obj_set_style_bg_color(obj, lv_color_white(), 0);
  lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
  lv_obj_set_style_radius(obj, 4, 0);
  // Children are aligned inside this padding, so an offset of 0, 0 is not the card's very edge.
  lv_obj_set_style_pad_all(obj, 6, 0);
  view->logo = lv_image_create(obj);
  lv_obj_align(view->logo, LV_ALIGN_TOP_LEFT, 0, 0);
  view->word_mark = label(obj, "matter", LV_ALIGN_TOP_LEFT, 19, 0, lv_color_black());
  lv_obj_set_style_text_font(view->word_mark, &lv_font_ark_regular_12, 0);
  // Raised 11 pixels from the bottom to leave a line for the manual code beneath it.
  view->title = label(obj, "Manual code", LV_ALIGN_BOTTOM_LEFT, 0, -11, lv_color_hex(0x444444));
  view->manual_code = label(obj, "", LV_ALIGN_BOTTOM_LEFT, 0, 0, lv_color_black());
  lv_obj_set_style_text_font(view->manual_code, &lv_font_ark_numerals_condensed_10, 0);
  view->qr_code = lv_obj_class_create_obj(&qr_code_qr_lvgl_class, obj);
  // Creating from a class only allocates and links the object; this call runs the constructors,
  // and the size can be set only after it.
  lv_obj_class_init_obj(view->qr_code);
  lv_qrcode_set_size(view->qr_code, kQrSize);
  lv_obj_align(view->qr_code, LV_ALIGN_RIGHT_MID, 0, 0);
}

}  // namespace

// The instance size makes LVGL reserve room for the view's fields behind the base. No destructor
// is needed, since the fields are all child objects that LVGL deletes itself.
const lv_obj_class_t matter_code_view_lvgl_class = {
    &widget_lvgl_class,
    matter_code_view_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-matter-code-view",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(MatterCodeView),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

MatterCodeView* matter_code_view_alloc(Widget* parent) {
  return reinterpret_cast<MatterCodeView*>(widget_object_alloc(&matter_code_view_lvgl_class, parent));
}

void matter_code_view_free(MatterCodeView* view) { widget_free(&checked(view)->base); }

void matter_code_view_set_logo_path(MatterCodeView* view, const char* path) {
  checked(view);
  kova_check(path != nullptr);
  lv_image_set_src(view->logo, path);
}

void matter_code_view_set_codes(MatterCodeView* view, const char* qr_payload, const char* manual_code) {
  checked(view);
  kova_check(qr_payload != nullptr && manual_code != nullptr);
  // Set before the QR code is tried, so the manual code is on show even when the payload does not
  // fit.
  lv_label_set_text(view->manual_code, manual_code);
  const size_t length = strlen(qr_payload);
  // The length is compared first because the cast to 32 bits would otherwise cut a larger one
  // short.
  if (length > UINT32_MAX || lv_qrcode_update(view->qr_code, qr_payload, uint32_t(length)) != LV_RESULT_OK) {
    // Without this, the code of an earlier payload could stay on show beside the new manual code.
    lv_qrcode_update(view->qr_code, "", 0);
    KOVA_LOG_E(TAG, "Payload of %zu bytes does not fit a QR code", length);
  }
}
