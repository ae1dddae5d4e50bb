/*
 * Exercises the kernel's queues, mutexes, semaphores, event groups and stream buffers by letting
 * tasks of different priorities contend for one object and comparing the exact order of their
 * notes. Each test creates its objects, spawns tasks, calls start() and then checks trace_. Most
 * of the expected orders rest on preemption: a call that readies a more urgent task returns only
 * after that task has blocked or ended. Time-outs and delays need kernel_run_for after start(),
 * since virtual time moves only when driven. The kernel objects are static because TearDown shuts
 * the kernel down after the test body has returned.
 */
#include "kernel_fixture.h"

using Trace = std::vector<std::string>;

TEST_F(KernelTest, QueueCopiesInOrderAndBlocksWhenFull) {
  static KernelQueue q;
  static uint8_t storage[2 * sizeof(int)];
  kernel_queue_create_static(&q, 2, sizeof(int), storage);
  spawn("producer", 10, [&] {
    for (int i = 1; i <= 3; ++i) {
      // With two slots, the third send blocks and lets the consumer run. Its first receive frees a
      // slot and the producer preempts it, so "sent 3" comes before "got 1".
      kernel_queue_send(&q, &i, kKernelWaitForever);
      note("sent " + std::to_string(i));
    }
    int extra = 9;
    // The queue holds 2 and 3 again here, so a send that may not wait returns 0 and the 9 never
    // arrives.
    note("timeout-0 send " + std::to_string(kernel_queue_send(&q, &extra, 0)));
  });
  spawn("consumer", 5, [&] {
    note("space " + std::to_string(kernel_queue_space(&q)));
    int v;
    while (kernel_queue_receive(&q, &v, 10)) note("got " + std::to_string(v));
  });
  start();
  kernel_run_for(20);
  EXPECT_EQ(trace_, (Trace{"sent 1", "sent 2", "space 0", "sent 3", "timeout-0 send 0", "got 1", "got 2", "got 3"}));
}

TEST_F(KernelTest, MutexOwnerInheritsWaiterPriorityUntilGive) {
  static KernelMutex m;
  kernel_mutex_create_static(&m, false);
  static KernelTask* low;
  low = spawn("low", 5, [&] {
    kernel_mutex_take(&m, kKernelWaitForever);
    // At priority 20 the new task runs inside this spawn, up to its blocked take, so low already
    // has the inherited priority at the next note.
    spawn("high", 20, [&] {
      note("high waits");
      kernel_mutex_take(&m, kKernelWaitForever);
      note("high owns");
      kernel_mutex_give(&m);
    });
    note("low priority now " + std::to_string(low->priority));
    spawn("mid", 10, [&] { note("mid"); });  // must not run before low gives
    note("low gives");
    kernel_mutex_give(&m);
    // Reached last: giving drops low from 20 to 5, so high and then mid (10) finish first.
    note("low back at " + std::to_string(low->priority));
  });
  start();
  EXPECT_EQ(trace_, (Trace{"high waits", "low priority now 20", "low gives", "high owns", "mid", "low back at 5"}));
}

TEST_F(KernelTest, MutexRecursionAndForeignGive) {
  static KernelMutex plain, rec;
  kernel_mutex_create_static(&plain, false);
  kernel_mutex_create_static(&rec, true);
  static KernelTask* owner;
  owner = spawn("owner", 10, [&] {
    EXPECT_TRUE(kernel_mutex_take(&rec, 0));
    EXPECT_TRUE(kernel_mutex_take(&rec, 0));
    EXPECT_TRUE(kernel_mutex_take(&plain, 0));
    EXPECT_FALSE(kernel_mutex_take(&plain, 5));  // a plain mutex is not re-entrant
    EXPECT_EQ(kernel_mutex_owner(&rec), owner);
    // The thief outranks owner and runs at once, while owner still holds plain; only the holder
    // may give.
    spawn("thief", 20, [&] { EXPECT_FALSE(kernel_mutex_give(&plain)); });
    EXPECT_TRUE(kernel_mutex_give(&rec));
    EXPECT_EQ(kernel_mutex_owner(&rec), owner);
    EXPECT_TRUE(kernel_mutex_give(&rec));
    EXPECT_EQ(kernel_mutex_owner(&rec), nullptr);
    note("done");
  });
  start();
  kernel_run_for(10);
  EXPECT_EQ(trace_, (Trace{"done"}));
}

TEST_F(KernelTest, SemaphoreCountsUpToItsMaximum) {
  static KernelSemaphore s;
  kernel_semaphore_create_static(&s, 2, 1);
  spawn("t", 10, [&] {
    EXPECT_TRUE(kernel_semaphore_give(&s));
    // Created with maximum 2 and count 1, the semaphore is full after one give, so this one is
    // refused and the count stays 2.
    EXPECT_FALSE(kernel_semaphore_give(&s));
    EXPECT_EQ(kernel_semaphore_count(&s), 2u);
    EXPECT_TRUE(kernel_semaphore_take(&s, 0));
    EXPECT_TRUE(kernel_semaphore_take(&s, 0));
    EXPECT_FALSE(kernel_semaphore_take(&s, 0));
    uint32_t before = tick();
    EXPECT_FALSE(kernel_semaphore_take(&s, 10));
    note("waited " + std::to_string(tick() - before));
  });
  start();
  kernel_run_for(20);
  EXPECT_EQ(trace_, (Trace{"waited 10"}));
}

TEST_F(KernelTest, EventGroupSetReturnsBitsAfterWaitersCleared) {
  static KernelEventGroup g;
  kernel_event_group_create_static(&g);
  spawn("waiter", 20, [&] {
    bool ok = false;
    uint32_t bits = kernel_event_group_wait(&g, 0x3, true, true, kKernelWaitForever, &ok);
    note("waiter saw " + std::to_string(bits) + " ok " + std::to_string(ok));
  });
  spawn("setter", 10, [&] {
    note("after 1: " + std::to_string(kernel_event_group_set(&g, 0x1)));
    // The bits reach 7, which releases the waiter; it sees 7 and clears its 0x3, so this call
    // returns the 4 that is left.
    note("after 6: " + std::to_string(kernel_event_group_set(&g, 0x6)));
    note("clear returns " + std::to_string(kernel_event_group_clear(&g, 0x4)));
    // Starts as true so that the 0 in the trace proves the failed wait wrote it.
    bool ok = true;
    kernel_event_group_wait(&g, 0x8, false, false, 0, &ok);
    note("not met " + std::to_string(ok));
  });
  start();
  EXPECT_EQ(trace_, (Trace{"after 1: 1", "waiter saw 7 ok 1", "after 6: 4", "clear returns 4", "not met 0"}));
}

TEST_F(KernelTest, EventGroupSetFromInterruptIsDeferredToTimerTask) {
  static KernelEventGroup g;
  kernel_event_group_create_static(&g);
  spawn("busy", 10, [&] {
    kernel_interrupt_pend(
        33, 6, [](void*) { EXPECT_TRUE(kernel_event_group_set_from_isr(&g, 0x10, nullptr)); }, nullptr);
    kernel_clock_consume(1);
    // The timer task (priority 2) has not run yet.
    note("in busy: " + std::to_string(kernel_event_group_get(&g)));
    // Blocking lets the less urgent timer task apply the deferred 0x10, read back as 16.
    kernel_task_delay(1);
    note("after block: " + std::to_string(kernel_event_group_get(&g)));
  });
  start();
  kernel_run_for(2);
  EXPECT_EQ(trace_, (Trace{"in busy: 0", "after block: 16"}));
}

TEST_F(KernelTest, StreamBufferWakesReaderAtTriggerLevel) {
  static KernelStreamBuffer sb;
  static uint8_t storage[16];
  kernel_stream_buffer_create_static(&sb, 16, 4, storage);
  spawn("reader", 20, [&] {
    uint8_t buf[32];
    size_t n = kernel_stream_buffer_receive(&sb, buf, sizeof buf, kKernelWaitForever);
    note("reader got " + std::to_string(n) + " at " + std::to_string(tick()));
  });
  spawn("writer", 10, [&] {
    uint8_t data[20] = {};
    kernel_stream_buffer_send(&sb, data, 3, 0);
    note("3 buffered");
    kernel_task_delay(5);
    // The fourth byte meets the trigger level of 4, so the reader wakes at tick 5 and empties the
    // buffer before "4 buffered" is noted.
    kernel_stream_buffer_send(&sb, data, 1, 0);
    note("4 buffered");
    note("sent " + std::to_string(kernel_stream_buffer_send(&sb, data, 20, 0)) + " of 20");
  });
  start();
  kernel_run_for(10);
  EXPECT_EQ(trace_, (Trace{"3 buffered", "reader got 4 at 5", "4 buffered", "sent 16 of 20"}));
}

TEST_F(KernelTest, StreamBufferSendWaitsForRoomThenCopiesWhatFits) {
  static KernelStreamBuffer sb;
  static uint8_t storage[8];
  kernel_stream_buffer_create_static(&sb, 8, 1, storage);
  spawn("writer", 10, [&] {
    uint8_t data[8] = {};
    kernel_stream_buffer_send(&sb, data, 6, 0);
    // Only 2 of 8 bytes are free, so this waits for room for all 4, which comes at tick 6, within
    // its 10.
    size_t n = kernel_stream_buffer_send(&sb, data, 4, 10);
    note("sent " + std::to_string(n) + " at " + std::to_string(tick()));
  });
  spawn("reader", 5, [&] {
    kernel_task_delay(3);
    uint8_t buf[1];
    kernel_stream_buffer_receive(&sb, buf, 1, 0);  // room for 3: not yet 4
    kernel_task_delay(3);
    kernel_stream_buffer_receive(&sb, buf, 1, 0);  // room for 4
  });
  start();
  kernel_run_for(20);
  EXPECT_EQ(trace_, (Trace{"sent 4 at 6"}));
}
