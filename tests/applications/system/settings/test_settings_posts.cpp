// The GUI thread's callbacks post to the settings application without
// waiting: with its queue full an event is dropped instead of holding the
// GUI thread (and its lock) until the application takes its events. The
// Matter channel's callback waits for room only within its bound.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/message_queue.h"
#include "kova/core/pubsub.h"
#include "kova/core/thread.h"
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

// The Matter service publishes under the channel's lock; an application
// whose loop has stopped empties its queue no more, and freeing it takes
// that lock to unsubscribe: the publish gives the lock back after its bound.
TEST_F(SettingsPostsTest, AMatterEventOnAFullQueueLetsTheStoppingApplicationUnsubscribe) {
  run_thread(
      [] {
        static SettingsApp app{};
        app.event_queue = kova_message_queue_alloc(kQueueSize, sizeof(uint32_t));
        for (uint32_t i = 0; i < kQueueSize; ++i) EXPECT_TRUE(settings_post_custom_event_from_gui(&app, 1000 + i));
        static KovaPubSub* channel = kova_pubsub_alloc();
        KovaPubSubSubscription* subscription = kova_pubsub_subscribe(channel, settings_matter_callback, &app);
        KovaThread* matter = kova_thread_alloc_ex(
            "MatterSrv", 2048,
            [](void*) -> int32_t {
              MatterEvent event{};
              event.type = MatterEventTypeCommissioning;
              event.commissioning.status = MatterCommissioningStatusStarted;
              kova_pubsub_publish(channel, &event);
              return 0;
            },
            nullptr);
        kova_thread_start(matter);
        kova_delay_ms(10);  // the publish waits for room, the lock held
        const uint32_t start = kova_get_tick();
        kova_pubsub_unsubscribe(channel, subscription);
        EXPECT_LE(kova_get_tick() - start, kSettingsMatterPostMs);
        ASSERT_TRUE(kova_thread_join(matter));
        kova_thread_free(matter);
        for (uint32_t i = 0; i < kQueueSize; ++i) {
          uint32_t event = 0;
          ASSERT_EQ(kova_message_queue_get(app.event_queue, &event, 0), KovaStatusOk);
          EXPECT_EQ(event, 1000 + i);
        }
        EXPECT_EQ(kova_message_queue_get_count(app.event_queue), 0u);
        kova_message_queue_free(app.event_queue);
      },
      5'000);
}

}  // namespace
