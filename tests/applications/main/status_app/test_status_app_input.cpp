// The Main-layer callback of the status applications runs in the GUI
// thread with its lock held: it takes only Short Back, and with the queue
// full it drops the key instead of holding the GUI thread until the
// application takes its events.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "kova/core/message_queue.h"
#include "status_app/status_app.h"

namespace {

constexpr uint32_t kQueueSize = 8;

using StatusAppInputTest = CoreTest;

InputEvent key_event(InputKey key, InputType type) {
  InputEvent event{};
  event.key = key;
  event.type = type;
  return event;
}

TEST_F(StatusAppInputTest, OnlyShortBackIsTakenAndAFullQueueDropsItWithoutWaiting) {
  run_thread(
      [] {
        StatusAppShape shape{};
        shape.log_tag = "Test";
        StatusApp app{};
        app.shape = &shape;
        app.input_queue = kova_message_queue_alloc(kQueueSize, sizeof(InputEvent));
        // Left to the screens' own callbacks.
        for (InputEvent other : {key_event(InputKeyBack, InputTypeLong), key_event(InputKeyBack, InputTypePress),
                                 key_event(InputKeyOk, InputTypeShort), key_event(InputKeyStart, InputTypeShort)}) {
          EXPECT_FALSE(status_app_input_callback(&other, &app));
        }
        EXPECT_EQ(kova_message_queue_get_count(app.input_queue), 0u);
        InputEvent back = key_event(InputKeyBack, InputTypeShort);
        for (uint32_t i = 0; i < kQueueSize + 1; ++i) EXPECT_TRUE(status_app_input_callback(&back, &app));
        uint32_t taken = 0;
        InputEvent event{};
        while (kova_message_queue_get(app.input_queue, &event, 0) == KovaStatusOk) {
          EXPECT_EQ(event.key, InputKeyBack);
          EXPECT_EQ(event.type, InputTypeShort);
          ++taken;
        }
        EXPECT_EQ(taken, kQueueSize);
        kova_message_queue_free(app.input_queue);
      },
      5'000);
}

}  // namespace
