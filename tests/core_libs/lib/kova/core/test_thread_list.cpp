/*
 * Checks the list that shows tasks with their state, stack and processor load. A refresh through
 * kova_thread_enumerate reads the live tasks, and load is the share of run time between two
 * refreshes, so a task needs two of them before it shows any. Worker produces a known load for the
 * live tests, while the rules for odd counters are tested by filling in items by hand and calling
 * kova_thread_list_process directly. Names are compared in list order, as surviving items must
 * keep their places.
 */
#include <iterator>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/thread_list.h"

namespace {

// Gives the first item with this name, or null when there is none. The item belongs to the list.
KovaThreadListItem* find(KovaThreadList* list, const std::string& name) {
  for (size_t i = 0; i < kova_thread_list_size(list); ++i) {
    KovaThreadListItem* item = kova_thread_list_get_at(list, i);
    if (name == item->name) return item;
  }
  return nullptr;
}

std::vector<std::string> names(KovaThreadList* list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kova_thread_list_size(list); ++i) out.emplace_back(kova_thread_list_get_at(list, i)->name);
  return out;
}

// A thread that spends `busy_ms` of every 10 ms on the processor until told to stop.
struct Worker {
  // Must not exceed 10: the rest of the period is computed as an unsigned 10 - busy_ms.
  uint32_t busy_ms;
  volatile bool stop = false;
  KovaThread* thread = nullptr;

  // The thread keeps a pointer to this object, so a Worker must not move or go away before
  // finish().
  void start(const char* name) {
    thread = kova_thread_alloc_ex(
        name, 2048,
        [](void* context) -> int32_t {
          auto* self = static_cast<Worker*>(context);
          while (!self->stop) {
            // Burns simulated processor time in nanoseconds, then sleeps for the rest of the
            // period: with busy_ms at 3, 3,000,000 ns of work and 7 ticks of sleep.
            kernel_clock_consume(uint64_t{self->busy_ms} * 1'000'000);
            kova_delay_tick(10 - self->busy_ms);
          }
          return 0;
        },
        this);
    kova_thread_start(thread);
  }
  void finish() {
    // The thread sees the flag at the top of its loop, so the join may wait for the current period
    // to end. Freeing has to follow the join.
    stop = true;
    kova_thread_join(thread);
    kova_thread_free(thread);
  }
};

}  // namespace

using ThreadListTest = CoreTest;

TEST_F(ThreadListTest, FirstRefreshShowsEveryTaskWithoutLoad) {
  run_thread(
      [] {
        KovaThreadList* list = kova_thread_list_alloc();
        ASSERT_TRUE(kova_thread_enumerate(list));
        for (const char* name : {"Init", "(-_-)", "TimersSrv", "lister"}) {
          EXPECT_NE(find(list, name), nullptr) << name;
        }
        for (size_t i = 0; i < kova_thread_list_size(list); ++i) {
          // The first refresh has no earlier counters to compare with, so every load is zero.
          EXPECT_EQ(kova_thread_list_get_at(list, i)->cpu, 0.0f);
        }
        KovaThreadListItem* self = find(list, "lister");
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(self->thread, kova_thread_get_current_id());
        EXPECT_STREQ(self->state, "Running");
        EXPECT_STREQ(self->app_id, kova_thread_get_appid(kova_thread_get_current_id()));
        EXPECT_EQ(self->priority, KovaThreadPriorityNormal);
        EXPECT_EQ(self->stack_size, 4096u);
        EXPECT_EQ(self->stack_address, reinterpret_cast<uintptr_t>(kova_thread_get_current()->stack_buffer));
        // Some stack has been used and some is left, so the lowest free amount lies strictly
        // between zero and the full size.
        EXPECT_GT(self->stack_min_free, 0u);
        EXPECT_LT(self->stack_min_free, self->stack_size);
        EXPECT_STREQ(find(list, "(-_-)")->app_id, "system");
        EXPECT_STREQ(find(list, "Init")->state, "Blocked");
        kova_thread_list_free(list);
      },
      60'000, "lister");
}

TEST_F(ThreadListTest, LoadIsTheShareOfRunTimeBetweenRefreshes) {
  run_thread([] {
    Worker worker{3};
    worker.start("busy");
    KovaThreadList* list = kova_thread_list_alloc();
    kova_delay_ms(100);
    // Sets the starting counters. The next refresh covers 1000 ms, of which the worker uses about
    // 300, which gives 30 %, and (-_-) takes the other 70 %.
    kova_thread_enumerate(list);
    kova_delay_ms(1000);
    kova_thread_enumerate(list);
    EXPECT_NEAR(find(list, "busy")->cpu, 30.0f, 1.0f);
    EXPECT_NEAR(find(list, "(-_-)")->cpu, 70.0f, 1.0f);
    EXPECT_EQ(kova_thread_list_get_isr_time(list), 0.0f);
    worker.finish();
    kova_thread_list_free(list);
  });
}

// The second worker's record takes the heap block of the first, so its task
// sits at the ended one's address: still a new item.
TEST_F(ThreadListTest, EndedTasksLeaveNewOnesAppendOrderKept) {
  run_thread([] {
    Worker first{1};
    first.start("first");
    KovaThreadList* list = kova_thread_list_alloc();
    kova_thread_enumerate(list);
    std::vector<std::string> before = names(list);
    // Kept for comparing addresses only, as finish() frees the thread behind it.
    KovaThread* ended = first.thread;
    first.finish();
    Worker second{1};
    second.start("second");
    // Makes sure the address really is reused; otherwise the test would not cover the case it is
    // for.
    EXPECT_EQ(second.thread, ended);
    kova_delay_ms(20);
    kova_thread_enumerate(list);
    std::vector<std::string> expected;
    for (const std::string& name : before) {
      if (name != "first") expected.push_back(name);
    }
    // The ended task drops out without disturbing the others, and the new one goes to the end
    // rather than into the free place.
    expected.push_back("second");
    EXPECT_EQ(names(list), expected);
    second.finish();
    kova_thread_list_free(list);
  });
}

TEST_F(ThreadListTest, ProcessRules) {
  run_thread([] {
    struct Case {
      uint64_t previous, current;
      float cpu;
    };
    // Run time advances by 1000 between the two refreshes.
    // clang-format off
    const Case cases[] = {
        {0, 400, 0.0f},      // no previous counter
        {300, 300, 0.0f},    // did not run
        {100, 600, 50.0f},   // half the time
        {100, 2600, 0.0f},   // above 200 %: a glitch
    };
    // clang-format on
    KovaThreadList* list = kova_thread_list_alloc();
    // Sets the base run time to 5000, so the call with 6000 spans 1000. A counter going from 100
    // to 600 is then 500 of 1000, or 50 %, and one going to 2600 would be 250 %.
    kova_thread_list_process(list, 5000, 1);
    // Only the addresses matter, as keys for the items. The extra one is for the item that
    // disappears.
    int ids[std::size(cases) + 1] = {};
    for (size_t i = 0; i < std::size(cases); ++i) {
      KovaThreadListItem* item = kova_thread_list_get_or_insert(list, &ids[i]);
      item->counter_previous = cases[i].previous;
      item->counter_current = cases[i].current;
      // Marks the item as seen in refresh 2; the process call with tick 2 drops items that carry
      // another tick.
      item->tick = 2;
    }
    kova_thread_list_get_or_insert(list, &ids[std::size(cases)])->tick = 1;  // not seen: gone
    // A known key gives back its existing item instead of adding a second one.
    EXPECT_EQ(kova_thread_list_get_or_insert(list, &ids[0]), kova_thread_list_get_at(list, 0));
    kova_thread_list_process(list, 6000, 2);
    ASSERT_EQ(kova_thread_list_size(list), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_FLOAT_EQ(kova_thread_list_get_at(list, i)->cpu, cases[i].cpu) << i;
    }
    // No run time between refreshes: no load rather than a division by zero.
    kova_thread_list_process(list, 6000, 2);
    EXPECT_EQ(kova_thread_list_get_at(list, 2)->cpu, 0.0f);
    EXPECT_EQ(kova_thread_list_get_isr_time(list), 0.0f);
    kova_thread_list_free(list);
  });
}

TEST_F(ThreadListTest, MisuseCrashes) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { kova_thread_list_get_at(kova_thread_list_alloc(), 0); });
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { kova_thread_enumerate(nullptr); });
      },
      testing::ExitedWithCode(86), "kova_check failed");
}
