/*
 * Supplies the graphics library with threads, mutexes, thread wake-ups and heap functions through
 * one table of operations. Threads and mutexes keep their kernel object in the handle field of the
 * library's own structure, so each must be initialised before other calls use it. A wake-up needs
 * no kernel object: wait and signal meet in two fields guarded by a critical section, and
 * whichever comes first leaves a mark for the other. Null arguments stop at an assertion, while a
 * failed acquire, release or wait returns LV_RESULT_INVALID.
 */
#include "lv_osal.h"

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/memmgr.h"
#include "kova/core/mutex.h"
#include "kova/core/thread.h"

// clang-format off
const uint8_t lv_prio_map[5] = {
    KovaThreadPriorityLowest, KovaThreadPriorityLow, KovaThreadPriorityNormal,
    KovaThreadPriorityHigh,   KovaThreadPriorityHighest,
};
// clang-format on

namespace {

// A bit in the waiting thread's own flags, shared by all sync objects. Other code must not set it
// on a thread that waits here, or the wait ends early.
constexpr uint32_t kSyncFlag = 1u << 0;

int32_t thread_body(void* context) {
  auto* thread = static_cast<lv_thread_t*>(context);
  thread->callback(thread->user_data);
  return 0;
}

lv_result_t os_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data) {
  kova_assert(thread != nullptr && name != nullptr && callback != nullptr);
  // Guards the index into lv_prio_map; the unsigned cast also turns a negative priority into a
  // huge value that fails.
  kova_assert(uint32_t(prio) <= LV_THREAD_PRIO_HIGHEST);
  // Filled in before the start, because thread_body reads both fields from this structure, which
  // must therefore outlive that read.
  thread->callback = callback;
  thread->user_data = user_data;
  KovaThread* kova_thread = kova_thread_alloc_ex(name, uint32_t(stack_size), thread_body, thread);
  kova_thread_set_priority(kova_thread, KovaThreadPriority(lv_prio_map[prio]));
  thread->handle = kova_thread;
  kova_thread_start(kova_thread);
  return LV_RESULT_OK;
}

lv_result_t os_thread_delete(lv_thread_t*) { kova_crash("KovaOsal: Cannot delete threads"); }

KovaMutex* kova_mutex_of(lv_mutex_t* mutex) { return static_cast<KovaMutex*>(mutex->handle); }

lv_result_t os_mutex_init(lv_mutex_t* mutex) {
  kova_assert(mutex != nullptr);
  mutex->handle = kova_mutex_alloc(KovaMutexTypeNormal);
  return LV_RESULT_OK;
}

lv_result_t os_mutex_lock(lv_mutex_t* mutex) {
  kova_assert(mutex != nullptr);
  return kova_mutex_acquire(kova_mutex_of(mutex), KovaWaitForever) == KovaStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t os_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
  kova_assert(mutex != nullptr);
  return kova_mutex_acquire(kova_mutex_of(mutex), kova_ms_to_ticks(timeout_ms)) == KovaStatusOk ? LV_RESULT_OK
                                                                                                : LV_RESULT_INVALID;
}

lv_result_t os_mutex_unlock(lv_mutex_t* mutex) {
  kova_assert(mutex != nullptr);
  return kova_mutex_release(kova_mutex_of(mutex)) == KovaStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t os_mutex_delete(lv_mutex_t* mutex) {
  kova_assert(mutex != nullptr);
  kova_mutex_free(kova_mutex_of(mutex));
  mutex->handle = nullptr;
  return LV_RESULT_OK;
}

lv_result_t os_thread_sync_init(lv_thread_sync_t* sync) {
  kova_assert(sync != nullptr);
  sync->sync_thread = nullptr;
  sync->sync_pending = false;
  return LV_RESULT_OK;
}

lv_result_t os_thread_sync_delete(lv_thread_sync_t* sync) {
  kova_assert(sync != nullptr);
  return LV_RESULT_OK;
}

lv_result_t os_thread_sync_wait(lv_thread_sync_t* sync) {
  kova_assert(sync != nullptr);
  // Testing the mark and registering the waiter must be one step. A signal between them would find
  // no waiter and only set sync_pending, leaving this thread asleep.
  KOVA_CRITICAL_ENTER();
  bool pending = sync->sync_pending;
  sync->sync_pending = false;
  // There is room for one waiter, so only one thread at a time may wait on a sync object.
  if (!pending) sync->sync_thread = kova_thread_get_current_id();
  KOVA_CRITICAL_EXIT();
  if (pending) return LV_RESULT_OK;
  uint32_t flags = kova_thread_flags_wait(kSyncFlag, KovaFlagWaitAny, KovaWaitForever);
  return (flags & KovaFlagError) != 0 ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_result_t os_thread_sync_signal(lv_thread_sync_t* sync) {
  kova_assert(sync != nullptr);
  KOVA_CRITICAL_ENTER();
  void* waiter = sync->sync_thread;
  sync->sync_thread = nullptr;
  // Pending is a mark, not a count: two signals before a wait let one wait through, and the next
  // one blocks.
  if (waiter == nullptr) sync->sync_pending = true;
  KOVA_CRITICAL_EXIT();
  // Uses the local copy, as the shared field is already cleared and may by now name a new waiter.
  if (waiter != nullptr) kova_thread_flags_set(waiter, kSyncFlag);
  return LV_RESULT_OK;
}

}  // namespace

// Filled by position, so the order must follow the fields of lv_os_ops_t.
const lv_os_ops_t lv_osal_ops = {
    os_thread_init,        os_thread_delete, os_mutex_init,       os_mutex_lock,       os_mutex_lock_timeout,
    os_mutex_unlock,       os_mutex_delete,  os_thread_sync_init, os_thread_sync_wait, os_thread_sync_signal,
    os_thread_sync_delete, memmgr_malloc,    memmgr_realloc,      memmgr_free,
};
