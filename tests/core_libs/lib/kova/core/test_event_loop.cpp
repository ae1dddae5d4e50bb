/*
 * Checks which callbacks an event loop makes, in what order and at which tick. A typical test
 * allocates a loop inside a kernel thread, arms it with queues, timers, pended callbacks or custom
 * events, runs it until something stops it, and compares the recorded trace once the thread is
 * done. The callbacks capture nothing, so they reach the loop and its objects through the globals
 * env and trace, which SetUp clears. Teardown has an order: subscriptions and timers go before the
 * loop, because freeing a loop that still has either fails a check.
 */
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kernel/kernel_controller.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "log_line.h"

namespace {

// What the callbacks saw, with the tick relative to the run's start.
struct Trace {
  // Compared whole with the expected list, so an extra, missing or reordered call fails the test.
  std::vector<std::string> seen;
  // Set right before the run, so that ticks spent on setting up do not count.
  uint32_t t0 = 0;
  void add(const std::string& what) { seen.push_back(what); }
  // With t0 at 100 and the tick at 110, "timer" is recorded as "timer@10".
  void add_at(const std::string& what) { seen.push_back(what + "@" + std::to_string(kova_get_tick() - t0)); }
};
Trace trace;

// What the callbacks need to reach, global because a captureless lambda has no other way to it.
// The pointers own nothing by themselves: the test that allocates an object also frees it.
struct Env {
  KovaEventLoop* loop;
  KovaMessageQueue* queue;
  KovaMessageQueue* other;
  KovaEventLoopTimer* timer;
  KovaEventLoopTimer* timer2;
  // Callback calls so far, counted by stop_after or by a timer callback that acts differently from
  // call to call.
  int count;
  // Picks the start order of the two timers in the test that stops one and restarts the other.
  bool restart_first;
};
Env env;

// The zero timeout makes a full queue fail at once instead of blocking the loop's own thread.
// ASSERT_EQ leaves just this helper, so the caller carries on after a failure. The queues used
// with it hold 4-byte messages, the size of v.
void put(KovaMessageQueue* q, uint32_t v = 0) { ASSERT_EQ(kova_message_queue_put(q, &v, 0), KovaStatusOk); }
// In a level-mode callback this is what ends the readiness; without it the loop would call again
// for the same message.
void take(KovaMessageQueue* q) {
  uint32_t v;
  ASSERT_EQ(kova_message_queue_get(q, &v, 0), KovaStatusOk);
}
// Counts this call and stops the loop from the given one on: with 5, the first four calls let it
// go on and the fifth stops it.
void stop_after(uint32_t calls) {
  if (++env.count >= static_cast<int>(calls)) kova_event_loop_stop(env.loop);
}

class EventLoopTest : public CoreTest {
 protected:
  // The globals outlive a test, and a count left over from the last one would stop the next loop
  // too early.
  void SetUp() override {
    CoreTest::SetUp();
    trace = Trace{};
    env = Env{};
  }
};

}  // namespace

// The first pass serves one queue, the pending callbacks, the custom event and the timer. The
// second queue was ready from the start but has to wait for the next pass, hence "other@10". The
// tick has been due since the delay in the pending callback and still comes after it.
TEST_F(EventLoopTest, OnePassHandlesItemThenTimersThenPendingThenCustomThenOneTimerAndTickLast) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    env.queue = kova_message_queue_alloc(2, 4);
    env.other = kova_message_queue_alloc(2, 4);
    // Both queues are filled before they are subscribed, so two items are ready when the loop
    // starts.
    put(env.queue);
    put(env.other);
    // One callback serves both queues and tells them apart by the object pointer it is given.
    auto item = [](void* q, void*) {
      take(static_cast<KovaMessageQueue*>(q));
      trace.add_at(q == env.queue ? "queue" : "other");
    };
    kova_event_loop_subscribe_message_queue(env.loop, env.queue, KovaEventLoopEventIn, item, nullptr);
    kova_event_loop_subscribe_message_queue(env.loop, env.other, KovaEventLoopEventIn, item, nullptr);
    env.timer = kova_event_loop_timer_alloc(
        env.loop, [](void*) { trace.add_at("timer"); }, KovaEventLoopTimerTypeOnce, nullptr);
    // An interval of 0 makes the timer due at once, yet it fires at 10: the pending callbacks of
    // the pass come first and spend 10 ticks.
    kova_event_loop_timer_start(env.timer, 0);
    kova_event_loop_pend_callback(
        env.loop,
        [](void*) {
          // The timer request of this pass is applied already.
          trace.add_at(kova_event_loop_timer_get_interval(env.timer) == 0 ? "pending" : "pending too early");
          // Pended from inside a pending callback, and still run in the same pass, ahead of the
          // custom event.
          kova_event_loop_pend_callback(
              env.loop, [](void*) { trace.add_at("pended meanwhile"); }, nullptr);
          kova_delay_tick(10);  // the tick falls due during this pass
        },
        nullptr);
    kova_event_loop_set_custom_event_callback(
        env.loop, [](uint32_t events, void*) { trace.add_at("custom " + std::to_string(events)); }, nullptr);
    // The bits reach the callback unchanged, which gives "custom 6".
    kova_event_loop_set_custom_event(env.loop, 6);
    kova_event_loop_tick_set(
        env.loop, 10,
        [](void*) {
          // The tick is expected last, so stopping here lets everything else be recorded first.
          trace.add_at("tick");
          kova_event_loop_stop(env.loop);
        },
        nullptr);
    trace.t0 = kova_get_tick();
    kova_event_loop_run(env.loop);

    // Both queues are unsubscribed while they and the loop still exist; the loop's free would
    // refuse a subscription left behind.
    kova_event_loop_unsubscribe(env.loop, env.queue);
    kova_event_loop_unsubscribe(env.loop, env.other);
    kova_event_loop_timer_free(env.timer);
    kova_event_loop_free(env.loop);
    kova_message_queue_free(env.queue);
    kova_message_queue_free(env.other);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"queue@0", "pending@0", "pended meanwhile@10", "custom 6@10",
                                                  "timer@10", "other@10", "tick@10"}));
}

// A stop asked for before the run makes that run return without serving the pended callback. It
// must also be used up by it, or the second run would return at once too and "pending" would be
// missing from the trace.
TEST_F(EventLoopTest, StopTakesItsWakeButLeftoverWorkRunsOnTheNextRun) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    kova_event_loop_pend_callback(
        env.loop,
        [](void*) {
          trace.add("pending");
          kova_event_loop_stop(env.loop);
        },
        nullptr);
    kova_event_loop_stop(env.loop);
    kova_event_loop_run(env.loop);
    trace.add("stopped");
    kova_event_loop_run(env.loop);  // nothing new raises Pending
    kova_event_loop_free(env.loop);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"stopped", "pending"}));
}

// Two queues hold 3 and 2 messages. A queue served once goes behind the other ready one, so they
// alternate until the second is empty, and the fifth call stops the loop with both drained.
TEST_F(EventLoopTest, LevelModeServesReadyItemsOnePerPassInTurn) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    env.queue = kova_message_queue_alloc(3, 4);
    env.other = kova_message_queue_alloc(3, 4);
    for (uint32_t v = 1; v <= 3; ++v) put(env.queue, v);
    for (uint32_t v = 1; v <= 2; ++v) put(env.other, v);
    auto take_one = [](void* q, void* name) {
      // Takes a single message and leaves the rest, so the queue stays ready and must be served
      // again in a later pass.
      uint32_t v;
      kova_message_queue_get(static_cast<KovaMessageQueue*>(q), &v, 0);
      trace.add(std::string(static_cast<const char*>(name)) + std::to_string(v));
      stop_after(5);
    };
    // The callback's context is used as a label for the trace; the cast drops const, and the
    // callback reads the text without changing it.
    kova_event_loop_subscribe_message_queue(env.loop, env.queue, KovaEventLoopEventIn, take_one, (void*)"q");
    kova_event_loop_subscribe_message_queue(env.loop, env.other, KovaEventLoopEventIn, take_one, (void*)"o");
    kova_event_loop_run(env.loop);
    kova_event_loop_unsubscribe(env.loop, env.queue);
    kova_event_loop_unsubscribe(env.loop, env.other);
    kova_event_loop_free(env.loop);
    kova_message_queue_free(env.queue);
    kova_message_queue_free(env.other);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"q1", "o1", "q2", "o2", "q3"}));
}

// The callback takes nothing out, so in level mode it would be called without end. In edge mode
// the two messages put before subscribing bring no call, and the timer's puts at 5 and 10 bring
// one each.
TEST_F(EventLoopTest, EdgeModeCallsOncePerNotificationWhateverIsLeft) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    // Room for exactly the messages this test puts: two before the run and two from the timer.
    env.queue = kova_message_queue_alloc(4, 4);
    put(env.queue);
    put(env.queue);  // already there: no notification in edge mode
    kova_event_loop_subscribe_message_queue(
        env.loop, env.queue, static_cast<KovaEventLoopEvent>(KovaEventLoopEventIn | KovaEventLoopEventFlagEdge),
        [](void*, void*) { trace.add_at("edge"); }, nullptr);
    env.timer = kova_event_loop_timer_alloc(
        env.loop,
        [](void*) {
          // The third firing, at tick 15, stops the loop instead of putting a fifth message into a
          // full queue.
          if (++env.count == 3) {
            kova_event_loop_stop(env.loop);
          } else {
            put(env.queue);
          }
        },
        KovaEventLoopTimerTypePeriodic, nullptr);
    kova_event_loop_timer_start(env.timer, 5);
    trace.t0 = kova_get_tick();
    kova_event_loop_run(env.loop);
    // 2 messages from before the run and 2 from the timer are still there, since the edge callback
    // did not consume them.
    EXPECT_EQ(kova_message_queue_get_count(env.queue), 4u);
    kova_event_loop_unsubscribe(env.loop, env.queue);
    kova_event_loop_timer_free(env.timer);
    kova_event_loop_free(env.loop);
    kova_message_queue_free(env.queue);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"edge@5", "edge@10"}));
}

// A notification whose message is gone again must not use up the single call. The timer looks at 5
// and finds the subscription alive, its put brings the call, and at 10 the subscription has ended.
TEST_F(EventLoopTest, OnceInLevelModeKeepsItsSubscriptionUntilTheCallbackReallyRuns) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    env.queue = kova_message_queue_alloc(2, 4);
    kova_event_loop_subscribe_message_queue(
        env.loop, env.queue, static_cast<KovaEventLoopEvent>(KovaEventLoopEventIn | KovaEventLoopEventFlagOnce),
        [](void* q, void*) {
          take(static_cast<KovaMessageQueue*>(q));
          trace.add_at("once");
        },
        nullptr);
    put(env.queue);   // notifies the item...
    take(env.queue);  // ...whose level is gone when the loop gets to it
    env.timer = kova_event_loop_timer_alloc(
        env.loop,
        [](void*) {
          // The firings come at 5, 10 and 15: a look and a put before the call, a look and a put
          // after it, then the stop. The second put must add nothing to the trace.
          switch (++env.count) {
            case 1:
              trace.add(kova_event_loop_is_subscribed(env.loop, env.queue) ? "still subscribed" : "lost");
              put(env.queue);
              break;
            case 2:
              trace.add(kova_event_loop_is_subscribed(env.loop, env.queue) ? "not ended" : "ended");
              put(env.queue);  // no subscriber any more
              break;
            default: kova_event_loop_stop(env.loop);
          }
        },
        KovaEventLoopTimerTypePeriodic, nullptr);
    kova_event_loop_timer_start(env.timer, 5);
    trace.t0 = kova_get_tick();
    kova_event_loop_run(env.loop);
    // There is no unsubscribe before this, because the one call already ended the subscription;
    // the loop's free would fail its check if it had not.
    kova_event_loop_timer_free(env.timer);
    kova_event_loop_free(env.loop);
    kova_message_queue_free(env.queue);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"still subscribed", "once@5", "ended"}));
}

// The queue still holds two messages' worth of readiness after the call's turn began with three,
// so a loop that went back to the item would call again, on a freed queue.
TEST_F(EventLoopTest, CallbackThatUnsubscribesAndFreesItsObjectGetsNoFurtherCall) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    env.queue = kova_message_queue_alloc(3, 4);
    for (int i = 0; i < 3; ++i) put(env.queue);
    kova_event_loop_subscribe_message_queue(
        env.loop, env.queue, KovaEventLoopEventIn,
        [](void* q, void*) {
          trace.add("called");
          // The order matters: the subscription must go while the queue still exists.
          kova_event_loop_unsubscribe(env.loop, q);
          kova_message_queue_free(static_cast<KovaMessageQueue*>(q));  // still holds messages
          // The stop is pended rather than made here, so the loop has to carry on past the item
          // after its queue is gone.
          kova_event_loop_pend_callback(
              env.loop, [](void*) { kova_event_loop_stop(env.loop); }, nullptr);
        },
        nullptr);
    kova_event_loop_run(env.loop);
    EXPECT_FALSE(kova_event_loop_is_subscribed(env.loop, env.queue));
    kova_event_loop_free(env.loop);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"called"}));
}

// Each of the three objects must be ready once: the callbacks undo the condition that woke them,
// and the calls follow the order in which the objects became ready. The stream comes last and
// stops the loop.
TEST_F(EventLoopTest, OutDirectionAndOtherObjectKinds) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    // Created full, 2 of 2, so the Out direction has no room to report until the acquire below
    // takes one.
    KovaSemaphore* semaphore = kova_semaphore_alloc(2, 2);
    KovaEventFlag* flag = kova_event_flag_alloc();
    KovaStreamBuffer* stream = kova_stream_buffer_alloc(8, 4);
    kova_event_loop_subscribe_semaphore(
        env.loop, semaphore, KovaEventLoopEventOut,
        [](void* s, void*) {
          trace.add("semaphore room");
          // Gives back the count taken below. The semaphore is full again and its item no longer
          // ready.
          kova_semaphore_release(static_cast<KovaSemaphore*>(s));
        },
        nullptr);
    kova_event_loop_subscribe_event_flag(
        env.loop, flag, KovaEventLoopEventIn,
        [](void* f, void*) {
          // The clear returns the bits as they were before it, 0x12, which is 18 in the trace.
          trace.add("flag " + std::to_string(kova_event_flag_clear(static_cast<KovaEventFlag*>(f), 0xFF)));
        },
        nullptr);
    kova_event_loop_subscribe_stream_buffer(
        env.loop, stream, KovaEventLoopEventIn,
        [](void* b, void*) {
          char data[8];
          // Both sends arrive in one read: the first left 2 bytes, below the trigger level of 4,
          // and the second made it 4.
          size_t n = kova_stream_buffer_receive(static_cast<KovaStreamBuffer*>(b), data, sizeof(data), 0);
          trace.add("stream " + std::string(data, n));
          kova_event_loop_stop(env.loop);
        },
        nullptr);
    EXPECT_EQ(kova_semaphore_acquire(semaphore, 0), KovaStatusOk);
    kova_event_flag_set(flag, 0x12);
    kova_stream_buffer_send(stream, "ab", 2, 0);  // below the trigger level: no wake
    kova_stream_buffer_send(stream, "cd", 2, 0);
    kova_event_loop_run(env.loop);
    kova_event_loop_unsubscribe(env.loop, semaphore);
    kova_event_loop_unsubscribe(env.loop, flag);
    kova_event_loop_unsubscribe(env.loop, stream);
    kova_event_loop_free(env.loop);
    kova_semaphore_free(semaphore);
    kova_event_flag_free(flag);
    kova_stream_buffer_free(stream);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"semaphore room", "flag 18", "stream abcd"}));
}

// The put happens in interrupt context while the loop's thread is asleep with nothing else to wake
// it.
TEST_F(EventLoopTest, InterruptPutWakesTheLoop) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    env.queue = kova_message_queue_alloc(1, 4);
    kova_event_loop_subscribe_message_queue(
        env.loop, env.queue, KovaEventLoopEventIn,
        [](void* q, void*) {
          take(static_cast<KovaMessageQueue*>(q));
          trace.add_at("from isr");
          kova_event_loop_stop(env.loop);
        },
        nullptr);
    trace.t0 = kova_get_tick();
    // 7'000'000 ns are 7 ms, which the trace shows as tick 7. The clock callback raises an
    // interrupt, and the put is made from the handler.
    kernel_clock_schedule(
        kernel_clock_now_ns() + 7'000'000,
        [](void*) {
          kernel_interrupt_pend(
              60, 6,
              [](void*) {
                uint32_t v = 1;
                // The timeout is 0 because an interrupt handler cannot wait for room.
                kova_message_queue_put(env.queue, &v, 0);
              },
              nullptr);
        },
        nullptr);
    kova_event_loop_run(env.loop);
    kova_event_loop_unsubscribe(env.loop, env.queue);
    kova_event_loop_free(env.loop);
    kova_message_queue_free(env.queue);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"from isr@7"}));
}

// An interrupt's set reaches the flag through the kernel's timer task; the
// subscribed loop must hear of it there.
TEST_F(EventLoopTest, InterruptFlagSetWakesTheLoop) {
  // Static so that the captureless interrupt handler below can name it.
  static KovaEventFlag* flag;
  run_thread(
      [] {
        env.loop = kova_event_loop_alloc();
        flag = kova_event_flag_alloc();
        kova_event_loop_subscribe_event_flag(
            env.loop, flag, KovaEventLoopEventIn,
            [](void* f, void*) {
              // Reading the flag by clearing it ends its readiness and records the bits the
              // interrupt set, 0x5.
              trace.add_at("flag " + std::to_string(kova_event_flag_clear(static_cast<KovaEventFlag*>(f), 0xFF)));
              kova_event_loop_stop(env.loop);
            },
            nullptr);
        trace.t0 = kova_get_tick();
        kernel_clock_schedule(
            kernel_clock_now_ns() + 7'000'000,
            [](void*) {
              kernel_interrupt_pend(
                  60, 6, [](void*) { EXPECT_EQ(kova_event_flag_set(flag, 0x5), 0x5u); }, nullptr);
            },
            nullptr);
        kova_event_loop_run(env.loop);
        kova_event_loop_unsubscribe(env.loop, flag);
        kova_event_loop_free(env.loop);
        kova_event_flag_free(flag);
      },
      1'000);
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"flag 5@7"}));
}

// Custom bits set while there is no callback are kept and merged: 1 and 4 arrive as a single call
// with 5.
TEST_F(EventLoopTest, CustomBitsSetBeforeTheCallbackArriveTogether) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    kova_event_loop_set_custom_event(env.loop, 1);
    kova_event_loop_set_custom_event(env.loop, 4);
    kova_event_loop_pend_callback(
        env.loop,
        [](void*) {
          trace.add("pending");
          // The callback is installed from a pending callback, which runs before the custom event
          // in the same pass, so the waiting bits find it in place.
          kova_event_loop_set_custom_event_callback(
              env.loop,
              [](uint32_t events, void*) {
                trace.add("custom " + std::to_string(events));
                kova_event_loop_stop(env.loop);
              },
              nullptr);
        },
        nullptr);
    kova_event_loop_run(env.loop);
    kova_event_loop_free(env.loop);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"pending", "custom 5"}));
}

// The stopper acts at ticks 20, 40 and 60. The signal at 20 leaves the loop running, the stop at
// 40 ends the first run, and the exit signal at 60 ends the second.
TEST_F(EventLoopTest, StopFromAnotherThreadAndByExitSignal) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    // The running loop takes signals through its own thread, so the stopper is handed that thread
    // as its context.
    KovaThread* self = kova_thread_get_current();
    KovaThread* stopper = kova_thread_alloc_ex(
        "Stopper", 1024,
        [](void* owner) -> int32_t {
          kova_delay_tick(20);
          // False means the signal was not taken as handled, and the loop must go on as before.
          EXPECT_FALSE(kova_thread_signal(static_cast<KovaThread*>(owner), KovaSignalAboutToExit, nullptr));
          kova_delay_tick(20);
          kova_event_loop_stop(env.loop);
          kova_delay_tick(20);
          // True means the loop took the signal. It arrives during the second run, which began at
          // 40.
          EXPECT_TRUE(kova_thread_signal(static_cast<KovaThread*>(owner), KovaSignalExit, nullptr));
          return 0;
        },
        self);
    kova_thread_start(stopper);
    uint32_t t0 = kova_get_tick();
    kova_event_loop_run(env.loop);
    EXPECT_EQ(kova_get_tick() - t0, 40u);
    // The loop handles signals just while it runs; a callback left on the thread would outlive the
    // run it belongs to.
    EXPECT_EQ(kova_thread_get_signal_callback(self), nullptr);
    kova_event_loop_run(env.loop);
    EXPECT_EQ(kova_get_tick() - t0, 60u);
    EXPECT_EQ(kova_thread_get_signal_callback(self), nullptr);
    // The stopper uses the loop and this thread, so it is joined before either can go away.
    kova_thread_join(stopper);
    kova_thread_free(stopper);
    kova_event_loop_free(env.loop);
  });
}

// With an interval of 100 and the loop blocked until 350, the ticks of 100, 200 and 300 are made
// up one after another at 350. The fourth comes at 400, so the schedule keeps its phase instead of
// restarting from 350.
TEST_F(EventLoopTest, TickCatchesUpAfterTheLoopWasBlocked) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    kova_event_loop_tick_set(
        env.loop, 100,
        [](void*) {
          trace.add_at("tick");
          stop_after(4);
        },
        nullptr);
    kova_event_loop_pend_callback(
        env.loop, [](void*) { kova_delay_tick(350); }, nullptr);
    trace.t0 = kova_get_tick();
    kova_event_loop_run(env.loop);
    kova_event_loop_free(env.loop);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"tick@350", "tick@350", "tick@350", "tick@400"}));
}

// The loop is not run here, so the timer requests and the custom event are still unserved when it
// is freed. The free must succeed and leave a debug line with the bits that were left.
TEST_F(EventLoopTest, FreeChecksAndLogsUnprocessedBits) {
  run_thread([] {
    KovaEventLoop* loop = kova_event_loop_alloc();
    // A Free request is enough: it is applied by the free.
    KovaEventLoopTimer* timer = kova_event_loop_timer_alloc(
        loop, [](void*) {}, KovaEventLoopTimerTypeOnce, nullptr);
    kova_event_loop_timer_start(timer, 10);
    kova_event_loop_timer_free(timer);
    kova_event_loop_set_custom_event(loop, 1);
    kova_event_loop_free(loop);
  });
  EXPECT_NE(log().find(log_line('D', "KovaEventLoop", "Some events were not processed: 0x14")), std::string::npos)
      << log();
}

// Each body runs in a death-test child that ends at the failed check, so what it allocates is not
// freed.
TEST_F(EventLoopTest, MisuseCrashes) {
  // Each row names the check it must fail, so that a row failing another
  // check does not pass.
  struct Case {
    const char* name;
    // The condition as it is written in the loop's source and printed by a failed check. Rewording
    // a condition there means changing its row here.
    const char* check;
    // A plain function pointer, since the bodies capture nothing; the one that needs a loop in a
    // second thread passes it through env.
    void (*body)();
  };
  static const Case cases[] = {
      {"timer still in the list", "loop->timer_list.empty()",
       [] {
         KovaEventLoop* loop = kova_event_loop_alloc();
         // The timer is started and not freed, so the loop's free finds it still listed.
         kova_event_loop_timer_start(kova_event_loop_timer_alloc(
                                         loop, [](void*) {}, KovaEventLoopTimerTypeOnce, nullptr),
                                     10);
         kova_event_loop_free(loop);
       }},
      {"subscription left", "loop->tree.empty()",
       [] {
         KovaEventLoop* loop = kova_event_loop_alloc();
         kova_event_loop_subscribe_message_queue(
             loop, kova_message_queue_alloc(1, 4), KovaEventLoopEventIn, [](void*, void*) {}, nullptr);
         kova_event_loop_free(loop);
       }},
      {"second subscription", "loop->tree.find(object) == loop->tree.end()",
       [] {
         KovaEventLoop* loop = kova_event_loop_alloc();
         KovaMessageQueue* q = kova_message_queue_alloc(1, 4);
         kova_event_loop_subscribe_message_queue(
             loop, q, KovaEventLoopEventIn, [](void*, void*) {}, nullptr);
         // The other direction does not help: the loop looks subscriptions up by object alone, so
         // an object has one at most.
         kova_event_loop_subscribe_message_queue(
             loop, q, KovaEventLoopEventOut, [](void*, void*) {}, nullptr);
       }},
      {"slot taken by another loop", "*slot == nullptr",
       [] {
         // The second loop has no subscription for the queue in its own tree, so it is the slot
         // kept with the object that shows the conflict.
         KovaEventLoop* a = kova_event_loop_alloc();
         KovaEventLoop* b = kova_event_loop_alloc();
         KovaMessageQueue* q = kova_message_queue_alloc(1, 4);
         kova_event_loop_subscribe_message_queue(
             a, q, KovaEventLoopEventIn, [](void*, void*) {}, nullptr);
         kova_event_loop_subscribe_message_queue(
             b, q, KovaEventLoopEventIn, [](void*, void*) {}, nullptr);
       }},
      {"no direction", "direction == KovaEventLoopEventIn || direction == KovaEventLoopEventOut",
       [] {
         // The edge flag says how to notify, not what to wait for, and is refused without In or
         // Out.
         kova_event_loop_subscribe_message_queue(
             kova_event_loop_alloc(), kova_message_queue_alloc(1, 4), KovaEventLoopEventFlagEdge, [](void*, void*) {},
             nullptr);
       }},
      {"not subscribed", "found != loop->tree.end()",
       [] { kova_event_loop_unsubscribe(kova_event_loop_alloc(), &env); }},
      {"tick without interval", "callback == nullptr || interval != 0",
       [] {
         // An interval of 0 is refused together with a callback; the condition lets it pass when
         // the callback is null.
         kova_event_loop_tick_set(
             kova_event_loop_alloc(), 0, [](void*) {}, nullptr);
       }},
      {"request after free", "timer->request != KovaEventLoopTimerRequestFree",
       [] {
         KovaEventLoop* loop = kova_event_loop_alloc();
         KovaEventLoopTimer* timer = kova_event_loop_timer_alloc(
             loop, [](void*) {}, KovaEventLoopTimerTypeOnce, nullptr);
         kova_event_loop_timer_free(timer);
         // A free request is final and may not be replaced, unlike start and stop, where the
         // latest request wins.
         kova_event_loop_timer_start(timer, 1);
       }},
      {"wrong thread", "!kernel_in_interrupt() && loop->thread_id == kova_thread_get_current_id()",
       [] {
         env.loop = kova_event_loop_alloc();
         // The loop belongs to the thread that allocated it, and the pend comes from another one.
         KovaThread* other = kova_thread_alloc_ex(
             "Other", 1024,
             [](void*) -> int32_t {
               kova_event_loop_pend_callback(
                   env.loop, [](void*) {}, nullptr);
               return 0;
             },
             nullptr);
         kova_thread_start(other);
         // Keeps the first thread waiting here until the other has reached the failing check.
         kova_thread_join(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT((log_to_stderr(), run_thread(c.body)), testing::ExitedWithCode(86), failed_check(c.check));
  }
}

// ---- Timers ----

TEST_F(EventLoopTest, TimersOfEqualIntervalFireInStartOrderOnePerPass) {
  // Started in the order c, b, a with 20, 10 and 10 ticks. The due time sorts c last, and the tie
  // between b and a goes to b, started first.
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    auto fire = [](void* name) {
      trace.add_at(static_cast<const char*>(name));
      // The third firing is c at 20, so the loop stops before the tick that would also be due
      // then.
      stop_after(3);
    };
    KovaEventLoopTimer* b = kova_event_loop_timer_alloc(env.loop, fire, KovaEventLoopTimerTypeOnce, (void*)"b");
    KovaEventLoopTimer* a = kova_event_loop_timer_alloc(env.loop, fire, KovaEventLoopTimerTypeOnce, (void*)"a");
    KovaEventLoopTimer* c = kova_event_loop_timer_alloc(env.loop, fire, KovaEventLoopTimerTypeOnce, (void*)"c");
    kova_event_loop_timer_start(c, 20);
    kova_event_loop_timer_start(b, 10);
    kova_event_loop_timer_start(a, 10);
    kova_event_loop_tick_set(
        env.loop, 10, [](void*) { trace.add_at("tick"); }, nullptr);
    trace.t0 = kova_get_tick();
    kova_event_loop_run(env.loop);
    kova_event_loop_timer_free(a);
    kova_event_loop_timer_free(b);
    kova_event_loop_timer_free(c);
    kova_event_loop_free(env.loop);
  });
  // The tick due at 10 waits until no timer is due.
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"b@10", "a@10", "tick@10", "c@20"}));
}

// The first firing, at 10, pends a delay of 25 ticks. The firings due at 20 and 30 shrink to one
// at 35, and the next comes at 40, on the original grid of tens rather than at 45.
TEST_F(EventLoopTest, PeriodicTimerFiresOnceAfterABlockAndKeepsItsPhase) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    env.timer = kova_event_loop_timer_alloc(
        env.loop,
        [](void*) {
          trace.add_at("fire");
          // The count is 0 only at the first firing, so the delay is pended once.
          if (env.count++ == 0) {
            kova_event_loop_pend_callback(
                env.loop, [](void*) { kova_delay_tick(25); }, nullptr);
          }
          if (env.count == 3) kova_event_loop_stop(env.loop);
        },
        KovaEventLoopTimerTypePeriodic, nullptr);
    kova_event_loop_timer_start(env.timer, 10);
    trace.t0 = kova_get_tick();
    kova_event_loop_run(env.loop);
    // The loop stopped at 40 with the next firing already set for 50, so a full interval remains.
    EXPECT_EQ(kova_event_loop_timer_get_remaining_time(env.timer), 10u);
    kova_event_loop_timer_free(env.timer);
    kova_event_loop_free(env.loop);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"fire@10", "fire@35", "fire@40"}));
}

// Start with 30, stop and start with 20 are made before the run, and the last one alone takes
// effect: the timer fires at 20. The restart in its callback reuses that interval and gives 40.
TEST_F(EventLoopTest, TimerRequestsAreAppliedByTheLoopAndTheLatestWins) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    env.timer = kova_event_loop_timer_alloc(
        env.loop,
        [](void*) {
          trace.add_at("once");
          // Rearms a timer of the Once type from its own callback; the second call stops the loop
          // instead.
          if (env.count++ == 0)
            kova_event_loop_timer_restart(env.timer);  // one interval after it is applied
          else
            kova_event_loop_stop(env.loop);
        },
        KovaEventLoopTimerTypeOnce, nullptr);
    kova_event_loop_timer_start(env.timer, 30);
    kova_event_loop_timer_stop(env.timer);
    kova_event_loop_timer_start(env.timer, 20);
    // The requests wait for the loop, so before the run the interval still reads as 0. The pending
    // callback then sees 20.
    EXPECT_EQ(kova_event_loop_timer_get_interval(env.timer), 0u);
    kova_event_loop_pend_callback(
        env.loop, [](void*) { trace.add("interval " + std::to_string(kova_event_loop_timer_get_interval(env.timer))); },
        nullptr);
    trace.t0 = kova_get_tick();
    kova_event_loop_run(env.loop);
    kova_event_loop_timer_free(env.timer);
    kova_event_loop_free(env.loop);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"interval 20", "once@20", "once@40"}));
}

// At 10 both timers are due when the queue's callback stops one and restarts the other. The
// stopped one must stay silent, and the restarted one must count a new interval from 10 and fire
// at 20, whichever stands first in the list.
TEST_F(EventLoopTest, TimerStoppedOrRestartedDuringAPassDoesNotFireInThatPass) {
  // Only the first timer of the list is looked at per pass: try both orders.
  for (bool restart_first : {false, true}) {
    SCOPED_TRACE(restart_first ? "restarted first" : "stopped first");
    // SetUp runs once per test, not per round, so the second round would otherwise still hold the
    // first one's trace.
    trace = Trace{};
    env.restart_first = restart_first;
    run_thread([] {
      env.loop = kova_event_loop_alloc();
      auto fire = [](void* name) { trace.add_at(static_cast<const char*>(name)); };
      env.timer = kova_event_loop_timer_alloc(env.loop, fire, KovaEventLoopTimerTypeOnce, (void*)"stopped");
      env.timer2 = kova_event_loop_timer_alloc(env.loop, fire, KovaEventLoopTimerTypePeriodic, (void*)"restarted");
      // Both intervals are equal, so the start order decides which timer stands first.
      kova_event_loop_timer_start(env.restart_first ? env.timer2 : env.timer, 10);
      kova_event_loop_timer_start(env.restart_first ? env.timer : env.timer2, 10);
      // Woken at 10 by the queue with both timers due, in a pass without
      // the Timer bit.
      env.queue = kova_message_queue_alloc(1, 4);
      kova_event_loop_subscribe_message_queue(
          env.loop, env.queue, KovaEventLoopEventIn,
          [](void* q, void*) {
            // Frees the single slot and ends the readiness, so this callback runs once per round.
            take(static_cast<KovaMessageQueue*>(q));
            kova_event_loop_timer_stop(env.timer);
            kova_event_loop_timer_restart(env.timer2);
          },
          nullptr);
      KovaThread* putter = kova_thread_alloc_ex(
          "Putter", 1024,
          [](void*) -> int32_t {
            kova_delay_tick(10);
            put(env.queue);
            return 0;
          },
          nullptr);
      kova_thread_set_priority(putter, KovaThreadPriorityHigh);  // puts before the loop runs at 10
      // Ends the round at 25, after the restarted timer's firing at 20 and before its next one at
      // 30.
      kova_event_loop_tick_set(
          env.loop, 25, [](void*) { kova_event_loop_stop(env.loop); }, nullptr);
      trace.t0 = kova_get_tick();
      kova_thread_start(putter);
      kova_event_loop_run(env.loop);
      // The putter writes to the queue, so it must be done before the queue is freed below.
      kova_thread_join(putter);
      kova_thread_free(putter);
      kova_event_loop_unsubscribe(env.loop, env.queue);
      kova_event_loop_timer_free(env.timer);
      kova_event_loop_timer_free(env.timer2);
      kova_event_loop_free(env.loop);
      kova_message_queue_free(env.queue);
    });
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"restarted@20"}));
  }
}

// A timer that is due again in each pass must not shut out the other work: the pended callback is
// still served before the fifth firing stops the loop.
TEST_F(EventLoopTest, PeriodicTimerOfIntervalZeroIsDueOnEveryPass) {
  run_thread([] {
    env.loop = kova_event_loop_alloc();
    env.timer = kova_event_loop_timer_alloc(
        env.loop, [](void*) { stop_after(5); }, KovaEventLoopTimerTypePeriodic, nullptr);
    kova_event_loop_timer_start(env.timer, 0);
    kova_event_loop_pend_callback(
        env.loop, [](void*) { trace.add("pending still runs"); }, nullptr);
    kova_event_loop_run(env.loop);
    // Exactly 5: once the callback has asked for the stop, the timer does not fire again even
    // though it is due.
    EXPECT_EQ(env.count, 5);
    kova_event_loop_timer_free(env.timer);
    kova_event_loop_free(env.loop);
  });
  EXPECT_EQ(trace.seen, (std::vector<std::string>{"pending still runs"}));
}
