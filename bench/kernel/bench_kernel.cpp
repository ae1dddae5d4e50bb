// Measures kernel exchanges against the same exchange over bare pthreads,
// and the host CPU an idle kernel uses in real time. To add a figure, add a
// line to kLines with its measurement and its bare reference.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "bench_heap.h"
#include "bench_mode.h"
#include "kernel/kernel_controller.h"

namespace {

const int kRounds = bench_pick(20000, 200);
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
      // The predicate makes the wait immune to spurious wake-ups and to a notification sent before
      // this thread began waiting.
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
  // A lock and unlock is far shorter than a thread switch, so ten times the rounds are timed and
  // the divisor below grows to match.
  for (int i = 0; i < kRounds * 10; ++i) {
    m.lock();
    m.unlock();
  }
  return seconds_since(start) / (kRounds * 10);
}

// State shared by both tasks and the host thread. The task lambdas capture nothing, so they reach
// it through the global g.
struct Bench {
  KernelTask a, b;
  KernelQueue q1, q2;
  // Storage for one queue item of four bytes each, matching the length 1 and item size 4 given at
  // creation and the uint32_t sent.
  uint8_t s1[4], s2[4];
  KernelMutex mutex;
  std::binary_semaphore done{0};
  double result = 0;
  int mode = 0;
};
Bench g;

// Mode 0 exchanges notifications, mode 1 passes a value through two queues, and mode 2 takes and
// gives a mutex. The result is seconds per round. Each call starts its own kernel and shuts it
// down before returning.
double run_kernel(int mode) {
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
    // The result must be stored before done is released, since the host thread reads it right
    // after acquire.
    g.result = seconds_since(start) / rounds;
    g.done.release();
    kernel_task_suspend(nullptr);
  });
  kernel_scheduler_start_detached();
  g.done.acquire();
  kernel_shutdown();
  return g.result;
}

// User plus system time of the whole process, every thread included, in seconds.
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
  // Lets the start of the kernel and its tasks pass before the first CPU reading, so that only
  // idling is counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double cpu_start = cpu_seconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(bench_pick(2000, 100)));
  // A fraction of one core: 0.002 s of CPU over 2 s gives 0.001, which main prints as 0.100%.
  double share = (cpu_seconds() - cpu_start) / seconds_since(start);
  kernel_shutdown();
  return share;
}

// Takes a copy to sort, which leaves the caller's order alone. The list must not be empty; five
// values give the third, and an even count gives the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One line of the table: a kernel figure and the bare host reference it is
// held against, measured side by side in every round.
struct Line {
  const char* name;
  double (*measure)();
  double (*reference)();
  // Measurements come in seconds and are divided by this: 2.5e-6 s with a unit of 1e-6 prints as
  // 2.50.
  double unit;  // seconds per printed unit
  int decimals;
};

constexpr Line kLines[] = {
    {"notification wake-up round trip", [] { return run_kernel(0); }, bare_ping_pong, 1e-6, 2},
    {"queue round trip", [] { return run_kernel(1); }, bare_ping_pong, 1e-6, 2},
    {"uncontended mutex take/give", [] { return run_kernel(2); }, bare_mutex, 1e-6, 3},
    {"malloc/free, firmware thread", bench_heap_routed, bench_heap_host, 1e-6, 3},
};
const int kRuns = bench_pick(5, 1);

}  // namespace

int main() {
  constexpr size_t kCount = sizeof kLines / sizeof kLines[0];
  std::vector<double> figure[kCount], reference[kCount], ratio[kCount];
  // Interleaved: each round measures every line and its reference in turn,
  // so that a slow moment of the machine touches both sides alike.
  for (int run = 0; run < kRuns; ++run) {
    for (size_t i = 0; i < kCount; ++i) {
      double bare = kLines[i].reference();
      double kernel = kLines[i].measure();
      figure[i].push_back(kernel);
      reference[i].push_back(bare);
      // The ratio is taken within a round, and main prints the median of these ratios, which can
      // differ slightly from the quotient of the two printed medians.
      ratio[i].push_back(kernel / bare);
    }
  }
  std::printf("medians of %d interleaved runs (us):\n", kRuns);
  for (size_t i = 0; i < kCount; ++i) {
    const Line& l = kLines[i];
    std::printf("%-34s %9.*f   bare %9.*f   ratio %.2f\n", l.name, l.decimals, median(figure[i]) / l.unit, l.decimals,
                median(reference[i]) / l.unit, median(ratio[i]));
  }
  // Runs after the table, when every earlier kernel has been shut down, so their threads add
  // nothing to the process-wide CPU time.
  std::printf("idle kernel, 20 tasks on time-outs: %.3f%% of a core\n", idle_cpu_share() * 100);
  return 0;
}
