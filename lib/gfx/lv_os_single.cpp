// The operating-system layer for a program with one thread: no draw thread
// (the renderer then runs inline), locks that only count, the host's heap.
#include <cstdlib>

#include "lv_os.h"

lv_result_t lv_thread_init(lv_thread_t*, const char*, lv_thread_prio_t, void (*)(void*), size_t, void*) {
  return LV_RESULT_INVALID;
}
lv_result_t lv_thread_delete(lv_thread_t*) { return LV_RESULT_INVALID; }
// The lock must not be taken twice, as with the real one.
static int held = 0;
lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
  mutex->kova_mutex = nullptr;
  return LV_RESULT_OK;
}
lv_result_t lv_mutex_lock(lv_mutex_t*) {
  if (held != 0) abort();
  held = 1;
  return LV_RESULT_OK;
}
lv_result_t lv_mutex_lock_timeout(lv_mutex_t*, uint32_t) {
  if (held != 0) return LV_RESULT_INVALID;
  held = 1;
  return LV_RESULT_OK;
}
lv_result_t lv_mutex_unlock(lv_mutex_t*) {
  if (held == 0) return LV_RESULT_INVALID;
  held = 0;
  return LV_RESULT_OK;
}
lv_result_t lv_mutex_delete(lv_mutex_t*) { return LV_RESULT_OK; }
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
  sync->sync_thread = nullptr;
  sync->sync_pending = false;
  return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
  // Nobody else could signal: only a pending signal ends the wait.
  if (!sync->sync_pending) return LV_RESULT_INVALID;
  sync->sync_pending = false;
  return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
  sync->sync_pending = true;
  return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_delete(lv_thread_sync_t*) { return LV_RESULT_OK; }
void* lv_malloc_core(size_t size) { return malloc(size); }
void* lv_realloc_core(void* block, size_t size) { return realloc(block, size); }
void lv_free_core(void* block) { free(block); }
