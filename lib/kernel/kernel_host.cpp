// Tasks as fibers on one host thread, the processor's: their stacks, the
// guard below each, the switch between them, and how a fiber leaves when its
// task is deleted or its run ends. A switch is a user-space stack switch,
// not a hand-over between host threads.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kernel_internal.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

namespace kernel_detail {

// The host thread that runs one run's tasks, one at a time. Its own context
// (main) waits while tasks run and gets the thread back when the run ends.
struct Processor {
  pthread_t thread{};
  uint64_t generation = 0;
  Fiber main;
  uint8_t* signal_stack = nullptr;
  // The fiber on the thread now (null: main); read by the reaper, which must
  // not free a stack still in use.
  std::atomic<HostTask*> running{nullptr};
  // The fiber a switch under way goes to: its record is read before the
  // switch and its stack taken by it, while `running` still names the
  // fiber switched from. Set under the kernel lock, as the reaper reads it.
  std::atomic<HostTask*> switching{nullptr};
  bool finished = false;  // the thread has left the run: nothing of it runs
  Processor* next = nullptr;
};

namespace {

constexpr size_t kPage = 4096;
constexpr uint32_t kPaint = 0xA5A5A5A5u;
// No access below each stack: large enough that one big frame cannot step
// over it.
constexpr size_t kGuardBytes = 64 * 1024;
// The processor's signal stack, on which a guard fault is reported.
constexpr size_t kAltStackBytes = 256 * 1024;
// Above the stack: the entry frames.
constexpr size_t kHeadroomBytes = 64 * 1024;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

thread_local Processor* t_processor = nullptr;

// Every record and processor, under the kernel lock. Never destroyed:
// processors of the last run still leave after main returns.
struct Records {
  HostTask* hosts = nullptr;
  Processor* processors = nullptr;
};
Records& records() {
  static auto* all = new Records;
  return *all;
}

// Host thread-locals kept per task.
struct HostLocal {
  void* (*address)();
  size_t size;
  size_t offset;
};
constexpr size_t kHostLocals = 8;
HostLocal g_locals[kHostLocals];
size_t g_local_count = 0;
size_t g_local_bytes = 0;

void save_locals(HostTask* host) {
  host->tick_entry = t_tick_entry;
  host->clock_callbacks = t_clock_callbacks;
  host->error = errno;
  for (size_t i = 0; i < g_local_count; ++i) {
    std::memcpy(host->locals + g_locals[i].offset, g_locals[i].address(), g_locals[i].size);
  }
}

// `host` null: the processor's own context, which is no task.
void load_locals(HostTask* host) {
  static const HostTask kNone{};
  const HostTask& from = host != nullptr ? *host : kNone;
  t_self = host != nullptr ? host->task : nullptr;
  t_host = host;
  t_tick_entry = from.tick_entry;
  t_clock_callbacks = from.clock_callbacks;
  errno = from.error;
  for (size_t i = 0; i < g_local_count; ++i) {
    std::memcpy(g_locals[i].address(), from.locals + g_locals[i].offset, g_locals[i].size);
  }
}

// The switch, under the lock: the lock is let go of across it (a mutex
// belongs to a fiber for the race checker) and taken again in `from` when
// something switches back to it. `to` null: the processor's own context.
void switch_fibers(Lock& lock, HostTask* from, HostTask* to) {
  Processor* p = t_processor;
  KCHECK(p != nullptr && t_isr_depth == 0);
  const bool last = from != nullptr && host_stale(from);
  if (from != nullptr) {
    save_locals(from);
  }
  if (to != nullptr) {
    to->processor = p;
  }
  p->switching.store(to, std::memory_order_relaxed);
  lock.unlock();
  // No tick from here until the thread is on the other stack: the handler
  // would take this stack for the other task's.
  t_locking = true;
  load_locals(to);
  fiber_switch(from != nullptr ? &from->fiber : &p->main, to != nullptr ? &to->fiber : &p->main, last);
  p->running.store(from, std::memory_order_release);
  p->switching.store(nullptr, std::memory_order_release);
  t_locking = false;
  lock.lock();
}

struct sigaction g_previous_segv {};

[[noreturn]] void stack_overflow(HostTask* host);

void on_segv(int signal, siginfo_t* info, void* context) {
  HostTask* host = t_host;
  auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (host != nullptr && address >= host->guard_low && address < host->guard_high) {
    stack_overflow(host);
  }
  // Not ours: whoever handled it before (the address sanitizer, or the
  // default action when the fault recurs on return).
  if ((g_previous_segv.sa_flags & SA_SIGINFO) != 0) {
    g_previous_segv.sa_sigaction(signal, info, context);
  } else if (g_previous_segv.sa_handler == SIG_DFL || g_previous_segv.sa_handler == SIG_IGN) {
    ::signal(signal, SIG_DFL);
  } else {
    g_previous_segv.sa_handler(signal);
  }
}

void install_segv_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_segv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous_segv);
  });
}

void write_text(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// On the signal stack of the processor whose task ran into its guard:
// report, then take the memory-management fault as the device's stack guard
// would.
[[noreturn]] void stack_overflow(HostTask* host) {
  Kernel& k = kernel();
  if (t_lock_held) {
    t_lock_held = false;
    k.m.unlock();
  }
  KernelTask* task = host->task;
  write_text("kernel: task \"");
  write_text(task->name);
  write_text("\" ran past its stack\n");
  KernelStackOverflowHook hook = k.overflow_hook;
  if (hook != nullptr) {
    // Where the device's guard would be: above the lowest address of the
    // task's stack (the device's memory starts at 0x20000000).
    auto low = task->stack != nullptr ? reinterpret_cast<uintptr_t>(task->stack) : host->floor;
    auto address = static_cast<uint32_t>((low + 63) & ~uintptr_t{63});
    if (address < 0x00100000u) {
      address |= 0x20000000u;
    }
    hook(task, address);
    Lock lock(k.m);
    take_faults(lock);
  }
  std::abort();
}

// The painted area is written and read word by word below the running
// frames, where the address sanitizer's bookkeeping does not apply.
__attribute__((no_sanitize_address, noinline)) void paint(uintptr_t from, uintptr_t to) {
  for (auto* p = reinterpret_cast<volatile uint32_t*>(from); reinterpret_cast<uintptr_t>(p) < to; ++p) {
    *p = kPaint;
  }
}

__attribute__((no_sanitize_address)) uintptr_t lowest_used(uintptr_t from, uintptr_t to) {
  auto* p = reinterpret_cast<const volatile uint32_t*>(from);
  while (reinterpret_cast<uintptr_t>(p) < to && *p == kPaint) {
    ++p;
  }
  return reinterpret_cast<uintptr_t>(p);
}

// Puts the guard below the stack the task may use and paints that stack.
__attribute__((noinline)) void prepare_stack(HostTask* host) {
  auto top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~uintptr_t{15};
  uintptr_t floor = (top - host->budget) & ~(kPage - 1);
  auto map = reinterpret_cast<uintptr_t>(host->map);
  KCHECK(floor - kGuardBytes >= map);
  KCHECK(mprotect(reinterpret_cast<void*>(floor - kGuardBytes), kGuardBytes, PROT_NONE) == 0);
  host->guard_low = floor - kGuardBytes;
  host->guard_high = floor;
  host->floor = floor;
  host->top = top;
  paint(floor, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 256);
}

// Back on a task's fiber: leaves when the task went meanwhile, else tells
// the port's switch hook.
void arrived(Lock& lock, KernelTask* self) {
  Kernel& k = kernel();
  if (host_stale(t_host)) {
    host_leave(lock);
  }
  if (k.port.task_switched_in != nullptr && self->stack != nullptr) {
    KernelTaskSwitchHook hook = k.port.task_switched_in;
    lock.unlock();
    hook(self->stack);
    lock.lock();
  }
}

// The task's life on its fiber; it never returns.
__attribute__((noinline)) void run_task(HostTask* host) {
  KernelTask* task = host->task;
  Kernel& k = kernel();
  Lock lock(k.m);
  // Painted: from now on others may read the figure.
  task->stack_top_host = host->top;
  task->stack_low_host = host->floor;
  arrived(lock, task);
  interrupt_point(lock);
  lock.unlock();
  task->function(task->argument);
  // A task body must not return; delete it like the kernel we stand in for
  // would assert.
  fail(__FILE__, __LINE__);
}

// A fiber's first switch lands here, from the fiber that switched to it.
void fiber_entry(void* argument) {
  auto* host = static_cast<HostTask*>(argument);
  t_processor->running.store(host, std::memory_order_release);
  t_processor->switching.store(nullptr, std::memory_order_release);
  t_locking = false;
  prepare_stack(host);
  run_task(host);
}

// The processor's host thread: switches to the run's first task and gets the
// thread back when the run ends; every fiber of the run stays switched out
// for good then.
void* processor_entry(void* argument) {
  auto* p = static_cast<Processor*>(argument);
  t_processor = p;
  stack_t own{};
  own.ss_sp = p->signal_stack;
  own.ss_size = kAltStackBytes;
  stack_t previous{};
  sigaltstack(&own, &previous);
  fiber_adopt_thread(&p->main);
  Kernel& k = kernel();
  {
    Lock lock(k.m);
    if (p->generation == k.generation && k.started && k.current != nullptr) {
      switch_fibers(lock, nullptr, host_of(k.current));
    }
    sigaltstack(&previous, nullptr);
    p->finished = true;     // the reaper may free the signal stack now
    k.ctl_cv.notify_all();  // kernel_shutdown waits for this
  }
  host_aside_free();  // host memory: freed as host code
  return nullptr;
}

void free_host(HostTask* host) {
  fiber_release(&host->fiber);
  munmap(host->map, host->map_size);
  delete host;
}

// A record no fiber will switch to again and whose stack nothing runs on.
bool reapable(const HostTask* host) {
  if (!host_stale(host)) {
    return false;
  }
  const Processor* p = host->processor;
  // The switch's target first: it is let go of only once `running` names
  // where the switch went.
  return p == nullptr || p->finished ||
         (p->switching.load(std::memory_order_acquire) != host && p->running.load(std::memory_order_acquire) != host);
}

// The stack of host_run_aside: a fiber of its own in the calling thread.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kAsideBytes = 8 * 1024 * 1024;
#else
constexpr size_t kAsideBytes = 1024 * 1024;
#endif

struct Aside {
  uint8_t* map = nullptr;  // a guard page, then the stack
  Fiber caller;
  Fiber body;
  bool (*function)(void*) = nullptr;
  void* context = nullptr;
  bool result = false;
};
thread_local Aside* t_aside = nullptr;

void aside_body(void*) {
  for (;;) {
    Aside& a = *t_aside;
    a.result = a.function(a.context);
    fiber_switch(&a.body, &a.caller);
  }
}

Aside* aside_of_thread() {
  if (t_aside == nullptr) {
    auto* a = new Aside;
    void* map = mmap(nullptr, kPage + kAsideBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    KCHECK(map != MAP_FAILED);
    KCHECK(mprotect(map, kPage, PROT_NONE) == 0);
    a->map = static_cast<uint8_t*>(map);
    fiber_make(&a->body, a->map + kPage, kAsideBytes, aside_body, nullptr);
    t_aside = a;
  }
  return t_aside;
}

}  // namespace

bool host_run_aside(bool (*function)(void*), void* context) {
  Aside* a = aside_of_thread();
  a->function = function;
  a->context = context;
  // The caller is whichever context runs now (a task's fiber, or a thread).
  fiber_adopt_thread(&a->caller);
  fiber_switch(&a->caller, &a->body);
  return a->result;
}

void host_aside_free() {
  Aside* a = t_aside;
  if (a == nullptr) {
    return;
  }
  t_aside = nullptr;
  fiber_release(&a->body);
  munmap(a->map, kPage + kAsideBytes);
  delete a;
}

size_t host_stack_budget(uint32_t stack_words) {
  return round_up(size_t{stack_words} * 4 * kKernelStackScale + kKernelInterruptStackBytes, kPage);
}

HostTask* host_start(KernelTask* task) {
  install_segv_handler();
  auto* host = new HostTask;
  host->task = task;
  host->generation = kernel().generation;
  host->budget = host_stack_budget(task->stack_words);
  host->map_size = kGuardBytes + host->budget + kPage + kHeadroomBytes;
  void* map = mmap(nullptr, host->map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  KCHECK(map != MAP_FAILED);
  host->map = static_cast<uint8_t*>(map);
  fiber_make(&host->fiber, host->map, host->map_size, fiber_entry, host);
  Records& r = records();
  host->next = r.hosts;
  r.hosts = host;
  return host;
}

void host_reap() {
  Records& r = records();
  for (HostTask** at = &r.hosts; *at != nullptr;) {
    HostTask* host = *at;
    if (reapable(host)) {
      *at = host->next;
      free_host(host);
    } else {
      at = &host->next;
    }
  }
  for (Processor** at = &r.processors; *at != nullptr;) {
    Processor* p = *at;
    bool used = false;
    for (const HostTask* host = r.hosts; host != nullptr && !used; host = host->next) {
      used = host->processor == p;
    }
    if (p->finished && !used) {
      *at = p->next;
      munmap(p->signal_stack, kAltStackBytes);
      delete p;
    } else {
      at = &p->next;
    }
  }
}

void host_start_processor() {
  Kernel& k = kernel();
  auto* p = new Processor;
  p->generation = k.generation;
  void* stack = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  KCHECK(stack != MAP_FAILED);
  p->signal_stack = static_cast<uint8_t*>(stack);
  Records& r = records();
  p->next = r.processors;
  r.processors = p;
  KCHECK(pthread_create(&p->thread, nullptr, processor_entry, p) == 0);
  pthread_detach(p->thread);
  // The processor's name, for a debugger's or a hang report's list of
  // threads.
  pthread_setname_np(p->thread, "processor");
}

bool host_run_left(uint64_t generation) {
  if (t_processor != nullptr) {
    return true;  // the run ends from one of its own tasks
  }
  for (const Processor* p = records().processors; p != nullptr; p = p->next) {
    if (p->generation == generation && !p->finished) {
      return false;
    }
  }
  return true;
}

void host_end(HostTask* host) { host->exit = true; }

[[noreturn]] void host_leave(Lock& lock) {
  Kernel& k = kernel();
  HostTask* host = t_host;
  if (!t_lock_held) {
    lock.lock();
  }
  host->exit = true;
  if (host->generation == k.generation && k.started && k.current == host->task) {
    // Deleted while it had the processor: the next task takes it up.
    schedule(lock);
  } else {
    switch_fibers(lock, host, nullptr);
  }
  fail(__FILE__, __LINE__);  // a fiber that left is never switched to
}

bool host_stale(const HostTask* host) { return host->exit || host->generation != kernel().generation; }

void hand_over(Lock& lock, HostTask* next, KernelTask* self) {
  HostTask* host = t_host;
  if (host->generation != kernel().generation) {
    host_leave(lock);  // a later run owns the shared state now
  }
  switch_fibers(lock, host, next);
  arrived(lock, self);
}

void host_tick(const HostTask* host, int signal) {
  const Processor* p = host->processor;
  if (p != nullptr && !p->finished && p->running.load(std::memory_order_acquire) == host) {
    pthread_kill(p->thread, signal);
  }
}

uint32_t host_high_water(const KernelTask* task) {
  uintptr_t top = task->stack_top_host;
  if (top == 0) {
    return task->stack_words;  // not yet run
  }
  uintptr_t low = task->host != nullptr ? lowest_used(task->stack_low_host, top) : task->stack_low_host;
  // Host code is 64-bit: the device would use one kKernelStackScale-th.
  uint64_t used = (top - low) / kKernelStackScale;
  uint64_t bytes = uint64_t{task->stack_words} * 4;
  return used >= bytes ? 0 : static_cast<uint32_t>((bytes - used) / 4);
}

void host_keep_high_water(KernelTask* task) {
  if (task->stack_top_host != 0) {
    task->stack_low_host = lowest_used(task->stack_low_host, task->stack_top_host);
  }
}

}  // namespace kernel_detail

void kernel_host_local_add(void* (*address)(), size_t size) {
  using namespace kernel_detail;
  KCHECK(address != nullptr && g_local_count < kHostLocals && g_local_bytes + size <= kHostLocalBytes);
  g_locals[g_local_count++] = HostLocal{address, size, g_local_bytes};
  g_local_bytes += round_up(size, alignof(std::max_align_t));
}
