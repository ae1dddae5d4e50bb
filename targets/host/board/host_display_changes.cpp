/*
 * Counts display changes for the whole process and reports them in two ways: waiters sleep until
 * the count differs from the one they saw, and one listener is called after the mutex is released.
 */
#include "board/host_display_changes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

struct Changes {
  std::atomic<uint64_t> count{0};
  std::mutex mutex;
  std::condition_variable moved;
  void (*listener)(void*) = nullptr;
  void* context = nullptr;
};

Changes& changes() {
  // Never destroyed: a model may still report at exit.
  static auto* c = new Changes;
  return *c;
}

}  // namespace

uint64_t host_display_changes() { return changes().count.load(); }

bool host_display_wait(uint64_t seen, std::chrono::steady_clock::time_point until) {
  Changes& c = changes();
  std::unique_lock lock(c.mutex);
  // Compares with `seen`, so a change made before the wait began returns at once.
  return c.moved.wait_until(lock, until, [&] { return c.count.load() != seen; });
}

void host_display_listen(void (*listener)(void*), void* context) {
  Changes& c = changes();
  std::lock_guard lock(c.mutex);
  c.listener = listener;
  c.context = context;
}

void host_display_changed() {
  Changes& c = changes();
  void (*listener)(void*);
  void* context;
  {
    std::lock_guard lock(c.mutex);
    // Raised under the mutex, or a waiter between its check and its sleep would miss the wake.
    c.count.fetch_add(1);
    listener = c.listener;
    context = c.context;
  }
  c.moved.notify_all();
  if (listener != nullptr) listener(context);
}
