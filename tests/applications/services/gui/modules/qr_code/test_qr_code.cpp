// The QR code card: a code of the text on the back display, and a text too
// long for any QR code refused with an empty card.
#include <gtest/gtest.h>

#include <string>

#include "gui/modules/qr_code/qr_code.h"
#include "widget_fixture.h"

using QRCodeTest = WidgetTest;

TEST_F(QRCodeTest, ATextBecomesACode) {
  with_displays([&](Screens s) {
    QRCode* qr = qr_code_alloc(s.back);
    qr_code_set_size(qr, 58);
    EXPECT_TRUE(qr_code_set_data(qr, "MT:Y.K9042C00KA0648G00"));
    EXPECT_NE(lv_image_get_src(qr->qr_code), nullptr);
    EXPECT_STREQ(lv_obj_get_class(qr->qr_code)->name, "qr_code-qr");
    expect_back("qr_code_back");
    qr_code_free(qr);
  });
}

// 3000 bytes is more than the largest code holds.
TEST_F(QRCodeTest, ATextTooLongGivesFalseAndAnEmptyCard) {
  with_displays([&](Screens s) {
    QRCode* qr = qr_code_alloc(s.back);
    qr_code_set_size(qr, 58);
    ASSERT_TRUE(qr_code_set_data(qr, "short"));
    std::string text(3000, 'x');
    EXPECT_FALSE(qr_code_set_data(qr, text.c_str()));
    EXPECT_EQ(lv_image_get_src(qr->qr_code), nullptr);
    EXPECT_NE(log().find("Text of 3000 bytes does not fit a QR code"), std::string::npos);
    qr_code_free(qr);
  });
}
