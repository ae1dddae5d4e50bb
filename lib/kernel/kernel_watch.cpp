// Nothing is silent: the stall watch and the deadlock report.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

#include "kernel_internal.h"

namespace kernel_detail {

thread_local bool t_locking = false;
thread_local bool t_tick_entry = false;
uint64_t g_task_entries = 0;

namespace {

constexpr int kTickSignal = SIGURG;

// The tick taken in a stalled task's host thread, as the device's tick
// interrupt would: due entries, pending interrupts, then a more urgent task.
void on_tick_signal(int) {
  if (t_self == nullptr || t_locking || t_lock_held || t_isr_depth != 0) {
    return;
  }
  int saved_errno = errno;
  t_tick_entry = true;
  {
    Lock lock(kernel().m);
    if (in_task_context() && !host_stale(t_host) && kernel().suspend_depth == 0) {
      interrupt_point(lock);
    }
  }
  t_tick_entry = false;
  errno = saved_errno;
}

uint32_t budget_ms() {
  uint32_t budget = kernel().config.stall_budget_ms;
  return budget != 0 ? budget : kKernelStallBudgetMs;
}

// One host thread for the whole process; it looks at whichever run is on.
void watch_main() {
  Kernel& k = kernel();
  uint64_t seen_entries = ~uint64_t{0};
  KernelTask* seen_task = nullptr;
  auto since = std::chrono::steady_clock::now();
  bool reported = false;
  for (;;) {
    uint32_t budget = 0;
    {
      Lock lock(k.m);
      budget = budget_ms();
      auto now = std::chrono::steady_clock::now();
      KernelTask* task = k.started ? k.current : nullptr;
      if (task == nullptr || task == k.idle || g_task_entries != seen_entries || task != seen_task) {
        seen_entries = g_task_entries;
        seen_task = task;
        since = now;
        reported = false;
      } else if (now - since >= std::chrono::milliseconds(budget)) {
        if (!reported) {
          reported = true;
          auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
          std::fprintf(stderr,
                       "kernel: task \"%s\" has run %lld ms without entering the kernel: it stalls the "
                       "simulated processor\n",
                       task->name, static_cast<long long>(ran));
          std::fflush(stderr);
        }
        // The tick is taken only when it has work: an interrupt, a due
        // entry, a more urgent task.
        KernelTask* best = best_ready();
        bool work = !k.pending.empty() || (!k.timeline.empty() && k.timeline.begin()->first.first <= now_ns()) ||
                    (best != nullptr && best->priority > task->priority);
        HostTask* host = host_of(task);
        if (work && host != nullptr) {
          pthread_kill(host->thread, kTickSignal);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<uint32_t>(budget / 4, 1)));
  }
}

const char* state_name(KernelTaskState state) {
  switch (state) {
    case KernelTaskStateRunning: return "running";
    case KernelTaskStateReady: return "ready";
    case KernelTaskStateBlocked: return "blocked";
    case KernelTaskStateSuspended: return "suspended";
    case KernelTaskStateDeleted: return "deleted";
    case KernelTaskStateInvalid: break;
  }
  return "?";
}

}  // namespace

void watch_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_tick_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(kTickSignal, &action, nullptr);
    std::thread(watch_main).detach();
  });
}

// Under the kernel lock, in the idle task.
[[noreturn]] void report_deadlock() {
  Kernel& k = kernel();
  std::fprintf(stderr,
               "kernel: deadlock at %llu ms: every task waits for ever, and no time-out, interrupt or input source "
               "can wake one\n",
               static_cast<unsigned long long>(now_tick()));
  for (KernelTask* t = k.all_head; t != nullptr; t = t->all_next) {
    if (t == k.idle) {
      continue;
    }
    std::fprintf(stderr, "  \"%s\" (priority %u): %s", t->name, t->priority, state_name(t->state));
    if (t->state == KernelTaskStateBlocked && t->waiting_on != nullptr) {
      std::fprintf(stderr, " on a %s", t->waiting_on);
      if (t->waiting_object != nullptr) {
        std::fprintf(stderr, " at %p", t->waiting_object);
      }
      const KernelMutex* mutex = static_cast<const KernelMutex*>(t->waiting_object);
      if (std::string_view(t->waiting_on) == "mutex" && mutex->owner != nullptr) {
        std::fprintf(stderr, " held by \"%s\"", mutex->owner->name);
      }
    }
    std::fputc('\n', stderr);
  }
  std::fflush(nullptr);
  _exit(kKernelExitDeadlock);
}

}  // namespace kernel_detail
