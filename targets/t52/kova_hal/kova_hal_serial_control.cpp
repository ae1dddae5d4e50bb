/*
 * Serialises port ownership and log placement on one worker thread. The public calls check their
 * arguments, post a message and wait; the thread picks a handler from a table by message type,
 * runs it and then releases the caller. Since the handlers run only on that thread, they change
 * the port table and the log state without a mutex. The log does not mark its port as in use,
 * which is why that port can still be acquired.
 */
#include "kova_hal/kova_hal_serial_control.h"

#include "kova/core/api_call.h"
#include "kova/core/check.h"

namespace {

// Null until init has filled the record; the public calls test it to tell whether the control
// exists.
KovaHalSerialControl* kova_hal_serial_control;

constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kStackSize = 512;
constexpr uint32_t kLogMinBaudRate = 9600;
constexpr uint32_t kLogMaxBaudRate = 4'000'000;

void log_callback(const uint8_t* data, size_t size, void* context) {
  // Polled from the logging thread: a stalled port stalls the logger.
  kova_hal_serial_tx(static_cast<KovaHalSerialHandle*>(context), data, size, KovaWaitForever);
}

// Moves the log from the port that carries it (if any) to `target` (none:
// the log goes silent).
void log_set_handle(KovaHalSerialHandle* target) {
  KovaHalSerialControl* control = kova_hal_serial_control;
  // A port already carrying the log is shut down even when `target` is the same port, so that a
  // new rate takes effect through a fresh init.
  if (control->log_serial != nullptr) {
    // The handler goes first: a log line arriving after the deinit would otherwise be sent to a
    // port that is down.
    kova_log_remove_handler(control->log_handler);
    kova_hal_serial_deinit(control->log_serial);
    control->log_serial = nullptr;
  }
  if (target == nullptr) {
    return;
  }
  control->log_serial = target;
  kova_hal_serial_init(target, control->log_config_serial_baud_rate);
  control->log_handler = KovaLogHandler{log_callback, target};
  // Registered only once the port runs. The record stays in the control because removal needs it
  // again.
  kova_log_add_handler(control->log_handler);
}

bool handle_stop(void*, void*) { return false; }

bool handle_acquire(void* input, void* output) {
  KovaHalSerialControl* control = kova_hal_serial_control;
  KovaHalSerialId id = *static_cast<KovaHalSerialId*>(input);
  auto** result = static_cast<KovaHalSerialHandle**>(output);
  KovaHalSerialHandle* handle = &control->handles[id];
  if (handle->in_use) {
    *result = nullptr;
    return true;
  }
  // The log has to leave before the handle is given out, since the new owner initialises the port
  // itself.
  if (id == control->log_config_serial_id) {
    log_set_handle(nullptr);
  }
  handle->in_use = true;
  *result = handle;
  return true;
}

bool handle_release(void* input, void*) {
  KovaHalSerialControl* control = kova_hal_serial_control;
  KovaHalSerialHandle* handle = *static_cast<KovaHalSerialHandle**>(input);
  kova_assert(handle->in_use);
  kova_hal_serial_deinit(handle);
  handle->in_use = false;
  // With the log configured for port 2 at 115,200 baud, releasing port 2 reopens it there at
  // 115,200, while releasing port 1 leaves the log alone. Id and rate are read now, so a change
  // made during the hold counts.
  if (handle->id == control->log_config_serial_id) {
    log_set_handle(handle);
  }
  return true;
}

bool handle_in_use(void* input, void* output) {
  KovaHalSerialId id = *static_cast<KovaHalSerialId*>(input);
  *static_cast<bool*>(output) = kova_hal_serial_control->handles[id].in_use;
  return true;
}

bool handle_logging(void* input, void*) {
  KovaHalSerialControl* control = kova_hal_serial_control;
  const auto* config = static_cast<const KovaHalSerialControlMessageInputLogging*>(input);
  control->log_config_serial_id = config->id;
  control->log_config_serial_baud_rate = config->baud_rate;
  KovaHalSerialHandle* target = nullptr;
  // KovaHalSerialIdMax fails the first test, so the table is not indexed with it. A port in use
  // gives no target either, but the stored configuration brings the log there on release.
  if (config->id < KovaHalSerialIdMax && !control->handles[config->id].in_use) {
    target = &control->handles[config->id];
  }
  log_set_handle(target);
  return true;
}

using MessageHandler = bool (*)(void* input, void* output);
// Indexed by message type, so the order must follow the enum: 1 is acquire, 4 is logging.
constexpr MessageHandler kova_hal_serial_control_handlers[] = {
    handle_stop, handle_acquire, handle_release, handle_in_use, handle_logging,
};

int32_t kova_hal_serial_control_thread(void* context) {
  auto* control = static_cast<KovaHalSerialControl*>(context);
  bool keep = true;
  while (keep || kova_message_queue_get_count(control->queue) > 0) {
    KovaHalSerialControlMessage message;
    kova_check(kova_message_queue_get(control->queue, &message, KovaWaitForever) == KovaStatusOk);
    kova_check(message.type < std::size(kova_hal_serial_control_handlers));
    keep = kova_hal_serial_control_handlers[message.type](message.input, message.output);
    // Must come last: the input and output point into the waiting caller's stack frame, which may
    // be gone once it wakes.
    if (message.api_lock != nullptr) {
      api_lock_unlock(message.api_lock);
    }
  }
  return 0;
}

void send_and_wait(KovaHalSerialControlMessageType type, void* input, void* output) {
  KovaHalSerialControlMessage message{type, nullptr, input, output};
  kova_api_call(kova_hal_serial_control->queue, &message, &KovaHalSerialControlMessage::api_lock);
}

}  // namespace

void kova_hal_serial_control_init(void) {
  kova_check(kova_hal_serial_control == nullptr);
  auto* control = static_cast<KovaHalSerialControl*>(malloc(sizeof(KovaHalSerialControl)));
  for (uint8_t i = 0; i < KovaHalSerialIdMax; ++i) {
    control->handles[i] = KovaHalSerialHandle{static_cast<KovaHalSerialId>(i), false};
  }
  control->queue = kova_message_queue_alloc(kQueueLength, sizeof(KovaHalSerialControlMessage));
  control->thread =
      kova_thread_alloc_service("SerialControlDriver", kStackSize, kova_hal_serial_control_thread, control);
  kova_thread_set_priority(control->thread, KovaThreadPriorityHighest);
  control->log_config_serial_id = KovaHalSerialIdMax;
  // The handlers reach the record through this global, not through the thread's context, so it is
  // set before the thread starts.
  kova_hal_serial_control = control;
  kova_thread_start(control->thread);
}

KovaHalSerialHandle* kova_hal_serial_control_acquire(KovaHalSerialId serial_id) {
  kova_check(kova_hal_serial_control != nullptr);
  kova_check(serial_id < KovaHalSerialIdMax);
  KovaHalSerialHandle* handle = nullptr;
  send_and_wait(KovaHalSerialControlMessageTypeAcquire, &serial_id, &handle);
  return handle;
}

void kova_hal_serial_control_release(KovaHalSerialHandle* handle) {
  kova_check(handle != nullptr);
  kova_check(kova_hal_serial_control != nullptr);
  send_and_wait(KovaHalSerialControlMessageTypeRelease, &handle, nullptr);
}

bool kova_hal_serial_control_is_in_use(KovaHalSerialId serial_id) {
  kova_check(kova_hal_serial_control != nullptr);
  kova_check(serial_id < KovaHalSerialIdMax);
  bool in_use = false;
  send_and_wait(KovaHalSerialControlMessageTypeInUse, &serial_id, &in_use);
  return in_use;
}

void kova_hal_serial_control_set_logging_config(KovaHalSerialId serial_id, uint32_t baud_rate) {
  kova_check(serial_id <= KovaHalSerialIdMax);
  // Checked even when the id turns the log off, so that call needs a valid rate too.
  kova_check(baud_rate >= kLogMinBaudRate && baud_rate <= kLogMaxBaudRate);
  if (kova_hal_serial_control == nullptr) {
    return;
  }
  kova_check(kova_hal_serial_is_baud_rate_supported(nullptr, baud_rate));
  KovaHalSerialControlMessageInputLogging config{serial_id, baud_rate};
  send_and_wait(KovaHalSerialControlMessageTypeLogging, &config, nullptr);
}
