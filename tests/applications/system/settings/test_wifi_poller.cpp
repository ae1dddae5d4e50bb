// The Wi-Fi poller over a link state of the test's own, in virtual time:
// it tells each change once, again when the receiver could not take it,
// and its callback never holds up a reader of the state.
#include <gtest/gtest.h>

#include <atomic>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/semaphore.h"
#include "settings/wifi_poller/wifi_poller.h"

namespace {

struct FakeLink {
  std::atomic<WifiPollerState> state{WifiPollerStateLinkDown};
  std::atomic<int> gets{0};
  std::atomic<bool> done{false};
};

bool fake_wait(void*) { return true; }
bool fake_get(void* context, WifiPollerState* state) {
  auto* link = static_cast<FakeLink*>(context);
  ++link->gets;
  *state = link->state.load();
  return true;
}
void fake_done(void* context) { static_cast<FakeLink*>(context)->done = true; }

struct Receiver {
  std::atomic<int> calls{0};
  std::atomic<WifiPollerState> last{WifiPollerStateLinkDown};
  std::atomic<bool> accept{true};
  KovaSemaphore* hold = nullptr;  // when set, the callback waits on it
};

bool receive(void* context, WifiPollerState state) {
  auto* r = static_cast<Receiver*>(context);
  if (r->hold != nullptr) kova_semaphore_acquire(r->hold, KovaWaitForever);
  r->last = state;
  ++r->calls;
  return r->accept.load();
}

using WifiPollerTest = CoreTest;

TEST_F(WifiPollerTest, AChangeIsToldOnceAndWithinAPeriod) {
  run_thread(
      [] {
        FakeLink link;
        Receiver r;
        const WifiPollerSource source = {fake_wait, fake_get, fake_done, &link};
        WifiPoller* poller = wifi_poller_alloc_with_source(&source);
        wifi_poller_set_callback(poller, receive, &r);
        kova_delay_ms(100);
        EXPECT_EQ(link.gets.load(), 1);  // the first poll at once
        EXPECT_EQ(r.calls.load(), 0);    // no change
        link.state = WifiPollerStateLinkUp;
        kova_delay_ms(WIFI_POLLER_PERIOD_MS);
        EXPECT_EQ(r.calls.load(), 1);
        EXPECT_EQ(r.last.load(), WifiPollerStateLinkUp);
        EXPECT_EQ(wifi_poller_get_state(poller), WifiPollerStateLinkUp);
        kova_delay_ms(3 * WIFI_POLLER_PERIOD_MS);
        EXPECT_EQ(r.calls.load(), 1);
        wifi_poller_free(poller);
        EXPECT_TRUE(link.done.load());
      },
      30'000);
}

// The receiver's queue was full: the change is told again at the next poll.
TEST_F(WifiPollerTest, AChangeTheReceiverCouldNotTakeIsToldAgain) {
  run_thread(
      [] {
        FakeLink link;
        link.state = WifiPollerStateLinkUp;
        Receiver r;
        r.accept = false;
        const WifiPollerSource source = {fake_wait, fake_get, fake_done, &link};
        WifiPoller* poller = wifi_poller_alloc_with_source(&source);
        wifi_poller_set_callback(poller, receive, &r);
        kova_delay_ms(100);
        EXPECT_EQ(r.calls.load(), 1);
        r.accept = true;
        kova_delay_ms(WIFI_POLLER_PERIOD_MS);
        EXPECT_EQ(r.calls.load(), 2);
        kova_delay_ms(2 * WIFI_POLLER_PERIOD_MS);
        EXPECT_EQ(r.calls.load(), 2);
        wifi_poller_free(poller);
      },
      30'000);
}

// A callback held up (its receiver slow) keeps no reader of the state
// waiting: the reader gets the new state at once, not after 1000 ms.
TEST_F(WifiPollerTest, AHeldCallbackDoesNotHoldUpAReader) {
  run_thread(
      [] {
        FakeLink link;
        link.state = WifiPollerStateLinkUp;
        Receiver r;
        r.hold = kova_semaphore_alloc(1, 0);
        const WifiPollerSource source = {fake_wait, fake_get, fake_done, &link};
        WifiPoller* poller = wifi_poller_alloc_with_source(&source);
        wifi_poller_set_callback(poller, receive, &r);
        kova_delay_ms(100);  // the callback now waits
        const uint32_t start = kova_get_tick();
        EXPECT_EQ(wifi_poller_get_state(poller), WifiPollerStateLinkUp);
        EXPECT_LT(kova_get_tick() - start, 10u);
        kova_semaphore_release(r.hold);
        kova_delay_ms(100);
        EXPECT_EQ(r.calls.load(), 1);
        wifi_poller_free(poller);
        kova_semaphore_free(r.hold);
      },
      30'000);
}

// Free ends the thread between polls at once and only then frees.
TEST_F(WifiPollerTest, FreeStopsThePollerWithinAPeriod) {
  run_thread(
      [] {
        FakeLink link;
        const WifiPollerSource source = {fake_wait, fake_get, fake_done, &link};
        WifiPoller* poller = wifi_poller_alloc_with_source(&source);
        kova_delay_ms(500);
        const uint32_t start = kova_get_tick();
        wifi_poller_free(poller);
        EXPECT_LT(kova_get_tick() - start, WIFI_POLLER_PERIOD_MS);
        EXPECT_TRUE(link.done.load());
      },
      30'000);
}

}  // namespace
