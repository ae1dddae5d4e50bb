// KovaThread: the one way the system makes threads. The record owns a kernel
// task (its control block is the record's first member, so the thread id is
// the record's address; users see it as opaque storage only) and a stack
// from the heap. A finished thread queues itself to the reaper in "Init",
// which deletes the task and only then reports Stopped; from that moment
// the owner may free the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/base.h"
#include "kova/core/mutex.h"
#include "kova/core/string.h"

typedef enum : uint8_t {
  KovaThreadPriorityIdle = 0,
  KovaThreadPriorityInit = 4,
  KovaThreadPriorityLowest = 14,
  KovaThreadPriorityLow = 15,
  KovaThreadPriorityNormal = 16,
  KovaThreadPriorityHigh = 17,
  KovaThreadPriorityHighest = 18,
  KovaThreadPriorityIsr = 31,
} KovaThreadPriority;

typedef enum : uint8_t {
  KovaThreadStateStopped = 0,
  KovaThreadStateStopping = 1,
  KovaThreadStateStarting = 2,
  KovaThreadStateRunning = 3,
} KovaThreadState;

typedef struct KovaThread KovaThread;
typedef int32_t (*KovaThreadCallback)(void* context);
typedef void (*KovaThreadStateCallback)(KovaThread* thread, KovaThreadState state, void* context);
typedef bool (*KovaThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*KovaThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*KovaThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

typedef struct {
  KovaThreadStdoutWriteCallback write_callback;
  KovaString* buffer;
  void* context;
} KovaThreadStdout;

typedef struct {
  KovaThreadStdinReadCallback read_callback;
  KovaString* unread_buffer;
  void* context;
} KovaThreadStdin;

// Room for the kernel's task control block; thread.cpp checks that it fits.
constexpr size_t kKovaThreadContainerSize = 384;

struct KovaThread {
  alignas(uint64_t) unsigned char container[kKovaThreadContainerSize];
  uint8_t* stack_buffer;
  volatile KovaThreadState state;
  int32_t ret;
  KovaThreadCallback callback;
  void* context;
  KovaThreadStateCallback state_callback;
  void* state_context;
  KovaThreadSignalCallback signal_callback;
  void* signal_context;
  char* name;
  char* appid;
  KovaThreadPriority priority;
  size_t stack_size;
  size_t heap_size;
  KovaThreadStdout output;
  KovaThreadStdin input;
  bool is_service;
  bool heap_trace_enabled;
  // Set by the reaper after the Stopped report, its last touch of the
  // record: join waits for it, so the owner never frees under the reaper.
  volatile bool stop_reported;
};

KovaThread* kova_thread_alloc(void);
KovaThread* kova_thread_alloc_ex(const char* name, uint32_t stack_size, KovaThreadCallback callback, void* context);
KovaThread* kova_thread_alloc_service(const char* name, uint32_t stack_size, KovaThreadCallback callback,
                                      void* context);
void kova_thread_free(KovaThread* thread);
void kova_thread_set_name(KovaThread* thread, const char* name);
void kova_thread_set_appid(KovaThread* thread, const char* appid);
void kova_thread_set_stack_size(KovaThread* thread, size_t stack_size);
void kova_thread_set_callback(KovaThread* thread, KovaThreadCallback callback);
void kova_thread_set_context(KovaThread* thread, void* context);
void kova_thread_set_priority(KovaThread* thread, KovaThreadPriority priority);
void kova_thread_set_current_priority(KovaThreadPriority priority);
void kova_thread_set_state_callback(KovaThread* thread, KovaThreadStateCallback callback);
void kova_thread_set_state_context(KovaThread* thread, void* context);
void kova_thread_set_signal_callback(KovaThread* thread, KovaThreadSignalCallback callback, void* context);
KovaThreadSignalCallback kova_thread_get_signal_callback(const KovaThread* thread);
void kova_thread_enable_heap_trace(KovaThread* thread);
void kova_thread_disable_heap_trace(KovaThread* thread);

void kova_thread_start(KovaThread* thread);
bool kova_thread_join(KovaThread* thread);
KovaThreadState kova_thread_get_state(const KovaThread* thread);
int32_t kova_thread_get_return_code(const KovaThread* thread);
KovaThreadId kova_thread_get_id(KovaThread* thread);
bool kova_thread_signal(const KovaThread* thread, uint32_t signal, void* arg);
KovaThread* kova_thread_get_current(void);
KovaThreadId kova_thread_get_current_id(void);
void kova_thread_yield(void);
const char* kova_thread_get_name(KovaThreadId id);
const char* kova_thread_get_appid(KovaThreadId id);
uint32_t kova_thread_get_stack_space(KovaThreadId id);
void* kova_thread_local_storage_pointer_get(KovaThreadId id, size_t index);
void kova_thread_local_storage_pointer_set(KovaThreadId id, size_t index, void* value);
size_t kova_thread_get_heap_size(const KovaThread* thread);

uint32_t kova_thread_flags_set(KovaThreadId id, uint32_t flags);
uint32_t kova_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

void kova_thread_set_stdout_callback(KovaThreadStdoutWriteCallback callback, void* context);
void kova_thread_set_stdin_callback(KovaThreadStdinReadCallback callback, void* context);
KovaThreadStdoutWriteCallback kova_thread_get_stdout_callback(void);
KovaThreadStdinReadCallback kova_thread_get_stdin_callback(void);
size_t kova_thread_stdout_write(const char* data, size_t size);
int32_t kova_thread_stdout_flush(void);
size_t kova_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);
// Puts bytes back in front of the standard input.
void kova_thread_stdin_unread(const char* data, size_t size);

// Internal: the finished-thread queue, the reaper loop.
void kova_thread_init(void);
[[noreturn]] void kova_thread_scrub(void);
