// The five waitable objects: one heap block each, the kernel's record first
// (so the kernel handle is the object), then the event-loop link.
#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "kova/core/check.h"
#include "kova/core/event_flag.h"
#include "kova/core/kernel.h"
#include "kova/core/message_queue.h"
#include "kova/core/mutex.h"
#include "kova/core/semaphore.h"
#include "kova/core/stream_buffer.h"

struct KovaMutex {
  KernelMutex container;
  KovaEventLoopLink link;
};

struct KovaSemaphore {
  KernelSemaphore container;
  KovaEventLoopLink link;
};

struct KovaEventFlag {
  KernelEventGroup container;
  KovaEventLoopLink link;
};

struct KovaMessageQueue {
  KernelQueue container;
  KovaEventLoopLink link;
  // The messages lie in the same heap block, behind the link, so freeing the queue frees them too.
  uint8_t storage[];
};

struct KovaStreamBuffer {
  KernelStreamBuffer container;
  KovaEventLoopLink link;
  // The stream's bytes, likewise part of the object's own block.
  uint8_t storage[];
};

namespace {

// Flags live in the low 24 bits. Set, clear and wait crash when given a higher one, and flag_level
// takes this mask to mean that all are set.
constexpr uint32_t kEventBits = 0x00FFFFFFu;

// Wider than kernel_in_interrupt: it also holds for a thread running with interrupts masked, which
// must not wait either.
bool in_isr_context() { return kova_kernel_is_irq_or_masked(); }

// Tells a subscribed event loop that something went in or out. The critical section keeps the link
// steady during the call; code already inside one calls kova_event_loop_link_notify directly.
void notify(KovaEventLoopLink* link, KovaEventLoopEvent event) {
  KOVA_CRITICAL_ENTER();
  kova_event_loop_link_notify(link, event);
  KOVA_CRITICAL_EXIT();
}

// True while an event loop is subscribed in either direction. The free functions crash on it,
// since the loop would be left with a link inside freed memory.
bool linked(const KovaEventLoopLink& link) { return link.item_in != nullptr || link.item_out != nullptr; }

// A failed call that was not allowed to wait reports a lack of the resource, one that could wait
// reports a time-out: on a taken mutex, timeout 0 gives KovaStatusErrorResource and timeout 100
// gives KovaStatusErrorTimeout.
KovaStatus wait_result(bool ok, uint32_t timeout) {
  if (ok) return KovaStatusOk;
  return timeout == 0 ? KovaStatusErrorResource : KovaStatusErrorTimeout;
}

}  // namespace

// ---- Mutex ----

KovaMutex* kova_mutex_alloc(KovaMutexType type) {
  kova_check(!kernel_in_interrupt());
  if (type != KovaMutexTypeNormal && type != KovaMutexTypeRecursive) {
    kova_crash(nullptr);
  }
  // The system heap zeroes the block and crashes instead of returning null. So the link starts
  // with no subscriber without being set, and the result needs no check; the other allocators
  // below rely on the same.
  auto* mutex = static_cast<KovaMutex*>(malloc(sizeof(KovaMutex)));
  kernel_mutex_create_static(&mutex->container, type == KovaMutexTypeRecursive);
  return mutex;
}

void kova_mutex_free(KovaMutex* mutex) {
  kova_check(mutex != nullptr && !kernel_in_interrupt() && !linked(mutex->link));
  kernel_mutex_delete(&mutex->container);
  free(mutex);
}

// An interrupt gets an error status here, not a crash. Only a successful take is reported to the
// event loop, as Out.
KovaStatus kova_mutex_acquire(KovaMutex* mutex, uint32_t timeout) {
  kova_check(mutex != nullptr);
  if (kernel_in_interrupt()) return KovaStatusErrorISR;
  bool ok = kernel_mutex_take(&mutex->container, timeout);
  if (ok) notify(&mutex->link, KovaEventLoopEventOut);
  return wait_result(ok, timeout);
}

KovaStatus kova_mutex_release(KovaMutex* mutex) {
  kova_check(mutex != nullptr);
  if (kernel_in_interrupt()) return KovaStatusErrorISR;
  // A refused give returns before the notify, so it wakes no event loop.
  if (!kernel_mutex_give(&mutex->container)) return KovaStatusErrorResource;
  notify(&mutex->link, KovaEventLoopEventIn);
  return KovaStatusOk;
}

KovaThreadId kova_mutex_get_owner(KovaMutex* mutex) {
  kova_check(mutex != nullptr);
  return kernel_mutex_owner(&mutex->container);
}

// ---- Semaphore ----

KovaSemaphore* kova_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
  kova_check(!kernel_in_interrupt() && max_count > 0 && initial_count <= max_count);
  auto* s = static_cast<KovaSemaphore*>(malloc(sizeof(KovaSemaphore)));
  kernel_semaphore_create_static(&s->container, max_count, initial_count);
  return s;
}

void kova_semaphore_free(KovaSemaphore* semaphore) {
  kova_check(semaphore != nullptr && !kernel_in_interrupt() && !linked(semaphore->link));
  kernel_semaphore_delete(&semaphore->container);
  free(semaphore);
}

// Where waiting is impossible, a nonzero timeout is refused before the count is touched. Both
// paths share the notify at the end.
KovaStatus kova_semaphore_acquire(KovaSemaphore* semaphore, uint32_t timeout) {
  kova_check(semaphore != nullptr);
  bool ok;
  if (in_isr_context()) {
    if (timeout != 0) return KovaStatusErrorParameter;
    bool woken = false;
    ok = kernel_semaphore_take_from_isr(&semaphore->container, &woken);
    // woken carries the kernel's word on whether a thread switch is due; it is passed on even when
    // the take failed.
    kernel_yield_from_isr(woken);
    if (!ok) return KovaStatusErrorResource;
  } else {
    ok = kernel_semaphore_take(&semaphore->container, timeout);
  }
  if (ok) notify(&semaphore->link, KovaEventLoopEventOut);
  return wait_result(ok, timeout);
}

KovaStatus kova_semaphore_release(KovaSemaphore* semaphore) {
  kova_check(semaphore != nullptr);
  bool ok;
  if (in_isr_context()) {
    bool woken = false;
    ok = kernel_semaphore_give_from_isr(&semaphore->container, &woken);
    kernel_yield_from_isr(woken);
  } else {
    ok = kernel_semaphore_give(&semaphore->container);
  }
  if (!ok) return KovaStatusErrorResource;
  notify(&semaphore->link, KovaEventLoopEventIn);
  return KovaStatusOk;
}

uint32_t kova_semaphore_get_count(KovaSemaphore* semaphore) {
  kova_check(semaphore != nullptr);
  return kernel_semaphore_count(&semaphore->container);
}

uint32_t kova_semaphore_get_space(KovaSemaphore* semaphore) {
  kova_check(semaphore != nullptr);
  // With max_count 5 and a count of 2 there is room for 3 more releases.
  return semaphore->container.max_count - kernel_semaphore_count(&semaphore->container);
}

static KovaEventLoopLink* semaphore_link(void* object) {
  kova_assert(object != nullptr);
  return &static_cast<KovaSemaphore*>(object)->link;
}
// Answers whether the event's condition holds right now: In while a count can be taken, Out while
// one can be released. Other events crash. The flag, queue and stream versions below keep the same
// form.
static bool semaphore_level(void* object, KovaEventLoopEvent event) {
  auto* s = static_cast<KovaSemaphore*>(object);
  if (event == KovaEventLoopEventIn) return kova_semaphore_get_count(s) > 0;
  if (event == KovaEventLoopEventOut) return kova_semaphore_get_space(s) > 0;
  kova_crash(nullptr);
}
const KovaEventLoopContract kova_semaphore_event_loop_contract = {semaphore_link, semaphore_level};

// ---- Event flag ----

KovaEventFlag* kova_event_flag_alloc(void) {
  kova_check(!kernel_in_interrupt());
  auto* flag = static_cast<KovaEventFlag*>(malloc(sizeof(KovaEventFlag)));
  kernel_event_group_create_static(&flag->container);
  return flag;
}

void kova_event_flag_free(KovaEventFlag* flag) {
  kova_check(flag != nullptr && !kernel_in_interrupt() && !linked(flag->link));
  kernel_event_group_delete(&flag->container);
  free(flag);
}

// An interrupt's set or clear, run later in the kernel's timer task: there it
// is a thread's call, so a subscribed event loop hears of it.
static void deferred_set(void* flag, uint32_t flags) { kova_event_flag_set(static_cast<KovaEventFlag*>(flag), flags); }
static void deferred_clear(void* flag, uint32_t flags) {
  kova_event_flag_clear(static_cast<KovaEventFlag*>(flag), flags);
}

// The meaning of the result depends on the caller. A thread gets the kernel's value for the group.
// An interrupt gets back flags itself, which says only that the set was queued, or
// KovaFlagErrorResource when it could not be, and then nothing is set.
uint32_t kova_event_flag_set(KovaEventFlag* flag, uint32_t flags) {
  kova_check(flag != nullptr && (flags & ~kEventBits) == 0);
  bool from_isr = in_isr_context();  // decided before the critical section masks
  KOVA_CRITICAL_ENTER();
  uint32_t result;
  if (from_isr) {
    bool woken = false;
    if (kernel_timer_pend_call_from_isr(deferred_set, flag, flags, &woken)) {
      result = flags;
      kernel_yield_from_isr(woken);
    } else {
      result = KovaFlagErrorResource;
    }
  } else {
    result = kernel_event_group_set(&flag->container, flags);
    // No event goes out when none of the given bits is in the value the kernel returned, as when
    // flags is 0.
    if ((result & flags) != 0) {
      kova_event_loop_link_notify(&flag->link, KovaEventLoopEventIn);
    }
  }
  KOVA_CRITICAL_EXIT();
  return result;
}

uint32_t kova_event_flag_clear(KovaEventFlag* flag, uint32_t flags) {
  kova_check(flag != nullptr && (flags & ~kEventBits) == 0);
  bool from_isr = in_isr_context();
  KOVA_CRITICAL_ENTER();
  uint32_t result;
  if (from_isr) {
    // The clear itself runs later, so this value is read before it and can still contain the bits
    // being cleared.
    result = kernel_event_group_get(&flag->container);
    if (!kernel_timer_pend_call_from_isr(deferred_clear, flag, flags, nullptr)) result = KovaFlagErrorResource;
  } else {
    result = kernel_event_group_clear(&flag->container, flags);
    if ((result & flags) != 0) {
      kova_event_loop_link_notify(&flag->link, KovaEventLoopEventOut);
    }
  }
  KOVA_CRITICAL_EXIT();
  return result;
}

uint32_t kova_event_flag_get(KovaEventFlag* flag) {
  kova_check(flag != nullptr);
  return kernel_event_group_get(&flag->container);
}

// Threads only, since it may block. By default one of the flags is enough and a successful wait
// clears them; KovaFlagWaitAll and KovaFlagNoClear change that. kova_record_open passes
// KovaFlagNoClear, so the ready bit stays set for later openers.
uint32_t kova_event_flag_wait(KovaEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
  kova_check(flag != nullptr && !in_isr_context() && (flags & ~kEventBits) == 0);
  bool satisfied = false;
  uint32_t bits = kernel_event_group_wait(&flag->container, flags, (options & KovaFlagNoClear) == 0,
                                          (options & KovaFlagWaitAll) != 0, timeout, &satisfied);
  if (!satisfied) {
    // Errors share the return value with the bits, so a caller has to compare the result, as
    // kova_record_open does with its ready bit.
    return timeout == 0 ? KovaFlagErrorResource : KovaFlagErrorTimeout;
  }
  // Sent on each successful wait, even with KovaFlagNoClear, when the wait itself removes no bit.
  notify(&flag->link, KovaEventLoopEventOut);
  return bits;
}

static KovaEventLoopLink* flag_link(void* object) {
  kova_assert(object != nullptr);
  return &static_cast<KovaEventFlag*>(object)->link;
}
// In means at least one flag is set, Out that at least one is clear: bits 0x000001 satisfy both,
// 0xFFFFFF only In, and 0 only Out.
static bool flag_level(void* object, KovaEventLoopEvent event) {
  uint32_t bits = kova_event_flag_get(static_cast<KovaEventFlag*>(object));
  if (event == KovaEventLoopEventIn) return (bits & kEventBits) != 0;
  if (event == KovaEventLoopEventOut) return (bits & kEventBits) != kEventBits;
  kova_crash(nullptr);
}
const KovaEventLoopContract kova_event_flag_event_loop_contract = {flag_link, flag_level};

// ---- Message queue ----

KovaMessageQueue* kova_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
  kova_check(!in_isr_context() && msg_count > 0 && msg_size > 0);
  // One block holds the object and its messages: 8 messages of 4 bytes add 32 bytes. The count is
  // widened to size_t before the product is taken.
  auto* q = static_cast<KovaMessageQueue*>(malloc(sizeof(KovaMessageQueue) + size_t{msg_count} * msg_size));
  kernel_queue_create_static(&q->container, msg_count, msg_size, q->storage);
  return q;
}

void kova_message_queue_free(KovaMessageQueue* queue) {
  kova_check(queue != nullptr && !in_isr_context() && !linked(queue->link));
  kernel_queue_delete(&queue->container);
  free(queue);
}

// A null message is refused on both paths, a nonzero timeout on the interrupt path, and neither
// touches the queue. Failures return early, so the In event follows only a message really queued.
KovaStatus kova_message_queue_put(KovaMessageQueue* queue, const void* message, uint32_t timeout) {
  kova_check(queue != nullptr);
  if (in_isr_context()) {
    if (timeout != 0 || message == nullptr) return KovaStatusErrorParameter;
    bool woken = false;
    if (!kernel_queue_send_from_isr(&queue->container, message, &woken)) return KovaStatusErrorResource;
    kernel_yield_from_isr(woken);
  } else {
    if (message == nullptr) return KovaStatusErrorParameter;
    if (!kernel_queue_send(&queue->container, message, timeout)) return wait_result(false, timeout);
  }
  notify(&queue->link, KovaEventLoopEventIn);
  return KovaStatusOk;
}

// The mirror of put: buffer must have room for one whole message, and success sends Out because a
// slot came free.
KovaStatus kova_message_queue_get(KovaMessageQueue* queue, void* buffer, uint32_t timeout) {
  kova_check(queue != nullptr);
  if (in_isr_context()) {
    if (timeout != 0 || buffer == nullptr) return KovaStatusErrorParameter;
    bool woken = false;
    if (!kernel_queue_receive_from_isr(&queue->container, buffer, &woken)) return KovaStatusErrorResource;
    kernel_yield_from_isr(woken);
  } else {
    if (buffer == nullptr) return KovaStatusErrorParameter;
    if (!kernel_queue_receive(&queue->container, buffer, timeout)) return wait_result(false, timeout);
  }
  notify(&queue->link, KovaEventLoopEventOut);
  return KovaStatusOk;
}

// Capacity and message size are read straight from the kernel's record, so queue must not be null.
uint32_t kova_message_queue_get_capacity(KovaMessageQueue* queue) { return queue->container.length; }
uint32_t kova_message_queue_get_message_size(KovaMessageQueue* queue) { return queue->container.item_size; }
uint32_t kova_message_queue_get_count(KovaMessageQueue* queue) {
  kova_check(queue != nullptr);
  return kernel_queue_count(&queue->container);
}
uint32_t kova_message_queue_get_space(KovaMessageQueue* queue) {
  kova_check(queue != nullptr);
  return kernel_queue_space(&queue->container);
}

static KovaEventLoopLink* queue_link(void* object) {
  kova_assert(object != nullptr);
  return &static_cast<KovaMessageQueue*>(object)->link;
}
static bool queue_level(void* object, KovaEventLoopEvent event) {
  auto* q = static_cast<KovaMessageQueue*>(object);
  if (event == KovaEventLoopEventIn) return kova_message_queue_get_count(q) > 0;
  if (event == KovaEventLoopEventOut) return kova_message_queue_get_space(q) > 0;
  kova_crash(nullptr);
}
const KovaEventLoopContract kova_message_queue_event_loop_contract = {queue_link, queue_level};

// ---- Stream buffer ----

KovaStreamBuffer* kova_stream_buffer_alloc(size_t size, size_t trigger_level) {
  kova_check(size > 0);
  auto* b = static_cast<KovaStreamBuffer*>(malloc(sizeof(KovaStreamBuffer) + size));
  kernel_stream_buffer_create_static(&b->container, size, trigger_level, b->storage);
  return b;
}

void kova_stream_buffer_free(KovaStreamBuffer* buffer) {
  kova_check(buffer != nullptr && !linked(buffer->link));
  kernel_stream_buffer_delete(&buffer->container);
  free(buffer);
}

// Returns how many bytes went in, which may be fewer than length. In an interrupt the timeout is
// ignored.
size_t kova_stream_buffer_send(KovaStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
  kova_check(buffer != nullptr);
  size_t sent;
  if (kernel_in_interrupt()) {
    bool woken = false;
    sent = kernel_stream_buffer_send_from_isr(&buffer->container, data, length, &woken);
    kernel_yield_from_isr(woken);
  } else {
    sent = kernel_stream_buffer_send(&buffer->container, data, length, timeout);
  }
  // The test counts all bytes now waiting, not just those sent: with trigger level 8, sending 5
  // into an empty buffer stays silent and 3 more send the event, provided none was read in
  // between.
  if (sent > 0 && kernel_stream_buffer_bytes_available(&buffer->container) >= buffer->container.trigger_level) {
    notify(&buffer->link, KovaEventLoopEventIn);
  }
  return sent;
}

size_t kova_stream_buffer_receive(KovaStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
  kova_check(buffer != nullptr);
  size_t received;
  if (kernel_in_interrupt()) {
    bool woken = false;
    received = kernel_stream_buffer_receive_from_isr(&buffer->container, data, length, &woken);
    kernel_yield_from_isr(woken);
  } else {
    received = kernel_stream_buffer_receive(&buffer->container, data, length, timeout);
  }
  // Room has no trigger level: taking out a single byte already sends Out.
  if (received > 0) notify(&buffer->link, KovaEventLoopEventOut);
  return received;
}

size_t kova_stream_buffer_bytes_available(KovaStreamBuffer* buffer) {
  kova_check(buffer != nullptr);
  return kernel_stream_buffer_bytes_available(&buffer->container);
}

size_t kova_stream_buffer_spaces_available(KovaStreamBuffer* buffer) {
  kova_check(buffer != nullptr);
  return kernel_stream_buffer_spaces_available(&buffer->container);
}

static KovaEventLoopLink* stream_link(void* object) {
  kova_assert(object != nullptr);
  return &static_cast<KovaStreamBuffer*>(object)->link;
}
static bool stream_level(void* object, KovaEventLoopEvent event) {
  auto* b = static_cast<KovaStreamBuffer*>(object);
  // The level holds from the first waiting byte; the trigger level only holds back the event from
  // send.
  if (event == KovaEventLoopEventIn) return kova_stream_buffer_bytes_available(b) > 0;
  if (event == KovaEventLoopEventOut) return kova_stream_buffer_spaces_available(b) > 0;
  kova_crash(nullptr);
}
const KovaEventLoopContract kova_stream_buffer_event_loop_contract = {stream_link, stream_level};
