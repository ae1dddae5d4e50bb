/*
 * Keeps the RTC on network time from one service thread and, for each attempt, a short-lived
 * worker thread. The service's event loop handles the timer, the settings queue and the event
 * bits, so the fields of Sntp change in that thread. A timer tick starts the worker, which fetches
 * its settings through the queue, polls the SNTP connection, sets the clock and reports the result
 * as an event bit. That result decides the timer's next period. The worker needs the loop to be
 * running, since its settings request is answered there.
 */
#include "sntp/sntp.h"

#include <cstring>
#include <ctime>

#include "datetime/datetime.h"
#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_rtc.h"
#include "mongoose.h"
#include "mongoose_glue.h"
#include "network/network.h"
#include "sntp/sntp_i.h"
#include "sntp/sntp_settings.h"
#include "wifi/wifi.h"

#define TAG "SntpSvc"
#define TAG_UPDATE "SntpTimeUpdate"

namespace {

constexpr uint32_t kQueueSize = 4;
constexpr uint32_t kUpdateStackSize = 2048;
// Longest wait in one poll, and so roughly how far an update can overrun kUpdateTimeoutMs before
// the loop notices.
constexpr int kPollMs = 1000;
constexpr uint32_t kUpdateTimeoutMs = 30'000;

typedef enum : uint8_t {
  SntpTimeUpdateStatusNone = 0,
  SntpTimeUpdateStatusOk = 1,
  SntpTimeUpdateStatusError = 2,
  SntpTimeUpdateStatusTimeout = 3,
} SntpTimeUpdateStatus;

// Lives on the worker's stack and is reached through the connection's fn_data. It has to outlive
// mg_mgr_free, which closes open connections and can still call the callback.
struct SntpTimeUpdateContext {
  int timezone_offset;
  SntpTimeUpdateStatus update_status;
  bool is_update_in_progress;
};

// The message carries pointers into the caller's stack, so the call has to last until the service
// unlocks it. Made from the service's own thread it would wait for itself.
void sntp_send(Sntp* sntp, SntpMessage* message) {
  kova_check(sntp != nullptr);
  kova_api_call(sntp->message_queue, message, &SntpMessage::lock);
}

// The RTC gets local time; the log keeps the exact UTC time. False when the
// time is outside what the clock holds.
bool rtc_adjust_time(int64_t milliseconds, int timezone_offset) {
  const int64_t seconds = milliseconds / 1000;
  DateTime old_time{};
  kova_hal_rtc_get_datetime(&old_time);
  // The offset is in minutes: 240 adds 14400 seconds.
  const int64_t local = seconds + static_cast<int64_t>(timezone_offset) * 60;
  DateTime new_time{};
  // The cast cuts a value that does not fit 32 bits, and the wrapped result could look like a
  // valid date. That is why the test below looks at local itself as well as at the converted date.
  datetime_timestamp_to_datetime(static_cast<uint32_t>(local), &new_time);
  // The RTC's calendar holds 2000..2099 only; a reply outside is no time.
  if (local < 0 || local > UINT32_MAX || !datetime_validate_datetime(&new_time)) {
    KOVA_LOG_E(TAG_UPDATE, "Time out of the clock's range: %lld", static_cast<long long>(seconds));
    return false;
  }
  kova_hal_rtc_set_datetime(&new_time);
  const time_t utc = static_cast<time_t>(seconds);
  struct tm tm_utc {};
  gmtime_r(&utc, &tm_utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_utc);
  KOVA_LOG_I(TAG_UPDATE, "Exact UTC time: %s.%03d", text, static_cast<int>(milliseconds % 1000));
  // Both times are local, so the logged difference also contains any change of the time-zone
  // offset since the clock was last set. A positive number means the RTC was behind.
  const int64_t old_seconds = datetime_datetime_to_timestamp(&old_time);
  KOVA_LOG_I(TAG_UPDATE, "Time adjustment from RTC: %+d seconds", static_cast<int>(local - old_seconds));
  return true;
}

// Time and error events only record a status; MG_EV_CLOSE is what ends the worker's poll loop. A
// connection that closes with neither leaves the status at None, which the worker reports as a
// failure.
void sntp_time_update_callback(mg_connection* c, int ev, void* ev_data) {
  auto* context = static_cast<SntpTimeUpdateContext*>(c->fn_data);
  if (ev == MG_EV_SNTP_TIME) {
    const bool set = rtc_adjust_time(*static_cast<int64_t*>(ev_data), context->timezone_offset);
    context->update_status = set ? SntpTimeUpdateStatusOk : SntpTimeUpdateStatusError;
  } else if (ev == MG_EV_ERROR) {
    KOVA_LOG_E(TAG_UPDATE, "SNTP error: %s", static_cast<const char*>(ev_data));
    context->update_status = SntpTimeUpdateStatusError;
  } else if (ev == MG_EV_CLOSE) {
    context->is_update_in_progress = false;
  }
}

int32_t sntp_time_update_thread_callback(void* arg) {
  auto* sntp = static_cast<Sntp*>(arg);
  SntpSettings settings{};
  // Asked through the queue because the service's thread may be changing sntp->settings. The copy
  // stays fixed for this update, and a later change applies to the next one.
  sntp_get_settings(sntp, &settings);
  SntpTimeUpdateContext context{settings.timezone_offset, SntpTimeUpdateStatusNone, true};
  KOVA_LOG_D(TAG_UPDATE, "Start");
  kova_record_open(RECORD_NETWORK);
  network_init_current_thread();
  mg_mgr manager{};
  mongoose_glue_init();
  mg_mgr_init(&manager);
  // With no connection there is no close event to come, so the loop is skipped here instead of
  // running into the timeout. An error status already set by the callback is kept.
  if (mg_sntp_connect(&manager, settings.server_address, sntp_time_update_callback, &context) == nullptr) {
    context.is_update_in_progress = false;
    if (context.update_status == SntpTimeUpdateStatusNone) context.update_status = SntpTimeUpdateStatusError;
  }
  const uint32_t start = kova_get_tick();
  while (context.is_update_in_progress) {
    if (kova_get_tick() - start >= kova_ms_to_ticks(kUpdateTimeoutMs)) {
      KOVA_LOG_W(TAG_UPDATE, "SNTP update timeout");
      context.update_status = SntpTimeUpdateStatusTimeout;
      break;
    }
    mg_mgr_poll(&manager, kPollMs);
  }
  // A late reply after the timeout reaches no one: the connection goes here.
  mg_mgr_free(&manager);
  network_deinit_current_thread();
  kova_record_close(RECORD_NETWORK);
  // Timeout, error and no answer at all become the same event; only a time actually written to the
  // RTC counts as success.
  kova_event_loop_set_custom_event(sntp->event_loop, context.update_status == SntpTimeUpdateStatusOk
                                                         ? SntpCustomEventUpdateSuccess
                                                         : SntpCustomEventUpdateError);
  KOVA_LOG_D(TAG_UPDATE, "Stopping thread");
  return 0;
}

void sntp_update_thread_state(KovaThread*, KovaThreadState state, void* context) {
  if (state != KovaThreadStateStopped) return;
  KOVA_LOG_D(TAG_UPDATE, "Stop");
  // The reaper still touches the thread after this call: it is freed in the
  // service's thread.
  kova_event_loop_set_custom_event(static_cast<Sntp*>(context)->event_loop, SntpCustomEventThreadStopped);
}

// Join comes before free so that the thread has ended when its memory goes. Clearing the pointer
// makes a second call do nothing.
void sntp_reap_update_thread(Sntp* sntp) {
  if (sntp->update_thread == nullptr) return;
  kova_thread_join(sntp->update_thread);
  kova_thread_free(sntp->update_thread);
  sntp->update_thread = nullptr;
}

// Without a Wi-Fi service (a build or a start without it) there is nothing
// to wait for: the record is opened only once it exists.
bool sntp_is_wifi_connected() {
  if (!kova_record_exists(RECORD_WIFI)) {
    KOVA_LOG_D(TAG, "Wifi is not connected");
    return false;
  }
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  WifiInfo info{};
  const WifiStatus status = wifi_get_info(wifi, &info);
  kova_record_close(RECORD_WIFI);
  if (status != WifiStatusOk) {
    KOVA_LOG_D(TAG, "Failed to get Wifi info: %d", static_cast<int>(status));
    return false;
  }
  const bool up = info.state == WifiStateUp;
  KOVA_LOG_D(TAG, up ? "Wifi is connected" : "Wifi is not connected");
  return up;
}

// Runs in the service's loop, on the periodic tick and when pended by sntp_do_set_settings. A tick
// skipped for lack of Wi-Fi raises no event, so the timer keeps its period: after boot it tries
// again every boot_delay seconds.
void sntp_timer_callback(void* context) {
  auto* sntp = static_cast<Sntp*>(context);
  if (sntp->is_time_update_ongoing || !sntp_is_wifi_connected()) return;
  // The previous worker may have reported its result without being reaped yet; its pointer would
  // be lost when update_thread is overwritten below.
  sntp_reap_update_thread(sntp);
  // Stays set until sntp_custom_event_callback handles the result, so ticks in between start no
  // second worker.
  sntp->is_time_update_ongoing = true;
  KOVA_LOG_D(TAG, "Starting thread");
  KovaThread* thread = kova_thread_alloc_ex("SntpTimeUpdate", kUpdateStackSize, sntp_time_update_thread_callback, sntp);
  kova_thread_set_appid(thread, "sntp");
  // Callback and context are in place before the start, so even a worker that ends quickly reports
  // its stop.
  kova_thread_set_state_callback(thread, sntp_update_thread_state);
  kova_thread_set_state_context(thread, sntp);
  sntp->update_thread = thread;
  kova_thread_start(thread);
}

void sntp_enter(Sntp* sntp, SntpState state, int seconds) {
  // The product fits 32 bits for the longest interval the settings allow: 172800 s is 172,800,000
  // ms.
  kova_event_loop_timer_start(sntp->timer, kova_ms_to_ticks(static_cast<uint32_t>(seconds) * 1000));
  sntp->state = state;
}

void sntp_custom_event_callback(uint32_t events, void* context) {
  auto* sntp = static_cast<Sntp*>(context);
  if (events & SntpCustomEventThreadStopped) sntp_reap_update_thread(sntp);
  // Bits raised close together can arrive in one call, hence the separate tests; success wins if
  // both are set.
  const bool success = events & SntpCustomEventUpdateSuccess;
  const bool failure = events & SntpCustomEventUpdateError;
  if (!success && !failure) return;
  if (success) {
    KOVA_LOG_I(TAG, "SNTP time update successful");
  } else {
    KOVA_LOG_E(TAG, "SNTP time update failed");
  }
  sntp->is_time_update_ongoing = false;
  // Updates may have been disabled while the worker ran; going on would start the stopped timer
  // again.
  if (!sntp->settings.is_enabled) return;
  // Only a change of state restarts the timer. A repeated success or failure leaves the periodic
  // timer running at the interval it already has.
  if (success && sntp->state != SntpStateInSync) {
    sntp_enter(sntp, SntpStateInSync, sntp->settings.background_sync_interval);
  } else if (!success && sntp->state != SntpStateRetry) {
    sntp_enter(sntp, SntpStateRetry, sntp->settings.retry_sync_interval);
  }
}

bool sntp_do_set_settings(Sntp* sntp, const SntpSettings* settings) {
  // Reloading what was saved means the service works with checked values only. If either step
  // fails, the settings in memory and the timer stay as they were.
  if (!sntp_settings_save(settings) || !sntp_settings_load(&sntp->settings)) return false;
  if (sntp->settings.is_enabled) {
    // Pended, not called, so the caller's answer does not wait for the Wi-Fi query and the thread
    // start.
    kova_event_loop_pend_callback(sntp->event_loop, sntp_timer_callback, sntp);
    // The state must leave InSync here: otherwise a following success would be no change, and the
    // timer would stay at the retry interval.
    sntp_enter(sntp, SntpStateRetry, sntp->settings.retry_sync_interval);
  } else {
    kova_event_loop_timer_stop(sntp->timer);
    sntp->state = SntpStateRetry;
  }
  return true;
}

void sntp_queue_callback(void*, void* context) {
  auto* sntp = static_cast<Sntp*>(context);
  SntpMessage message{};
  if (kova_message_queue_get(sntp->message_queue, &message, 0) != KovaStatusOk) return;
  switch (message.type) {
    case SntpMessageTypeGetSettings: *message.get_settings = sntp->settings; break;
    case SntpMessageTypeSetSettings: {
      const bool ok = sntp_do_set_settings(sntp, message.set_settings);
      if (message.result != nullptr) *message.result = ok;
      break;
    }
  }
  // Must come last: the pointers in the message belong to the waiting caller, whose stack frame
  // may be gone once it is released.
  api_lock_unlock(message.lock);
}

Sntp* sntp_alloc() {
  auto* sntp = new Sntp{};
  sntp->state = SntpStateBoot;
  sntp->event_loop = kova_event_loop_alloc();
  sntp->message_queue = kova_message_queue_alloc(kQueueSize, sizeof(SntpMessage));
  sntp->timer =
      kova_event_loop_timer_alloc(sntp->event_loop, sntp_timer_callback, KovaEventLoopTimerTypePeriodic, sntp);
  kova_event_loop_subscribe_message_queue(sntp->event_loop, sntp->message_queue, KovaEventLoopEventIn,
                                          sntp_queue_callback, sntp);
  kova_event_loop_set_custom_event_callback(sntp->event_loop, sntp_custom_event_callback, sntp);
  // The defaults go in first because a failed load leaves the settings untouched.
  sntp_settings_init_defaults(&sntp->settings);
  sntp_settings_load(&sntp->settings);
  if (sntp->settings.is_enabled) {
    kova_event_loop_timer_start(sntp->timer, kova_ms_to_ticks(static_cast<uint32_t>(sntp->settings.boot_delay) * 1000));
  }
  // Published last, so whoever opens the record finds the queue and its callbacks ready.
  kova_record_create(RECORD_SNTP, sntp);
  return sntp;
}

}  // namespace

void sntp_get_settings(Sntp* sntp, SntpSettings* settings) {
  kova_check(settings != nullptr);
  SntpMessage message{};
  message.type = SntpMessageTypeGetSettings;
  message.get_settings = settings;
  sntp_send(sntp, &message);
}

bool sntp_set_settings(Sntp* sntp, const SntpSettings* settings) {
  kova_check(settings != nullptr);
  bool result = false;
  SntpMessage message{};
  message.type = SntpMessageTypeSetSettings;
  message.result = &result;
  message.set_settings = settings;
  sntp_send(sntp, &message);
  return result;
}

int32_t sntp_srv(void*) {
  Sntp* sntp = sntp_alloc();
  KOVA_LOG_I(TAG, "Service started");
  for (;;) kova_event_loop_run(sntp->event_loop);
}
