// The preemptive kernel: one simulated processor over a host thread. These
// are the RTOS calls the firmware's kernel wrappers make; the host platform
// and tests drive a run through kernel/kernel_controller.h.
//
// How it works. Every task is a fiber on one host thread, the processor's,
// and only the task the scheduler names "current" runs. One kernel lock
// guards the kernel's state. A switch names the next task current and
// switches stacks in user space, without a system call. A task gives up the
// processor only inside a kernel call: it
// blocks, yields, readies a higher-priority task, or meets an interrupt point
// (any kernel entry, leaving a critical section, resuming the scheduler) at
// which a pending interrupt or an expired time-out has readied someone more
// urgent. The highest-priority ready task runs; among equals the one that has
// waited longest. A task preempted by a more urgent one keeps its place at the
// head of its priority.
//
// Interrupts are entries in a pending set raised by peripheral models from any
// host thread. One runs at the next interrupt point of the processor (in the
// running task, or the idle task when nothing else is ready), in interrupt
// context, while the interrupted task waits. Masked interrupts stay pending.
//
// One clock drives everything: nanoseconds since start, a 1 ms tick derived
// from it, and a queue of timed entries (task time-outs and the callbacks of
// peripheral models). In real-time mode the clock follows the host's monotonic
// clock and the idle task sleeps until the next entry. In virtual-time mode no
// time passes while code runs; the idle task jumps to the next entry as soon as
// nothing is ready, so every run is the same. A controller (a test or the
// simulator) may hold virtual time back and release it in steps.
//
// Control blocks live in memory the caller provides; the handle of an object
// is the address of that memory. A task's host-side state lives apart from its
// control block, so a deleted task's block stays readable.
//
// Deleted tasks never unwind. The fiber of a deleted task (and every fiber of
// a run ended by kernel_shutdown or kernel_init) is never switched to again:
// nothing more runs in the task's frames, and no destructor of the task's
// stack objects runs, as on the device, where the stack memory is simply
// taken back. The next task creation or kernel_init frees its stack, so
// memory stays bounded however many tasks come and go. A task that is
// running when its run is shut down leaves at its next kernel call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

using KernelTick = uint32_t;
constexpr KernelTick kKernelWaitForever = 0xFFFFFFFFu;
constexpr uint32_t kKernelTickHz = 1000;
constexpr uint8_t kKernelMaxPriority = 31;
constexpr size_t kKernelNameLength = 32;  // with the terminator
constexpr size_t kKernelTlsSlots = 3;
constexpr size_t kKernelNotifyIndices = 3;
constexpr uint32_t kKernelEventBits = 0x00FFFFFFu;
// Interrupts of this priority number and above (less urgent) are masked by
// kernel critical sections; those below may never call the kernel.
constexpr uint8_t kKernelMaxSyscallPriority = 5;

struct KernelTask;
struct KernelTaskList {
  KernelTask* head;
  KernelTask* tail;
};

enum KernelTaskState : uint8_t {
  KernelTaskStateRunning,
  KernelTaskStateReady,
  KernelTaskStateBlocked,
  KernelTaskStateSuspended,
  KernelTaskStateDeleted,
  KernelTaskStateInvalid,
};

using KernelTaskFunction = void (*)(void* arg);

// Task control block. The fields are the kernel's own.
struct KernelTask {
  uint32_t magic;
  char name[kKernelNameLength];
  uint8_t priority;       // effective (raised by priority inheritance)
  uint8_t base_priority;  // as set
  KernelTaskState state;
  uint8_t wake_reason;
  uint32_t number;
  uint32_t stack_words;
  void* stack;
  void* tls[kKernelTlsSlots];
  uint32_t notify_value[kKernelNotifyIndices];
  uint8_t notify_state[kKernelNotifyIndices];
  uint8_t notify_waiting_index;
  KernelTask* list_next;
  KernelTask* list_prev;
  KernelTaskList* list_owner;
  KernelTask* all_next;
  KernelTask* all_prev;
  bool has_timeout;
  uint64_t timeout_time;
  uint64_t timeout_seq;
  uint32_t event_bits;
  uint32_t event_result;
  uint8_t event_flags;
  uint32_t mutexes_held;
  uint32_t critical_nesting;
  uint64_t runtime_ns;
  uint64_t switched_in_ns;
  uintptr_t stack_top_host;
  uintptr_t stack_low_host;
  KernelTaskFunction function;
  void* argument;
  void* host;
  const char* waiting_on;  // while blocked: "queue", "mutex", "delay", ...
  const void* waiting_object;
};

struct KernelQueue {
  uint32_t magic;
  uint8_t* storage;
  uint32_t length;
  uint32_t item_size;
  uint32_t head;
  uint32_t count;
  KernelTaskList senders;
  KernelTaskList receivers;
};

struct KernelMutex {
  uint32_t magic;
  bool recursive;
  KernelTask* owner;
  uint32_t depth;
  KernelTaskList waiters;
};

struct KernelSemaphore {
  uint32_t magic;
  uint32_t max_count;
  uint32_t count;
  KernelTaskList waiters;
};

struct KernelEventGroup {
  uint32_t magic;
  uint32_t bits;
  KernelTaskList waiters;
};

struct KernelStreamBuffer {
  uint32_t magic;
  uint8_t* storage;
  size_t size;
  size_t trigger_level;
  size_t head;
  size_t count;
  KernelTaskList sender;
  KernelTaskList receiver;
};

struct KernelTimer;
using KernelTimerCallback = void (*)(KernelTimer* timer);
struct KernelTimer {
  uint32_t magic;
  const char* name;
  KernelTick period;
  bool auto_reload;
  bool active;
  void* id;
  KernelTimerCallback callback;
  uint64_t expiry;  // in ticks, never wraps
  KernelTimer* next;
};

// ---- Scheduler and hooks ------------------------------------------------

// The firmware's start-up runs in the calling host thread from now on.
void kernel_reset_context_enter();

// Starts the scheduler: creates the idle task "(-_-)" and the timer task
// "TimersSrv" and hands the processor to the most urgent task. The calling
// host thread then waits until kernel_shutdown and returns.
void kernel_scheduler_start();

enum KernelSchedulerState : uint8_t {
  KernelSchedulerNotStarted,
  KernelSchedulerRunning,
  KernelSchedulerSuspended,
};
KernelSchedulerState kernel_scheduler_state();
bool kernel_scheduler_running();
// Nestable: while suspended, no task switch happens; interrupts still run.
void kernel_suspend_all();
void kernel_resume_all();

// Memory for the idle and timer tasks, from the core runtime.
using KernelTaskMemoryHook = void (*)(KernelTask** tcb, void** stack, uint32_t* stack_words);
void kernel_set_idle_task_memory_hook(KernelTaskMemoryHook hook);
void kernel_set_timer_task_memory_hook(KernelTaskMemoryHook hook);
// Called when a kernel check fails; it should not return.
using KernelAssertHook = void (*)(const char* file, int line);
void kernel_set_assert_hook(KernelAssertHook hook);

// The port's hooks, called where the device's kernel port calls them; set
// for each run (kernel_init clears them):
// - `idle_sleep(expected_idle_ticks)`: by the idle task, kernel unlocked,
//   each time it finds nothing to run and lets time pass (jumps or waits);
//   kKernelWaitForever when no time-out is due.
// - `tick()`: the tick interrupt, in interrupt context (exception 15), once
//   for every tick that passes while the scheduler runs; ticks that pass
//   while interrupts are masked are delivered when they are unmasked.
// - `task_switched_in(stack)`: at every task switch, in the incoming task
//   before it runs on, with the lowest address of its device stack (tasks
//   without one are skipped). Kernel unlocked.
using KernelIdleHook = void (*)(uint32_t expected_idle_ticks);
using KernelTickHook = void (*)(void);
using KernelTaskSwitchHook = void (*)(void* stack);
struct KernelPortHooks {
  KernelIdleHook idle_sleep;
  KernelTickHook tick;
  KernelTaskSwitchHook task_switched_in;
};
void kernel_set_port_hooks(const KernelPortHooks* hooks);

// Stacks. Each task runs on a host stack of its declared size times
// kKernelStackScale (x86-64 code and the host's C library take several
// times the stack of the device's Thumb code; the sanitizer build's red
// zones four times more again), plus kKernelInterruptStackBytes: interrupt
// handlers and the host's peripheral models run on the interrupted task's
// host stack, where the device has a main stack of its own for them. The
// stack is painted at the start; the high-water figure is read from the
// paint and scaled back by kKernelStackScale. Below the stack lies a guard
// that no code may touch: a task that runs into it ends the run. The kernel
// then writes "kernel: task \"NAME\" ran past its stack" on standard error
// and calls the overflow hook (kernel_controller.h) in the faulting task's host thread (on a
// signal stack of its own, kernel unlocked) with the address where the
// device's stack guard would be. The hook raises the memory-management
// fault as that guard would; the kernel takes raised faults at once and
// whatever the mask, in interrupt context. Without a hook, or when the
// fault handler returns, the process aborts.
#ifdef TAVO_SANITIZE
constexpr uint32_t kKernelStackScale = 32;
#else
constexpr uint32_t kKernelStackScale = 8;
#endif
constexpr uint32_t kKernelInterruptStackBytes = 32 * 1024 * (kKernelStackScale / 8);

// ---- Clock ---------------------------------------------------------------

KernelTick kernel_tick_count();

// ---- Tasks ---------------------------------------------------------------

// Creates a ready task in `tcb`; the name is cut to 31 characters. Returns
// `tcb`. Before the scheduler runs the task waits for it.
KernelTask* kernel_task_create_static(KernelTask* tcb, const char* name, uint32_t stack_words, void* argument,
                                      uint8_t priority, void* stack, KernelTaskFunction function);
// Deletes a task; null deletes the caller. The control block stays readable.
void kernel_task_delete(KernelTask* task);
// The running task (in an interrupt: the interrupted one); null before the
// scheduler and outside tasks.
KernelTask* kernel_task_current();
void kernel_task_yield();
void kernel_task_delay(KernelTick ticks);
// Null suspends the caller.
void kernel_task_suspend(KernelTask* task);
void kernel_task_resume(KernelTask* task);
uint8_t kernel_task_priority_get(const KernelTask* task);
void kernel_task_priority_set(KernelTask* task, uint8_t priority);  // null: the caller
const char* kernel_task_name(const KernelTask* task);
KernelTaskState kernel_task_state(const KernelTask* task);
void* kernel_task_tls_get(const KernelTask* task, size_t index);
void kernel_task_tls_set(KernelTask* task, size_t index, void* value);
// Least free stack ever seen, in words of the device's stack.
uint32_t kernel_task_stack_high_water(const KernelTask* task);
size_t kernel_task_count();
struct KernelTaskSnapshot {
  KernelTask* handle;
  const char* name;
  uint32_t number;
  uint8_t priority;
  uint8_t base_priority;
  KernelTaskState state;
  uint64_t runtime_us;
  void* stack_base;
  uint32_t stack_words;
  uint32_t stack_high_water;  // words
};
// Fills up to `capacity` entries; returns how many tasks exist.
size_t kernel_task_snapshot(KernelTaskSnapshot* out, size_t capacity, uint64_t* total_runtime_us);

// ---- Task notifications ----------------------------------------------------

enum KernelNotifyAction : uint8_t {
  KernelNotifyNoAction,
  KernelNotifySetBits,
  KernelNotifyIncrement,
  KernelNotifyOverwrite,
  KernelNotifyNoOverwrite,
};
// Returns false only for NoOverwrite on a value not yet taken. `previous`
// (may be null) gets the value before the action.
bool kernel_task_notify(KernelTask* task, size_t index, uint32_t value, KernelNotifyAction action, uint32_t* previous);
bool kernel_task_notify_from_isr(KernelTask* task, size_t index, uint32_t value, KernelNotifyAction action,
                                 uint32_t* previous, bool* woken);
// Waits for a notification on `index`. Returns true when one arrived.
bool kernel_task_notify_wait(size_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                             KernelTick timeout);
// Counting form: waits for a non-zero value, returns it, then clears it or
// takes one.
uint32_t kernel_task_notify_take(size_t index, bool clear, KernelTick timeout);
// Drops a pending notification; true when there was one.
bool kernel_task_notify_state_clear(KernelTask* task, size_t index);
// Clears `bits` of the value; returns the value before.
uint32_t kernel_task_notify_value_clear(KernelTask* task, size_t index, uint32_t bits);

// ---- Critical sections and interrupts --------------------------------------

// Task form, nestable per task.
void kernel_critical_enter();
void kernel_critical_exit();
// Interrupt and masked-code form: raise the mask, restore it.
uint32_t kernel_interrupt_mask_raise();
void kernel_interrupt_mask_restore(uint32_t previous);
void kernel_interrupts_disable();
void kernel_interrupts_enable();
bool kernel_in_interrupt();
uint32_t kernel_active_exception();  // 0 outside interrupts
bool kernel_interrupts_masked();
// Every interrupt held off (kernel_interrupts_disable), not only those the
// kernel's mask covers.
bool kernel_interrupts_disabled();
// Asks for a task switch when the running handler returns.
void kernel_yield_from_isr(bool woken);

// ---- Queues ----------------------------------------------------------------

KernelQueue* kernel_queue_create_static(KernelQueue* queue, uint32_t length, uint32_t item_size, uint8_t* storage);
void kernel_queue_delete(KernelQueue* queue);
bool kernel_queue_send(KernelQueue* queue, const void* item, KernelTick timeout);
bool kernel_queue_send_from_isr(KernelQueue* queue, const void* item, bool* woken);
bool kernel_queue_receive(KernelQueue* queue, void* item, KernelTick timeout);
bool kernel_queue_receive_from_isr(KernelQueue* queue, void* item, bool* woken);
uint32_t kernel_queue_count(const KernelQueue* queue);
uint32_t kernel_queue_space(const KernelQueue* queue);

// ---- Mutexes (priority inheritance) ----------------------------------------

KernelMutex* kernel_mutex_create_static(KernelMutex* mutex, bool recursive);
void kernel_mutex_delete(KernelMutex* mutex);
bool kernel_mutex_take(KernelMutex* mutex, KernelTick timeout);
// False when the caller is not the owner.
bool kernel_mutex_give(KernelMutex* mutex);
KernelTask* kernel_mutex_owner(const KernelMutex* mutex);

// ---- Semaphores ------------------------------------------------------------

KernelSemaphore* kernel_semaphore_create_static(KernelSemaphore* semaphore, uint32_t max_count, uint32_t initial_count);
void kernel_semaphore_delete(KernelSemaphore* semaphore);
bool kernel_semaphore_take(KernelSemaphore* semaphore, KernelTick timeout);
bool kernel_semaphore_give(KernelSemaphore* semaphore);
bool kernel_semaphore_take_from_isr(KernelSemaphore* semaphore, bool* woken);
bool kernel_semaphore_give_from_isr(KernelSemaphore* semaphore, bool* woken);
uint32_t kernel_semaphore_count(const KernelSemaphore* semaphore);

// ---- Event groups (24 bits) --------------------------------------------------

KernelEventGroup* kernel_event_group_create_static(KernelEventGroup* group);
void kernel_event_group_delete(KernelEventGroup* group);
// Returns the bits after the set (waiters released by it may have cleared some).
uint32_t kernel_event_group_set(KernelEventGroup* group, uint32_t bits);
// Returns the bits before the clear.
uint32_t kernel_event_group_clear(KernelEventGroup* group, uint32_t bits);
// Deferred to the timer task; false when its queue is full.
bool kernel_event_group_set_from_isr(KernelEventGroup* group, uint32_t bits, bool* woken);
bool kernel_event_group_clear_from_isr(KernelEventGroup* group, uint32_t bits);
uint32_t kernel_event_group_get(const KernelEventGroup* group);
// Waits for any (or all) of `bits`. Returns the bits when the wait ended;
// `satisfied` tells whether the condition held.
uint32_t kernel_event_group_wait(KernelEventGroup* group, uint32_t bits, bool clear_on_exit, bool wait_all,
                                 KernelTick timeout, bool* satisfied);

// ---- Stream buffers (one reader, one writer) -------------------------------

// `storage` holds `size` bytes, all usable.
KernelStreamBuffer* kernel_stream_buffer_create_static(KernelStreamBuffer* buffer, size_t size, size_t trigger_level,
                                                       uint8_t* storage);
void kernel_stream_buffer_delete(KernelStreamBuffer* buffer);
// Waits (up to `timeout`) for room for all of `length`, then copies what fits.
size_t kernel_stream_buffer_send(KernelStreamBuffer* buffer, const void* data, size_t length, KernelTick timeout);
size_t kernel_stream_buffer_send_from_isr(KernelStreamBuffer* buffer, const void* data, size_t length, bool* woken);
// Waits (up to `timeout`) while empty; a blocked reader wakes once the
// trigger level is reached. Copies what is there, up to `length`.
size_t kernel_stream_buffer_receive(KernelStreamBuffer* buffer, void* data, size_t length, KernelTick timeout);
size_t kernel_stream_buffer_receive_from_isr(KernelStreamBuffer* buffer, void* data, size_t length, bool* woken);
size_t kernel_stream_buffer_bytes_available(const KernelStreamBuffer* buffer);
size_t kernel_stream_buffer_spaces_available(const KernelStreamBuffer* buffer);

// ---- Software timers (callbacks in the timer task) ---------------------------

// Created dormant.
KernelTimer* kernel_timer_create_static(KernelTimer* timer, const char* name, KernelTick period, bool auto_reload,
                                        void* id, KernelTimerCallback callback);
// Commands go through the timer task's queue; `timeout` bounds the wait for
// room in it. Start (and a change of period) count from the call.
bool kernel_timer_start(KernelTimer* timer, KernelTick timeout);
bool kernel_timer_stop(KernelTimer* timer, KernelTick timeout);
bool kernel_timer_change_period(KernelTimer* timer, KernelTick period, KernelTick timeout);
bool kernel_timer_delete(KernelTimer* timer, KernelTick timeout);
void* kernel_timer_get_id(const KernelTimer* timer);
bool kernel_timer_is_active(const KernelTimer* timer);
KernelTick kernel_timer_get_period(const KernelTimer* timer);
// Runs `function(p1, p2)` in the timer task, in order with timer commands.
using KernelPendedFunction = void (*)(void* p1, uint32_t p2);
bool kernel_timer_pend_call(KernelPendedFunction function, void* p1, uint32_t p2, KernelTick timeout);
bool kernel_timer_pend_call_from_isr(KernelPendedFunction function, void* p1, uint32_t p2, bool* woken);
