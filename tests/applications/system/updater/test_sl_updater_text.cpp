// The updater's reading of the boot loader's text: prompts that came in one
// reception are all seen in turn, and the text kept while nothing matches
// stays bounded without losing a prompt split over two receptions.
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "updater/sl_updater/sl_updater_text.h"

namespace {

class SlUpdaterTextTest : public CoreTest {};

TEST_F(SlUpdaterTextTest, TextAfterAPromptStaysForTheNextState) {
  run_thread([] {
    KovaString* text = kova_string_alloc_set_str(
        "\r\nBaud Rate was updated successfully!\r\nB  Burn NWP Firmware\r\n\r\nEnter Next Command\r\n");
    EXPECT_TRUE(sl_updater_text_seen(text, "Baud Rate was updated successfully!"));
    EXPECT_FALSE(sl_updater_text_seen(text, "Baud Rate was updated successfully!"));
    EXPECT_TRUE(sl_updater_text_seen(text, "Enter Next Command"));
    EXPECT_STREQ(kova_string_get_cstr(text), "\r\n");
    kova_string_free(text);
  });
}

TEST_F(SlUpdaterTextTest, TheVersionLineEndsAtItsOwnCarriageReturn) {
  run_thread([] {
    KovaString* text = kova_string_alloc_set_str("junk\r\nBootLoader Version 1.4");
    KovaString* version = kova_string_alloc();
    EXPECT_FALSE(sl_updater_text_version(text, version));  // not whole yet
    kova_string_cat_str(text, ".2\r\nB  Burn NWP Firmware\r\nEnter Next Command\r\n");
    EXPECT_TRUE(sl_updater_text_version(text, version));
    EXPECT_STREQ(kova_string_get_cstr(version), "BootLoader Version 1.4.2");
    kova_string_free(version);
    kova_string_free(text);
  });
}

TEST_F(SlUpdaterTextTest, TextWithoutAPromptStaysBoundedAndAPromptSplitInTwoIsSeen) {
  run_thread([] {
    KovaString* text = kova_string_alloc();
    for (int i = 0; i < 1000; ++i) {
      kova_string_cat_str(text, "noise line without any prompt\r\n");
      sl_updater_text_bound(text);
      ASSERT_LE(kova_string_size(text), 512u);
    }
    kova_string_cat_str(text, "Upgradation Succ");
    sl_updater_text_bound(text);
    kova_string_cat_str(text, "essful\r\n");
    sl_updater_text_bound(text);
    EXPECT_TRUE(sl_updater_text_seen(text, "Upgradation Successful"));
    kova_string_free(text);
  });
}

}  // namespace
