/*
 * Checks that publishing calls the subscribers one after another in the publisher's own thread,
 * newest first, and that unsubscribing is synchronised with a publish in progress. Callbacks
 * report through their context pointer, into a shared call list or a shared struct that the test
 * thread reads afterwards. Misuse is tested in child processes that must end with exit code 86.
 */
#include <vector>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/pubsub.h"

namespace {

struct Call {
  int subscriber;
  int message;
  KovaThreadId thread;
};

struct Subscriber {
  int id;
  std::vector<Call>* calls;
};

// The message is only a pointer to the publisher's int, so its value is copied here, during the
// callback. The thread id is kept to show who ran the callback.
void record_call(const void* message, void* context) {
  auto* subscriber = static_cast<Subscriber*>(context);
  subscriber->calls->push_back({subscriber->id, *static_cast<const int*>(message), kova_thread_get_current_id()});
}

}  // namespace

using PubSubTest = CoreTest;

TEST_F(PubSubTest, NewestSubscriberFirstInThePublishersThread) {
  run_thread([] {
    std::vector<Call> calls;
    Subscriber older{1, &calls};
    Subscriber newer{2, &calls};
    KovaPubSub* pubsub = kova_pubsub_alloc();
    kova_pubsub_subscribe(pubsub, record_call, &older);
    KovaPubSubSubscription* second = kova_pubsub_subscribe(pubsub, record_call, &newer);
    int message = 7;
    kova_pubsub_publish(pubsub, &message);
    // Stops the body here on a wrong count, since the indexing below needs two entries.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].subscriber, 2);
    EXPECT_EQ(calls[1].subscriber, 1);
    for (const Call& call : calls) {
      EXPECT_EQ(call.message, 7);
      EXPECT_EQ(call.thread, kova_thread_get_current_id());
    }
    // Removing the newer subscription must leave the older one in place, so the next publish
    // reaches subscriber 1 alone.
    kova_pubsub_unsubscribe(pubsub, second);
    calls.clear();
    kova_pubsub_publish(pubsub, &message);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].subscriber, 1);
  });
}

TEST_F(PubSubTest, UnsubscribeWaitsForARunningPublish) {
  struct Shared {
    KovaPubSub* pubsub;
    int calls;
    uint32_t callback_end;
  };
  run_thread([] {
    // Static storage keeps the struct valid for the publisher thread even if the ASSERT below
    // leaves this body early.
    static Shared shared{};
    shared.pubsub = kova_pubsub_alloc();
    KovaPubSubSubscription* slow = kova_pubsub_subscribe(
        shared.pubsub,
        [](const void*, void* context) {
          auto* s = static_cast<Shared*>(context);
          s->calls++;
          // Keeps the publish open for 100 ms, long enough for the test thread, which wakes after
          // about 10 ms, to call unsubscribe in the middle of it.
          kova_delay_ms(100);
          s->callback_end = kova_get_tick();
        },
        &shared);
    KovaThread* publisher = kova_thread_alloc_ex(
        "publisher", 4096,
        [](void* context) -> int32_t {
          int message = 1;
          kova_pubsub_publish(static_cast<Shared*>(context)->pubsub, &message);
          return 0;
        },
        &shared);
    kova_thread_start(publisher);
    kova_delay_ms(10);
    ASSERT_EQ(shared.calls, 1);
    // Must block until the callback has finished. An early return would leave callback_end at 0,
    // its value until the sleep is over.
    kova_pubsub_unsubscribe(shared.pubsub, slow);
    EXPECT_NE(shared.callback_end, 0u);
    EXPECT_GE(kova_get_tick(), shared.callback_end);
    int message = 2;
    kova_pubsub_publish(shared.pubsub, &message);
    EXPECT_EQ(shared.calls, 1);
    kova_thread_join(publisher);
    kova_thread_free(publisher);
  });
}

TEST_F(PubSubTest, MisuseCrashes) {
  // Runs a body in a kernel thread inside the death test's child process. The log is redirected
  // first, or the crash text would not reach the stderr that is matched.
  auto in_thread = [this](std::function<void()> body) {
    log_to_stderr();
    run_thread(std::move(body));
  };
  auto ignore = [](const void*, void*) {};
  EXPECT_EXIT(in_thread([&] { kova_pubsub_subscribe(nullptr, ignore, nullptr); }), testing::ExitedWithCode(86),
              "kova_check failed");
  EXPECT_EXIT(in_thread([] { kova_pubsub_subscribe(kova_pubsub_alloc(), nullptr, nullptr); }),
              testing::ExitedWithCode(86), "kova_check failed");
  // A null subscription is caught by kova_assert, not kova_check, hence the different text.
  EXPECT_EXIT(in_thread([] { kova_pubsub_unsubscribe(kova_pubsub_alloc(), nullptr); }), testing::ExitedWithCode(86),
              "kova_assert failed");
  // The subscription is valid but belongs to another pubsub, so the one asked to remove it must
  // refuse.
  EXPECT_EXIT(in_thread([&] {
                KovaPubSubSubscription* elsewhere = kova_pubsub_subscribe(kova_pubsub_alloc(), ignore, nullptr);
                kova_pubsub_unsubscribe(kova_pubsub_alloc(), elsewhere);
              }),
              testing::ExitedWithCode(86), "kova_check failed");
}
