// Host threads of tasks: their stacks, the guard below each, the hand-over
// of the processor between them, and how a thread leaves when its task is
// deleted or its run ends.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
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

namespace {

constexpr size_t kPage = 4096;
constexpr uint32_t kPaint = 0xA5A5A5A5u;
// No access below each stack: large enough that one big frame cannot step
// over it.
constexpr size_t kGuardBytes = 64 * 1024;
// The signal stack on which a guard fault is reported.
constexpr size_t kAltStackBytes = 256 * 1024;
// Above the stack: the thread's descriptor and static TLS that the thread
// library places at the top of a stack it is given, and the entry frames.
// The race checker keeps its per-thread state there too.
#ifdef __SANITIZE_THREAD__
constexpr size_t kHeadroomBytes = 2 * 1024 * 1024;
#else
constexpr size_t kHeadroomBytes = 64 * 1024;
#endif

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Threads whose tasks are gone, waiting to be joined and their stacks freed,
// and records of joined threads for reuse. A record is never freed: a
// switch posts the next task's semaphore after letting go of the kernel
// lock, and a late post to a reused record is only a spurious wake.
// Never destroyed: threads of the last run still leave after main returns.
// Lists through the records themselves: nothing here allocates, so no
// allocation of the kernel's happens on a task outside the kernel lock.
struct Finished {
  std::mutex m;
  HostTask* hosts = nullptr;
  HostTask* spare = nullptr;
};
Finished& finished_threads() {
  static auto* finished = new Finished;
  return *finished;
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

// On the signal stack of the task that ran into its guard: report, then
// take the memory-management fault as the device's stack guard would.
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
  KCHECK(floor - kGuardBytes >= map + kAltStackBytes);
  KCHECK(mprotect(reinterpret_cast<void*>(floor - kGuardBytes), kGuardBytes, PROT_NONE) == 0);
  host->guard_low = floor - kGuardBytes;
  host->guard_high = floor;
  host->floor = floor;
  host->top = top;
  paint(floor, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 256);
}

// The task's life in its host thread; it never returns.
__attribute__((noinline)) void run_task(HostTask* host) {
  KernelTask* task = host->task;
  Kernel& k = kernel();
  Lock lock(k.m);
  // Painted: from now on others may read the figure.
  task->stack_top_host = host->top;
  task->stack_low_host = host->floor;
  wait_for_turn(lock, task);
  interrupt_point(lock);
  lock.unlock();
  task->function(task->argument);
  // A task body must not return; delete it like the kernel we stand in for
  // would assert.
  fail(__FILE__, __LINE__);
}

void* host_entry(void* argument) {
  auto* host = static_cast<HostTask*>(argument);
  t_host = host;
  t_self = host->task;
  stack_t own{};
  own.ss_sp = host->map;
  own.ss_size = kAltStackBytes;
  sigaltstack(&own, &host->previous_altstack);
  if (setjmp(host->leave) == 0) {
    prepare_stack(host);
    run_task(host);
  }
  // The task is gone: its frames stay behind unrun, as a device's stack
  // memory is simply reused, and the thread ends.
  sigaltstack(&host->previous_altstack, nullptr);
  t_self = nullptr;
  t_host = nullptr;
  host_aside_free();  // host memory: freed as host code
  Finished& f = finished_threads();
  std::lock_guard guard(f.m);
  host->next = f.hosts;
  f.hosts = host;
  return nullptr;
}

// The stack of host_run_aside: a user-space switch within one host thread,
// told to the sanitizers as a switch of fibers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kAsideBytes = 8 * 1024 * 1024;
#else
constexpr size_t kAsideBytes = 1024 * 1024;
#endif

struct Aside {
  uint8_t* map = nullptr;  // a guard page, then the stack
  ucontext_t caller{};
  ucontext_t body{};
  bool (*function)(void*) = nullptr;
  void* context = nullptr;
  bool result = false;
  void* body_fake_stack = nullptr;
  void* caller_fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
  void* fiber = nullptr;
  void* caller_fiber = nullptr;
};
thread_local Aside* t_aside = nullptr;

void aside_arrived([[maybe_unused]] Aside& a, [[maybe_unused]] void* fake_stack) {
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_finish_switch_fiber(fake_stack, &a.caller_bottom, &a.caller_size);
#endif
}

void aside_body() {
  Aside& a = *t_aside;
  aside_arrived(a, nullptr);
  for (;;) {
    a.result = a.function(a.context);
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_start_switch_fiber(&a.body_fake_stack, a.caller_bottom, a.caller_size);
#endif
#ifdef __SANITIZE_THREAD__
    __tsan_switch_to_fiber(a.caller_fiber, 0);
#endif
    swapcontext(&a.body, &a.caller);
    aside_arrived(a, a.body_fake_stack);
  }
}

}  // namespace

namespace {

Aside* aside_of_thread() {
  if (t_aside == nullptr) {
    auto* a = new Aside;
    void* map = mmap(nullptr, kPage + kAsideBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    KCHECK(map != MAP_FAILED);
    KCHECK(mprotect(map, kPage, PROT_NONE) == 0);
    a->map = static_cast<uint8_t*>(map);
    KCHECK(getcontext(&a->body) == 0);
    a->body.uc_stack.ss_sp = a->map + kPage;
    a->body.uc_stack.ss_size = kAsideBytes;
    a->body.uc_link = nullptr;
    makecontext(&a->body, aside_body, 0);
#ifdef __SANITIZE_THREAD__
    a->fiber = __tsan_create_fiber(0);
#endif
    t_aside = a;
  }
  return t_aside;
}

// Only the thread-local record across the switch: locals of a function that
// switches stacks do not keep their values.
__attribute__((noinline)) void aside_switch() {
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_start_switch_fiber(&t_aside->caller_fake_stack, t_aside->map + kPage, kAsideBytes);
#endif
#ifdef __SANITIZE_THREAD__
  t_aside->caller_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(t_aside->fiber, 0);
#endif
  swapcontext(&t_aside->caller, &t_aside->body);
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_finish_switch_fiber(t_aside->caller_fake_stack, nullptr, nullptr);
#endif
}

}  // namespace

bool host_run_aside(bool (*function)(void*), void* context) {
  Aside* a = aside_of_thread();
  a->function = function;
  a->context = context;
  aside_switch();
  return t_aside->result;
}

void host_aside_free() {
  Aside* a = t_aside;
  if (a == nullptr) {
    return;
  }
  t_aside = nullptr;
#ifdef __SANITIZE_THREAD__
  __tsan_destroy_fiber(a->fiber);
#endif
  munmap(a->map, kPage + kAsideBytes);
  delete a;
}

size_t host_stack_budget(uint32_t stack_words) {
  return round_up(size_t{stack_words} * 4 * kKernelStackScale + kKernelInterruptStackBytes, kPage);
}

HostTask* host_start(KernelTask* task) {
  install_segv_handler();
  HostTask* host = nullptr;
  {
    Finished& f = finished_threads();
    std::lock_guard guard(f.m);
    if (f.spare != nullptr) {
      host = f.spare;
      f.spare = host->next;
    }
  }
  if (host == nullptr) {
    host = new HostTask;
    sem_init(&host->turn, 0, 0);
  }
  host->task = task;
  host->generation = kernel().generation;
  host->exit = false;
  host->budget = host_stack_budget(task->stack_words);
  host->map_size = kAltStackBytes + kGuardBytes + host->budget + kPage + kHeadroomBytes;
  void* map = mmap(nullptr, host->map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  KCHECK(map != MAP_FAILED);
  host->map = static_cast<uint8_t*>(map);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, map, host->map_size);
  int rc = pthread_create(&host->thread, &attr, host_entry, host);
  pthread_attr_destroy(&attr);
  KCHECK(rc == 0);
  // The task's name on its host thread, for a debugger's or a hang report's
  // list of threads (the host keeps 15 characters).
  char name[16] = {};
  std::memcpy(name, task->name, strnlen(task->name, sizeof name - 1));
  pthread_setname_np(host->thread, name);
  return host;
}

void host_reap() {
  Finished& f = finished_threads();
  HostTask* finished = nullptr;
  {
    std::lock_guard guard(f.m);
    finished = f.hosts;
    f.hosts = nullptr;
  }
  while (finished != nullptr) {
    HostTask* host = finished;
    finished = host->next;
    pthread_join(host->thread, nullptr);
    munmap(host->map, host->map_size);
    std::lock_guard guard(f.m);
    host->next = f.spare;
    f.spare = host;
  }
}

void host_post(HostTask* host) { sem_post(&host->turn); }

void host_end(HostTask* host) {
  host->exit = true;
  sem_post(&host->turn);
}

[[noreturn]] void host_leave(Lock& lock) {
  HostTask* host = t_host;
  if (t_lock_held) {
    lock.unlock();
  }
  longjmp(host->leave, 1);
}

bool host_stale(const HostTask* host) { return host->exit || host->generation != kernel().generation; }

void hand_over(Lock& lock, HostTask* next, KernelTask* self) {
  lock.unlock();
  // The woken thread finds the lock free: one host switch.
  sem_post(&next->turn);
  while (sem_wait(&t_host->turn) != 0 && errno == EINTR) {
  }
  lock.lock();
  wait_for_turn(lock, self);
}

void wait_for_turn(Lock& lock, KernelTask* self) {
  Kernel& k = kernel();
  HostTask* host = t_host;
  while (!host_stale(host) && k.current != self) {
    lock.unlock();
    while (sem_wait(&host->turn) != 0 && errno == EINTR) {
    }
    lock.lock();
  }
  if (host_stale(host)) {
    host_leave(lock);
  }
  if (k.port.task_switched_in != nullptr && self->stack != nullptr) {
    KernelTaskSwitchHook hook = k.port.task_switched_in;
    lock.unlock();
    hook(self->stack);
    lock.lock();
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
