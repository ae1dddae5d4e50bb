// Measures kernel exchanges against the same exchange over bare pthreads,
// and the host CPU an idle kernel uses in real time.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <semaphore>
#include <thread>

#include "kernel/kernel.h"

namespace {

constexpr int kRounds = 20000;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bare exchange: two threads hand a turn back and forth through a
// condition variable.
double bare_ping_pong() {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;
  auto start = Clock::now();
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return turn == 1; });
      turn = 0;
      cv.notify_all();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  other.join();
  return seconds_since(start) / kRounds;
}

double bare_mutex() {
  std::mutex m;
  auto start = Clock::now();
  for (int i = 0; i < kRounds * 10; ++i) {
    m.lock();
    m.unlock();
  }
  return seconds_since(start) / (kRounds * 10);
}

struct Bench {
  KernelTask a, b;
  KernelQueue q1, q2;
  uint8_t s1[4], s2[4];
  KernelMutex mutex;
  std::binary_semaphore done{0};
  double result = 0;
  int mode = 0;
};
Bench g;

void run_kernel(int mode) {
  KernelConfig config{false, false};
  kernel_init(&config);
  g.mode = mode;
  kernel_queue_create_static(&g.q1, 1, 4, g.s1);
  kernel_queue_create_static(&g.q2, 1, 4, g.s2);
  kernel_mutex_create_static(&g.mutex, false);
  kernel_task_create_static(&g.b, "pong", 256, nullptr, 11, nullptr, [](void*) {
    for (;;) {
      if (g.mode == 0) {
        kernel_task_notify_take(0, true, kKernelWaitForever);
        kernel_task_notify(&g.a, 0, 0, KernelNotifyIncrement, nullptr);
      } else {
        uint32_t v;
        kernel_queue_receive(&g.q1, &v, kKernelWaitForever);
        kernel_queue_send(&g.q2, &v, kKernelWaitForever);
      }
    }
  });
  kernel_task_create_static(&g.a, "ping", 256, nullptr, 10, nullptr, [](void*) {
    auto start = Clock::now();
    int rounds = g.mode == 2 ? kRounds * 10 : kRounds;
    for (int i = 0; i < rounds; ++i) {
      if (g.mode == 0) {
        kernel_task_notify(&g.b, 0, 0, KernelNotifyIncrement, nullptr);
        kernel_task_notify_take(0, true, kKernelWaitForever);
      } else if (g.mode == 1) {
        uint32_t v = static_cast<uint32_t>(i);
        kernel_queue_send(&g.q1, &v, kKernelWaitForever);
        kernel_queue_receive(&g.q2, &v, kKernelWaitForever);
      } else {
        kernel_mutex_take(&g.mutex, kKernelWaitForever);
        kernel_mutex_give(&g.mutex);
      }
    }
    g.result = seconds_since(start) / rounds;
    g.done.release();
    kernel_task_suspend(nullptr);
  });
  kernel_scheduler_start_detached();
  g.done.acquire();
  kernel_shutdown();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double idle_cpu_share() {
  KernelConfig config{false, false};
  kernel_init(&config);
  static KernelTask sleepers[20];
  for (auto& t : sleepers) {
    kernel_task_create_static(&t, "sleeper", 128, nullptr, 10, nullptr, [](void*) {
      for (;;) kernel_task_delay(10000);
    });
  }
  kernel_scheduler_start_detached();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double cpu_start = cpu_seconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double share = (cpu_seconds() - cpu_start) / seconds_since(start);
  kernel_shutdown();
  return share;
}

}  // namespace

int main() {
  double bare_wake = bare_ping_pong();
  run_kernel(0);
  double wake = g.result;
  run_kernel(1);
  double queue = g.result;
  run_kernel(2);
  double mutex = g.result;
  double bare_lock = bare_mutex();
  std::printf("notification wake-up round trip: %8.2f us   bare %8.2f us   ratio %.2f\n", wake * 1e6,
              bare_wake * 1e6, wake / bare_wake);
  std::printf("queue round trip:                %8.2f us   bare %8.2f us   ratio %.2f\n", queue * 1e6,
              bare_wake * 1e6, queue / bare_wake);
  std::printf("uncontended mutex take/give:     %8.3f us   bare %8.3f us   ratio %.2f\n", mutex * 1e6,
              bare_lock * 1e6, mutex / bare_lock);
  std::printf("idle kernel, 20 tasks on time-outs: %.3f%% of a core\n", idle_cpu_share() * 100);
  return 0;
}
