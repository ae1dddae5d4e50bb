/*
 * Runs threads on top of the kernel's tasks, with per-thread standard streams, flags, signals and
 * heap tracing. A record is set up while Stopped; start then creates a kernel task that enters
 * kova_thread_body, which runs the callback and queues the record. The loop in kova_thread_scrub
 * deletes the task and reports Stopped, after which the record can be changed or started again.
 * kova_thread_init creates that queue, so it has to run before a thread ends. Code acting on the
 * calling thread finds its record through a kernel thread-local slot.
 */
#include "kova/core/thread.h"

#include <cstring>

#include "kova/core/check.h"
#include "kova/core/hardware.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/message_queue.h"
#include "kova/core/thread_i.h"

#define TAG "KovaThread"

namespace {

constexpr size_t kThreadSlot = 1;  // kernel thread-local slot of the KovaThread
constexpr size_t kUserSlot = 0;
constexpr size_t kFlagsIndex = 1;  // notification index of the thread flags
constexpr size_t kMaxStack = 0x3FFFC;

KovaMessageQueue* kova_thread_scrub_message_queue = nullptr;

// Null in an interrupt, without a current task, and in tasks that kova_thread_body did not start,
// such as the kernel's idle task.
KovaThread* current_kova_thread() {
  KernelTask* task = kernel_task_current();
  if (task == nullptr || kernel_in_interrupt()) {
    return nullptr;
  }
  return static_cast<KovaThread*>(kernel_task_tls_get(task, kThreadSlot));
}

// The state is stored before the callback runs, so the callback sees the new value in the record.
// It runs in the caller's context: the starter for Starting, the thread itself for Running and
// Stopping, the scrub loop for Stopped.
void set_state(KovaThread* thread, KovaThreadState state) {
  thread->state = state;
  if (thread->state_callback != nullptr) {
    thread->state_callback(thread, state, thread->state_context);
  }
}

void check_stopped(const KovaThread* thread) {
  kova_check(thread != nullptr);
  kova_check(thread->state == KovaThreadStateStopped);
}

void common_init(KovaThread* thread) {
  thread->stop_reported = true;  // a thread never started is as stopped as it gets
  thread->output.buffer = kova_string_alloc();
  thread->input.unread_buffer = kova_string_alloc();
  const char* appid = "driver";
  // Before the kernel runs there is no parent to copy from. Later threads inherit the creator's
  // text, or get "unknown" if it has no record or no text.
  if (kova_kernel_is_running()) {
    KovaThread* parent = current_kova_thread();
    appid = parent != nullptr && parent->appid != nullptr ? parent->appid : "unknown";
  }
  thread->appid = strdup(appid);
  thread->priority = KovaThreadPriorityNormal;
  switch (kova_hardware_get()->heap_track_mode()) {
    case KovaHeapTrackModeAll: thread->heap_trace_enabled = true; break;
    // Tree mode hands tracing down: a thread is traced when the one that allocates it is.
    case KovaHeapTrackModeTree:
      if (KovaThread* parent = current_kova_thread(); parent != nullptr) {
        thread->heap_trace_enabled = parent->heap_trace_enabled;
      }
      break;
    default: break;
  }
}

// The old text is freed first, so the new one must not point into it. Null clears the field.
void replace_text(char** field, const char* text) {
  free(*field);
  *field = text != nullptr ? strdup(text) : nullptr;
}

// Sends the pending text in one write, then empties the buffer. With nothing pending, the callback
// is not called.
void stdout_flush(KovaThread* thread) {
  KovaString* line = thread->output.buffer;
  size_t size = kova_string_size(line);
  if (size == 0) {
    return;
  }
  if (thread->output.write_callback != nullptr) {
    thread->output.write_callback(kova_string_get_cstr(line), size, thread->output.context);
  } else {
    kova_log_tx(reinterpret_cast<const uint8_t*>(kova_string_get_cstr(line)), size);
  }
  kova_string_reset(line);
}

void stdout_target(KovaThread* thread, const char* data, size_t size) {
  if (thread->output.write_callback != nullptr) {
    thread->output.write_callback(data, size, thread->output.context);
  } else {
    kova_log_tx(reinterpret_cast<const uint8_t*>(data), size);
  }
}

void kova_thread_body(void* argument) {
  auto* thread = static_cast<KovaThread*>(argument);
  kova_check(thread != nullptr);
  // The slot must be empty at each start; kova_thread_scrub clears it after a run, which lets one
  // record be started again.
  kova_check(kernel_task_tls_get(kova_thread_task(thread), kThreadSlot) == nullptr);
  kernel_task_tls_set(kova_thread_task(thread), kThreadSlot, thread);

  kova_check(thread->state == KovaThreadStateStarting);
  set_state(thread, KovaThreadStateRunning);
  if (thread->heap_trace_enabled) {
    memmgr_heap_enable_thread_trace(thread);
  }
  thread->ret = thread->callback(thread->context);
  if (thread->is_service) {
    kova_crash("Service threads MUST NOT return");
  }
  if (thread->heap_trace_enabled) {
    kova_delay_ms(33);
    thread->heap_size = memmgr_heap_get_thread_memory(thread);
    const char* name = thread->name != nullptr ? thread->name : "Thread";
    // Traced memory still held after the callback has returned is logged as an error, a balance of
    // zero as information.
    kova_log_print_format(thread->heap_size == 0 ? KovaLogLevelInfo : KovaLogLevelError, TAG,
                          "%s allocation balance: %zu", name, thread->heap_size);
    memmgr_heap_disable_thread_trace(thread);
  }
  kova_check(thread->state == KovaThreadStateRunning);
  stdout_flush(thread);
  set_state(thread, KovaThreadStateStopping);
  // The queue stores the pointer itself, hence the address of the local variable. Once it is
  // queued, the scrub loop may delete this task at any moment, so nothing below may touch the
  // record. If all eight places are taken, the thread waits here.
  kova_check(kova_message_queue_put(kova_thread_scrub_message_queue, &thread, KovaWaitForever) == KovaStatusOk);
  // Null means the calling task. It stays parked until it is deleted; the crash below catches one
  // that is resumed instead.
  kernel_task_suspend(nullptr);
  kova_crash("You are doing it wrong");
}

// Serves the kernel's own idle and timer tasks. The size comes in bytes but is reported in 4-byte
// words: 512 becomes 128.
void task_memory(KernelTask** tcb, void** stack, uint32_t* stack_words, uint32_t bytes) {
  *tcb = static_cast<KernelTask*>(memmgr_alloc_from_pool(sizeof(KernelTask)));
  *stack = memmgr_alloc_from_pool(bytes);
  *stack_words = bytes / 4;
}

}  // namespace

void kova_thread_init(void) {
  kova_thread_scrub_message_queue = kova_message_queue_alloc(8, sizeof(KovaThread*));
  kernel_set_idle_task_memory_hook(
      [](KernelTask** tcb, void** stack, uint32_t* words) { task_memory(tcb, stack, words, 512); });
  kernel_set_timer_task_memory_hook(
      [](KernelTask** tcb, void** stack, uint32_t* words) { task_memory(tcb, stack, words, 1024); });
}

// Never returns. An ended thread stays at Stopping until this loop reaches it, so join depends on
// it running.
void kova_thread_scrub(void) {
  for (;;) {
    KovaThread* thread = nullptr;
    kova_check(kova_message_queue_get(kova_thread_scrub_message_queue, &thread, KovaWaitForever) == KovaStatusOk);
    kernel_task_delete(kova_thread_task(thread));
    // The control block lies inside the record, so its slot can still be read after the deletion.
    // The check confirms that the queued record and the task belong together.
    kova_check(kernel_task_tls_get(kova_thread_task(thread), kThreadSlot) == thread);
    kernel_task_tls_set(kova_thread_task(thread), kThreadSlot, nullptr);
    set_state(thread, KovaThreadStateStopped);
    thread->stop_reported = true;
  }
}

KovaThread* kova_thread_alloc(void) {
  auto* thread = static_cast<KovaThread*>(malloc(sizeof(KovaThread)));
  common_init(thread);
  return thread;
}

KovaThread* kova_thread_alloc_ex(const char* name, uint32_t stack_size, KovaThreadCallback callback, void* context) {
  KovaThread* thread = kova_thread_alloc();
  kova_thread_set_name(thread, name);
  kova_thread_set_stack_size(thread, stack_size);
  kova_thread_set_callback(thread, callback);
  kova_thread_set_context(thread, context);
  return thread;
}

KovaThread* kova_thread_alloc_service(const char* name, uint32_t stack_size, KovaThreadCallback callback,
                                      void* context) {
  // Record and stack come from the pool, not the heap, so they must not reach free();
  // kova_thread_free and kova_thread_set_stack_size therefore refuse services.
  auto* thread = static_cast<KovaThread*>(memmgr_alloc_from_pool(sizeof(KovaThread)));
  common_init(thread);
  thread->stack_buffer = static_cast<uint8_t*>(memmgr_alloc_from_pool(stack_size));
  thread->stack_size = stack_size;
  thread->is_service = true;
  kova_thread_set_name(thread, name);
  kova_thread_set_callback(thread, callback);
  kova_thread_set_context(thread, context);
  return thread;
}

void kova_thread_free(KovaThread* thread) {
  check_stopped(thread);
  kova_check(!thread->is_service);
  free(thread->name);
  free(thread->appid);
  free(thread->stack_buffer);
  kova_string_free(thread->output.buffer);
  kova_string_free(thread->input.unread_buffer);
  free(thread);
}

void kova_thread_set_name(KovaThread* thread, const char* name) {
  check_stopped(thread);
  replace_text(&thread->name, name);
}

void kova_thread_set_appid(KovaThread* thread, const char* appid) {
  check_stopped(thread);
  replace_text(&thread->appid, appid);
}

// Replaces the stack, which is allowed only while no task runs on it. The size is in bytes and
// must be a multiple of 4 up to kMaxStack: 2048 passes, 2050 stops at the check.
void kova_thread_set_stack_size(KovaThread* thread, size_t stack_size) {
  check_stopped(thread);
  kova_check(stack_size > 0 && stack_size <= kMaxStack && stack_size % 4 == 0);
  kova_check(!thread->is_service);
  free(thread->stack_buffer);
  thread->stack_buffer = static_cast<uint8_t*>(malloc(stack_size));
  thread->stack_size = stack_size;
}

void kova_thread_set_callback(KovaThread* thread, KovaThreadCallback callback) {
  check_stopped(thread);
  thread->callback = callback;
}

void kova_thread_set_context(KovaThread* thread, void* context) {
  check_stopped(thread);
  thread->context = context;
}

void kova_thread_set_priority(KovaThread* thread, KovaThreadPriority priority) {
  check_stopped(thread);
  kova_check(priority <= KovaThreadPriorityIsr);
  thread->priority = priority;
}

// Changes only the running task's priority in the kernel. The record keeps its own value, which
// the next start uses again.
void kova_thread_set_current_priority(KovaThreadPriority priority) {
  kova_check(priority <= KovaThreadPriorityIsr);
  kernel_task_priority_set(nullptr, priority);
}

void kova_thread_set_state_callback(KovaThread* thread, KovaThreadStateCallback callback) {
  check_stopped(thread);
  thread->state_callback = callback;
}

void kova_thread_set_state_context(KovaThread* thread, void* context) {
  check_stopped(thread);
  thread->state_context = context;
}

void kova_thread_set_signal_callback(KovaThread* thread, KovaThreadSignalCallback callback, void* context) {
  kova_check(thread != nullptr);
  kova_check(thread->state == KovaThreadStateStopped || thread == kova_thread_get_current());
  thread->signal_callback = callback;
  thread->signal_context = context;
}

KovaThreadSignalCallback kova_thread_get_signal_callback(const KovaThread* thread) {
  kova_check(thread != nullptr);
  return thread->signal_callback;
}

void kova_thread_enable_heap_trace(KovaThread* thread) {
  check_stopped(thread);
  thread->heap_trace_enabled = true;
}

void kova_thread_disable_heap_trace(KovaThread* thread) {
  check_stopped(thread);
  thread->heap_trace_enabled = false;
}

void kova_thread_start(KovaThread* thread) {
  check_stopped(thread);
  kova_check(thread->callback != nullptr && thread->stack_size != 0);
  // A true value left from the last run would let join return as soon as the state is Stopped,
  // while the scrub loop may still be in the state callback.
  thread->stop_reported = false;
  // Must come before the task is created: the new task may run at once, and its body checks for
  // Starting.
  set_state(thread, KovaThreadStateStarting);
  KernelTask* task =
      kernel_task_create_static(kova_thread_task(thread), thread->name, static_cast<uint32_t>(thread->stack_size / 4),
                                thread, thread->priority, thread->stack_buffer, kova_thread_body);
  kova_check(task == kova_thread_task(thread));
}

// Polls every two ticks without a time limit; a thread joining itself would never finish, hence
// the check. A thread that was never started passes at once, because common_init sets
// stop_reported.
bool kova_thread_join(KovaThread* thread) {
  kova_check(thread != nullptr && !thread->is_service);
  kova_check(thread != kova_thread_get_current());
  while (!(thread->state == KovaThreadStateStopped && thread->stop_reported)) {
    kova_delay_tick(2);
  }
  return true;
}

KovaThreadState kova_thread_get_state(const KovaThread* thread) {
  kova_check(thread != nullptr);
  return thread->state;
}

int32_t kova_thread_get_return_code(const KovaThread* thread) {
  check_stopped(thread);
  return thread->ret;
}

KovaThreadId kova_thread_get_id(KovaThread* thread) { return thread; }
size_t kova_thread_get_heap_size(const KovaThread* thread) { return thread->heap_size; }

// The handler runs in the caller's context, not in the target thread. False means no handler, or a
// handler that returned false.
bool kova_thread_signal(const KovaThread* thread, uint32_t signal, void* arg) {
  kova_check(thread != nullptr);
  if (thread->signal_callback == nullptr) {
    return false;
  }
  return thread->signal_callback(signal, arg, thread->signal_context);
}

KovaThread* kova_thread_get_current(void) { return current_kova_thread(); }
KovaThreadId kova_thread_get_current_id(void) { return kernel_task_current(); }

void kova_thread_yield(void) {
  kova_check(!kernel_in_interrupt());
  kernel_task_yield();
}

const char* kova_thread_get_name(KovaThreadId id) {
  if (id == nullptr || kernel_in_interrupt()) {
    return nullptr;
  }
  return kernel_task_name(static_cast<KernelTask*>(id));
}

// The text belongs to the record and is gone once the appid is replaced or the record is freed, so
// callers must not keep or free it.
const char* kova_thread_get_appid(KovaThreadId id) {
  if (id == nullptr || kernel_in_interrupt()) {
    return "system";
  }
  auto* thread = static_cast<KovaThread*>(kernel_task_tls_get(static_cast<KernelTask*>(id), kThreadSlot));
  return thread != nullptr && thread->appid != nullptr ? thread->appid : "system";
}

uint32_t kova_thread_get_stack_space(KovaThreadId id) {
  if (id == nullptr || kernel_in_interrupt()) {
    return 0;
  }
  return kernel_task_stack_high_water(static_cast<KernelTask*>(id)) * 4;
}

// Only slot 0 is open to callers; slot 1 holds the record pointer that current_kova_thread relies
// on.
void* kova_thread_local_storage_pointer_get(KovaThreadId id, size_t index) {
  kova_check(index == kUserSlot);
  return kernel_task_tls_get(static_cast<KernelTask*>(id), index);
}

void kova_thread_local_storage_pointer_set(KovaThreadId id, size_t index, void* value) {
  kova_check(index == kUserSlot);
  kernel_task_tls_set(static_cast<KernelTask*>(id), index, value);
}

uint32_t kova_thread_flags_set(KovaThreadId id, uint32_t flags) {
  // A flag with the error bit would make the returned value look like an error code.
  if (id == nullptr || (flags & KovaFlagError) != 0) {
    return KovaFlagErrorParameter;
  }
  auto* task = static_cast<KernelTask*>(id);
  uint32_t previous = 0;
  if (kernel_in_interrupt()) {
    bool woken = false;
    kernel_task_notify_from_isr(task, kFlagsIndex, flags, KernelNotifySetBits, &previous, &woken);
    kernel_yield_from_isr(woken);
  } else {
    kernel_task_notify(task, kFlagsIndex, flags, KernelNotifySetBits, &previous);
  }
  // The value right after the set: with 0x1 already there, setting 0x4 returns 0x5. The woken
  // thread may have cleared bits since.
  return previous | flags;
}

// Returns the flags as they were before clearing, even those not asked for, and clears only the
// requested ones. With 0x5 set and 0x3 requested, a wait for any flag returns 0x5 and leaves 0x4,
// while KovaFlagWaitAll goes on waiting for 0x2. A request for 0 is met at once with
// KovaFlagWaitAll and never without it.
uint32_t kova_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
  if (kernel_in_interrupt()) {
    return KovaFlagErrorISR;
  }
  if ((flags & KovaFlagError) != 0) {
    return KovaFlagErrorParameter;
  }
  KernelTask* self = kernel_task_current();
  bool all = (options & KovaFlagWaitAll) != 0;
  uint32_t start = kova_get_tick();
  for (;;) {
    uint32_t value = kernel_task_notify_value_clear(self, kFlagsIndex, 0);
    bool met = all ? (value & flags) == flags : (value & flags) != 0;
    if (met) {
      if ((options & KovaFlagNoClear) == 0) {
        kernel_task_notify_value_clear(self, kFlagsIndex, flags);
      }
      return value;
    }
    if (timeout == 0) {
      return KovaFlagErrorResource;
    }
    uint32_t left = KovaWaitForever;
    if (timeout != KovaWaitForever) {
      // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
      // gives 32.
      uint32_t elapsed = kova_get_tick() - start;
      if (elapsed >= timeout) {
        return KovaFlagErrorTimeout;
      }
      left = timeout - elapsed;
    }
    // The masks of 0 leave the flags alone. The result is not needed, as the loop reads the flags
    // again, and a wake-up by other flags waits only for the time left.
    kernel_task_notify_wait(kFlagsIndex, 0, 0, nullptr, left);
  }
}

static KovaThread* stdio_thread() {
  KovaThread* thread = current_kova_thread();
  kova_check(thread != nullptr);
  return thread;
}

void kova_thread_set_stdout_callback(KovaThreadStdoutWriteCallback callback, void* context) {
  KovaThread* thread = stdio_thread();
  // Without this flush, text pending for the old callback would go to the new one.
  stdout_flush(thread);
  thread->output.write_callback = callback;
  thread->output.context = context;
}

void kova_thread_set_stdin_callback(KovaThreadStdinReadCallback callback, void* context) {
  KovaThread* thread = stdio_thread();
  thread->input.read_callback = callback;
  thread->input.context = context;
}

KovaThreadStdoutWriteCallback kova_thread_get_stdout_callback(void) { return stdio_thread()->output.write_callback; }
KovaThreadStdinReadCallback kova_thread_get_stdin_callback(void) { return stdio_thread()->input.read_callback; }

size_t kova_thread_stdout_write(const char* data, size_t size) {
  KovaThread* thread = stdio_thread();
  if (data == nullptr || size == 0) {
    stdout_flush(thread);
    return 0;
  }
  if (data[size - 1] == '\n') {
    // Ends a line: one write, joined with what was pending.
    if (kova_string_size(thread->output.buffer) == 0) {
      stdout_target(thread, data, size);
    } else {
      for (size_t i = 0; i < size; ++i) kova_string_push_back(thread->output.buffer, data[i]);
      stdout_flush(thread);
    }
    return size;
  }
  // The last byte is not a newline here, so a tail stays pending: "ab\ncd" sends "ab\n" behind any
  // earlier text and keeps "cd".
  for (size_t i = 0; i < size; ++i) {
    kova_string_push_back(thread->output.buffer, data[i]);
    if (data[i] == '\n') {
      stdout_flush(thread);
    }
  }
  return size;
}

int32_t kova_thread_stdout_flush(void) {
  stdout_flush(stdio_thread());
  return 0;
}

size_t kova_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
  KovaThread* thread = stdio_thread();
  KovaString* unread = thread->input.unread_buffer;
  // Unread bytes come first and the callback fills the rest: with "abc" unread and size 5, n is 3
  // and the callback gets buffer + 3 with room for 2. It is called even when no room is left, so
  // it must accept a size of 0.
  size_t n = size < kova_string_size(unread) ? size : kova_string_size(unread);
  size_t more = 0;
  if (thread->input.read_callback != nullptr) {
    more = thread->input.read_callback(buffer + n, size - n, timeout, thread->input.context);
  }
  if (n > 0) {
    std::memcpy(buffer, kova_string_get_cstr(unread), n);
    kova_string_right(unread, n);
  }
  return n + more;
}

void kova_thread_stdin_unread(const char* data, size_t size) {
  KovaThread* thread = stdio_thread();
  // The old content is set aside and appended again: "cd" waiting plus "ab" put back gives "abcd".
  KovaString* rest = kova_string_alloc_set(thread->input.unread_buffer);
  kova_string_reset(thread->input.unread_buffer);
  for (size_t i = 0; i < size; ++i) kova_string_push_back(thread->input.unread_buffer, data[i]);
  kova_string_cat(thread->input.unread_buffer, rest);
  kova_string_free(rest);
}

const char* kova_thread_state_name(KernelTaskState state) {
  switch (state) {
    case KernelTaskStateRunning: return "Running";
    case KernelTaskStateReady: return "Ready";
    case KernelTaskStateBlocked: return "Blocked";
    case KernelTaskStateSuspended: return "Suspended";
    case KernelTaskStateDeleted: return "Deleted";
    case KernelTaskStateInvalid: return "Invalid";
  }
  return "?";
}
