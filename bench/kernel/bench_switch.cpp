// bench_switch: what one hand-over of the processor between two contexts
// costs on this host, by primitive: what the kernel's task switch could be
// built on. Prints nanoseconds per one-way switch, median of a few runs, and
// names the one the kernel uses.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <ucontext.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_mode.h"
#include "fiber/fiber.h"

namespace {

const int kRounds = bench_pick(50000, 500);
using Clock = std::chrono::steady_clock;

double ns_per_switch(Clock::time_point start, int switches) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / switches;
}

void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Two threads and one condition variable, woken by broadcast.
double condvar(bool one_cpu) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;
  const int cpu = sched_getcpu();
  std::thread other([&] {
    if (one_cpu) pin_to(cpu);
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return turn == 1; });
      turn = 0;
      cv.notify_all();
    }
  });
  if (one_cpu) pin_to(cpu);
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  double ns = ns_per_switch(start, 2 * kRounds);
  other.join();
  return ns;
}

// Two threads, a semaphore each: one futex wake and one wait per switch, as
// the kernel hands a task the processor.
double semaphores(bool one_cpu) {
  sem_t turn[2];
  sem_init(&turn[0], 0, 0);
  sem_init(&turn[1], 0, 0);
  const int cpu = sched_getcpu();
  std::thread other([&] {
    if (one_cpu) pin_to(cpu);
    for (int i = 0; i < kRounds; ++i) {
      sem_wait(&turn[1]);
      sem_post(&turn[0]);
    }
  });
  if (one_cpu) pin_to(cpu);
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    sem_post(&turn[1]);
    sem_wait(&turn[0]);
  }
  double ns = ns_per_switch(start, 2 * kRounds);
  other.join();
  sem_destroy(&turn[0]);
  sem_destroy(&turn[1]);
  return ns;
}

// Two contexts on one host thread (the C library's swapcontext, which also
// saves the signal mask: one system call per switch).
ucontext_t g_main_context, g_other_context;
void other_body() {
  for (;;) swapcontext(&g_other_context, &g_main_context);
}
double user_space_switch() {
  static std::vector<char> stack(256 * 1024);
  getcontext(&g_other_context);
  g_other_context.uc_stack.ss_sp = stack.data();
  g_other_context.uc_stack.ss_size = stack.size();
  g_other_context.uc_link = nullptr;
  makecontext(&g_other_context, other_body, 0);
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) swapcontext(&g_main_context, &g_other_context);
  return ns_per_switch(start, 2 * kRounds);
}

// Two fibers on one host thread, switched by the kernel's own few lines of
// assembly (no system call), with the sanitizers told of each switch when
// built with them.
Fiber g_main_fiber, g_other_fiber;
void other_fiber_body(void*) {
  for (;;) fiber_switch(&g_other_fiber, &g_main_fiber);
}
double fiber_switches() {
  static std::vector<char> stack(256 * 1024);
  fiber_adopt_thread(&g_main_fiber);
  fiber_make(&g_other_fiber, stack.data(), stack.size(), other_fiber_body, nullptr);
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) fiber_switch(&g_main_fiber, &g_other_fiber);
  double ns = ns_per_switch(start, 2 * kRounds);
  fiber_release(&g_other_fiber);
  return ns;
}

struct Line {
  const char* name;
  double (*measure)();
  bool chosen;  // what the kernel's task switch is built on
};
constexpr Line kLines[] = {
    {"condition variable, any CPU", [] { return condvar(false); }, false},
    {"condition variable, one CPU", [] { return condvar(true); }, false},
    {"semaphore per thread, any CPU", [] { return semaphores(false); }, false},
    {"semaphore per thread, one CPU", [] { return semaphores(true); }, false},
    {"swapcontext, one thread", user_space_switch, false},
    {"fiber switch, one thread", fiber_switches, true},
};
constexpr int kRuns = 5;

}  // namespace

int main() {
  cpu_set_t all;
  pthread_getaffinity_np(pthread_self(), sizeof all, &all);
  std::printf("one switch between two contexts, median of %d runs of %d round trips:\n", kRuns, kRounds);
  for (const Line& line : kLines) {
    std::vector<double> ns;
    for (int run = 0; run < kRuns; ++run) {
      ns.push_back(line.measure());
      pthread_setaffinity_np(pthread_self(), sizeof all, &all);  // a one-CPU line pinned this thread
    }
    std::sort(ns.begin(), ns.end());
    std::printf("  %-32s %9.0f ns%s\n", line.name, ns[ns.size() / 2], line.chosen ? "  (the kernel's)" : "");
  }
  return 0;
}
