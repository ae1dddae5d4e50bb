/*
 * Carries blocking calls from other threads to the radio's co-processor and back, one at a time.
 * Each public function fills a message on its own stack and passes it to wifi_send_message, which
 * publishes it as current_message and sleeps; the service thread's event callback sends the
 * request and later completes the call from the response. The access semaphore admits one caller,
 * while call_mutex guards current_message and the late-answer fields. Whichever side clears
 * current_message under that mutex decides how the call ends.
 */
#include "wifi/wifi.h"

#include <cstring>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/mutex_hold.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "network/network.h"
#include "wifi/wifi_i.h"
#include "wifi/wifi_net.h"

#define TAG "WifiSrv"

namespace {

constexpr uint32_t kStartupStackSize = 2048;

// The caller's wait, the link send and the late-answer window all take their bound from here, so
// they stay in step.
uint32_t wifi_answer_timeout_ms(WifiRequestType type) {
  return type == WifiRequestTypeScan || type == WifiRequestTypeConnect ? WIFI_ANSWER_TIMEOUT_RADIO_MS
                                                                       : WIFI_ANSWER_TIMEOUT_MS;
}

// Ends the call in the service's thread with `status`, unless its caller
// has given up on it already.
void wifi_fail_call(Wifi* wifi, WifiMessage* message, WifiStatus status) {
  {
    KovaMutexHold guard(wifi->call_mutex);
    // Only the pointer is compared until this check passes: a caller that gave up has returned,
    // and its message was on its stack.
    if (wifi->current_message != message) return;
    wifi->current_message = nullptr;
  }
  message->status = status;
  api_lock_unlock(message->lock);
}

// The caller gave up: unless the service's thread has taken the answer
// already (and then finishes soon), the call is withdrawn and its answer,
// should it still come, is expected and dropped.
bool wifi_withdraw_call(Wifi* wifi, WifiMessage* message) {
  KovaMutexHold guard(wifi->call_mutex);
  // False means that the service's thread has taken the message and may still write through it, so
  // the caller has to go on waiting.
  if (wifi->current_message != message) return false;
  wifi->current_message = nullptr;
  // A call that already swallowed a late answer may have swallowed its own:
  // expecting yet another would drop the next call's answer, and so on.
  if (!message->late_dropped) {
    wifi->late_type = message->request_type;
    wifi->late_until = kova_get_tick() + kova_ms_to_ticks(wifi_answer_timeout_ms(message->request_type));
  }
  return true;
}

// Runs in the caller's thread and returns only when the service no longer uses `message`, whose
// pointers lead into the caller's memory. Called from the service's own thread it would wait for
// an event that only this thread handles.
WifiStatus wifi_send_message(Wifi* wifi, WifiMessage* message) {
  // Bounded too: a holder ends its call within this, so only a fault
  // keeps the service longer.
  if (kova_semaphore_acquire(wifi->access_semaphore, kova_ms_to_ticks(WIFI_ACCESS_TIMEOUT_MS)) != KovaStatusOk) {
    KOVA_LOG_E(TAG, "Service busy, request %d refused", message->request_type);
    return WifiStatusError;
  }
  message->lock = api_lock_alloc_locked();
  {
    KovaMutexHold guard(wifi->call_mutex);
    wifi->current_message = message;
  }
  // The message is published before the event; otherwise the service could wake, find no call and
  // leave this one to wait out its bound.
  kova_event_loop_set_custom_event(wifi->event_loop, WifiEventRequest);
  const uint32_t bound = wifi_answer_timeout_ms(message->request_type);
  const uint32_t woke =
      kova_event_flag_wait(message->lock, KOVA_API_LOCK_EVENT, KovaFlagWaitAny, kova_ms_to_ticks(bound));
  if ((woke & KovaFlagError) != 0) {
    if (wifi_withdraw_call(wifi, message)) {
      KOVA_LOG_E(TAG, "No response to request %d within %lu ms", message->request_type,
                 static_cast<unsigned long>(bound));
      message->status = WifiStatusError;
    } else {
      // This wait has no bound: the service still has to unlock the lock, so it cannot be freed
      // yet. A Connect can get here while its interface is still coming up.
      api_lock_wait_unlock(message->lock);
    }
  }
  api_lock_free(message->lock);
  kova_check(kova_semaphore_release(wifi->access_semaphore) == KovaStatusOk);
  return message->status;
}

void wifi_process_request(Wifi* wifi) {
  WifiMessage* message;
  {
    // The caller's records are read only while its call stands.
    KovaMutexHold guard(wifi->call_mutex);
    message = wifi->current_message;
    if (message == nullptr) return;  // given up before it was sent
    // The request is copied out so that the mutex is free during the send. The caller can then
    // give up and return while the transfer reads the service's own copy.
    wifi->request.type = message->request_type;
    if (message->request_type == WifiRequestTypeConnect) {
      memcpy(&wifi->request.connect_request.credentials, message->connect_message.credentials, sizeof(WifiCredentials));
      memcpy(&wifi->request.connect_request.ip, message->connect_message.ip_config, sizeof(WifiIpConfig));
    }
  }
  const uint32_t bound = kova_ms_to_ticks(wifi_answer_timeout_ms(wifi->request.type));
  // Anything but the full record length counts as a failure and ends the call at once, instead of
  // leaving the caller to its timeout.
  if (intercom_tx(wifi->intercom_main, &wifi->request, sizeof wifi->request, bound) != sizeof wifi->request) {
    KOVA_LOG_E(TAG, "Request %d not sent", wifi->request.type);
    wifi_fail_call(wifi, message, WifiStatusError);
  }
}

void wifi_update_settings(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
  bool changed = false;
  // The comparison is byte for byte, so a difference behind the SSID's NUL also counts as a change
  // and causes a save.
  if (memcmp(&wifi->settings.credentials, credentials, sizeof *credentials) != 0) {
    memcpy(&wifi->settings.credentials, credentials, sizeof *credentials);
    changed = true;
  }
  if (memcmp(&wifi->settings.ip_config, ip_config, sizeof *ip_config) != 0) {
    memcpy(&wifi->settings.ip_config, ip_config, sizeof *ip_config);
    changed = true;
  }
  if (changed && !wifi_settings_save(&wifi->settings)) KOVA_LOG_E(TAG, "Failed to save settings");
}

// What the response's status becomes after this side's part of the call.
WifiStatus wifi_complete(Wifi* wifi, WifiMessage* message) {
  const WifiResponse& response = wifi->response;
  switch (message->request_type) {
    case WifiRequestTypeScan: {
      uint8_t count = response.scan_results.count;
      // Two limits for two arrays: 28 is what the response holds, max_count what the caller's
      // buffer holds. A count of 40 with a max_count of 20 becomes 28, then 20.
      if (count > WIFI_SCAN_RESULTS_MAX) count = WIFI_SCAN_RESULTS_MAX;
      if (count > message->scan_message.max_count) count = message->scan_message.max_count;
      memcpy(message->scan_message.data, response.scan_results.data, count * sizeof(WifiScanResult));
      *message->scan_message.count = count;
      return WifiStatusOk;
    }
    case WifiRequestTypeConnect: {
      // The interface comes up from the new settings, but they are kept
      // (and saved) only once it has its address: a join that fails must
      // not become the network joined at the next start.
      const WifiSettings kept = wifi->settings;
      wifi->settings.credentials = *message->connect_message.credentials;
      wifi->settings.ip_config = *message->connect_message.ip_config;
      const bool up = wifi_net_up(wifi);
      // The old settings come back on success too: wifi_update_settings compares against them, and
      // with the new ones still in place it would see no change and save nothing.
      wifi->settings = kept;
      if (!up) return WifiStatusError;
      wifi_update_settings(wifi, message->connect_message.credentials, message->connect_message.ip_config);
      return WifiStatusOk;
    }
    case WifiRequestTypeDisconnect:
      // Reached only when the co-processor answered Ok; after an error status the interface and
      // the saved network stay as they were.
      wifi_net_down(wifi);
      wifi_settings_init_defaults(&wifi->settings);
      if (!wifi_settings_save(&wifi->settings)) KOVA_LOG_E(TAG, "Failed to save settings");
      return WifiStatusOk;
    case WifiRequestTypeGetInfo:
      memcpy(message->get_info_message.info, &response.info, sizeof(WifiInfo));
      // This has to follow the copy above, which covers the whole WifiInfo and would overwrite the
      // interface's addresses.
      wifi_net_get_ip_config(wifi, &message->get_info_message.info->ip_config);
      return WifiStatusOk;
    case WifiRequestTypeGetHwAddress:
      memcpy(message->get_hw_address_message.hw_address, &response.hw_address, sizeof(WifiHardwareAddress));
      return WifiStatusOk;
    default: kova_crash("unknown Wi-Fi request type");
  }
}

void wifi_log_ip(Wifi* wifi) {
  WifiInfo info;
  if (wifi_get_info(wifi, &info) != WifiStatusOk) {
    KOVA_LOG_E(TAG, "Failed to get info");
    return;
  }
  const uint8_t* a = info.ip_config.ip4.address.bytes;
  KOVA_LOG_I(TAG, "IP: %hhu.%hhu.%hhu.%hhu", a[0], a[1], a[2], a[3]);
}

// Makes the same blocking calls as other threads, so it needs a thread of its own while the
// service's thread answers. The hardware address comes first because wifi_net_init takes it.
int32_t wifi_startup_thread_callback(void* context) {
  auto* wifi = static_cast<Wifi*>(context);
  WifiHardwareAddress address;
  if (wifi_get_hw_address(wifi, &address) != WifiStatusOk) {
    KOVA_LOG_E(TAG, "Failed to get hardware address");
    // The record is published on this path as well, without wifi_net_init or the settings load.
    kova_record_create(RECORD_WIFI, wifi);
    return 0;
  }
  wifi_net_init(wifi, &address);
  WifiSettings settings;
  wifi_settings_init_defaults(&settings);
  if (!wifi_settings_load(&settings)) {
    KOVA_LOG_W(TAG, "Failed to load settings, using defaults");
    // Set again so that nothing a failed load left in the struct is used or saved.
    wifi_settings_init_defaults(&settings);
    if (!wifi_settings_save(&settings)) KOVA_LOG_E(TAG, "Failed to save settings");
  }
  // Stored before the connect, so that wifi_update_settings finds the same bytes and does not
  // write the file again.
  wifi->settings = settings;
  if (settings.credentials.ssid[0] == '\0') {
    KOVA_LOG_I(TAG, "No SSID specified");
  } else {
    // The SSID is terminated within its field (the settings reader keeps it so).
    KOVA_LOG_I(TAG, "Connecting to \"%s\"", settings.credentials.ssid);
    // The local copy is passed, not wifi->settings, which wifi_complete changes while it still
    // reads through the caller's pointers.
    if (wifi_connect(wifi, &settings.credentials, &settings.ip_config) != WifiStatusOk) {
      KOVA_LOG_E(TAG, "Failed to connect");
    } else {
      KOVA_LOG_I(TAG, "Connected to \"%s\"", settings.credentials.ssid);
      wifi_log_ip(wifi);
    }
  }
  kova_record_create(RECORD_WIFI, wifi);
  return 0;
}

void wifi_startup_thread_state(KovaThread*, KovaThreadState state, void* context) {
  // The reaper still touches the thread after this call: it is freed later,
  // in the service's thread.
  if (state == KovaThreadStateStopped) {
    kova_event_loop_set_custom_event(static_cast<Wifi*>(context)->event_loop, WifiEventStartupStopped);
  }
}

}  // namespace

void wifi_intercom_rx_callback(const void* data, size_t size, void* context) {
  auto* wifi = static_cast<Wifi*>(context);
  // Copied only whole: a record of another size is not a response.
  if (size != sizeof(WifiResponse)) {
    KOVA_LOG_W(TAG, "Dropped response of %zu bytes", size);
    return;
  }
  // The copy comes before the event, which carries no data: the service's thread reads the
  // response from this field.
  memcpy(&wifi->response, data, sizeof wifi->response);
  kova_event_loop_set_custom_event(wifi->event_loop, WifiEventResponse);
}

void wifi_process_response(Wifi* wifi) {
  WifiMessage* message;
  const WifiResponse& response = wifi->response;
  {
    KovaMutexHold guard(wifi->call_mutex);
    message = wifi->current_message;
    if (wifi->late_type == response.type) {
      // One withdrawn call accounts for one answer, so the expectation ends here even if its time
      // has run out; the response is then matched like any other.
      wifi->late_type = WifiRequestTypeMax;
      // The signed difference holds across a wrap of the tick counter: now 0xFFFFFFF0 and
      // late_until 0x10 give -32, still inside the window.
      if (static_cast<int32_t>(kova_get_tick() - wifi->late_until) < 0) {
        // The type alone cannot tell an old Scan's answer from a new Scan's, so the current call
        // is marked. If no further answer comes, it times out without expecting a late one, and
        // the next Scan's answer is kept.
        if (message != nullptr && message->request_type == response.type) message->late_dropped = true;
        KOVA_LOG_W(TAG, "Late response of type %d dropped", response.type);
        return;
      }
    }
    if (message == nullptr || response.type != message->request_type) {
      KOVA_LOG_W(TAG, "BUG: Rogue response of type %d", response.type);
      return;
    }
    // Taken: the caller now waits for the end of the call.
    wifi->current_message = nullptr;
  }
  WifiStatus status = response.status;
  // Done outside the mutex, since bringing the interface up can take a while. The caller's
  // pointers stay valid because a taken call can no longer be withdrawn.
  if (status == WifiStatusOk) status = wifi_complete(wifi, message);
  message->status = status;
  // The last use of `message`: once unlocked, the caller may return and its stack frame is gone,
  // so the status is stored first.
  api_lock_unlock(message->lock);
}

void wifi_custom_event_callback(uint32_t events, void* context) {
  auto* wifi = static_cast<Wifi*>(context);
  // One call may carry several event bits, so each is tested on its own.
  if (events & WifiEventRequest) wifi_process_request(wifi);
  if (events & WifiEventResponse) wifi_process_response(wifi);
  if ((events & WifiEventStartupStopped) && wifi->startup_thread != nullptr) {
    kova_thread_join(wifi->startup_thread);
    kova_thread_free(wifi->startup_thread);
    wifi->startup_thread = nullptr;
  }
}

Wifi* wifi_alloc(void) {
  auto* wifi = new Wifi{};
  wifi->event_loop = kova_event_loop_alloc();
  wifi->access_semaphore = kova_semaphore_alloc(1, 1);
  wifi->call_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  // Zero would name Scan; Max stands for no late answer expected.
  wifi->late_type = WifiRequestTypeMax;
  wifi->intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  kova_record_open(RECORD_NETWORK);
  // In place before the channel opens, because the receive callback raises events on this loop.
  kova_event_loop_set_custom_event_callback(wifi->event_loop, wifi_custom_event_callback, wifi);
  wifi->intercom_main = intercom_channel_open(wifi->intercom, IntercomChannelIdWifi, wifi_intercom_rx_callback, wifi);
  KovaThread* startup = wifi->startup_thread =
      kova_thread_alloc_ex("WifiStartup", kStartupStackSize, wifi_startup_thread_callback, wifi);
  // Set before the start, so that even a quick end raises the event that gets the thread joined
  // and freed.
  kova_thread_set_state_callback(startup, wifi_startup_thread_state);
  kova_thread_set_state_context(startup, wifi);
  kova_thread_start(startup);
  return wifi;
}

int32_t wifi_srv(void*) {
  Wifi* wifi = wifi_alloc();
  for (;;) kova_event_loop_run(wifi->event_loop);
}

// `results` needs room for max_count entries. *count is written only on Ok, so it says nothing
// after another status.
WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, uint8_t* count, uint8_t max_count) {
  kova_check(wifi != nullptr && results != nullptr && count != nullptr && max_count > 0);
  WifiMessage message{};
  message.request_type = WifiRequestTypeScan;
  message.scan_message.data = results;
  message.scan_message.count = count;
  message.scan_message.max_count = max_count;
  return wifi_send_message(wifi, &message);
}

// Both structs must stay unchanged until the return: they are read for the request and again once
// the answer is in.
WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
  kova_check(wifi != nullptr && credentials != nullptr && ip_config != nullptr);
  WifiMessage message{};
  message.request_type = WifiRequestTypeConnect;
  message.connect_message.credentials = credentials;
  message.connect_message.ip_config = ip_config;
  return wifi_send_message(wifi, &message);
}

WifiStatus wifi_disconnect(Wifi* wifi) {
  kova_check(wifi != nullptr);
  WifiMessage message{};
  message.request_type = WifiRequestTypeDisconnect;
  return wifi_send_message(wifi, &message);
}

// `info` is filled only on Ok; after any other status it keeps what the caller had in it.
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info) {
  kova_check(wifi != nullptr && info != nullptr);
  WifiMessage message{};
  message.request_type = WifiRequestTypeGetInfo;
  message.get_info_message.info = info;
  return wifi_send_message(wifi, &message);
}

WifiStatus wifi_get_hw_address(Wifi* wifi, WifiHardwareAddress* hw_address) {
  kova_check(wifi != nullptr && hw_address != nullptr);
  WifiMessage message{};
  message.request_type = WifiRequestTypeGetHwAddress;
  message.get_hw_address_message.hw_address = hw_address;
  return wifi_send_message(wifi, &message);
}
