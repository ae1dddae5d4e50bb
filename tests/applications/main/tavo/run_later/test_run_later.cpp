// The one-shot delayed call on an event loop, in virtual time: it runs
// once, at its delay, in the loop's thread; a cancelled one never runs, and
// a fired one is still freed by its cancel.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "kova/core/event_loop.h"
#include "kova/core/kernel.h"
#include "tavo/helpers/run_later/run_later.h"

namespace {

struct Calls {
  KovaEventLoop* loop;
  int count;
  uint32_t at;
};

void on_later(void* context) {
  auto* calls = static_cast<Calls*>(context);
  calls->count++;
  calls->at = kova_get_tick();
}

void stop(void* context) { kova_event_loop_stop(static_cast<KovaEventLoop*>(context)); }

using RunLaterTest = CoreTest;

TEST_F(RunLaterTest, ItRunsOnceAtItsDelayAndIsFreedAfterwards) {
  run_thread([] {
    Calls calls{kova_event_loop_alloc(), 0, 0};
    const uint32_t start = kova_get_tick();
    RunLater* later = run_later(calls.loop, on_later, &calls, 250);
    RunLater* end = run_later(calls.loop, stop, calls.loop, 1000);
    kova_event_loop_run(calls.loop);
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.at - start, 250u);
    run_later_cancel(later);  // fired: still freed
    run_later_cancel(end);
    kova_event_loop_free(calls.loop);
  });
}

TEST_F(RunLaterTest, ACancelledCallNeverRuns) {
  run_thread([] {
    Calls calls{kova_event_loop_alloc(), 0, 0};
    RunLater* later = run_later(calls.loop, on_later, &calls, 250);
    RunLater* cancel = run_later(
        calls.loop, [](void* c) { run_later_cancel(static_cast<RunLater*>(c)); }, nullptr, 0);
    cancel->callback_context = later;
    RunLater* end = run_later(calls.loop, stop, calls.loop, 1000);
    kova_event_loop_run(calls.loop);
    EXPECT_EQ(calls.count, 0);
    run_later_cancel(cancel);
    run_later_cancel(end);
    kova_event_loop_free(calls.loop);
  });
}

}  // namespace
