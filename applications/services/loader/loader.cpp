/*
 * Runs one application at a time in a thread of its own and handles every request for it on the
 * service thread. A public request function fills a message with pointers to its own local
 * results, puts it into a one-slot queue and sleeps until the handler has written them. The state
 * lives in app.thread: null means free, the marker means locked, anything else is the running
 * application. The end of an application comes back through the same queue, so starting and
 * cleaning up never overlap. Before serving requests, the service runs the start hooks and then
 * the autorun application.
 */
#include "loader/loader.h"

#include <atomic>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_memory.h"
#include "kova_hal/kova_hal_power.h"
#include "loader/loader_i.h"

#define TAG "Loader"

namespace {

constexpr uint32_t kHookStackSize = 2048;

// Takes precedence over the build tables. Both pointers are read once in loader_alloc, so a later
// store does not change a loader that already exists.
std::atomic<const LoaderTables*> loader_test_tables{nullptr};

std::atomic<const LoaderTables*> loader_build_tables{nullptr};

// The platform's own hooks (loader_add_start_hook); the simulator adds two.
constexpr size_t kPlatformHooksMax = 4;
TessandInternalOnStartHook loader_platform_hooks[kPlatformHooksMax];
size_t loader_platform_hook_count = 0;

// Stored in app.thread by Lock: not null, and never a thread.
KovaThread* loader_lock_marker() {
  // Just the address matters: no other object can share it while the program runs.
  static char marker;
  return reinterpret_cast<KovaThread*>(&marker);
}

bool loader_is_app_running(const Loader* loader) {
  return loader->app.thread != nullptr && loader->app.thread != loader_lock_marker();
}

// Used on the service thread, which is also the one that frees the application's thread, so the
// thread cannot vanish during the call.
const char* loader_running_name(const Loader* loader) {
  if (!loader_is_app_running(loader)) return "";
  return kova_thread_get_name(kova_thread_get_id(loader->app.thread));
}

// Puts the message into the one slot and waits for the loader's answer.
void loader_send(Loader* loader, LoaderMessage* message) {
  kova_check(loader != nullptr);
  // The message points into the caller's stack, so the caller must not return before the handler
  // is done. The service thread itself must not come here, as it would wait for its own answer;
  // nor may a start hook, because requests are served only after the hooks have been joined.
  message->api_lock = api_lock_alloc_locked();
  kova_check(kova_message_queue_put(loader->queue, message, KovaWaitForever) == KovaStatusOk);
  api_lock_wait_unlock_and_free(message->api_lock);
}

__attribute__((format(printf, 3, 4))) LoaderStatus loader_status_error(LoaderStatus status, KovaString* error_message,
                                                                       const char* format, ...) {
  // The text is built only for a caller that passed a string; otherwise the log shows the status
  // number alone.
  if (error_message != nullptr) {
    va_list args;
    va_start(args, format);
    kova_string_vprintf(error_message, format, args);
    va_end(args);
    KOVA_LOG_E(TAG, "Status [%d]: %s", static_cast<int>(status), kova_string_get_cstr(error_message));
  } else {
    KOVA_LOG_E(TAG, "Status [%d]", static_cast<int>(status));
  }
  return status;
}

// Called by the reaper once the application's thread has ended; the message
// carries no completion flag, so the reaper never waits for the loader.
void loader_thread_state_callback(KovaThread*, KovaThreadState state, void* context) {
  if (state != KovaThreadStateStopped) return;
  auto* loader = static_cast<Loader*>(context);
  LoaderMessage message{};
  message.type = LoaderMessageTypeAppClosed;
  kova_check(kova_message_queue_put(loader->queue, &message, KovaWaitForever) == KovaStatusOk);
}

LoaderStatus loader_do_start(Loader* loader, const char* name, const char* args, KovaString* error_message) {
  // Covers a running application and a held lock alike; with the lock, the name in the message is
  // empty.
  if (loader->app.thread != nullptr) {
    return loader_status_error(LoaderStatusErrorAppStarted, error_message,
                               "Loader is locked, please close the \"%s\" first", loader_running_name(loader));
  }
  const TessandInternalApplication* row = loader_find_application_by_name(loader, name);
  if (row == nullptr) {
    return loader_status_error(LoaderStatusErrorUnknownApp, error_message, "Application \"%s\" not found", name);
  }

  KOVA_LOG_I(TAG, "Starting %s", row->name);
  // Sent only once the request is sure to go ahead: a refused start or an unknown name causes no
  // event.
  LoaderEvent event{LoaderEventTypeApplicationBeforeLoad};
  kova_pubsub_publish(loader->pubsub, &event);

  kova_check(loader->app.args == nullptr);
  // The application outlives the request, so it gets its own copy of the arguments. An empty
  // string counts as none, and the application then receives null.
  if (args != nullptr && args[0] != '\0') loader->app.args = strdup(args);

  KovaThread* thread =
      kova_thread_alloc_ex(row->name, static_cast<uint32_t>(row->stack_size), row->app, loader->app.args);
  kova_thread_set_appid(thread, row->appid);
  if (kova_hal_memory_get_heap_track_mode() >= KovaHalMemoryHeapTrackModeMain) {
    kova_thread_enable_heap_trace(thread);
  } else {
    kova_thread_disable_heap_trace(thread);
  }
  // Without the flag the device is kept awake while the application runs. The choice is remembered
  // so that loader_app_closed_handler undoes exactly what was entered here.
  loader->app.insomniac = (row->flags & TessandInternalApplicationFlagInsomniaSafe) == 0;
  if (loader->app.insomniac) kova_hal_power_insomnia_enter();
  // The callback must be in place before the thread starts: an application that returns at once
  // would otherwise end unnoticed and keep the slot taken.
  kova_thread_set_state_callback(thread, loader_thread_state_callback);
  kova_thread_set_state_context(thread, loader);
  loader->app.thread = thread;
  kova_thread_start(thread);

  if (error_message != nullptr) kova_string_set_str(error_message, "App started");
  return LoaderStatusOk;
}

void loader_on_message(void*, void* context) {
  auto* loader = static_cast<Loader*>(context);
  LoaderMessage message;
  kova_check(kova_message_queue_get(loader->queue, &message, KovaWaitNever) == KovaStatusOk);
  kova_check(message.type < LoaderMessageTypeMax);
  // The message type is the index, so the order of loader_handlers must match the message type
  // values.
  loader_handlers[message.type](loader, &message);
  // This comes last, since the caller may return as soon as it wakes, and the result pointers then
  // lead nowhere. A message from the thread callback has no lock to open.
  if (message.api_lock != nullptr) api_lock_unlock(message.api_lock);
}

Loader* loader_alloc() {
  // malloc leaves the memory unset, so a field added to Loader needs its own assignment here.
  auto* loader = static_cast<Loader*>(malloc(sizeof(Loader)));
  loader->event_loop = kova_event_loop_alloc();
  loader->queue = kova_message_queue_alloc(1, sizeof(LoaderMessage));
  loader->pubsub = kova_pubsub_alloc();
  loader->app = LoaderAppData{nullptr, nullptr, false};
  // Stands in when no tables were set: its zero counts let the lookup and the hooks run without
  // testing for null.
  static const LoaderTables kNoTables{nullptr, 0, nullptr, 0, ""};
  const LoaderTables* tables = loader_test_tables.load();
  if (tables == nullptr) tables = loader_build_tables.load();
  loader->tables = tables != nullptr ? tables : &kNoTables;
  kova_event_loop_subscribe_message_queue(loader->event_loop, loader->queue, KovaEventLoopEventIn, loader_on_message,
                                          loader);
  return loader;
}

// Receives the address of the hook's entry, not the hook, because C++ does not guarantee that a
// function pointer survives a trip through void*.
int32_t loader_hook_body(void* context) {
  (*static_cast<const TessandInternalOnStartHook*>(context))();
  return 0;
}

// All at once, then joined in table order: no request is served before the
// last hook has returned.
void loader_run_start_hooks(const LoaderTables* tables) {
  KOVA_LOG_I(TAG, "Executing system start hooks");
  const size_t count = tables->hook_count + loader_platform_hook_count;
  if (count > 0) {
    auto** threads = static_cast<KovaThread**>(malloc(count * sizeof(KovaThread*)));
    for (size_t i = 0; i < count; i++) {
      // Platform hooks follow those of the tables: with three table hooks, i = 3 picks platform
      // hook 0.
      const TessandInternalOnStartHook* hook =
          i < tables->hook_count ? &tables->hooks[i] : &loader_platform_hooks[i - tables->hook_count];
      threads[i] = kova_thread_alloc_ex("Hook thread", kHookStackSize, loader_hook_body,
                                        const_cast<TessandInternalOnStartHook*>(hook));
      kova_thread_start(threads[i]);
    }
    for (size_t i = 0; i < count; i++) {
      kova_thread_join(threads[i]);
      kova_thread_free(threads[i]);
    }
    free(threads);
  }
  KOVA_LOG_I(TAG, "All start hooks returned");
}

}  // namespace

// clang-format off
const LoaderHandler loader_handlers[LoaderMessageTypeMax] = {
    loader_start_handler,    loader_stop_handler,       loader_app_closed_handler,      loader_lock_handler,
    loader_unlock_handler,   loader_is_locked_handler,  loader_do_get_application_name, loader_do_send_custom_signal,
};
// clang-format on

const TessandInternalApplication* loader_find_application_by_name(const Loader* loader, const char* name) {
  // A name may match either the row's name or its appid, and the first matching row in table order
  // wins. The result points into the tables, which must therefore outlive its use.
  const LoaderTables* tables = loader->tables;
  for (size_t t = 0; t < tables->app_table_count; t++) {
    const LoaderAppTable& table = tables->app_tables[t];
    for (size_t i = 0; i < table.count; i++) {
      const TessandInternalApplication& row = table.rows[i];
      if (strcmp(name, row.name) == 0 || strcmp(name, row.appid) == 0) return &row;
    }
  }
  return nullptr;
}

void loader_start_handler(Loader* loader, LoaderMessage* message) {
  *message->status_value =
      loader_do_start(loader, message->start.name, message->start.args, message->start.error_message);
}

void loader_stop_handler(Loader* loader, LoaderMessage* message) {
  // Only the lock marker held: nothing runs that could be told to exit.
  if (!loader_is_app_running(loader)) {
    *message->status_value = LoaderStatusErrorAppNotRunning;
    return;
  }
  // The signal only asks the application to exit. The slot stays taken until the closing message
  // is handled, so a start right after a successful stop can still be refused.
  const bool accepted = kova_thread_signal(loader->app.thread, KovaSignalExit, nullptr);
  *message->status_value = accepted ? LoaderStatusOk : LoaderStatusErrorInternal;
}

void loader_app_closed_handler(Loader* loader, LoaderMessage*) {
  kova_check(loader_is_app_running(loader));
  KovaThread* thread = loader->app.thread;
  // The join comes before the cleanup: the application may use its arguments until its thread has
  // ended, and the return code must be read before the thread is freed.
  kova_thread_join(thread);
  KOVA_LOG_I(TAG, "App returned: %li", static_cast<long>(kova_thread_get_return_code(thread)));
  if (loader->app.args != nullptr) {
    free(loader->app.args);
    loader->app.args = nullptr;
  }
  if (loader->app.insomniac) {
    kova_hal_power_insomnia_exit();
    loader->app.insomniac = false;
  }
  kova_thread_free(thread);
  // Freed before the event goes out, so the slot is already empty when subscribers learn of the
  // stop.
  loader->app.thread = nullptr;
  KOVA_LOG_I(TAG, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
  LoaderEvent event{LoaderEventTypeApplicationStopped};
  kova_pubsub_publish(loader->pubsub, &event);
}

// The lock does not nest: a second attempt gets false, just as one made while an application runs.
void loader_lock_handler(Loader* loader, LoaderMessage* message) {
  const bool free_slot = loader->app.thread == nullptr;
  if (free_slot) loader->app.thread = loader_lock_marker();
  *message->bool_value = free_slot;
}

void loader_unlock_handler(Loader* loader, LoaderMessage*) {
  // Unlocking without holding the lock is a programming error, even while an application runs.
  kova_check(loader->app.thread == loader_lock_marker());
  loader->app.thread = nullptr;
}

// True for a running application as well as for a held lock.
void loader_is_locked_handler(Loader* loader, LoaderMessage* message) {
  *message->bool_value = loader->app.thread != nullptr;
}

// With no application running, the caller's string stays untouched and the answer is false.
void loader_do_get_application_name(Loader* loader, LoaderMessage* message) {
  *message->bool_value = false;
  if (!loader_is_app_running(loader)) return;
  kova_string_set_str(message->application_name, loader_running_name(loader));
  *message->bool_value = true;
}

void loader_do_send_custom_signal(Loader* loader, LoaderMessage* message) {
  *message->bool_value = false;
  if (!loader_is_app_running(loader)) return;
  *message->bool_value =
      kova_thread_signal(loader->app.thread, message->custom_signal.signal, message->custom_signal.arg);
}

// The strings need to live only until the return. An OK status means the application's thread was
// started, not that it has finished.
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, KovaString* error_message) {
  kova_check(name != nullptr);
  LoaderStatus status = LoaderStatusOk;
  LoaderMessage message{};
  message.type = LoaderMessageTypeStart;
  message.start = LoaderMessageStart{name, args, error_message};
  message.status_value = &status;
  loader_send(loader, &message);
  return status;
}

LoaderStatus loader_stop(Loader* loader) {
  LoaderStatus status = LoaderStatusOk;
  LoaderMessage message{};
  message.type = LoaderMessageTypeStop;
  message.status_value = &status;
  loader_send(loader, &message);
  return status;
}

bool loader_is_locked(Loader* loader) {
  bool locked = false;
  LoaderMessage message{};
  message.type = LoaderMessageTypeIsLocked;
  message.bool_value = &locked;
  loader_send(loader, &message);
  return locked;
}

bool loader_get_application_name(Loader* loader, KovaString* name) {
  kova_check(name != nullptr);
  bool found = false;
  LoaderMessage message{};
  message.type = LoaderMessageTypeGetApplicationName;
  message.application_name = name;
  message.bool_value = &found;
  loader_send(loader, &message);
  return found;
}

bool loader_send_signal(Loader* loader, uint32_t signal, void* arg) {
  bool answer = false;
  LoaderMessage message{};
  message.type = LoaderMessageTypeSendCustomSignal;
  message.custom_signal = LoaderMessageCustomSignal{signal, arg};
  message.bool_value = &answer;
  loader_send(loader, &message);
  return answer;
}

// Needs no message: the field is set in loader_alloc, before the record makes the loader
// reachable.
KovaPubSub* loader_get_pubsub(Loader* loader) {
  kova_check(loader != nullptr);
  return loader->pubsub;
}

int32_t loader_srv(void*) {
  Loader* loader = loader_alloc();
  // From here callers may open the record and queue requests; they are
  // served once the hooks have returned.
  kova_record_create(RECORD_LOADER, loader);
  loader_run_start_hooks(loader->tables);
  const char* autorun = loader->tables->autorun_app_name;
  if (autorun != nullptr && autorun[0] != '\0') {
    KOVA_LOG_I(TAG, "Starting autorun app: %s", autorun);
    // Called directly, since the event loop is not running yet and a queued request would never be
    // answered. A failure is logged and the service carries on.
    loader_do_start(loader, autorun, nullptr, nullptr);
  }
  kova_event_loop_run(loader->event_loop);
  return 0;
}

void loader_set_tables_for_tests(const LoaderTables* tables) { loader_test_tables.store(tables); }

void loader_set_tables(const LoaderTables* tables) { loader_build_tables.store(tables); }

// Looks at the build tables alone, even when test tables are set; without debug applications the
// result is an empty table.
LoaderAppTable loader_get_debug_apps(void) {
  const LoaderTables* tables = loader_build_tables.load();
  if (tables == nullptr || tables->debug_apps == nullptr) return LoaderAppTable{nullptr, 0};
  return *tables->debug_apps;
}

void loader_add_start_hook(TessandInternalOnStartHook hook) {
  // A platform that starts the firmware again (after a reset) adds them again.
  for (size_t i = 0; i < loader_platform_hook_count; i++)
    if (loader_platform_hooks[i] == hook) return;
  // A fifth different hook stops here. Hooks must be added before loader_run_start_hooks takes its
  // count, or that run leaves them out.
  kova_check(loader_platform_hook_count < kPlatformHooksMax);
  loader_platform_hooks[loader_platform_hook_count++] = hook;
}
