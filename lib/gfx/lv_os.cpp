// The operating-system layer the program gives (threads, mutexes, syncs,
// memory), and the library's lock over it.
#include <cstdlib>

#include "lv_private.h"

// The program gives the layer once, before the library starts; a call
// without one is a programming error.
static const lv_os_ops_t* os_ops = nullptr;
// The wrappers below reach the table through here, so a call made too early stops the program at
// once rather than reading through a null pointer.
static const lv_os_ops_t& os() {
  if (os_ops == nullptr) abort();
  return *os_ops;
}
// Keeps the pointer and copies nothing, so the table must outlive the last call into the layer.
// The store takes no lock; do it before other threads use the library.
void lv_os_set_ops(const lv_os_ops_t* ops) { os_ops = ops; }

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data) {
  return os().thread_init(thread, name, prio, callback, stack_size, user_data);
}
lv_result_t lv_thread_delete(lv_thread_t* thread) { return os().thread_delete(thread); }
lv_result_t lv_mutex_init(lv_mutex_t* mutex) { return os().mutex_init(mutex); }
lv_result_t lv_mutex_lock(lv_mutex_t* mutex) { return os().mutex_lock(mutex); }
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
  return os().mutex_lock_timeout(mutex, timeout_ms);
}
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) { return os().mutex_unlock(mutex); }
lv_result_t lv_mutex_delete(lv_mutex_t* mutex) { return os().mutex_delete(mutex); }
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) { return os().thread_sync_init(sync); }
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) { return os().thread_sync_wait(sync); }
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) { return os().thread_sync_signal(sync); }
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) { return os().thread_sync_delete(sync); }
void* lv_malloc_core(size_t size) { return os().malloc(size); }
void* lv_realloc_core(void* block, size_t size) { return os().realloc(block, size); }
void lv_free_core(void* block) { os().free(block); }

// Returns nothing, so a failed lock goes unreported. A thread already holding the lock must not
// call this again, as the mutex is not recursive.
void lv_lock(void) { lv_mutex_lock(&lv_global.lock); }
// Call lv_unlock only after LV_RESULT_OK; on any other result the caller does not hold the lock.
lv_result_t lv_lock_timeout(uint32_t timeout_ms) { return lv_mutex_lock_timeout(&lv_global.lock, timeout_ms); }
void lv_unlock(void) { lv_mutex_unlock(&lv_global.lock); }
