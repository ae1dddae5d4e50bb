// The idle task's sleep on the processor's host thread. It waits on one
// futex word that every wake moves on: a sleep is one system call, and a
// wake costs one more only while the idle task sleeps. Both take the
// kernel lock as plain lock and unlock, never as a condition variable's
// hand-over, which marks the lock contended and makes its next unlock a
// system call of its own.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "kernel_internal.h"

namespace kernel_detail {

namespace {

uint32_t* futex_word(std::atomic<uint32_t>& word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(&word);
}

}  // namespace

void idle_sleep(Lock& lock, uint64_t until_ns) {
  Kernel& k = kernel();
  // Read under the lock: a wake after the lock is let go of moves the word
  // on, and the wait below then returns at once.
  const uint32_t seen = k.idle_word.load(std::memory_order_relaxed);
  timespec at{};
  const timespec* deadline = nullptr;
  if (until_ns != kNoDeadline) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(k.base.time_since_epoch()).count() +
                             static_cast<int64_t>(until_ns);
    at.tv_sec = static_cast<time_t>(since_epoch / 1'000'000'000);
    at.tv_nsec = static_cast<long>(since_epoch % 1'000'000'000);
    deadline = &at;
  }
  ++k.idle_sleepers;
  lock.unlock();
  // An absolute time on the monotonic clock, which steady_clock reads. An
  // early return (a signal, a wake meant for a sleep already over) only
  // makes the idle task look again.
  syscall(SYS_futex, futex_word(k.idle_word), FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr,
          FUTEX_BITSET_MATCH_ANY);
  lock.lock();
  --k.idle_sleepers;
}

void idle_wake() {
  Kernel& k = kernel();
  if (k.idle_sleepers == 0) {
    return;
  }
  k.idle_word.fetch_add(1, std::memory_order_relaxed);
  syscall(SYS_futex, futex_word(k.idle_word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void poke_idle() {
  kernel().idle_waiting = false;
  idle_wake();
}

}  // namespace kernel_detail
