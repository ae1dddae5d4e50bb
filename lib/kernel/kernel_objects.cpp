// Kernel objects: queues, mutexes, semaphores, event groups, stream buffers.
// Waiters sleep on the object's list, most urgent first; a woken waiter
// checks the object again, so whoever runs first takes what is there.
#include <algorithm>
#include <cstring>

#include "kernel_internal.h"

using namespace kernel_detail;

namespace {

// Readies the first waiter of `list`; tells whether it outranks the running task.
bool wake_first(KernelTaskList* list) {
  KernelTask* task = list->head;
  if (task == nullptr) {
    return false;
  }
  make_ready(task, kWakeEvent);
  KernelTask* current = kernel().current;
  // Without a running task there is nobody to outrank, so the answer is false although the waiter
  // was readied.
  return current != nullptr && task->priority > current->priority;
}

// Only ever sets the flag, so an interrupt handler can start with false and pass the same variable
// through several calls.
void note_woken(bool* woken, bool higher) {
  if (woken != nullptr && higher) {
    *woken = true;
  }
}

// ---- Queue helpers ----

bool queue_put(KernelQueue* q, const void* item) {
  if (q->count >= q->length) {
    return false;
  }
  // The write position is derived from head and count. With length 4, head 3 and count 2, items
  // sit in slots 3 and 0, and the new one goes to (3 + 2) % 4 = 1.
  uint32_t slot = (q->head + q->count) % q->length;
  // The slot is widened first so that the byte offset is computed in size_t, not in uint32_t.
  std::memcpy(q->storage + size_t{slot} * q->item_size, item, q->item_size);
  ++q->count;
  return true;
}

bool queue_get(KernelQueue* q, void* item) {
  if (q->count == 0) {
    return false;
  }
  std::memcpy(item, q->storage + size_t{q->head} * q->item_size, q->item_size);
  // Only the indices move; the old bytes stay in storage until a later put overwrites them.
  q->head = (q->head + 1) % q->length;
  --q->count;
  return true;
}

// Delete zeroes the magic, so a call on a deleted queue fails this check.
void check_queue(const KernelQueue* q) { KCHECK(q != nullptr && q->magic == kMagicQueue); }

}  // namespace

KernelQueue* kernel_queue_create_static(KernelQueue* queue, uint32_t length, uint32_t item_size, uint8_t* storage) {
  // A zero length would also make the slot arithmetic divide by zero. The storage must hold length
  // * item_size bytes, which cannot be verified here, and it stays the caller's.
  KCHECK(queue != nullptr && length > 0 && item_size > 0 && storage != nullptr);
  Lock lock(kernel().m);
  *queue = KernelQueue{kMagicQueue, storage, length, item_size, 0, 0, {}, {}};
  return queue;
}

void kernel_queue_delete(KernelQueue* queue) {
  check_queue(queue);
  Lock lock(kernel().m);
  // A task still asleep on either list would be left linked to an object that no longer exists.
  KCHECK(queue->senders.head == nullptr && queue->receivers.head == nullptr);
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
  // The result can be ignored: the wait ended with room in the queue and the lock is held, so the
  // put succeeds.
  queue_put(queue, item);
  // One new item can serve one receiver, so a single wake is enough. Whether it outranks this task
  // is left to preempt_if_needed.
  wake_first(&queue->receivers);
  preempt_if_needed(lock);
  return true;
}

bool kernel_queue_send_from_isr(KernelQueue* queue, const void* item, bool* woken) {
  check_queue(queue);
  Lock lock(kernel().m);
  // The interrupt variant does not wait: a full queue gives false at once. It does not switch
  // tasks either, but reports through woken that a more urgent one is ready.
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
  // The freed slot lets one blocked sender check for room again.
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
  // Mirrors the interrupt send: taking an item may ready a sender, and woken tells the handler if
  // that sender outranks the interrupted task.
  note_woken(woken, wake_first(&queue->senders));
  return true;
}

uint32_t kernel_queue_count(const KernelQueue* queue) {
  check_queue(queue);
  Lock lock(kernel().m);
  return queue->count;
}

uint32_t kernel_queue_space(const KernelQueue* queue) {
  check_queue(queue);
  Lock lock(kernel().m);
  // Cannot wrap, since queue_put refuses items once count reaches length. The figure may be
  // outdated as soon as the lock is released.
  return queue->length - queue->count;
}

// ---- Mutexes ----------------------------------------------------------------------

static void check_mutex(const KernelMutex* m) { KCHECK(m != nullptr && m->magic == kMagicMutex); }

KernelMutex* kernel_mutex_create_static(KernelMutex* mutex, bool recursive) {
  KCHECK(mutex != nullptr);
  Lock lock(kernel().m);
  *mutex = KernelMutex{kMagicMutex, recursive, nullptr, 0, {}};
  return mutex;
}

void kernel_mutex_delete(KernelMutex* mutex) {
  check_mutex(mutex);
  Lock lock(kernel().m);
  KCHECK(mutex->waiters.head == nullptr);
  mutex->magic = 0;
}

bool kernel_mutex_take(KernelMutex* mutex, KernelTick timeout) {
  check_mutex(mutex);
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  KCHECK(t_isr_depth == 0);
  // Before the scheduler there is one context: taking always succeeds.
  KernelTask* self = k.started ? k.current : nullptr;
  // Both fields are needed: a mutex taken before the scheduler starts has a null owner but depth
  // 1, and must not look free.
  if (mutex->owner == nullptr && mutex->depth == 0) {
    mutex->owner = self;
    mutex->depth = 1;
    if (self != nullptr) {
      ++self->mutexes_held;
    }
    return true;
  }
  // Before the scheduler starts, self and owner are both null, so a recursive mutex can be nested
  // there too. A second take of a non-recursive mutex by its owner falls through to the timeout
  // path.
  if (mutex->owner == self && mutex->recursive) {
    ++mutex->depth;
    return true;
  }
  uint64_t deadline = deadline_for(timeout);
  // A zero timeout leaves before the owner's priority is touched, so a mere try does not boost
  // anyone.
  if (remaining(deadline) == 0) {
    return false;
  }
  KernelTask* owner = mutex->owner;
  // The owner runs at the waiter's priority while it is being waited for. Equal or higher owners
  // are left alone, so this step never lowers a priority.
  if (owner != nullptr && self != nullptr && owner->priority < self->priority) {
    set_effective_priority(owner, self->priority);
  }
  // Ownership is handed over by the give, so being woken means owning it.
  return block_current(lock, &mutex->waiters, deadline, Waiting{"mutex", mutex});
}

bool kernel_mutex_give(KernelMutex* mutex) {
  check_mutex(mutex);
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  KCHECK(t_isr_depth == 0);
  KernelTask* self = k.started ? k.current : nullptr;
  // Covers giving a free mutex as well as one held by another task; nothing has been changed at
  // this point.
  if (mutex->depth == 0 || mutex->owner != self) {
    return false;
  }
  // Every nested take needs its own give: at depth 3, two gives return true here and only the
  // third releases the mutex.
  if (--mutex->depth > 0) {
    return true;
  }
  // The count must drop even when the priority needs no change, which is why the decrement stands
  // before the priority comparison.
  if (self != nullptr && --self->mutexes_held == 0 && self->priority != self->base_priority) {
    set_effective_priority(self, self->base_priority);
  }
  mutex->owner = nullptr;
  KernelTask* next = mutex->waiters.head;
  if (next != nullptr) {
    // The mutex is never seen as free between the two tasks, so a third one cannot slip in before
    // the waiter runs.
    mutex->owner = next;
    mutex->depth = 1;
    ++next->mutexes_held;
    make_ready(next, kWakeEvent);
    // Inherit from whoever still waits.
    KernelTask* waiter = mutex->waiters.head;
    if (waiter != nullptr && waiter->priority > next->priority) {
      set_effective_priority(next, waiter->priority);
    }
  }
  // Called last, once ownership and both priorities are settled, because the woken task or another
  // may now outrank this one.
  preempt_if_needed(lock);
  return true;
}

KernelTask* kernel_mutex_owner(const KernelMutex* mutex) {
  check_mutex(mutex);
  Lock lock(kernel().m);
  return mutex->owner;
}

// ---- Semaphores -----------------------------------------------------------------------

static void check_semaphore(const KernelSemaphore* s) { KCHECK(s != nullptr && s->magic == kMagicSemaphore); }

KernelSemaphore* kernel_semaphore_create_static(KernelSemaphore* semaphore, uint32_t max_count,
                                                uint32_t initial_count) {
  // An initial count of 0 is allowed and makes the first take wait for a give.
  KCHECK(semaphore != nullptr && max_count > 0 && initial_count <= max_count);
  Lock lock(kernel().m);
  *semaphore = KernelSemaphore{kMagicSemaphore, max_count, initial_count, {}};
  return semaphore;
}

void kernel_semaphore_delete(KernelSemaphore* semaphore) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  KCHECK(semaphore->waiters.head == nullptr);
  semaphore->magic = 0;
}

bool kernel_semaphore_take(KernelSemaphore* semaphore, KernelTick timeout) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  enter(lock);
  if (!wait_for(lock, &semaphore->waiters, timeout, Waiting{"semaphore", semaphore},
                [&] { return semaphore->count > 0; })) {
    return false;
  }
  // The lock is held from the successful check to this line, so the count cannot fall below zero.
  --semaphore->count;
  return true;
}

bool kernel_semaphore_give(KernelSemaphore* semaphore) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  enter(lock);
  // A give at the maximum is refused, not queued: with max_count 1, two gives in a row leave count
  // 1 and the second returns false.
  if (semaphore->count >= semaphore->max_count) {
    return false;
  }
  ++semaphore->count;
  // Unlike a mutex, the unit is not handed to the woken task. It stays in count, and another task
  // may take it before the waiter looks again.
  wake_first(&semaphore->waiters);
  preempt_if_needed(lock);
  return true;
}

bool kernel_semaphore_take_from_isr(KernelSemaphore* semaphore, bool* woken) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  (void)woken;
  // Taking a unit readies nobody, since a give does not block when the count is full; hence woken
  // has no use here.
  if (semaphore->count == 0) {
    return false;
  }
  --semaphore->count;
  return true;
}

bool kernel_semaphore_give_from_isr(KernelSemaphore* semaphore, bool* woken) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  if (semaphore->count >= semaphore->max_count) {
    return false;
  }
  ++semaphore->count;
  // The count is raised before the wake, so the readied task finds the unit when it checks.
  note_woken(woken, wake_first(&semaphore->waiters));
  return true;
}

uint32_t kernel_semaphore_count(const KernelSemaphore* semaphore) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  return semaphore->count;
}

// ---- Event groups -------------------------------------------------------------------

namespace {

// Bit flags kept in a waiting task's event_flags; they can be combined.
enum : uint8_t { kEventClear = 1, kEventAll = 2 };

void check_group(const KernelEventGroup* g) { KCHECK(g != nullptr && g->magic == kMagicEventGroup); }

// With bits 5 and wanted 7, the any test passes because bits 1 and 4 are set, while the all test
// fails because 2 is missing.
bool event_condition(uint32_t bits, uint32_t wanted, bool all) {
  return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

// Wakes every waiter whose condition now holds, judging all of them against the same bits. The
// caller must hold the lock.
uint32_t event_set_locked(KernelEventGroup* group, uint32_t bits) {
  group->bits |= bits & kKernelEventBits;
  uint32_t to_clear = 0;
  KernelTask* task = group->waiters.head;
  while (task != nullptr) {
    // Saved before make_ready, which takes the task off this list and so may change its link.
    KernelTask* next = task->list_next;
    if (event_condition(group->bits, task->event_bits, (task->event_flags & kEventAll) != 0)) {
      // Stored before the clearing below, so the waiter learns the bits that satisfied it even if
      // they are gone when it runs.
      task->event_result = group->bits;
      if ((task->event_flags & kEventClear) != 0) {
        to_clear |= task->event_bits;
      }
      make_ready(task, kWakeEvent);
    }
    task = next;
  }
  // Clearing waits until the walk is done. If two tasks wait for bit 1 and the first asks for
  // clearing, both still wake, and bit 1 is removed afterwards.
  group->bits &= ~to_clear;
  return group->bits;
}

// Adapters with the signature that the pended call expects. They use the ordinary functions, which
// take the lock themselves, so they must not run with it held.
void deferred_set(void* group, uint32_t bits) { kernel_event_group_set(static_cast<KernelEventGroup*>(group), bits); }
void deferred_clear(void* group, uint32_t bits) {
  kernel_event_group_clear(static_cast<KernelEventGroup*>(group), bits);
}

}  // namespace

KernelEventGroup* kernel_event_group_create_static(KernelEventGroup* group) {
  KCHECK(group != nullptr);
  Lock lock(kernel().m);
  *group = KernelEventGroup{kMagicEventGroup, 0, {}};
  return group;
}

void kernel_event_group_delete(KernelEventGroup* group) {
  check_group(group);
  Lock lock(kernel().m);
  KCHECK(group->waiters.head == nullptr);
  group->magic = 0;
}

uint32_t kernel_event_group_set(KernelEventGroup* group, uint32_t bits) {
  check_group(group);
  KCHECK((bits & ~kKernelEventBits) == 0);
  Lock lock(kernel().m);
  enter(lock);
  // This is the value after waiters' clears, so bits just set may already be missing from it.
  uint32_t after = event_set_locked(group, bits);
  preempt_if_needed(lock);
  return after;
}

uint32_t kernel_event_group_clear(KernelEventGroup* group, uint32_t bits) {
  check_group(group);
  KCHECK((bits & ~kKernelEventBits) == 0);
  Lock lock(kernel().m);
  enter(lock);
  // The caller gets the bits from before the clear and can tell which were set.
  uint32_t before = group->bits;
  group->bits &= ~bits;
  return before;
}

bool kernel_event_group_set_from_isr(KernelEventGroup* group, uint32_t bits, bool* woken) {
  check_group(group);
  KCHECK((bits & ~kKernelEventBits) == 0);
  // The set is handed over as a pended call, not done here, so the bits need not be visible on
  // return. The group must still exist when the call runs.
  return kernel_timer_pend_call_from_isr(deferred_set, group, bits, woken);
}

bool kernel_event_group_clear_from_isr(KernelEventGroup* group, uint32_t bits) {
  check_group(group);
  KCHECK((bits & ~kKernelEventBits) == 0);
  // Pended in the same way as the set; clearing readies no waiter, so no woken flag is passed.
  return kernel_timer_pend_call_from_isr(deferred_clear, group, bits, nullptr);
}

uint32_t kernel_event_group_get(const KernelEventGroup* group) {
  check_group(group);
  Lock lock(kernel().m);
  return group->bits;
}

uint32_t kernel_event_group_wait(KernelEventGroup* group, uint32_t bits, bool clear_on_exit, bool wait_all,
                                 KernelTick timeout, bool* satisfied) {
  check_group(group);
  // An empty mask has no useful meaning: wait_all would be met at once, and waiting for any bit
  // could never be met.
  KCHECK(bits != 0 && (bits & ~kKernelEventBits) == 0);
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  // Finishes a wait that this task found satisfied by itself. The value is read before the clear,
  // so the result still shows the consumed bits.
  auto take = [&]() {
    uint32_t value = group->bits;
    if (clear_on_exit) {
      group->bits &= ~bits;
    }
    if (satisfied != nullptr) {
      *satisfied = true;
    }
    return value;
  };
  if (event_condition(group->bits, bits, wait_all)) {
    return take();
  }
  if (timeout != 0) {
    // The condition is stored in the task because the setter evaluates it on the waiter's behalf
    // in event_set_locked; it must be in place before blocking.
    KernelTask* self = k.current;
    self->event_bits = bits;
    self->event_flags = static_cast<uint8_t>((clear_on_exit ? kEventClear : 0) | (wait_all ? kEventAll : 0));
    // Here the setter has already recorded the result and done the clearing. Calling take() would
    // be wrong: the bits may have changed since, and could be cleared twice.
    if (block_current(lock, &group->waiters, deadline_for(timeout), Waiting{"event group", group})) {
      if (satisfied != nullptr) {
        *satisfied = true;
      }
      return self->event_result;
    }
    // The wait ended without a setter's wake, but the bits may satisfy the condition by now, so it
    // is tested once more before giving up.
    if (event_condition(group->bits, bits, wait_all)) {
      return take();
    }
  }
  if (satisfied != nullptr) {
    *satisfied = false;
  }
  // On failure the caller still gets the current bits, so only satisfied separates a timeout from
  // success.
  return group->bits;
}

// ---- Stream buffers --------------------------------------------------------------------

namespace {

void check_stream(const KernelStreamBuffer* b) { KCHECK(b != nullptr && b->magic == kMagicStream); }

// Copies in up to two pieces around the end of the ring. With size 8, head 6 and count 1, a write
// of 4 starts at 7: one byte goes there and three go to the front. Without a wrap the second copy
// has length 0.
size_t stream_put(KernelStreamBuffer* b, const uint8_t* data, size_t length) {
  size_t n = std::min(length, b->size - b->count);
  size_t tail = (b->head + b->count) % b->size;
  size_t first = std::min(n, b->size - tail);
  std::memcpy(b->storage + tail, data, first);
  std::memcpy(b->storage, data + first, n - first);
  b->count += n;
  return n;
}

// With size 8, head 6 and count 5, a read of 4 takes two bytes from the end and two from the
// front, leaving head 2 and count 1.
size_t stream_get(KernelStreamBuffer* b, uint8_t* data, size_t length) {
  size_t n = std::min(length, b->count);
  size_t first = std::min(n, b->size - b->head);
  std::memcpy(data, b->storage + b->head, first);
  std::memcpy(data + first, b->storage, n - first);
  b->head = (b->head + n) % b->size;
  b->count -= n;
  return n;
}

// A blocked reader wakes only once the trigger level is buffered.
bool stream_after_send(KernelStreamBuffer* b, size_t sent) {
  // A send that stored nothing must not wake the reader, even if enough bytes are buffered
  // already.
  if (sent > 0 && b->count >= b->trigger_level) {
    return wake_first(&b->receiver);
  }
  return false;
}

bool stream_after_receive(KernelStreamBuffer* b, size_t received) {
  // Any freed space wakes the sender, which then checks whether its whole request fits.
  return received > 0 ? wake_first(&b->sender) : false;
}

}  // namespace

KernelStreamBuffer* kernel_stream_buffer_create_static(KernelStreamBuffer* buffer, size_t size, size_t trigger_level,
                                                       uint8_t* storage) {
  KCHECK(buffer != nullptr && size > 0 && storage != nullptr);
  Lock lock(kernel().m);
  // Keeps the level reachable: 0 becomes 1, and anything above size becomes size, since more can
  // never be buffered.
  size_t trigger = std::clamp<size_t>(trigger_level, 1, size);
  *buffer = KernelStreamBuffer{kMagicStream, storage, size, trigger, 0, 0, {}, {}};
  return buffer;
}

void kernel_stream_buffer_delete(KernelStreamBuffer* buffer) {
  check_stream(buffer);
  Lock lock(kernel().m);
  KCHECK(buffer->sender.head == nullptr && buffer->receiver.head == nullptr);
  buffer->magic = 0;
}

size_t kernel_stream_buffer_send(KernelStreamBuffer* buffer, const void* data, size_t length, KernelTick timeout) {
  check_stream(buffer);
  Lock lock(kernel().m);
  enter(lock);
  // Capped because more than size bytes can never be free. Sending 20 bytes to a buffer of 8 waits
  // until it is empty, then stores 8 and returns 8.
  size_t wanted = std::min(length, buffer->size);
  // Copies what fits even when the wait ran out.
  wait_for(
      lock, &buffer->sender, timeout, Waiting{"stream buffer", buffer},
      [&] { return buffer->size - buffer->count >= wanted; }, true);
  // stream_put limits the length to the space there is, so after a timeout with 3 bytes free, 3
  // are stored. Callers must compare the result with length.
  size_t sent = stream_put(buffer, static_cast<const uint8_t*>(data), length);
  stream_after_send(buffer, sent);
  preempt_if_needed(lock);
  return sent;
}

size_t kernel_stream_buffer_send_from_isr(KernelStreamBuffer* buffer, const void* data, size_t length, bool* woken) {
  check_stream(buffer);
  Lock lock(kernel().m);
  size_t sent = stream_put(buffer, static_cast<const uint8_t*>(data), length);
  // Stores what fits without waiting; the flag is raised only if the trigger level is met and the
  // reader outranks the running task.
  note_woken(woken, stream_after_send(buffer, sent));
  return sent;
}

size_t kernel_stream_buffer_receive(KernelStreamBuffer* buffer, void* data, size_t length, KernelTick timeout) {
  check_stream(buffer);
  Lock lock(kernel().m);
  enter(lock);
  // The wait's result is not needed: after a timeout on an empty buffer stream_get returns 0. A
  // reader that arrives while bytes are buffered takes them at once, even below the trigger level.
  wait_for(
      lock, &buffer->receiver, timeout, Waiting{"stream buffer", buffer}, [&] { return buffer->count > 0; }, true);
  size_t received = stream_get(buffer, static_cast<uint8_t*>(data), length);
  stream_after_receive(buffer, received);
  preempt_if_needed(lock);
  return received;
}

size_t kernel_stream_buffer_receive_from_isr(KernelStreamBuffer* buffer, void* data, size_t length, bool* woken) {
  check_stream(buffer);
  Lock lock(kernel().m);
  size_t received = stream_get(buffer, static_cast<uint8_t*>(data), length);
  // An empty buffer yields 0 and wakes nobody; otherwise the sender is readied and may set woken.
  note_woken(woken, stream_after_receive(buffer, received));
  return received;
}

size_t kernel_stream_buffer_bytes_available(const KernelStreamBuffer* buffer) {
  check_stream(buffer);
  Lock lock(kernel().m);
  return buffer->count;
}

size_t kernel_stream_buffer_spaces_available(const KernelStreamBuffer* buffer) {
  check_stream(buffer);
  Lock lock(kernel().m);
  // Counts the free bytes on both sides of the wrap, so a send of this many may be split in two
  // copies.
  return buffer->size - buffer->count;
}
