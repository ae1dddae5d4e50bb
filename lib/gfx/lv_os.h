// The operating-system layer the graphics library runs on: threads, plain
// mutexes, one-to-one thread synchronisation and the memory it allocates.
// The library only declares these; the program links exactly one layer that
// defines them (the firmware's glue in lib/lvgl_addons/osal, or a
// single-threaded one in tests). List the layer after the library.
#pragma once

#include <cstddef>
#include <cstdint>

struct KovaThread;
struct KovaMutex;

typedef enum {
  LV_RESULT_INVALID = 0,
  LV_RESULT_OK = 1,
} lv_result_t;

typedef enum {
  LV_THREAD_PRIO_LOWEST = 0,
  LV_THREAD_PRIO_LOW,
  LV_THREAD_PRIO_MID,
  LV_THREAD_PRIO_HIGH,
  LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

typedef struct {
  KovaThread* kova_thread;
  void (*callback)(void* user_data);
  void* user_data;
} lv_thread_t;

typedef struct {
  KovaMutex* kova_mutex;
} lv_mutex_t;

typedef struct {
  void* volatile sync_thread;  // the waiting thread's id, or null
  volatile bool sync_pending;  // a signal came while nobody waited
} lv_thread_sync_t;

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

// Memory of the library (zero-filled is not promised).
void* lv_malloc_core(size_t size);
void* lv_realloc_core(void* block, size_t size);
void lv_free_core(void* block);
