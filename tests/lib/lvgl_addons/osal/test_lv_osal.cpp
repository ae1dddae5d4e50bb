// The graphics library's glue to the core runtime, in virtual time.
#include <vector>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/memmgr.h"
#include "kova/core/thread.h"
#include "lv_osal.h"
#include "lvgl.h"

// The library's calls reach the layer through its table, as in the firmware.
class LvOsal : public CoreTest {
 protected:
  // GoogleTest builds the fixture anew for each test, so the table is in place before a test body
  // makes its first call.
  LvOsal() { lv_os_set_ops(&lv_osal_ops); }
};

namespace {

struct Waiter {
  lv_thread_sync_t* sync;
  uint32_t woke_at;
};

// A thread of lower priority than the test that signals after a delay.
KovaThread* signal_later(lv_thread_sync_t* sync, uint32_t delay_ms) {
  struct Ctx {
    lv_thread_sync_t* sync;
    uint32_t delay;
  };
  // Static because the thread reads it after this function has returned. There is one copy, so a
  // second call must wait until the first signaller has read its values.
  static Ctx ctx;
  ctx = Ctx{sync, delay_ms};
  KovaThread* t = kova_thread_alloc_ex(
      "signaller", 1024,
      [](void* c) -> int32_t {
        auto* x = static_cast<Ctx*>(c);
        kova_delay_ms(x->delay);
        lv_thread_sync_signal(x->sync);
        return 0;
      },
      &ctx);
  kova_thread_start(t);
  // The caller owns the thread and has to join it before freeing it.
  return t;
}

TEST_F(LvOsal, SignalThenWaitReturnsAtOnce) {
  run_thread([] {
    lv_thread_sync_t sync;
    EXPECT_EQ(lv_thread_sync_init(&sync), LV_RESULT_OK);
    EXPECT_EQ(lv_thread_sync_signal(&sync), LV_RESULT_OK);
    // Virtual time moves on when threads wait, so an unchanged tick after the wait shows that it
    // did not block.
    uint32_t t0 = kova_get_tick();
    EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
    EXPECT_EQ(kova_get_tick(), t0);
    EXPECT_EQ(lv_thread_sync_delete(&sync), LV_RESULT_OK);
  });
}

// A signal is a flag and not a count: the second one, sent before a wait, adds nothing. Were
// signals counted, the second wait would return at once and the elapsed time would stay below 25.
TEST_F(LvOsal, TwoSignalsThenTwoWaitsBlockTheSecondUntilAThirdSignal) {
  run_thread([] {
    lv_thread_sync_t sync;
    lv_thread_sync_init(&sync);
    lv_thread_sync_signal(&sync);
    lv_thread_sync_signal(&sync);
    uint32_t t0 = kova_get_tick();
    EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
    EXPECT_EQ(kova_get_tick(), t0);
    KovaThread* t = signal_later(&sync, 25);
    EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
    EXPECT_GE(kova_get_tick() - t0, 25u);  // woken by the signal after the delay
    EXPECT_LE(kova_get_tick() - t0, 26u);
    // The sync object lives on this stack, so the signaller must have finished with it before the
    // body returns.
    kova_thread_join(t);
    kova_thread_free(t);
  });
}

TEST_F(LvOsal, ThreadsRunTheirBodyWithTheNameAndMappedPriority) {
  run_thread([] {
    struct Seen {
      const char* name;
      KovaThreadPriority prio;
      void* data;
      bool ran;
    };
    // Static, so that the thread body, a lambda without captures, can reach it by name.
    static Seen seen;
    seen = Seen{};
    static lv_thread_t thread;
    EXPECT_EQ(lv_thread_init(
                  &thread, "painter", LV_THREAD_PRIO_HIGH,
                  [](void* data) {
                    seen.name = kova_thread_get_name(kova_thread_get_current_id());
                    seen.prio = kova_thread_get_current()->priority;
                    seen.data = data;
                    seen.ran = true;
                  },
                  2048, &seen),
              LV_RESULT_OK);
    // Priority 17 is above the test's 16: it has run already.
    EXPECT_TRUE(seen.ran);
    EXPECT_STREQ(seen.name, "painter");
    EXPECT_EQ(seen.prio, KovaThreadPriorityHigh);
    EXPECT_EQ(seen.data, &seen);
    // The two ends of the map. LV_THREAD_PRIO_HIGH lies one step below the highest, which gives
    // the 17 that the thread above ran at.
    EXPECT_EQ(lv_prio_map[LV_THREAD_PRIO_LOWEST], 14);
    EXPECT_EQ(lv_prio_map[LV_THREAD_PRIO_HIGHEST], 18);
    // Waits on the runtime's own thread behind the handle; lv_thread_delete is no way to clean up
    // here, since it stops the system.
    kova_thread_join(static_cast<KovaThread*>(thread.handle));
  });
}

TEST_F(LvOsal, MutexIsPlainAndTheTimedLockGivesUp) {
  run_thread([] {
    static lv_mutex_t m;
    EXPECT_EQ(lv_mutex_init(&m), LV_RESULT_OK);
    // Held by the test thread throughout the other thread's life, so the timed lock there has to
    // run its full 16 ms and fail.
    EXPECT_EQ(lv_mutex_lock(&m), LV_RESULT_OK);
    KovaThread* other = kova_thread_alloc_ex(
        "other", 1024,
        [](void*) -> int32_t {
          uint32_t t0 = kova_get_tick();
          EXPECT_EQ(lv_mutex_lock_timeout(&m, 16), LV_RESULT_INVALID);
          EXPECT_EQ(kova_get_tick() - t0, 16u);
          EXPECT_EQ(lv_mutex_unlock(&m), LV_RESULT_INVALID);  // not the owner
          return 0;
        },
        nullptr);
    kova_thread_start(other);
    kova_thread_join(other);
    kova_thread_free(other);
    EXPECT_EQ(lv_mutex_unlock(&m), LV_RESULT_OK);
    // The first unlock released the mutex, so a second one is refused and does not build up a
    // count.
    EXPECT_EQ(lv_mutex_unlock(&m), LV_RESULT_INVALID);
    // A time-out of 0 still takes a free mutex; it just does not wait for a busy one.
    EXPECT_EQ(lv_mutex_lock_timeout(&m, 0), LV_RESULT_OK);
    EXPECT_EQ(lv_mutex_unlock(&m), LV_RESULT_OK);
    EXPECT_EQ(lv_mutex_delete(&m), LV_RESULT_OK);
  });
}

TEST_F(LvOsal, DeletingAThreadStopsTheSystem) {
  // The comma expression turns logging to standard error first, where the death test looks for the
  // message. The stop happens in a child process, so the tests after it still run.
  EXPECT_EXIT((log_to_stderr(), lv_thread_delete(nullptr)), testing::ExitedWithCode(86),
              "KovaOsal: Cannot delete threads");
}

TEST_F(LvOsal, NullArgumentsStopTheSystem) {
  EXPECT_EXIT((log_to_stderr(), lv_mutex_lock(nullptr)), testing::ExitedWithCode(86), "kova_assert failed");
  EXPECT_EXIT((log_to_stderr(), lv_thread_sync_signal(nullptr)), testing::ExitedWithCode(86), "kova_assert failed");
  lv_thread_t t;
  // The thread object is valid here; the null under test is the body.
  EXPECT_EXIT((log_to_stderr(), lv_thread_init(&t, "x", LV_THREAD_PRIO_MID, nullptr, 1024, nullptr)),
              testing::ExitedWithCode(86), "kova_assert failed");
}

// The library on the runtime: the draw thread renders, the heap pays.
TEST_F(LvOsal, TheLibraryDrawsOnSwdrawFromTheFirmwareHeap) {
  run_thread([] {
    // Taken before lv_init, so that the library's own start-up allocations count as well.
    size_t free_before = memmgr_get_free_heap();
    lv_init();
    // Ties the library's clock and delays to the runtime, so kova_delay_ms below also brings its
    // refresh timer forward.
    lv_tick_set_cb(kova_get_tick);
    lv_delay_set_cb(kova_delay_ms);
    static uint8_t frame[8 * 4 * 3];
    lv_display_t* d = lv_display_create(8, 4);
    lv_display_set_color_format(d, LV_COLOR_FORMAT_RGB888);
    lv_display_set_buffers(d, frame, nullptr, sizeof(frame), LV_DISPLAY_RENDER_MODE_DIRECT);
    static int flushes;
    flushes = 0;
    lv_display_set_flush_cb(d, [](lv_display_t* disp, const lv_area_t*, uint8_t*) {
      ++flushes;
      lv_display_flush_ready(disp);
    });
    lv_obj_t* o = lv_obj_create(lv_display_get_screen_active(d));
    lv_obj_set_size(o, 2, 2);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(o, lv_color_hex(0x102030), 0);
    EXPECT_LT(memmgr_get_free_heap(), free_before);
    // The refresh runs on the timer handler every 16 ms, under the lock.
    for (int i = 0; i < 4; ++i) {
      kova_delay_ms(8);
      lv_timer_periodic_handler();
    }
    // The loop covers 32 ms, two refresh periods, but after the first drawing nothing has changed,
    // so there is no second flush.
    EXPECT_EQ(flushes, 1);
    // RGB888 is stored as blue, green, red, so 0x102030 reads back as 0x30, 0x20, 0x10.
    EXPECT_EQ(frame[0], 0x30);
    EXPECT_EQ(frame[1], 0x20);
    EXPECT_EQ(frame[2], 0x10);
    // Byte 6 belongs to the pixel at x 2, just outside the box, which covers x 0 and 1.
    EXPECT_EQ(frame[3 * 2], 0x00);
    // Glyphs are fetched where the drawing happens: on "swdraw", priority 17.
    static const char* drawn_on;
    static KovaThreadPriority drawn_at;
    // One byte with its top bit set: the single lit pixel of a glyph 1 x 1 in size, at one bit a
    // pixel.
    static const uint8_t glyph[1] = {0x80};
    static const lv_font_t font = {[](const lv_font_t*, lv_font_glyph_dsc_t* g, uint32_t, uint32_t) {
                                     *g = lv_font_glyph_dsc_t{1, 1, 1, 0, 0, 1};
                                     return true;
                                   },
                                   [](const lv_font_t*, uint32_t) -> const uint8_t* {
                                     // Notes which thread asks for the bitmap, which is how the
                                     // test learns where the drawing takes place.
                                     drawn_on = kova_thread_get_name(kova_thread_get_current_id());
                                     drawn_at = kova_thread_get_current()->priority;
                                     return glyph;
                                   },
                                   1,
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    lv_obj_add_event_cb(
        o,
        [](lv_event_t* e) {
          lv_draw_label_dsc_t dsc;
          lv_draw_label_dsc_init(&dsc);
          dsc.text = "x";
          dsc.font = &font;
          dsc.color = lv_color_hex(0xFFFFFF);
          lv_draw_label(lv_event_get_layer(e), &dsc, &lv_event_get_target_obj(e)->coords);
        },
        LV_EVENT_DRAW_MAIN, nullptr);
    // The handler was added after the first frame; without this nothing would be due for drawing
    // and the flush count would stay at 1.
    lv_obj_invalidate(o);
    kova_delay_ms(16);
    lv_timer_periodic_handler();
    EXPECT_EQ(flushes, 2);
    // Still null if the glyph was not fetched at all, so the test stops here before comparing the
    // name.
    ASSERT_NE(drawn_on, nullptr);
    EXPECT_STREQ(drawn_on, "swdraw");
    EXPECT_EQ(drawn_at, KovaThreadPriorityHigh);
    EXPECT_EQ(frame[0], 0xFF);  // the glyph's one pixel over the box
    // The lock is free again and plain.
    EXPECT_EQ(lv_lock_timeout(0), LV_RESULT_OK);
    lv_unlock();
  });
}

}  // namespace
