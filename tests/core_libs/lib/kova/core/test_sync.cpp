/*
 * Checks the blocking primitives of the kernel: message queue, semaphore, mutex, event flag, API
 * lock and stream buffer. Most calls are made with a timeout of zero and again with a short one,
 * because the two fail differently: at once with a resource error, or with a timeout error after
 * the wait. Where a second thread is needed it gets the primitive as its context and is joined
 * before the primitive is freed.
 */
#include "core_fixture.h"
#include "kova/core/event_flag.h"
#include "kova/core/kernel.h"
#include "kova/core/message_queue.h"
#include "kova/core/mutex.h"
#include "kova/core/semaphore.h"
#include "kova/core/stream_buffer.h"

using SyncTest = CoreTest;

TEST_F(SyncTest, MessageQueueResultsOnFullAndEmpty) {
  run_thread([] {
    // Room for one message of four bytes, so the second put already finds the queue full.
    KovaMessageQueue* q = kova_message_queue_alloc(1, 4);
    uint32_t v = 5;
    EXPECT_EQ(kova_message_queue_put(q, &v, 0), KovaStatusOk);
    EXPECT_EQ(kova_message_queue_put(q, &v, 0), KovaStatusErrorResource);
    uint32_t t0 = kova_get_tick();
    EXPECT_EQ(kova_message_queue_put(q, &v, 10), KovaStatusErrorTimeout);
    // The wait lasts exactly the ten ticks asked for, without an extra one.
    EXPECT_EQ(kova_get_tick() - t0, 10u);
    EXPECT_EQ(kova_message_queue_put(q, nullptr, 0), KovaStatusErrorParameter);
    uint32_t out = 0;
    EXPECT_EQ(kova_message_queue_get(q, &out, 0), KovaStatusOk);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(kova_message_queue_get(q, &out, 0), KovaStatusErrorResource);
    EXPECT_EQ(kova_message_queue_get(q, &out, 3), KovaStatusErrorTimeout);
    kova_message_queue_free(q);
  });
}

TEST_F(SyncTest, SemaphoreCountsAndRefusesBadLimits) {
  run_thread([] {
    KovaSemaphore* s = kova_semaphore_alloc(1, 1);
    EXPECT_EQ(kova_semaphore_acquire(s, 0), KovaStatusOk);
    EXPECT_EQ(kova_semaphore_acquire(s, 0), KovaStatusErrorResource);
    // Space is the limit less the count: 1 - 0 after the acquire. The next release fills it, and
    // one more is refused.
    EXPECT_EQ(kova_semaphore_get_space(s), 1u);
    EXPECT_EQ(kova_semaphore_release(s), KovaStatusOk);
    EXPECT_EQ(kova_semaphore_release(s), KovaStatusErrorResource);
    // The count is back at 1, so there is something to acquire (In) but no room for a release
    // (Out).
    EXPECT_TRUE(kova_semaphore_event_loop_contract.get_level(s, KovaEventLoopEventIn));
    EXPECT_FALSE(kova_semaphore_event_loop_contract.get_level(s, KovaEventLoopEventOut));
    kova_semaphore_free(s);
  });
  // An initial count above the limit and a limit of zero both fail the check.
  EXPECT_EXIT((log_to_stderr(), kova_semaphore_alloc(1, 2)), testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT((log_to_stderr(), kova_semaphore_alloc(0, 0)), testing::ExitedWithCode(86), "kova_check failed");
}

TEST_F(SyncTest, MutexReleaseByAnotherThreadIsRefused) {
  run_thread([] {
    KovaMutex* m = kova_mutex_alloc(KovaMutexTypeNormal);
    EXPECT_EQ(kova_mutex_acquire(m, 0), KovaStatusOk);
    EXPECT_EQ(kova_mutex_get_owner(m), kova_thread_get_current_id());
    KovaThread* other = kova_thread_alloc_ex(
        "Other", 1024,
        [](void* mutex) -> int32_t {
          // This thread is not the owner, so its release must fail and leave the mutex held, as
          // the two failed acquires after it confirm.
          EXPECT_EQ(kova_mutex_release(static_cast<KovaMutex*>(mutex)), KovaStatusErrorResource);
          EXPECT_EQ(kova_mutex_acquire(static_cast<KovaMutex*>(mutex), 0), KovaStatusErrorResource);
          EXPECT_EQ(kova_mutex_acquire(static_cast<KovaMutex*>(mutex), 5), KovaStatusErrorTimeout);
          return 0;
        },
        m);
    kova_thread_start(other);
    // Joined before the owner releases, so the other thread makes all its attempts while the mutex
    // is held.
    kova_thread_join(other);
    kova_thread_free(other);
    EXPECT_EQ(kova_mutex_release(m), KovaStatusOk);
    kova_mutex_free(m);
  });
}

TEST_F(SyncTest, EventFlagHasTwentyFourBits) {
  run_thread([] {
    KovaEventFlag* f = kova_event_flag_alloc();
    // Set returns the bits after the change, clear the bits before it: clearing 0xF00000 still
    // answers 0xFFFFFF, though 0x0FFFFF is left.
    EXPECT_EQ(kova_event_flag_set(f, 0xFFFFFF), 0xFFFFFFu);
    EXPECT_TRUE(kova_event_flag_event_loop_contract.get_level(f, KovaEventLoopEventIn));
    EXPECT_FALSE(kova_event_flag_event_loop_contract.get_level(f, KovaEventLoopEventOut));
    EXPECT_EQ(kova_event_flag_clear(f, 0xF00000), 0xFFFFFFu);
    // Returns all bits as they were before the wait cleared its own. Taking 0x1000 out of 0x0FFFFF
    // leaves 0x0FEFFF.
    EXPECT_EQ(kova_event_flag_wait(f, 0x1000, KovaFlagWaitAny, 0), 0x0FFFFFu);
    EXPECT_EQ(kova_event_flag_get(f), 0x0FEFFFu);
    EXPECT_EQ(kova_event_flag_wait(f, 0x1000, KovaFlagWaitAny, 0), KovaFlagErrorResource);
    EXPECT_EQ(kova_event_flag_wait(f, 0x1000, KovaFlagWaitAny, 4), KovaFlagErrorTimeout);
    kova_event_flag_free(f);
  });
  // Bit 24 is the first one beyond the 24 usable bits.
  EXPECT_EXIT((log_to_stderr(), kova_event_flag_set(kova_event_flag_alloc(), 0x1000000)), testing::ExitedWithCode(86),
              "kova_check failed");
}

TEST_F(SyncTest, ApiLockCarriesAnAnswerBackFromAService) {
  run_thread([] {
    // Travels through the queue by value, while result points into the caller's stack. That is
    // sound because the caller stays blocked on the lock until the answer is written.
    struct Request {
      int argument;
      int* result;
      KovaApiLock lock;
    };
    KovaMessageQueue* q = kova_message_queue_alloc(2, sizeof(Request));
    KovaThread* service = kova_thread_alloc_ex(
        "Service", 1024,
        [](void* queue) -> int32_t {
          Request r;
          kova_message_queue_get(static_cast<KovaMessageQueue*>(queue), &r, KovaWaitForever);
          *r.result = r.argument * 2;
          // Has to come after the result is stored: the unlock lets the caller go on, read the
          // result and free the lock.
          api_lock_unlock(r.lock);
          return 0;
        },
        q);
    kova_thread_start(service);
    int result = 0;
    Request r{21, &result, api_lock_alloc_locked()};
    kova_message_queue_put(q, &r, KovaWaitForever);
    // Also frees the lock, so neither side may use it afterwards.
    api_lock_wait_unlock_and_free(r.lock);
    EXPECT_EQ(result, 42);
    kova_thread_join(service);
    kova_thread_free(service);
    kova_message_queue_free(q);
  });
}

TEST_F(SyncTest, StreamBufferTakesItsSizeAndCopiesWhatFits) {
  run_thread([] {
    KovaStreamBuffer* b = kova_stream_buffer_alloc(16, 1);
    char data[20] = {};
    // All 16 bytes are usable. Of the 20 offered, 16 are taken and the count tells the sender that
    // 4 were left out.
    EXPECT_EQ(kova_stream_buffer_send(b, data, 20, 0), 16u);
    EXPECT_EQ(kova_stream_buffer_spaces_available(b), 0u);
    char out[20];
    EXPECT_EQ(kova_stream_buffer_receive(b, out, 20, 0), 16u);
    // An empty buffer gives 0 bytes after the wait rather than an error code.
    EXPECT_EQ(kova_stream_buffer_receive(b, out, 20, 5), 0u);
    kova_stream_buffer_free(b);
  });
}
