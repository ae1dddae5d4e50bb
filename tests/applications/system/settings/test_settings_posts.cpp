// The GUI thread's callbacks post to the settings application without
// waiting: with its queue full an event is dropped instead of holding the
// GUI thread (and its lock) until the application takes its events.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/message_queue.h"
#include "settings/settings_i.h"

namespace {

constexpr uint32_t kQueueSize = 8;

using SettingsPostsTest = CoreTest;

TEST_F(SettingsPostsTest, AnEventOnAFullQueueIsDroppedWithoutWaiting) {
  run_thread(
      [] {
        SettingsApp app{};
        app.event_queue = kova_message_queue_alloc(kQueueSize, sizeof(uint32_t));
        for (uint32_t i = 0; i < kQueueSize; ++i) EXPECT_TRUE(settings_post_custom_event_from_gui(&app, 1000 + i));
        const uint32_t start = kova_get_tick();
        EXPECT_FALSE(settings_post_custom_event_from_gui(&app, 1));
        EXPECT_EQ(kova_get_tick(), start);
        for (uint32_t i = 0; i < kQueueSize; ++i) {
          uint32_t event = 0;
          ASSERT_EQ(kova_message_queue_get(app.event_queue, &event, 0), KovaStatusOk);
          EXPECT_EQ(event, 1000 + i);
        }
        uint32_t dropped = 0;
        EXPECT_NE(kova_message_queue_get(app.event_queue, &dropped, 0), KovaStatusOk);
        kova_message_queue_free(app.event_queue);
      },
      5'000);
}

}  // namespace
