// Stacks as on the device: sized from the declared size, painted, guarded.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel_fixture.h"

namespace {

// Uses `bytes` of stack below the caller, touching every byte.
__attribute__((noinline)) void use_stack(size_t bytes) {
  auto* area = static_cast<volatile char*>(__builtin_alloca(bytes));
  for (size_t i = 0; i < bytes; i += 64) area[i] = 1;
  area[bytes - 1] = 1;
}

__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return depth > 1'000'000 ? frame[0] : recurse(depth + 1) + frame[0];
}

constexpr uint32_t kWords = 1024;  // 4 KiB on the device

}  // namespace

TEST_F(KernelTest, HighWaterIsMeasuredFromThePaintWithoutKernelEntries) {
  static KernelTask* task;
  static uint32_t fresh, after_2k, after_3k;
  static KernelTask tcb;
  task = kernel_task_create_static(&tcb, "deep", kWords, nullptr, 10, nullptr, [](void*) {
    fresh = kernel_task_stack_high_water(nullptr);
    // Device terms: 2 KiB, then 3 KiB, with no kernel call in between.
    use_stack(2048 * kKernelStackScale);
    after_2k = kernel_task_stack_high_water(nullptr);
    use_stack(3072 * kKernelStackScale);
    after_3k = kernel_task_stack_high_water(nullptr);
    kernel_task_suspend(nullptr);
  });
  start();
  // The entry frames take a little (more in the race checker's build).
  constexpr uint32_t kSlack = 128;
  EXPECT_GT(fresh, kWords - kSlack);
  EXPECT_LE(after_2k, kWords - 512);
  EXPECT_GT(after_2k, kWords - 512 - kSlack);
  EXPECT_LE(after_3k, kWords - 768);
  EXPECT_GT(after_3k, kWords - 768 - kSlack);
  // Another task reads the same figure; it stays once the task is deleted.
  EXPECT_EQ(kernel_task_stack_high_water(task), after_3k);
  spawn("deleter", 20, [] { kernel_task_delete(task); });
  kernel_run_until_idle();
  EXPECT_EQ(kernel_task_state(task), KernelTaskStateDeleted);
  EXPECT_EQ(kernel_task_stack_high_water(task), after_3k);
}

// Runs a task of 128 words that recurses without end; `stack` may be null.
void run_recursor(uint32_t* stack) {
  KernelConfig config{true, false};
  kernel_init(&config);
  static KernelTask tcb;
  kernel_task_create_static(&tcb, "recursor", 128, nullptr, 10, stack, [](void*) {
    recurse(0);
    kernel_task_suspend(nullptr);
  });
  kernel_scheduler_start();
}

void on_overflow(KernelTask* task, uint32_t address) {
  static char name[kKernelNameLength];
  std::strcpy(name, task->name);
  static uint32_t at;
  at = address;
  // Raised as the guard's fault would be; masked interrupts do not hold it.
  kernel_interrupts_disable();
  kernel_interrupt_pend(
      4, 0,
      [](void*) {
        std::fprintf(stderr, "fault %u in \"%s\" at %08x\n", kernel_active_exception(), name, at);
        // As the chip's halt ends a run: no exit handlers, whose leak check
        // would stop a world in which a thread sits on its fault.
        std::fflush(stderr);
        _exit(86);
      },
      nullptr);
}

TEST(KernelStackDeathTest, RunningPastTheStackEndsTheRunNamingTheTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_recursor(nullptr), "kernel: task \"recursor\" ran past its stack");
}

TEST(KernelStackDeathTest, TheOverflowHookTakesItsFaultAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static uint32_t stack[128];
  auto run = [] {
    kernel_set_stack_overflow_hook(on_overflow);
    run_recursor(stack);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(86), "fault 4 in \"recursor\" at [0-9a-f]+");
}

TEST_F(KernelTest, PortHooksRunWhereTheDevicesPortCallsThem) {
  static std::atomic<int> ticks{0}, tick_context{0}, sleeps{0};
  static std::atomic<uint32_t> last_expected{0};
  static std::vector<void*> switched;
  static uint32_t stack_a[64], stack_b[64];
  KernelPortHooks hooks{
      [](uint32_t expected) {
        ++sleeps;
        last_expected = expected;
      },
      [] {
        ++ticks;
        if (kernel_active_exception() == 15) ++tick_context;
      },
      [](void* stack) { switched.push_back(stack); },
  };
  kernel_set_port_hooks(&hooks);
  static KernelTask a, b;
  kernel_task_create_static(&a, "a", 64, nullptr, 10, stack_a, [](void*) {
    for (;;) kernel_task_delay(40);
  });
  kernel_task_create_static(&b, "b", 64, nullptr, 11, stack_b, [](void*) {
    kernel_task_delay(10);
    kernel_task_suspend(nullptr);
  });
  start();
  EXPECT_EQ(switched, (std::vector<void*>{stack_b, stack_a}));
  int sleeps_at_start = sleeps;
  EXPECT_GE(sleeps_at_start, 1);
  EXPECT_EQ(last_expected, 10u);  // b's delay is the next time-out
  kernel_run_for(100);
  EXPECT_EQ(ticks, 100);
  EXPECT_EQ(tick_context, 100);
  EXPECT_GT(sleeps, sleeps_at_start);
  EXPECT_EQ(switched.size(), 2u + 1 + 2);  // b at 10, a at 40 and 80
}

namespace {

std::atomic<int> g_unwound{0};
struct Witness {
  ~Witness() { ++g_unwound; }
};

// A line of /proc/self/status ("Threads", "VmSize" in kB).
long status_figure(const char* name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long figure = -1;
  const size_t length = std::strlen(name);
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      figure = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  if (f != nullptr) std::fclose(f);
  return figure;
}

}  // namespace

// A deleted task's stack objects are left as they are, as on the device: no
// destructor runs on another task's turn, and its stack is freed. Tasks are
// fibers: no host thread comes with one.
TEST_F(KernelTest, DeletedTasksLeaveWithoutUnwindingAndTheirStacksAreFreed) {
  g_unwound = 0;
  start();
  const long threads_before = status_figure("Threads");
  const long mapped_before = status_figure("VmSize");
  static KernelSemaphore never;
  kernel_semaphore_create_static(&never, 1, 0);
  static KernelTask tcbs[100];
  for (int round = 0; round < 100; ++round) {
    if (round % 2 == 0) {
      // Deleted by another task while it waits.
      KernelTask* victim = kernel_task_create_static(&tcbs[round], "victim", 256, nullptr, 10, nullptr, [](void*) {
        Witness witness;
        kernel_semaphore_take(&never, kKernelWaitForever);
      });
      kernel_run_until_idle();
      spawn("deleter", 20, [victim] { kernel_task_delete(victim); });
    } else {
      spawn("self", 12, [] {
        Witness witness;
        kernel_task_delete(nullptr);
      });
    }
    kernel_run_until_idle();
  }
  spawn("reaper", 10, [] {});  // a creation frees the stacks of those gone
  kernel_run_until_idle();
  EXPECT_EQ(g_unwound, 0);
  EXPECT_EQ(status_figure("Threads"), threads_before);
  // 150 stacks kept would map well over 15 MB (a guard and headroom alone
  // are 128 kB each).
  EXPECT_LT(status_figure("VmSize") - mapped_before, 4 * 1024) << "kB more mapped";
}
