// Nothing is silent: the stall watch, the watch of held device time, the
// deadlock report and the state report.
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
std::atomic<uint64_t> g_lock_epoch{0};
std::atomic<uint64_t> g_quiet_entries{0};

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

uint32_t hold_report_ms() {
  uint32_t span = kernel().config.hold_report_ms;
  return span != 0 ? span : kKernelHoldReportMs;
}

// Device time held by an input source: in virtual time, the clock standing
// at one point while the processor idles, a source holds it, and a
// controller (if any) has asked for more. Under the kernel lock.
class HoldWatch {
 public:
  void look(std::chrono::steady_clock::time_point now) {
    Kernel& k = kernel();
    const bool stands = k.started && k.config.virtual_time && k.idle_waiting && busy_holds() != 0 &&
                        (!k.config.controlled || virtual_now() < k.limit_ns);
    if (!stands || k.generation != generation_ || virtual_now() != at_ns_) {
      generation_ = k.generation;
      at_ns_ = virtual_now();
      since_ = now;
      reported_ = false;
      return;
    }
    if (reported_ || now - since_ < std::chrono::milliseconds(hold_report_ms())) {
      return;
    }
    reported_ = true;
    auto stood = std::chrono::duration_cast<std::chrono::milliseconds>(now - since_).count();
    std::fprintf(stderr, "kernel: device time has stood at %llu ms for %lld s, held by",
                 static_cast<unsigned long long>(now_tick()), static_cast<long long>(stood / 1000));
    const char* separator = " ";
    for (size_t i = 0; i < k.open_input_slots; ++i) {
      const RunState::OpenInput& input = k.open_inputs[i];
      if (input.held && !input.waiting) {
        std::fprintf(stderr, "%s\"%s\"", separator, input.name);
        separator = ", ";
      }
    }
    std::fprintf(stderr, "%s\n", *separator == ' ' ? " an input source" : "");
    write_state(stderr);
    std::fflush(stderr);
  }

 private:
  uint64_t generation_ = 0;
  uint64_t at_ns_ = 0;
  std::chrono::steady_clock::time_point since_{};
  bool reported_ = false;
};

// One host thread for the whole process; it looks at whichever run is on.
void watch_main() {
  Kernel& k = kernel();
  uint64_t seen_entries = ~uint64_t{0};
  KernelTask* seen_task = nullptr;
  auto since = std::chrono::steady_clock::now();
  bool reported = false;
  HoldWatch hold;
  for (;;) {
    uint32_t budget = 0;
    uint32_t look_every_ms = 1;
    {
      Lock lock(k.m);
      budget = budget_ms();
      look_every_ms = std::max<uint32_t>(std::min(budget, hold_report_ms()) / 4, 1);
      auto now = std::chrono::steady_clock::now();
      hold.look(now);
      KernelTask* task = k.started ? k.current : nullptr;
      const uint64_t entries = g_task_entries + g_quiet_entries.load(std::memory_order_relaxed);
      if (task == nullptr || task == k.idle || entries != seen_entries || task != seen_task) {
        seen_entries = entries;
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
          host_tick(host, kTickSignal);
        }
      }
      if ((task == nullptr || task == k.idle) && k.inputs_held == 0) {
        // Nothing to watch at rest: no wake-up until a task runs or an
        // input holds the clock.
        k.watch_asleep = true;
        k.watch_cv.wait(lock.native(), [&] { return !k.watch_asleep; });
      } else {
        k.watch_cv.wait_for(lock.native(), std::chrono::milliseconds(look_every_ms));
      }
      lock.relocked();
    }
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

void watch_wake() {
  Kernel& k = kernel();
  if (k.watch_asleep) {
    k.watch_asleep = false;
    k.watch_cv.notify_all();
  }
}

void watch_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_tick_signal;
    // The tick may switch to another task inside the handler: that task must
    // not run with the tick blocked until the first one returns from it.
    action.sa_flags = SA_RESTART | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(kTickSignal, &action, nullptr);
    std::thread(watch_main).detach();
  });
}

void write_tasks(FILE* out) {
  Kernel& k = kernel();
  for (KernelTask* t = k.all_head; t != nullptr; t = t->all_next) {
    if (t == k.idle) {
      continue;
    }
    std::fprintf(out, "  \"%s\" (priority %u): %s", t->name, t->priority, state_name(t->state));
    if (t->state == KernelTaskStateBlocked && t->waiting_on != nullptr) {
      std::fprintf(out, " on a %s", t->waiting_on);
      if (t->waiting_object != nullptr) {
        std::fprintf(out, " at %p", t->waiting_object);
      }
      const KernelMutex* mutex = static_cast<const KernelMutex*>(t->waiting_object);
      if (std::string_view(t->waiting_on) == "mutex" && mutex->owner != nullptr) {
        std::fprintf(out, " held by \"%s\"", mutex->owner->name);
      }
    }
    std::fputc('\n', out);
  }
}

// Under the kernel lock, in the idle task.
[[noreturn]] void report_deadlock() {
  std::fprintf(stderr,
               "kernel: deadlock at %llu ms: every task waits for ever, and no time-out, interrupt or input source "
               "can wake one\n",
               static_cast<unsigned long long>(now_tick()));
  write_tasks(stderr);
  std::fflush(nullptr);
  _exit(kKernelExitDeadlock);
}

// Under the kernel lock.
void write_state(FILE* out) {
  Kernel& k = kernel();
  const bool virtual_time = k.config.virtual_time;
  std::fprintf(out, "kernel: state at %llu ms of device time (%s time%s), scheduler %s\n",
               static_cast<unsigned long long>(now_tick()), virtual_time ? "virtual" : "real",
               virtual_time && k.config.controlled ? ", controlled" : "",
               k.started     ? "started"
               : k.shut_down ? "shut down"
                             : "not started");
  if (k.started) {
    const bool idle = k.current == nullptr || k.current == k.idle;
    std::fprintf(out, "  running: %s%s%s\n", idle ? "nothing" : "\"", idle ? "" : k.current->name, idle ? "" : "\"");
  }
  write_tasks(out);
  for (size_t i = 0; i < k.open_input_slots; ++i) {
    const RunState::OpenInput& input = k.open_inputs[i];
    std::fprintf(out, "  input \"%s\": open%s\n", input.name,
                 !input.held     ? ""
                 : input.waiting ? ", holds time waiting for a person"
                                 : ", holds time");
  }
  if (k.inputs_open > k.open_input_slots) {
    std::fprintf(out, "  and %zu more open inputs\n", k.inputs_open - k.open_input_slots);
  }
  if (k.timeline.empty()) {
    std::fprintf(out, "  next timed entry: none\n");
  } else {
    const auto& [when, entry] = *k.timeline.begin();
    std::fprintf(out, "  next timed entry: due at %llu ms, ", static_cast<unsigned long long>(when.first / kNsPerTick));
    if (entry.task != nullptr) {
      std::fprintf(out, "the time-out of \"%s\"\n", entry.task->name);
    } else {
      std::fprintf(out, "a callback\n");
    }
  }
}

}  // namespace kernel_detail

using namespace kernel_detail;

void kernel_report_state(FILE* out) {
  Kernel& k = kernel();
  if (t_lock_held) {
    write_state(out);
    std::fflush(out);
    return;
  }
  // A host thread that never lets go of the lock is itself the hang being
  // reported: say so rather than wait with it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  t_locking = true;  // no tick in this thread while it takes the lock by hand
  while (!k.m.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) {
      t_locking = false;
      std::fprintf(out, "kernel: the kernel lock stays taken; state not read\n");
      std::fflush(out);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t_lock_held = true;
  t_locking = false;
  write_state(out);
  t_locking = true;
  t_lock_held = false;
  k.m.unlock();
  t_locking = false;
  std::fflush(out);
}
