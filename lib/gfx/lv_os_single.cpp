// The operating-system layer for a program with one thread (lv_os_single.h).
#include "lv_os_single.h"

#include <cstdlib>

namespace {

// The lock must not be taken twice, as with the real one.
int held = 0;

lv_result_t mutex_lock(lv_mutex_t*) {
  if (held != 0) abort();
  held = 1;
  return LV_RESULT_OK;
}
lv_result_t mutex_lock_timeout(lv_mutex_t*, uint32_t) {
  if (held != 0) return LV_RESULT_INVALID;
  held = 1;
  return LV_RESULT_OK;
}
lv_result_t mutex_unlock(lv_mutex_t*) {
  if (held == 0) return LV_RESULT_INVALID;
  held = 0;
  return LV_RESULT_OK;
}
lv_result_t sync_init(lv_thread_sync_t* sync) {
  sync->sync_thread = nullptr;
  sync->sync_pending = false;
  return LV_RESULT_OK;
}
lv_result_t sync_wait(lv_thread_sync_t* sync) {
  // Nobody else could signal: only a pending signal ends the wait.
  if (!sync->sync_pending) return LV_RESULT_INVALID;
  sync->sync_pending = false;
  return LV_RESULT_OK;
}
lv_result_t sync_signal(lv_thread_sync_t* sync) {
  sync->sync_pending = true;
  return LV_RESULT_OK;
}

}  // namespace

const lv_os_ops_t lv_os_single_ops = {
    [](lv_thread_t*, const char*, lv_thread_prio_t, void (*)(void*), size_t, void*) { return LV_RESULT_INVALID; },
    [](lv_thread_t*) { return LV_RESULT_INVALID; },
    [](lv_mutex_t* mutex) {
      mutex->handle = nullptr;
      return LV_RESULT_OK;
    },
    mutex_lock,
    mutex_lock_timeout,
    mutex_unlock,
    [](lv_mutex_t*) { return LV_RESULT_OK; },
    sync_init,
    sync_wait,
    sync_signal,
    [](lv_thread_sync_t*) { return LV_RESULT_OK; },
    malloc,
    realloc,
    free,
};
