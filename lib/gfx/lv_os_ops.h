// The operating-system layer: threads, plain mutexes, one-to-one thread
// synchronisation, and the library's global lock over them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lv_types.h"

typedef enum {
  LV_THREAD_PRIO_LOWEST = 0,
  LV_THREAD_PRIO_LOW,
  LV_THREAD_PRIO_MID,
  LV_THREAD_PRIO_HIGH,
  LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

// The layer's own handles live in these; the library only passes them on.
typedef struct {
  void* handle;
  void (*callback)(void* user_data);
  void* user_data;
} lv_thread_t;

typedef struct {
  void* handle;
} lv_mutex_t;

typedef struct {
  void* volatile sync_thread;  // the waiting thread's id, or null
  volatile bool sync_pending;  // a signal came while nobody waited
} lv_thread_sync_t;

// Ours: the threads, plain mutexes, one-to-one thread synchronisation and
// memory the library runs on, given by the program before lv_init (the
// firmware's lvgl_osal, or gfx_os_single in host-only tests). The calls
// below go to the table given; none is made before it is.
typedef struct {
  lv_result_t (*thread_init)(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                             size_t stack_size, void* user_data);
  lv_result_t (*thread_delete)(lv_thread_t* thread);
  lv_result_t (*mutex_init)(lv_mutex_t* mutex);
  lv_result_t (*mutex_lock)(lv_mutex_t* mutex);
  lv_result_t (*mutex_lock_timeout)(lv_mutex_t* mutex, uint32_t timeout_ms);
  lv_result_t (*mutex_unlock)(lv_mutex_t* mutex);
  lv_result_t (*mutex_delete)(lv_mutex_t* mutex);
  lv_result_t (*thread_sync_init)(lv_thread_sync_t* sync);
  lv_result_t (*thread_sync_wait)(lv_thread_sync_t* sync);
  lv_result_t (*thread_sync_signal)(lv_thread_sync_t* sync);
  lv_result_t (*thread_sync_delete)(lv_thread_sync_t* sync);
  void* (*malloc)(size_t size);
  void* (*realloc)(void* block, size_t size);
  void (*free)(void* block);
} lv_os_ops_t;
void lv_os_set_ops(const lv_os_ops_t* ops);

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
// Ours: waits at most timeout_ms for the mutex (for threads that must never
// wait for the library without a limit).
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

// The library's global lock: plain, not recursive. lv_timer_handler takes it.
void lv_lock(void);
lv_result_t lv_lock_timeout(uint32_t timeout_ms);  // ours: LV_RESULT_INVALID when not taken in time
void lv_unlock(void);
