// The image and animated-image widgets: animation files of our own on the
// card, streamed frame by frame in virtual time onto the front display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/anim_image/anim_image_file.h"
#include "kova/core/record.h"
#include "storage_files.h"
#include "widget_fixture.h"

namespace {

// An animation of 72 x 16 frames at 25 a second, each filled with its value.
std::string anim_file_of(const std::vector<uint8_t>& values, uint32_t fps = 25, uint32_t bpp = 3, uint32_t w = 72,
                         uint32_t h = 16) {
  std::string out;
  for (uint32_t word : {105u, 0u, fps, bpp, w, h, uint32_t(values.size())}) {
    for (int i = 0; i < 4; ++i) out.push_back(char(word >> (8 * i)));
  }
  for (uint8_t v : values) out.append(size_t(w) * h * bpp, char(v));
  return out;
}

// An animation whose frame i is filled with the grey or colour value
// 10 x (i + 1): the value on screen tells the frame shown.
std::string anim_file(uint32_t frames, uint32_t fps = 25, uint32_t bpp = 3, uint32_t w = 72, uint32_t h = 16) {
  std::vector<uint8_t> values;
  for (uint32_t f = 0; f < frames; ++f) values.push_back(uint8_t(10 * (f + 1)));
  return anim_file_of(values, fps, bpp, w, h);
}

// The frame index shown at the front display's top left corner; -1: none.
class AnimImageTest : public WidgetStorageTest {
 protected:
  int shown() {
    refresh();
    uint8_t v = front_frame()[0];
    return v == 0 ? -1 : v / 10 - 1;
  }
  void put(const std::string& path, const std::string& bytes) {
    auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
    ASSERT_TRUE(storage_test_put(storage, path, bytes));
    kova_record_close(RECORD_STORAGE);
  }
};

struct Calls {
  std::vector<uint32_t> frames;  // current_idx at each frame callback
  int completed = 0;
};

uint32_t frame_at_2(AnimImage* a, void* context) {
  static_cast<Calls*>(context)->frames.push_back(a->current_idx);
  return 2;
}
void completed(AnimImage*, void* context) { static_cast<Calls*>(context)->completed += 1; }

}  // namespace

// A 5-frame file at 25 frames a second: frame 0 at once, then one frame
// every 40 ms, looping, read from the card as it plays.
TEST_F(AnimImageTest, AStreamedAnimationPlaysFrameByFrame) {
  with_displays([&](Screens s) {
    put("/ext/five.anim", anim_file(5));
    AnimImage* a = anim_image_alloc(s.front);
    ASSERT_TRUE(anim_image_set_source(a, "/ext/five.anim"));
    EXPECT_EQ(a->timer->period, 40u);
    EXPECT_EQ(shown(), 0);
    std::vector<int> seen;
    for (int i = 0; i < 7; ++i) {
      run_for(40);
      seen.push_back(shown());
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 0, 1, 2}));
    anim_image_free(a);
  });
}

// A frame equal to the one shown is not drawn or flushed again, yet the
// display refreshes for it as for any frame (its refresh events count).
TEST_F(AnimImageTest, AFrameEqualToTheOneShownIsNotDrawnAgainButRefreshes) {
  with_displays([&](Screens s) {
    put("/ext/still.anim", anim_file_of({10, 10, 10, 30}));
    int refreshes = 0;
    lv_display_add_event_cb(
        front_->disp, [](lv_event_t* e) { ++*static_cast<int*>(lv_event_get_user_data(e)); }, LV_EVENT_REFR_READY,
        &refreshes);
    AnimImage* a = anim_image_alloc(s.front);
    ASSERT_TRUE(anim_image_set_source(a, "/ext/still.anim"));
    refresh();
    EXPECT_EQ(front_frame()[0], 10);
    for (bool drawn : {false, false, true, true}) {
      front_->flushed.clear();
      refreshes = 0;
      run_for(40);
      refresh();
      EXPECT_EQ(refreshes, 1);
      EXPECT_EQ(front_->flushed.empty(), !drawn) << front_frame()[0];
    }
    EXPECT_EQ(front_frame()[0], 10);  // looped back to the first frame
    anim_image_free(a);
  });
}

TEST_F(AnimImageTest, ARangePastTheEndIsClampedAndAWaitingRangeFollowsThePass) {
  with_displays([&](Screens s) {
    put("/ext/twenty.anim", anim_file(20, 100, 1, 4, 2));
    AnimImage* a = anim_image_alloc(s.front);
    ASSERT_TRUE(anim_image_set_source(a, "/ext/twenty.anim"));
    EXPECT_EQ(a->timer->period, 10u);
    anim_image_set_range(a, 5, 100, true, false);
    EXPECT_EQ(a->current_range.begin_idx, 5u);
    EXPECT_EQ(a->current_range.end_idx, 19u);
    EXPECT_EQ(a->canvas_buf[0], 60);  // frame 5 shown at once
    // Queued: 2..3 once, after the pass through 5..19 ends.
    Calls calls;
    anim_image_set_completed_callback(a, completed, &calls);
    anim_image_set_range(a, 2, 3, false, true);
    run_for(140);  // frames 6..19
    EXPECT_EQ(a->canvas_buf[0], 200);
    EXPECT_EQ(calls.completed, 0);
    run_for(10);
    EXPECT_EQ(a->canvas_buf[0], 30);  // frame 2
    run_for(10);
    EXPECT_EQ(a->canvas_buf[0], 40);  // frame 3, then the end
    EXPECT_EQ(calls.completed, 1);
    EXPECT_TRUE(lv_timer_get_paused(a->timer));
    EXPECT_FALSE(storage_file_is_open(a->file));
    run_for(50);
    EXPECT_EQ(calls.completed, 1);
    EXPECT_EQ(a->canvas_buf[0], 40);
    // Start opens the file again where the range begins.
    anim_image_start(a);
    run_for(10);
    EXPECT_EQ(a->canvas_buf[0], 30);
    anim_image_free(a);
  });
}

TEST_F(AnimImageTest, AFrameCallbackRunsOncePerPassBeforeItsFrame) {
  with_displays([&](Screens s) {
    put("/ext/four.anim", anim_file(4, 100, 1, 2, 2));
    AnimImage* a = anim_image_alloc(s.front);
    Calls calls;
    anim_image_set_frame_callback(a, 2, frame_at_2, &calls);
    ASSERT_TRUE(anim_image_set_source(a, "/ext/four.anim"));
    run_for(80);  // two passes of four frames
    EXPECT_EQ(calls.frames, (std::vector<uint32_t>{2, 2}));
    anim_image_free(a);
  });
}

// Files that cannot be used show the 9 x 9 icon and never start the timer.
TEST_F(AnimImageTest, ABrokenOrMissingFileShowsTheLoadErrorIcon) {
  with_displays([&](Screens s) {
    std::string wrapped = anim_file(1, 25, 1, 2, 2);
    wrapped[16] = 0, wrapped[17] = 0, wrapped[18] = 1;  // width 65536
    wrapped[20] = 0, wrapped[21] = 0, wrapped[22] = 1;  // height 65536: 2^32 pixels
    put("/ext/wrapped.anim", wrapped.substr(0, 28));
    std::string rate0 = anim_file(2, 0, 1, 2, 2);
    put("/ext/rate0.anim", rate0);
    AnimImage* a = anim_image_alloc(s.front);
    for (const char* path : {"/ext/none.anim", "/ext/wrapped.anim", "/ext/rate0.anim"}) {
      EXPECT_FALSE(anim_image_set_source(a, path)) << path;
      EXPECT_FALSE(a->is_loaded);
      EXPECT_TRUE(lv_timer_get_paused(a->timer));
      run_for(20);
    }
    EXPECT_NE(log().find("Failed to open file /ext/none.anim"), std::string::npos);
    // Set-range and start do nothing without a file.
    anim_image_set_range(a, 0, 1, true, false);
    anim_image_start(a);
    EXPECT_TRUE(lv_timer_get_paused(a->timer));
    expect_front("anim_image_load_error");
    anim_image_free(a);
  });
}

TEST_F(AnimImageTest, AnImageOfAMissingFileShowsTheIcon) {
  with_displays([&](Screens s) {
    Image* image = image_alloc(s.back);
    EXPECT_FALSE(image_set_source(image, "C:/ext/missing.bin"));
    EXPECT_EQ(lv_image_get_src(image->image), &I_load_error_9x9);
    EXPECT_TRUE(image_set_source(image, &I_load_error_9x9));
    widget_set_pos(image_get_base(image), 4, 4);
    expect_back("image_back");
    image_free(image);
  });
}
