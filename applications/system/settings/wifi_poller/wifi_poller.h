// The Wi-Fi poller: a small thread ("SettingsWifiPoller") that asks the
// Wi-Fi service for the link state every 2000 ms (the first time at once)
// and tells a callback when it changes.
//
// How it works. The request to the service and the callback both run in
// the poller's thread outside its mutex, which only guards the state and
// the callback's registration: a reader's wait for the mutex (at most
// 1000 ms) never waits on the service or on the callback's receiver. A
// callback that could not deliver (its receiver's queue full; it must not
// wait) answers false, and the poller tells it again at its next poll.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  WifiPollerStateLinkDown = 0,
  WifiPollerStateLinkUp = 1,
} WifiPollerState;

// In the poller's thread; true once the change was taken.
typedef bool (*WifiPollerCallback)(void* context, WifiPollerState state);

// Where the link state comes from: the Wi-Fi service by default, a test's
// own otherwise. `wait` waits until the source can answer or `stop` is
// set (false then); `get` gives false on an error.
typedef struct {
  bool (*wait)(void* context);
  bool (*get)(void* context, WifiPollerState* state);
  void (*done)(void* context);
  void* context;
} WifiPollerSource;

typedef struct WifiPoller WifiPoller;

constexpr uint32_t WIFI_POLLER_PERIOD_MS = 2000;
constexpr uint32_t WIFI_POLLER_MUTEX_TIMEOUT_MS = 1000;

// Creates the poller and starts its thread.
WifiPoller* wifi_poller_alloc(void);
WifiPoller* wifi_poller_alloc_with_source(const WifiPollerSource* source);
// Stops the thread (within one request to the source) and frees it all.
void wifi_poller_free(WifiPoller* poller);
// LinkDown also when the mutex could not be had in time.
WifiPollerState wifi_poller_get_state(WifiPoller* poller);
// A context without a callback is a programming error; null, null removes it.
void wifi_poller_set_callback(WifiPoller* poller, WifiPollerCallback callback, void* context);
