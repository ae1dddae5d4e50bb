// The QR code widget: a card holding a QR code of the given text (the
// library's QR code over the distribution's qrcodegen). A text too long for
// any QR code gives false and an empty card, not a stop of the system: the
// texts come from the network (pairing codes, addresses).
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef struct {
  Widget base;
  lv_obj_t* qr_code;
} QRCode;

extern const lv_obj_class_t qr_code_card_lvgl_class;
extern const lv_obj_class_t qr_code_qr_lvgl_class;

QRCode* qr_code_alloc(Widget* parent);
void qr_code_free(QRCode* qr_code);
Widget* qr_code_get_base(QRCode* qr_code);
void qr_code_set_size(QRCode* qr_code, int32_t size);
// Encodes the whole text; false (and no code shown) when it does not fit.
bool qr_code_set_data(QRCode* qr_code, const char* text);
