/*
 * Keeps the last known Wi-Fi link state from a thread of its own and reports changes to a
 * callback. The thread uses a source in a fixed order: wait until it can answer, get the state
 * once per period, done at the end. Callers and the thread share the state and the callback pair
 * under the mutex, and a stop flag ends the thread.
 */
#include "settings/wifi_poller/wifi_poller.h"

#include <cstdlib>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/mutex.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "wifi/wifi.h"

#define TAG "WifiPoller"

constexpr uint32_t WifiPollerFlagStop = 1;

struct WifiPoller {
  KovaThread* thread;
  KovaMutex* mutex;
  WifiPollerCallback callback;
  void* cb_context;
  WifiPollerState state;
  WifiPollerSource source;
  Wifi* wifi;  // the default source's record, once open
};

namespace {

// True when the stop flag came within `ms`.
bool stop_requested(uint32_t ms) {
  const uint32_t flags = kova_thread_flags_wait(WifiPollerFlagStop, KovaFlagWaitAny, ms);
  // The error bit is tested first: an error value, such as a time-out's, may happen to have the
  // stop bit set.
  return (flags & KovaFlagError) == 0 && (flags & WifiPollerFlagStop) != 0;
}

// The Wi-Fi service: its record appears once its first join has ended.
bool service_wait(void* context) {
  while (!kova_record_exists(RECORD_WIFI)) {
    if (stop_requested(100)) return false;
  }
  *static_cast<Wifi**>(context) = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  return true;
}

bool service_get(void* context, WifiPollerState* state) {
  WifiInfo info{};
  const WifiStatus status = wifi_get_info(*static_cast<Wifi**>(context), &info);
  if (status != WifiStatusOk) {
    KOVA_LOG_E(TAG, "wifi_get_info_failed: %d", static_cast<int>(status));
    return false;
  }
  *state = info.state == WifiStateUp ? WifiPollerStateLinkUp : WifiPollerStateLinkDown;
  return true;
}

void service_done(void* context) {
  if (*static_cast<Wifi**>(context) != nullptr) kova_record_close(RECORD_WIFI);
}

int32_t wifi_poller_thread(void* context) {
  auto* poller = static_cast<WifiPoller*>(context);
  // A stop during the wait ends the thread without `done`, as the source was never ready.
  if (!poller->source.wait(poller->source.context)) return 0;
  bool told = true;  // the receiver knows the state (LinkDown at first)
  do {
    WifiPollerState now;
    // A failed poll changes nothing: the last state stands, and a change still untold waits for
    // the next poll that succeeds.
    if (poller->source.get(poller->source.context, &now)) {
      kova_check(kova_mutex_acquire(poller->mutex, KovaWaitForever) == KovaStatusOk);
      if (now != poller->state) told = false;
      poller->state = now;
      WifiPollerCallback callback = poller->callback;
      void* cb_context = poller->cb_context;
      kova_mutex_release(poller->mutex);
      // With no callback the change counts as told, so one registered later hears only of the next
      // change. A refusal keeps `told` false even if the state turns back: after Up is refused, a
      // poll that finds Down reports Down.
      if (!told) told = callback == nullptr || callback(cb_context, now);
    }
  } while (!stop_requested(WIFI_POLLER_PERIOD_MS));
  poller->source.done(poller->source.context);
  return 0;
}

// Sets every field the thread reads before starting it. The default source's context points at the
// poller's own `wifi` field, so the poller must stay at its address.
WifiPoller* poller_alloc(const WifiPollerSource* source) {
  auto* poller = static_cast<WifiPoller*>(malloc(sizeof(WifiPoller)));
  poller->wifi = nullptr;
  poller->mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  poller->callback = nullptr;
  poller->cb_context = nullptr;
  poller->state = WifiPollerStateLinkDown;
  poller->source =
      source != nullptr ? *source : WifiPollerSource{service_wait, service_get, service_done, &poller->wifi};
  poller->thread = kova_thread_alloc_ex("SettingsWifiPoller", 2048, wifi_poller_thread, poller);
  kova_thread_start(poller->thread);
  return poller;
}

}  // namespace

WifiPoller* wifi_poller_alloc(void) { return poller_alloc(nullptr); }

WifiPoller* wifi_poller_alloc_with_source(const WifiPollerSource* source) {
  kova_check(source != nullptr);
  return poller_alloc(source);
}

void wifi_poller_free(WifiPoller* poller) {
  kova_check(poller != nullptr);
  // The flag cuts short the wait between polls, so the join need not sit out the 2000 ms period.
  kova_thread_flags_set(kova_thread_get_id(poller->thread), WifiPollerFlagStop);
  // Freed only once the thread has ended: it may be inside a request.
  kova_thread_join(poller->thread);
  kova_thread_free(poller->thread);
  kova_mutex_free(poller->mutex);
  free(poller);
}

WifiPollerState wifi_poller_get_state(WifiPoller* poller) {
  kova_check(poller != nullptr);
  if (kova_mutex_acquire(poller->mutex, WIFI_POLLER_MUTEX_TIMEOUT_MS) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "State unknown: mutex busy");
    return WifiPollerStateLinkDown;
  }
  const WifiPollerState state = poller->state;
  kova_mutex_release(poller->mutex);
  return state;
}

// Callback and context change together under the mutex, so the thread never pairs one with the
// other's old value. A mutex time-out is fatal here, unlike in wifi_poller_get_state.
void wifi_poller_set_callback(WifiPoller* poller, WifiPollerCallback callback, void* context) {
  kova_check(poller != nullptr);
  kova_check(callback != nullptr || context == nullptr);
  kova_check(kova_mutex_acquire(poller->mutex, WIFI_POLLER_MUTEX_TIMEOUT_MS) == KovaStatusOk);
  poller->callback = callback;
  poller->cb_context = context;
  kova_mutex_release(poller->mutex);
}
