// The Lottie widget on the front display: frames of the Lottie service
// copied under the lock, and dropped while another thread holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "lottie/lottie_animation.h"
#include "lottie_fixture.h"
#include "storage_files.h"
#include "widget_fixture.h"

namespace {

class LottieAnimationTest : public WidgetStorageTest {
 protected:
  void SetUp() override {
    WidgetStorageTest::SetUp();
    run_thread([] {
      KovaThread* thread = kova_thread_alloc_service("LottieSrv", 32768, lottie_srv, nullptr);
      kova_thread_set_appid(thread, "lottie");
      kova_thread_start(thread);
      kova_record_open(RECORD_LOTTIE);  // waits until the service runs
      kova_record_close(RECORD_LOTTIE);
      auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
      storage_test_put(storage, "/ext/box.json", lottie_test_file());
      kova_record_close(RECORD_STORAGE);
    });
  }
};

// The left-most red column in row 8 of the widget's 16 x 16 frame; -1: none.
int square_left(const LottieAnimation* a) {
  for (int x = 0; x < 16; ++x) {
    const uint8_t* p = &a->canvas_buf[size_t(8 * 16 + x) * 4];
    if (p[3] == 0xFF && p[2] == 0xFF) return x;
  }
  return -1;
}

}  // namespace

TEST_F(LottieAnimationTest, TheWidgetShowsTheRenderedFrames) {
  with_displays([&](Screens s) {
    LottieAnimation* a = lottie_animation_alloc(s.front);
    ASSERT_TRUE(lottie_animation_set_source(a, "/ext/box.json"));
    EXPECT_EQ(a->canvas_buf_size, 16u * 16u * 4u);
    run_for(5);
    EXPECT_EQ(square_left(a), 2);
    expect_front("lottie_front");
    run_for(1000);
    EXPECT_EQ(square_left(a), 6);
    lottie_animation_free(a);
  });
}

TEST_F(LottieAnimationTest, AMissingFileLeavesTheWidgetEmpty) {
  with_displays([&](Screens s) {
    LottieAnimation* a = lottie_animation_alloc(s.front);
    EXPECT_FALSE(lottie_animation_set_source(a, "/ext/none.json"));
    EXPECT_EQ(a->canvas_buf, nullptr);
    run_for(100);
    EXPECT_EQ(lv_image_get_src(a->canvas), nullptr);
    lottie_animation_free(a);
  });
}

// The lock held for 200 ms: every frame in that time is dropped (the
// service never waits long for the lock, so it still answers), the widget
// keeps the frame it had, and takes the next one after.
TEST_F(LottieAnimationTest, FramesAreDroppedWhileTheLockIsHeld) {
  with_displays([&](Screens s) {
    LottieAnimation* a = lottie_animation_alloc(s.front);
    ASSERT_TRUE(lottie_animation_set_source(a, "/ext/box.json"));
    run_for(5);
    std::vector<uint8_t> before(a->canvas_buf, a->canvas_buf + a->canvas_buf_size);
    kova_delay_ms(200);  // the lock stays with this thread
    // The service is not stuck waiting for the lock: it still answers.
    LottieServiceTaskInfo info{};
    EXPECT_TRUE(lottie_service_task_get_info(a->lottie_task, &info));
    EXPECT_EQ(std::vector<uint8_t>(a->canvas_buf, a->canvas_buf + a->canvas_buf_size), before);
    run_for(40);
    EXPECT_NE(std::vector<uint8_t>(a->canvas_buf, a->canvas_buf + a->canvas_buf_size), before);
    EXPECT_GE(square_left(a), 3);
    lottie_animation_free(a);
  });
}
