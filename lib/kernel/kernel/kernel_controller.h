// The kernel's controller: the calls of the host platform and of tests,
// which the firmware never makes (it includes kernel/kernel.h only). A
// controller (a test, the simulator) sets a run up, starts it and releases
// virtual time in steps; the peripheral models put their timed events on the
// device's clock, spend processor time at register accesses and raise
// interrupts; the host's readers of outside input open input sources.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kernel/kernel.h"

// ---- Set-up and runs -------------------------------------------------------

struct KernelConfig {
  bool virtual_time;
  // Virtual time only: hold the clock until a controller releases it with
  // kernel_run_for / kernel_run_until. Without it virtual time runs freely.
  bool controlled;
  // Host time a task may run without entering the kernel before it is
  // reported as stalling the simulated processor; 0: kKernelStallBudgetMs.
  uint32_t stall_budget_ms;
  // Host time device time may stand still in virtual time, held by an input
  // source, before the hold is reported; 0: kKernelHoldReportMs.
  uint32_t hold_report_ms;
};

// Nothing is silent.
// - A task that runs longer than the stall budget (host time) without a
//   kernel call gets a report on standard error: "kernel: task \"NAME\" has
//   run N ms without entering the kernel: it stalls the simulated
//   processor". Where it can, and while there is work for it (a pending
//   interrupt, a due entry, a more urgent ready task), the kernel then takes
//   the tick as the device's tick interrupt would: a signal to the task's
//   host thread runs due entries and pending interrupts there and hands the
//   processor to a more urgent ready task. It cannot while the task is inside the kernel,
//   masks interrupts or has the scheduler suspended; and a task stopped
//   inside a host library call that holds a host lock (the host's malloc,
//   stdio) could block the next task that needs that lock.
// - In free-running virtual time, all tasks blocked for ever (no ready task,
//   no pending interrupt, no timed entry, no open input source) is a
//   deadlock: a report of each task's state and what it waits on, then the
//   process ends with kKernelExitDeadlock. (A controller may still act in
//   controlled time, and host threads may in real time.)
// - In virtual time, device time that stands still for the hold report's
//   span of host time while an input source holds it, the processor idle
//   (and a controller, if any, asking for more), is reported once on
//   standard error: "kernel: device time has stood at N ms for S s, held by
//   \"NAME\"", then kernel_report_state. The run goes on: the source may
//   still let go. A source waiting for a person (kernel_input_hold_waiting)
//   is not reported; nothing is wrong while nobody types.
constexpr uint32_t kKernelStallBudgetMs = 2000;
constexpr uint32_t kKernelHoldReportMs = 30'000;
constexpr int kKernelExitDeadlock = 87;

// Resets the kernel. Call once before anything else, from the host thread
// that plays the processor's reset context. Tasks of an earlier kernel left
// by kernel_shutdown leave at their next turn without unwinding.
void kernel_init(const KernelConfig* config);

// Starts the scheduler as kernel_scheduler_start does (kernel/kernel.h),
// but returns at once; the caller becomes a controller.
void kernel_scheduler_start_detached();
// Ends every task of the run (their fibers leave) and wakes the thread
// waiting in kernel_scheduler_start. Returns once the task that was running
// has reached its next turn and left (at most 2 s of host time), so that
// the caller may free what the run used. For tests and the simulator's end
// of run.
void kernel_shutdown();
// Writes the simulated processor's state to `out`: device time, the clock's
// mode, each task with what it waits on, the open input sources with their
// holds, and the next timed entry. Any host thread; gives up, saying so,
// when the kernel lock stays taken.
void kernel_report_state(FILE* out);

// Controller calls (from a host thread that is not a task). Virtual time:
// release the clock by `ms` and return once everything due in that span has
// run and the system waits. Real time: wait that long.
void kernel_run_for(uint64_t ms);
// Runs until device time `device_ms`, counted from the start of device time
// (not from the call), and returns as kernel_run_for does. Called before the
// scheduler starts, it first waits for the start. A simulator's run length
// uses this, so that where a run ends never depends on host timing.
void kernel_run_to(uint64_t device_ms);
// Waits (host thread) until the scheduler of this run has started, or the
// run was shut down.
void kernel_wait_started();
// Runs until no task is ready and no interrupt is pending, without moving time.
void kernel_run_until_idle();
// Runs, checking `condition` each time the system waits, until it holds
// (true) or `max_ms` of clock time have passed (false).
bool kernel_run_until(bool (*condition)(void* context), void* context, uint64_t max_ms);
// Task switches of this run: each hands the processor from one task to another.
uint64_t kernel_task_switch_count();

// ---- The device's clock, for the peripheral models -------------------------

using KernelClockCallback = void (*)(void* context);
uint64_t kernel_clock_now_ns();
bool kernel_clock_is_virtual();
// The time up to which the clock's entries have run as the caller sees it:
// now in a task; in a handler, where entries wait for its return, the time
// they last ran; in an entry, that entry's time. A model that keeps no entry
// while nothing would notice it works its state out up to here.
uint64_t kernel_clock_due_ns();
// Runs `callback` once the clock reaches `at_ns`, outside any task, with the
// kernel unlocked; it may raise interrupts and schedule further entries.
uint64_t kernel_clock_schedule(uint64_t at_ns, KernelClockCallback callback, void* context);
void kernel_clock_cancel(uint64_t id);
// Running code spends `ns` of processor time (virtual time moves on; in real
// time nothing happens). An interrupt point when called from a task. It ends
// the calling thread's register access (kernel_clock_access_begin).
void kernel_clock_consume(uint64_t ns);
// A register access: on the calling thread, from here to its
// kernel_clock_consume, the clock stands at one instant. In real time the
// host clock is read once for the access, by its model's first
// kernel_clock_now_ns or else by the consume. Nothing in between may enter
// the kernel otherwise (a model only schedules entries and raises lines).
inline void kernel_clock_access_begin();
// Spends up to `max_steps` steps of `step_ns`, as that many
// kernel_clock_consume calls would, but returns after the first step at
// which an interrupt or another task may have run (an entry or the tick due,
// an interrupt pending, a more urgent task ready): a polling loop that only
// an interrupt can end, in a call or two. Returns the steps spent.
uint64_t kernel_clock_consume_steps(uint64_t step_ns, uint64_t max_steps);
// A quiet run: in virtual time, most of a task's kernel_clock_consume calls
// only move the clock (no entry or tick due, nothing pending or more
// urgent). A run opened in such a stretch lets a register path spend them
// as that quiet path does, inline: it holds while nobody has entered the
// kernel since (no lock taken, no other quiet entry: no mask change, no
// interrupt, no task switch) and the clock stays below `until`.
struct KernelQuietRun {
  std::atomic<uint64_t>* now = nullptr;
  const std::atomic<uint64_t>* lock_epoch = nullptr;
  std::atomic<uint64_t>* entries = nullptr;
  uint64_t epoch = 0;
  uint64_t seen = 0;   // the kernel's count of quiet entries, as this run left it
  uint64_t until = 0;  // 0: no run
};
// Opens a run for the calling task where its next entry would be quiet;
// false (and `until` 0) elsewhere: real time, an interrupt handler, a clock
// callback, a host thread, a stretch that ended.
bool kernel_clock_quiet_run_open(KernelQuietRun* run);
// Whether the run still holds: nobody entered the kernel since.
inline bool kernel_clock_quiet_run_holds(const KernelQuietRun* run) {
  return run->until != 0 && run->lock_epoch->load(std::memory_order_acquire) == run->epoch &&
         run->entries->load(std::memory_order_relaxed) == run->seen;
}
// The clock, as kernel_clock_now_ns says it, while the run holds; 0 where
// it no longer does.
inline uint64_t kernel_clock_quiet_run_now(const KernelQuietRun* run) {
  return kernel_clock_quiet_run_holds(run) ? run->now->load(std::memory_order_relaxed) : 0;
}
// Spends `ns` as kernel_clock_consume would on its quiet path and returns
// the clock after it; 0 where the run no longer holds (nothing spent: the
// caller takes kernel_clock_consume).
inline uint64_t kernel_clock_quiet_run_spend(KernelQuietRun* run, uint64_t ns) {
  if (!kernel_clock_quiet_run_holds(run)) return 0;
  const uint64_t now = run->now->load(std::memory_order_relaxed) + ns;
  if (now >= run->until) return 0;
  run->now->store(now, std::memory_order_release);
  run->entries->store(++run->seen, std::memory_order_relaxed);  // the stall watch sees the entry
  return now;
}

// ---- Interrupts and faults the models raise --------------------------------

using KernelInterruptHandler = void (*)(void* context);
// Marks an interrupt pending (from any host thread). Priority 0 is the most
// urgent; raising a pending one again changes nothing.
void kernel_interrupt_pend(uint32_t exception_number, uint8_t priority, KernelInterruptHandler handler, void* context);
void kernel_interrupt_clear_pending(uint32_t exception_number);
// The stack guard's hook (the stacks are described in kernel/kernel.h).
using KernelStackOverflowHook = void (*)(KernelTask* task, uint32_t device_address);
void kernel_set_stack_overflow_hook(KernelStackOverflowHook hook);

// ---- Host input sources -----------------------------------------------------
//
// Input from outside the device (terminal keys, an input file or pipe, a
// console on standard input) reaches the firmware through a peripheral model.
// Its host reader registers a source, so that the kernel knows input may
// still come:
// - An open source counts as a possible waker: while one is open, all tasks
//   blocked for ever is not a deadlock.
// - In virtual time a source may hold the clock while it has unread data (or
//   has not yet decided when its next item is due): held, device time does
//   not move on, though everything due now still runs. So virtual time never
//   runs ahead of host input, and a run's events depend only on the input.
// - The reader hands each item to the model at a device time it names: a
//   timed entry in the clock's queue, run like kernel_clock_schedule's
//   callbacks (outside any task, kernel unlocked; it may raise interrupts).
// Sources live in memory the caller provides and belong to the run that
// opened them: after kernel_init, the calls on a source of an earlier run do
// nothing. Any host thread may call these.
struct KernelInputSource {
  const char* name;
  uint64_t generation;  // the run that opened it
  bool open;
  bool held;
  bool waiting;  // held for a person (kernel_input_hold_waiting)
};
void kernel_input_open(KernelInputSource* source, const char* name);
// No more input will come: releases the hold and stops counting the source.
void kernel_input_close(KernelInputSource* source);
// Holds (true) or releases (false) the virtual clock. No effect in real time.
void kernel_input_hold(KernelInputSource* source, bool held);
// Holds the clock while the source waits for input that a person (or a
// program driving the run) may take any time to send, such as a console's
// first line: the hold watch leaves it alone. kernel_input_hold ends it.
void kernel_input_hold_waiting(KernelInputSource* source);
// Runs `deliver(context)` at device time `at_ns`, or now when that has
// passed; returns the time chosen. The source must be open.
uint64_t kernel_input_deliver(KernelInputSource* source, uint64_t at_ns, KernelClockCallback deliver, void* context);
size_t kernel_input_open_count();

// Where the calling host thread stands, for the host build's routing of
// allocations and standard output: a host thread of its own (a model, a
// controller, the test framework), inside the kernel (its lock held, or a
// clock callback running), or firmware (a task, or the reset context from
// kernel_reset_context_enter until the scheduler starts). Takes no lock.
enum KernelHostContext : uint8_t {
  KernelHostContextHost,
  KernelHostContextKernel,
  KernelHostContextFirmware,
};
KernelHostContext kernel_host_context();
// Host code that keeps a task's state in a thread_local: every task runs on
// one host thread, so the kernel keeps `size` bytes at `address()` apart for
// each task and swaps them at each task switch. A task starts with zeros.
// Before any task is created.
void kernel_host_local_add(void* (*address)(), size_t size);

// ---- Inline definitions ----------------------------------------------------

namespace kernel_clock_detail {
// The register access under way on this thread (kernel_clock.cpp).
struct Instant {
  bool open;
  bool read;  // `ns` holds the host clock's reading for it
  uint64_t ns;
};
extern constinit thread_local Instant t_instant;
}  // namespace kernel_clock_detail

inline void kernel_clock_access_begin() {
  kernel_clock_detail::t_instant.open = true;
  kernel_clock_detail::t_instant.read = false;
}
