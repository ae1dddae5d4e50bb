// Queues: fixed-size items copied in and out, in order.
// Waiters sleep on the queue's list, most urgent first; a woken waiter
// checks the queue again, so whoever runs first takes what is there.
#include <cstring>

#include "kernel_waiters.h"

using namespace kernel_detail;

namespace {

// The write position is worked out from head and count, so no tail index is stored. A full queue
// is left untouched and gives false. Callers hold the kernel lock.
bool queue_put(KernelQueue* q, const void* item) {
  if (q->count >= q->length) {
    return false;
  }
  // Wraps past the end: with length 4, head 3 and count 2, (3 + 2) % 4 puts the item in slot 1.
  uint32_t slot = (q->head + q->count) % q->length;
  std::memcpy(q->storage + size_t{slot} * q->item_size, item, q->item_size);
  ++q->count;
  return true;
}

bool queue_get(KernelQueue* q, void* item) {
  if (q->count == 0) {
    return false;
  }
  std::memcpy(item, q->storage + size_t{q->head} * q->item_size, q->item_size);
  q->head = (q->head + 1) % q->length;
  --q->count;
  return true;
}

void check_queue(const KernelQueue* q) { KCHECK(q != nullptr && q->magic == kMagicQueue); }

}  // namespace

// The queue keeps the storage pointer, so the storage must hold length * item_size bytes and
// outlive the queue.
KernelQueue* kernel_queue_create_static(KernelQueue* queue, uint32_t length, uint32_t item_size, uint8_t* storage) {
  KCHECK(queue != nullptr && length > 0 && item_size > 0 && storage != nullptr);
  Lock lock(kernel().m);
  *queue = KernelQueue{kMagicQueue, storage, length, item_size, 0, 0, {}, {}};
  return queue;
}

void kernel_queue_delete(KernelQueue* queue) {
  check_queue(queue);
  Lock lock(kernel().m);
  // A task still linked here would be left on a list inside a dead queue.
  KCHECK(queue->senders.head == nullptr && queue->receivers.head == nullptr);
  // Any later call with this queue then fails check_queue.
  queue->magic = 0;
}

bool kernel_queue_send(KernelQueue* queue, const void* item, KernelTick timeout) {
  check_queue(queue);
  Lock lock(kernel().m);
  enter(lock);
  if (!wait_for(lock, &queue->senders, timeout, Waiting{"queue", queue},
                [&] { return queue->count < queue->length; })) {
    return false;
  }
  // The result is dropped because the wait above succeeds only with a free slot.
  queue_put(queue, item);
  // The item must be in place first: a more urgent receiver can run inside preempt_if_needed,
  // before this send returns.
  wake_first(&queue->receivers);
  preempt_if_needed(lock);
  return true;
}

// Never waits and never switches tasks itself: a full queue gives false at once, and the woken
// receiver runs after the handler, at the next interrupt point.
bool kernel_queue_send_from_isr(KernelQueue* queue, const void* item, bool* woken) {
  check_queue(queue);
  Lock lock(kernel().m);
  if (!queue_put(queue, item)) {
    return false;
  }
  note_woken(woken, wake_first(&queue->receivers));
  return true;
}

bool kernel_queue_receive(KernelQueue* queue, void* item, KernelTick timeout) {
  check_queue(queue);
  Lock lock(kernel().m);
  enter(lock);
  if (!wait_for(lock, &queue->receivers, timeout, Waiting{"queue", queue}, [&] { return queue->count > 0; })) {
    return false;
  }
  queue_get(queue, item);
  wake_first(&queue->senders);
  preempt_if_needed(lock);
  return true;
}

bool kernel_queue_receive_from_isr(KernelQueue* queue, void* item, bool* woken) {
  check_queue(queue);
  Lock lock(kernel().m);
  if (!queue_get(queue, item)) {
    return false;
  }
  note_woken(woken, wake_first(&queue->senders));
  return true;
}

// The value is exact only while the lock is held; it may be out of date when the caller reads it.
uint32_t kernel_queue_count(const KernelQueue* queue) {
  check_queue(queue);
  Lock lock(kernel().m);
  return queue->count;
}

uint32_t kernel_queue_space(const KernelQueue* queue) {
  check_queue(queue);
  Lock lock(kernel().m);
  return queue->length - queue->count;
}
