/*
 * Puts an LVGL QR code inside a card widget and fills it from a text. The card's constructor makes
 * the code object, and the setters pass size and text on to it. Set the size before the text, as
 * lv_qrcode draws into a buffer that the size call makes.
 */
#include "gui/modules/qr_code/qr_code.h"

#include <cstring>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "lv_theme_tavo.h"

#define TAG "QRCode"

namespace {

void qr_code_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* q = reinterpret_cast<QRCode*>(obj);
  q->qr_code = lv_obj_class_create_obj(&qr_code_qr_lvgl_class, obj);
  lv_obj_class_init_obj(q->qr_code);
}

QRCode* checked(QRCode* qr_code) {
  kova_check(qr_code != nullptr);
  return qr_code;
}

}  // namespace

const lv_obj_class_t qr_code_card_lvgl_class = {
    &widget_lvgl_class,
    qr_code_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-qr_code",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(QRCode),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// A default width and height of 0 makes LVGL take the base class's size.
const lv_obj_class_t qr_code_qr_lvgl_class = {
    &lv_qrcode_class,
    nullptr,
    nullptr,
    nullptr,
    "qr_code-qr",
    0,
    0,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_qrcode_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleQrCode, &qr_code_card_lvgl_class},
};

QRCode* qr_code_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<QRCode*>(widget_object_alloc(&qr_code_card_lvgl_class, parent));
}

void qr_code_free(QRCode* qr_code) { widget_free(&checked(qr_code)->base); }

Widget* qr_code_get_base(QRCode* qr_code) { return &checked(qr_code)->base; }

void qr_code_set_size(QRCode* qr_code, int32_t size) { lv_qrcode_set_size(checked(qr_code)->qr_code, size); }

bool qr_code_set_data(QRCode* qr_code, const char* text) {
  kova_check(text != nullptr);
  size_t length = strlen(text);
  // The length is compared before it is narrowed: with a 64-bit size_t, 4294967297 bytes would
  // otherwise become 1 and encode only the first character.
  if (length <= UINT32_MAX && lv_qrcode_update(checked(qr_code)->qr_code, text, uint32_t(length)) == LV_RESULT_OK) {
    return true;
  }
  lv_qrcode_update(qr_code->qr_code, "", 0);
  // Without an image source the card no longer shows a code set earlier, which would not match the
  // refused text.
  lv_image_set_src(qr_code->qr_code, nullptr);
  KOVA_LOG_E(TAG, "Text of %zu bytes does not fit a QR code", length);
  return false;
}
