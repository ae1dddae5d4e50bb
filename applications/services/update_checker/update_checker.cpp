/*
 * Runs a service that looks for a newer firmware package and answers questions about what it
 * found. Public calls become messages in a queue, and the service's thread handles them in one
 * event loop together with a periodic timer and the end-of-check event. A check runs in a
 * short-lived worker thread, which downloads and parses the directory and leaves its outcome as
 * status bits. When the worker stops, the loop joins it, publishes one event to subscribers and
 * restarts the timer. The found texts are shared between the two threads under a mutex, and a
 * semaphore keeps checks from overlapping.
 */
#include "update_checker/update_checker.h"

#include <cstdio>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/message_queue.h"
#include "kova/core/mutex.h"
#include "kova/core/record.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"
#include "storage/client/storage.h"
#include "toolbox/fetch/fetch_loader.h"
#include "toolbox/json_config/json_config.h"
#include "update_checker/update_checker_json.h"
#include "version/version.h"
#include "wifi/wifi.h"

#define TAG "UpdateCheckerSvc"
#define TAG_CHECK "CheckUpdate"

namespace {

constexpr uint32_t kQueueSize = 8;
constexpr uint32_t kCheckStackSize = 2048;
constexpr uint32_t kFetchWaitStepMs = 100;
// Both defaults are in milliseconds: the first check is due 1 minute after the service starts, and
// once a check has finished the period is 18000000 ms, which is 5 hours.
constexpr int kDefaultRebootInterval = 60000;
constexpr int kDefaultInterval = 18000000;
// A period below this from the settings file would check without pause.
constexpr int kMinInterval = 1000;

// Where the service stands, not how a check ended. A new check starts only from Idle, and
// InProgress lasts from the worker's start until its end has been handled.
typedef enum : uint8_t {
  UpdateCheckerStatusIdle = 0,
  UpdateCheckerStatusSuccess = 1,
  UpdateCheckerStatusError = 2,
  UpdateCheckerStatusNotConnected = 3,
  UpdateCheckerStatusTimeout = 4,
  UpdateCheckerStatusInProgress = 5,
  UpdateCheckerStatusCheckWifi = 6,
} UpdateCheckerStatus;

typedef enum : uint8_t {
  UpdateCheckerMessageTypeCheckUpdate = 0,
  UpdateCheckerMessageTypeIsNewVersion = 1,
  UpdateCheckerMessageTypeGetCurrentVersion = 2,
  UpdateCheckerMessageTypeGetNewVersion = 3,
  UpdateCheckerMessageTypeGetNewFirmwareUrl = 4,
  UpdateCheckerMessageTypeGetNewFirmwareSha256 = 5,
} UpdateCheckerMessageType;

// One request to the service's thread. The pointers belong to the caller and are written by the
// service, so a request that carries them must also carry a lock for the caller to wait on.
typedef struct {
  UpdateCheckerMessageType type;
  KovaApiLock lock;  // null: no wait
  bool* result;
  KovaString* str_data;
} UpdateCheckerMessage;

// Bits, because an outcome combines several. A find is 32 | 2 = 34, no find is 16 | 2 = 18 and a
// failure is 4. Handling the worker's end adds 8, giving 42, 26 or 12.
enum : uint32_t {
  CheckUpdateStatusSuccess = 2,
  CheckUpdateStatusError = 4,
  CheckUpdateStatusDone = 8,
  CheckUpdateStatusNoNewVersion = 16,
  CheckUpdateStatusNewVersion = 32,
};

enum : uint32_t {
  kCustomEventCheckDone = 1,
};

// What a check needs and what it leaves behind. It outlives the worker thread, so the last find
// can still be read between checks and after a later check that fails or finds nothing.
struct CheckUpdate {
  // Set from the start of a check until its end is handled in the service's thread, null
  // otherwise.
  KovaThread* thread = nullptr;
  // The address and the channel are filled before any worker exists and only read afterwards, so
  // they need no lock.
  KovaString* json_url = kova_string_alloc();
  KovaString* channel_id = kova_string_alloc();
  KovaString* current_firmware_version = kova_string_alloc();
  KovaString* new_firmware_version = kova_string_alloc_set_str("unknown");
  KovaString* new_firmware_url = kova_string_alloc();
  KovaString* new_firmware_sha256 = kova_string_alloc();
  KovaMutex* found_mutex = kova_mutex_alloc(KovaMutexTypeNormal);  // the three found texts
  // Cleared before the worker starts, written by the worker and read by the service only after the
  // join, which is what makes it visible without a lock.
  uint32_t status = 0;
  // Its single count is taken when a check starts and given back after the worker has been joined
  // and freed.
  KovaSemaphore* is_processing_semaphore = kova_semaphore_alloc(1, 1);
};

}  // namespace

// The service's whole state. The status is touched only by the loop's callbacks, which is why it
// has no lock; code running in the worker must leave it alone.
struct UpdateChecker {
  KovaEventLoop* event_loop;
  KovaEventLoopTimer* timer;
  UpdateCheckerStatus status;
  CheckUpdate check_update;
  KovaPubSub* event_pubsub;
  KovaMessageQueue* message_queue;
  int examination_interval;
  int reboot_examination_interval;
};

namespace {

// Uses the version text if there is one and the git hash otherwise. A build whose version is
// "unknown" and whose hash is "ab12cd3" reports "ab12cd3".
void current_version(KovaString* out) {
  const Version* v = version_get();
  const char* text = version_get_version(v);
  kova_string_set_str(out, text != nullptr && strcmp(text, "unknown") != 0 ? text : version_get_githash(v));
}

// Reads a period in milliseconds and never returns less than the minimum: 250, 0 and -5 all become
// 1000. Callers rely on a positive result, since they cast it to unsigned, where a negative value
// would become a huge period.
int read_interval(JsonConfig* config, const char* key, int fallback, const char* missing) {
  int value = fallback;
  if (json_config_read_int(config, key, &value, &fallback) != JsonConfigStatusOk) KOVA_LOG_W(TAG, "%s", missing);
  if (value < kMinInterval) {
    KOVA_LOG_W(TAG, "%s of %d ms raised to %d ms", key, value, kMinInterval);
    value = kMinInterval;
  }
  return value;
}

// The fallback is set again on failure, so the result does not depend on what the failed read left
// in the string. A text that is read successfully is taken as it is, even if empty.
void read_text(JsonConfig* config, const char* key, KovaString* out, const char* fallback, const char* missing) {
  if (json_config_read_str(config, key, out, fallback) != JsonConfigStatusOk) {
    KOVA_LOG_W(TAG, "%s", missing);
    kova_string_set_str(out, fallback);
  }
}

// Called once, while the service is being set up, so a changed settings file takes effect at the
// next start of the service. The defaults go in first so that every setting has a value even if
// the file can't be opened.
void load_settings(UpdateChecker* checker) {
  checker->reboot_examination_interval = kDefaultRebootInterval;
  checker->examination_interval = kDefaultInterval;
  kova_string_set_str(checker->check_update.json_url, UPDATE_CHECKER_DEFAULT_URL);
  kova_string_set_str(checker->check_update.channel_id, "development");
  JsonConfig* config = json_config_alloc();
  if (json_config_open(config, UPDATE_CHECKER_CONFIG_PATH) == JsonConfigStatusError) {
    KOVA_LOG_E(TAG, "Failed to open %s", UPDATE_CHECKER_CONFIG_PATH);
  } else {
    checker->reboot_examination_interval = read_interval(config, "reboot_examination_interval", kDefaultRebootInterval,
                                                         "No reboot examination interval found, using default");
    checker->examination_interval =
        read_interval(config, "examination_interval", kDefaultInterval, "No examination interval found, using default");
    read_text(config, "url_directory_json", checker->check_update.json_url, UPDATE_CHECKER_DEFAULT_URL,
              "No JSON URL found, using default");
    read_text(config, "current_channel", checker->check_update.channel_id, "development",
              "No channel ID found, using default");
  }
  json_config_free(config);
}

// Fetches the directory and parses it; the status bits of the outcome.
uint32_t run_check(CheckUpdate* check) {
  // Leaves before storage is opened, so this return has no record to close. Every later path runs
  // on to the single close at the end.
  if (kova_string_empty(check->json_url) || kova_string_empty(check->channel_id)) return CheckUpdateStatusError;
  current_version(check->current_firmware_version);
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  storage_simply_mkdir(storage, "/ext/update");
  // A failed download leaves no file: an old directory must not pass for it.
  storage_simply_remove(storage, UPDATE_CHECKER_DIRECTORY_PATH);
  FetchLoader* loader = fetch_loader_alloc();
  // The cap holds as the bytes arrive: a server may send no length.
  fetch_loader_set_max_size(loader, UPDATE_DIRECTORY_MAX_SIZE);
  // If the loader refuses to start there is nothing to wait for, and the missing file then marks
  // the check as failed. Polling blocks only the worker; the service keeps answering messages
  // meanwhile.
  if (fetch_loader_run(loader, kova_string_get_cstr(check->json_url), UPDATE_CHECKER_DIRECTORY_PATH)) {
    while (!fetch_loader_is_processing_done(loader)) kova_delay_ms(kFetchWaitStepMs);
  }
  fetch_loader_free(loader);
  // A failed download leaves no file and the loader has logged why: no
  // parse errors after it.
  const bool fetched = storage_file_exists(storage, UPDATE_CHECKER_DIRECTORY_PATH);
  // The directory names targets as "t" and a number, so target 7 becomes "t7". The buffer holds up
  // to six digits and the terminator; snprintf would cut off a longer number.
  char target[8];
  std::snprintf(target, sizeof target, "t%u", static_cast<unsigned>(version_get_target(version_get())));
  ParseUpdateJson* parse = update_checker_json_alloc();
  uint32_t status = 0;
  if (!fetched) {
    status = CheckUpdateStatusError;
  } else if (!update_checker_json_parse_file(parse, storage, UPDATE_CHECKER_DIRECTORY_PATH,
                                             kova_string_get_cstr(check->channel_id), target)) {
    KOVA_LOG_E(TAG_CHECK, "Failed to parse update JSON");
    status = CheckUpdateStatusError;
  } else if (update_checker_version_is_newer(kova_string_get_cstr(parse->version),
                                             kova_string_get_cstr(check->current_firmware_version))) {
    KOVA_LOG_I(TAG_CHECK, "New version available: %s", kova_string_get_cstr(parse->version));
    // The three texts change under one hold of the mutex, so a getter can't read a string while it
    // is being replaced. They are written only on a find; the other outcomes keep the previous
    // ones.
    kova_mutex_acquire(check->found_mutex, KovaWaitForever);
    kova_string_set(check->new_firmware_version, parse->version);
    kova_string_set(check->new_firmware_url, parse->url);
    kova_string_set(check->new_firmware_sha256, parse->sha256);
    kova_mutex_release(check->found_mutex);
    status = CheckUpdateStatusNewVersion | CheckUpdateStatusSuccess;
  } else {
    KOVA_LOG_I(TAG_CHECK, "No new version available");
    status = CheckUpdateStatusNoNewVersion | CheckUpdateStatusSuccess;
  }
  update_checker_json_free(parse);
  kova_record_close(RECORD_STORAGE);
  return status;
}

// The outcome travels through the shared status field; the thread's return value is always 0 and
// says nothing about success.
int32_t check_thread(void* context) {
  auto* checker = static_cast<UpdateChecker*>(context);
  KOVA_LOG_D(TAG_CHECK, "Start");
  checker->check_update.status = run_check(&checker->check_update);
  KOVA_LOG_D(TAG_CHECK, "Stopping thread");
  return 0;
}

// Only signals the service's loop, which does the joining, freeing and publishing. One event bit
// is enough, as no second worker can start before this one's end has been handled.
void check_thread_state(KovaThread*, KovaThreadState state, void* context) {
  if (state != KovaThreadStateStopped) return;
  // The reaper still touches the thread: it is freed in the service's thread.
  kova_event_loop_set_custom_event(static_cast<UpdateChecker*>(context)->event_loop, kCustomEventCheckDone);
}

// A missing Wi-Fi record or a failed query counts as not connected. The state is read only after a
// successful query.
bool is_wifi_connected() {
  if (!kova_record_exists(RECORD_WIFI)) return false;
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  WifiInfo info{};
  const WifiStatus status = wifi_get_info(wifi, &info);
  kova_record_close(RECORD_WIFI);
  if (status != WifiStatusOk) {
    KOVA_LOG_D(TAG, "Failed to get Wifi info: %d", static_cast<int>(status));
    return false;
  }
  KOVA_LOG_D(TAG, info.state == WifiStateUp ? "Wifi is connected" : "Wifi is not connected");
  return info.state == WifiStateUp;
}

void publish(UpdateChecker* checker, UpdateCheckerEventType type) {
  UpdateCheckerEvent event{type};
  kova_pubsub_publish(checker->event_pubsub, &event);
}

// Entry for both the timer and a request, and it returns as soon as the worker is started. Without
// Wi-Fi it publishes that and leaves the timer alone, so after a start without a network the
// default retry comes every minute until a check has run.
void update_checker_run(void* context) {
  auto* checker = static_cast<UpdateChecker*>(context);
  switch (checker->status) {
    // A request or timer tick during a check is dropped, not queued. The running check still
    // publishes its own result.
    case UpdateCheckerStatusInProgress: KOVA_LOG_W(TAG, "Update in progress..."); return;
    case UpdateCheckerStatusCheckWifi: KOVA_LOG_W(TAG, "Checking WiFi connection..."); return;
    case UpdateCheckerStatusIdle: break;
    default:
      KOVA_LOG_E(TAG, "Update failed with status: %d", static_cast<int>(checker->status));
      checker->status = UpdateCheckerStatusIdle;
      return;
  }
  checker->status = UpdateCheckerStatusCheckWifi;
  if (!is_wifi_connected()) {
    checker->status = UpdateCheckerStatusIdle;
    KOVA_LOG_W(TAG, "No WiFi connection");
    publish(checker, UpdateCheckerEventNoWifiConnection);
    return;
  }
  CheckUpdate* check = &checker->check_update;
  // A wait of 0 keeps the loop from blocking: the count is given back by another callback of this
  // same loop, so waiting here for a running check would never end.
  if (kova_semaphore_acquire(check->is_processing_semaphore, 0) != KovaStatusOk) {
    checker->status = UpdateCheckerStatusIdle;
    return;
  }
  KOVA_LOG_I(TAG, "Update started");
  checker->status = UpdateCheckerStatusInProgress;
  KOVA_LOG_D(TAG_CHECK, "Starting thread");
  check->status = 0;
  check->thread = kova_thread_alloc_ex("CheckUpdate", kCheckStackSize, check_thread, checker);
  kova_thread_set_appid(check->thread, "update_checker");
  // The callback and its context must be in place before the thread starts, or a quick check could
  // stop unnoticed and leave the semaphore taken.
  kova_thread_set_state_callback(check->thread, check_thread_state);
  kova_thread_set_state_context(check->thread, checker);
  kova_thread_start(check->thread);
}

// Turns the status bits into exactly one event. The error bit is tested first, and bits that match
// no branch are published as an error too.
void update_checker_status_update(UpdateChecker* checker, uint32_t status) {
  UpdateCheckerEventType type = UpdateCheckerEventError;
  if (status & CheckUpdateStatusError) {
    checker->status = UpdateCheckerStatusError;
    KOVA_LOG_E(TAG, "Update error occurred");
  } else if (status & CheckUpdateStatusNoNewVersion) {
    KOVA_LOG_I(TAG, "No new version available");
    type = UpdateCheckerEventNoNewVersion;
  } else if (status & CheckUpdateStatusNewVersion) {
    KOVA_LOG_I(TAG, "New version available");
    type = UpdateCheckerEventNewVersion;
  }
  publish(checker, type);
}

void custom_event_callback(uint32_t events, void* context) {
  auto* checker = static_cast<UpdateChecker*>(context);
  if (!(events & kCustomEventCheckDone)) return;
  CheckUpdate* check = &checker->check_update;
  // The join comes first: it ensures that the worker has written its status and no longer uses the
  // thread object, which may then be freed.
  kova_thread_join(check->thread);
  kova_thread_free(check->thread);
  check->thread = nullptr;
  kova_semaphore_release(check->is_processing_semaphore);
  check->status |= CheckUpdateStatusDone;
  update_checker_status_update(checker, check->status);
  KOVA_LOG_D(TAG_CHECK, "Stop");
  // A failed check has said so ("Update error occurred"): no success after it.
  if (!(check->status & CheckUpdateStatusError)) KOVA_LOG_I(TAG, "Update successful");
  // Comes after the status update, which may have set Error. Left that way, the next run would be
  // spent on resetting the status instead of checking.
  checker->status = UpdateCheckerStatusIdle;
  // Counts the long period from the end of this check, whether it succeeded or failed and whether
  // the timer or a request started it. This is where the short period used after start gives way
  // to the long one.
  kova_event_loop_timer_start(checker->timer, kova_ms_to_ticks(static_cast<uint32_t>(checker->examination_interval)));
}

void copy_found(CheckUpdate* check, KovaString* from, KovaString* out) {
  kova_mutex_acquire(check->found_mutex, KovaWaitForever);
  kova_string_set(out, from);
  kova_mutex_release(check->found_mutex);
}

// Handles one message per call in the service's thread. Requests that only read are answered from
// memory and start no download.
void message_queue_callback(void*, void* context) {
  auto* checker = static_cast<UpdateChecker*>(context);
  CheckUpdate* check = &checker->check_update;
  UpdateCheckerMessage message{};
  if (kova_message_queue_get(checker->message_queue, &message, 0) != KovaStatusOk) return;
  bool result = true;
  switch (message.type) {
    case UpdateCheckerMessageTypeCheckUpdate: update_checker_run(checker); break;
    case UpdateCheckerMessageTypeIsNewVersion:
      kova_mutex_acquire(check->found_mutex, KovaWaitForever);
      current_version(check->current_firmware_version);
      result = update_checker_version_is_newer(kova_string_get_cstr(check->new_firmware_version),
                                               kova_string_get_cstr(check->current_firmware_version));
      kova_mutex_release(check->found_mutex);
      break;
    case UpdateCheckerMessageTypeGetCurrentVersion: current_version(message.str_data); break;
    case UpdateCheckerMessageTypeGetNewVersion: copy_found(check, check->new_firmware_version, message.str_data); break;
    case UpdateCheckerMessageTypeGetNewFirmwareUrl: copy_found(check, check->new_firmware_url, message.str_data); break;
    case UpdateCheckerMessageTypeGetNewFirmwareSha256:
      copy_found(check, check->new_firmware_sha256, message.str_data);
      break;
    default:
      KOVA_LOG_E(TAG, "Unknown message type: %d", static_cast<int>(message.type));
      kova_crash("Unknown message type");
  }
  // The answer must be written before the unlock: it points into the waiting caller's stack, which
  // may be gone as soon as the caller wakes.
  if (message.result != nullptr) *message.result = result;
  if (message.lock != nullptr) api_lock_unlock(message.lock);
}

// With wait set, it returns only after the service has handled the message, so result and text may
// be the caller's locals. Such a call must not come from the service's own thread, which would
// then wait for itself. A full queue of 8 messages blocks the caller in either case.
void send(UpdateChecker* checker, UpdateCheckerMessageType type, bool* result, KovaString* text, bool wait) {
  kova_check(checker != nullptr);
  UpdateCheckerMessage message{type, wait ? api_lock_alloc_locked() : nullptr, result, text};
  kova_check(kova_message_queue_put(checker->message_queue, &message, KovaWaitForever) == KovaStatusOk);
  if (wait) api_lock_wait_unlock_and_free(message.lock);
}

void timer_callback(void* context) { update_checker_run(context); }

UpdateChecker* update_checker_alloc() {
  auto* checker = new UpdateChecker{};
  checker->status = UpdateCheckerStatusIdle;
  checker->event_loop = kova_event_loop_alloc();
  checker->message_queue = kova_message_queue_alloc(kQueueSize, sizeof(UpdateCheckerMessage));
  kova_event_loop_subscribe_message_queue(checker->event_loop, checker->message_queue, KovaEventLoopEventIn,
                                          message_queue_callback, checker);
  checker->timer =
      kova_event_loop_timer_alloc(checker->event_loop, timer_callback, KovaEventLoopTimerTypePeriodic, checker);
  kova_event_loop_set_custom_event_callback(checker->event_loop, custom_event_callback, checker);
  load_settings(checker);
  kova_event_loop_timer_start(checker->timer,
                              kova_ms_to_ticks(static_cast<uint32_t>(checker->reboot_examination_interval)));
  checker->event_pubsub = kova_pubsub_alloc();
  // The record comes last: once it exists other threads can reach the checker, and by then its
  // queue, settings and pubsub must be ready.
  kova_record_create(RECORD_UPDATE_CHECKER, checker);
  return checker;
}

}  // namespace

void update_checker_check_update(UpdateChecker* checker) {
  send(checker, UpdateCheckerMessageTypeCheckUpdate, nullptr, nullptr, false);
}

// Compares the last find with the running version and starts no check. To get a fresh answer,
// request a check and wait for its event first.
bool update_checker_is_new_version(UpdateChecker* checker) {
  bool result = false;
  send(checker, UpdateCheckerMessageTypeIsNewVersion, &result, nullptr, true);
  return result;
}

void update_checker_get_current_version(UpdateChecker* checker, KovaString* out) {
  send(checker, UpdateCheckerMessageTypeGetCurrentVersion, nullptr, out, true);
}

void update_checker_get_new_version(UpdateChecker* checker, KovaString* out) {
  send(checker, UpdateCheckerMessageTypeGetNewVersion, nullptr, out, true);
}

void update_checker_get_new_firmware_url(UpdateChecker* checker, KovaString* out) {
  send(checker, UpdateCheckerMessageTypeGetNewFirmwareUrl, nullptr, out, true);
}

void update_checker_get_new_firmware_sha256(UpdateChecker* checker, KovaString* out) {
  send(checker, UpdateCheckerMessageTypeGetNewFirmwareSha256, nullptr, out, true);
}

// Bypasses the queue, which works because the pointer is set before the record exists and doesn't
// change afterwards.
KovaPubSub* update_checker_get_pubsub(UpdateChecker* checker) { return checker->event_pubsub; }

// Never returns: if the loop ends it is run again with the same checker, which is therefore never
// freed.
int32_t update_checker_srv(void*) {
  UpdateChecker* checker = update_checker_alloc();
  KOVA_LOG_I(TAG, "Service started");
  for (;;) kova_event_loop_run(checker->event_loop);
}
