// The same pattern of allocations both ways: a ring of eight live blocks of
// mixed sizes, each replaced in turn.
#include "bench_heap.h"

#include <chrono>
#include <cstdlib>
#include <semaphore>

#include "bench_mode.h"
#include "heap/host_heap.h"
#include "kernel/kernel_controller.h"
#include "kova/core/memmgr.h"
#include "kova_hal/kova_hal.h"
#include "soc/host_chip.h"

namespace {

const int kPairs = bench_pick(200000, 2000);
constexpr size_t kSizes[] = {16, 48, 100, 256, 24, 8, 640, 40};
using Clock = std::chrono::steady_clock;

// Returns the mean seconds of one release-and-allocate pair. Both callers pass plain callables, so
// the loop, ring and size order are identical and only the allocator differs.
template <typename Alloc, typename Free>
double pairs(Alloc allocate, Free release) {
  void* ring[8] = {};
  auto start = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    void*& slot = ring[i % 8];
    // In the first eight turns the slot is still null, so release must accept a null pointer.
    release(slot);
    // Stepping by 3 through eight sizes reaches them all, and each slot keeps its size: i = 1 and
    // i = 9 both pick index 3, 256 bytes.
    slot = allocate(kSizes[(i * 3) % 8]);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The last eight blocks are freed after the clock is read, outside the figure.
  for (void* p : ring) release(p);
  return seconds / kPairs;
}

struct Run {
  KernelTask task;
  std::binary_semaphore done{0};
  double result = 0;
};
Run g_run;

}  // namespace

double bench_heap_routed() {
  KernelConfig config{false, false};
  kernel_init(&config);
  HostChipConfig chip{};
  chip.log_level = -1;
  host_chip_configure(&chip);
  memmgr_reset_for_tests();
  kova_hal_init_core();  // the heap's region
  kernel_task_create_static(&g_run.task, "heap", 512, nullptr, 10, nullptr, [](void*) {
    g_run.result = pairs([](size_t size) { return malloc(size); }, [](void* p) { free(p); });
    g_run.done.release();
    kernel_task_suspend(nullptr);
  });
  kernel_scheduler_start_detached();
  // Blocks the host thread until the task has stored its result; only then may the kernel be shut
  // down.
  g_run.done.acquire();
  kernel_shutdown();
  return g_run.result;
}

double bench_heap_host() { return pairs(host_heap_host_malloc, host_heap_host_free); }
