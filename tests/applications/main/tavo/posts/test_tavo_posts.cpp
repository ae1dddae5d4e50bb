// The GUI thread's callbacks post to the focus timer without waiting: with
// its queue full a key is dropped instead of holding the GUI thread (and
// its lock) until the application takes its events.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "kova/core/message_queue.h"
#include "tavo/scenes/tavo_scenes.h"
#include "tavo/tavo_i.h"

namespace {

constexpr uint32_t kQueueSize = 8;

using TavoPostsTest = CoreTest;

TEST_F(TavoPostsTest, AKeyOnAFullQueueIsDroppedWithoutWaiting) {
  run_thread(
      [] {
        TavoApp app{};
        app.event_queue = kova_message_queue_alloc(kQueueSize, sizeof(uint32_t));
        for (uint32_t i = 0; i < kQueueSize; ++i) tavo_send_custom_event(&app, 1000 + i);
        InputEvent start{};
        start.key = InputKeyStart;
        start.type = InputTypeShort;
        EXPECT_TRUE(tavo_scene_short_start_input_callback(&start, &app));
        // What was queued before stays, in order.
        for (uint32_t i = 0; i < kQueueSize; ++i) {
          uint32_t event = 0;
          ASSERT_EQ(kova_message_queue_get(app.event_queue, &event, 0), KovaStatusOk);
          EXPECT_EQ(event, 1000 + i);
        }
        EXPECT_TRUE(tavo_scene_short_start_input_callback(&start, &app));
        uint32_t event = 0;
        ASSERT_EQ(kova_message_queue_get(app.event_queue, &event, 0), KovaStatusOk);
        EXPECT_EQ(event, TavoCustomEventStartShortPressed);
        kova_message_queue_free(app.event_queue);
      },
      5'000);
}

}  // namespace
