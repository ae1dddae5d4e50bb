// Title cards on the front display, and one run of the animated card's
// background wave (a file of our own at the card's path) in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/modules/title_card/title_card.h"
#include "kova/core/record.h"
#include "storage_files.h"
#include "widget_fixture.h"

namespace {

// Builds the animation's bytes in memory: seven 32-bit header words, then the raw frames at three
// bytes a pixel. Frame f is filled with the byte f + 1, so neighbouring frames differ and the
// first is not black. For 36 frames of 72 x 16 that is 28 + 36 * 3456 = 124444 bytes.
std::string anim_file(uint32_t frames, uint32_t fps, uint32_t w, uint32_t h) {
  std::string out;
  for (uint32_t word : {105u, 0u, fps, 3u, w, h, frames}) {
    // Low byte first, so the file is little-endian whatever the host's own order is.
    for (int i = 0; i < 4; ++i) out.push_back(char(word >> (8 * i)));
  }
  for (uint32_t f = 0; f < frames; ++f) out.append(size_t(w) * h * 3, char(f + 1));
  return out;
}

class TitleCardTest : public WidgetStorageTest {
 protected:
  void put(const std::string& path, const std::string& bytes) {
    // The folders are made from the top down, since each one needs its parent, and before the file
    // that goes into them.
    auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
    storage_simply_mkdir(storage, "/ext/apps_assets");
    storage_simply_mkdir(storage, "/ext/apps_assets/gui");
    storage_simply_mkdir(storage, "/ext/apps_assets/gui/animations");
    ASSERT_TRUE(storage_test_put(storage, path, bytes));
    kova_record_close(RECORD_STORAGE);
  }
};

}  // namespace

TEST_F(TitleCardTest, AStillCardCentresIconAndTitle) {
  with_displays([&](Screens s) {
    TitleCard* card = title_card_alloc(s.front);
    title_card_set_icon(card, &I_load_error_9x9);
    title_card_set_title(card, "FOCUS");
    EXPECT_STREQ(lv_obj_get_class(card->title_label)->name, "title-card-label");
    expect_front("title_card_front");
    title_card_free(card);
  });
}

// The title and icon move down by 1, 2, 1, 0, 1, 0 pixels at frames 2, 6,
// 8, 12, 24 and 30 of the wave, and the wave hides again at its end.
TEST_F(TitleCardTest, TheBackgroundWaveBobsTheTitleOnce) {
  with_displays([&](Screens s) {
    // 36 frames at 100 a second last 360 ms.
    put(ANIM_TITLE_CARD_BACKGROUND, anim_file(36, 100, 72, 16));
    put("/ext/icon.anim", anim_file(4, 100, 8, 8));
    AnimTitleCard* card = anim_title_card_alloc(s.front);
    anim_title_card_set_icon(card, "/ext/icon.anim");
    anim_title_card_set_title(card, "BREAK");
    Widget* bg = anim_image_get_base(card->background_anim_image);
    EXPECT_FALSE(widget_is_visible(bg));
    anim_title_card_run_background_anim(card);
    EXPECT_TRUE(widget_is_visible(bg));
    std::vector<int32_t> offsets;
    std::vector<uint32_t> frames;
    int32_t last = 0;
    // At most 60 turns of 10 ms, so a wave that never hides ends the loop after 600 ms instead of
    // hanging the test.
    for (int i = 0; i < 60 && widget_is_visible(bg); ++i) {
      run_for(10);
      int32_t now = lv_obj_get_style_translate_y(card->title_label, LV_PART_MAIN);
      // The index moves on when the title takes its next step. Comparing it with the number of
      // samples stores one offset per step, not one per turn.
      if (card->background_anim_frame_idx != frames.size()) {
        frames.push_back(card->background_anim_image->current_idx);
        offsets.push_back(now);
      }
      last = now;
    }
    EXPECT_EQ(offsets, (std::vector<int32_t>{1, 2, 1, 0, 1, 0}));
    EXPECT_EQ(last, 0);
    EXPECT_EQ(lv_obj_get_style_translate_y(&card->icon_anim_image->base.base, LV_PART_MAIN), 0);
    EXPECT_FALSE(widget_is_visible(bg));
    anim_title_card_free(card);
  });
}
