// Stream buffers: bytes from one writer to one reader; a blocked reader
// wakes once the trigger level is buffered.
#include <algorithm>
#include <cstring>

#include "kernel_waiters.h"

using namespace kernel_detail;

namespace {

void check_stream(const KernelStreamBuffer* b) { KCHECK(b != nullptr && b->magic == kMagicStream); }

// Copies what fits and returns that number, which may be 0. With size 8, head 6, count 1 and
// length 4, the tail is 7: one byte goes to the end and three to the start.
size_t stream_put(KernelStreamBuffer* b, const uint8_t* data, size_t length) {
  size_t n = std::min(length, b->size - b->count);
  size_t tail = (b->head + b->count) % b->size;
  size_t first = std::min(n, b->size - tail);
  std::memcpy(b->storage + tail, data, first);
  std::memcpy(b->storage, data + first, n - first);
  b->count += n;
  return n;
}

// The mirror of stream_put. With size 8, head 6, count 5 and length 4, two bytes come from the end
// and two from the start; head becomes 2 and one byte remains.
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
  // With trigger level 4 and 3 bytes buffered the reader sleeps on. The level counts only for
  // waking: a reader that finds a single byte on arrival takes it without waiting.
  if (sent > 0 && b->count >= b->trigger_level) {
    return wake_first(&b->receiver);
  }
  return false;
}

// Any freed byte wakes the sender, which may still lack the room it wants and sleep again.
bool stream_after_receive(KernelStreamBuffer* b, size_t received) {
  return received > 0 ? wake_first(&b->sender) : false;
}

}  // namespace

KernelStreamBuffer* kernel_stream_buffer_create_static(KernelStreamBuffer* buffer, size_t size, size_t trigger_level,
                                                       uint8_t* storage) {
  KCHECK(buffer != nullptr && size > 0 && storage != nullptr);
  Lock lock(kernel().m);
  // Level 0 becomes 1, and a level above the size becomes the size, as a higher one could never be
  // reached.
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
  // Without this limit, sending 20 bytes into a buffer of 16 would wait for room that cannot come.
  // Instead it waits for an empty buffer and sends 16, so callers must look at the returned count.
  size_t wanted = std::min(length, buffer->size);
  // Copies what fits even when the wait ran out.
  wait_for(
      lock, &buffer->sender, timeout, Waiting{"stream buffer", buffer},
      [&] { return buffer->size - buffer->count >= wanted; }, true);
  size_t sent = stream_put(buffer, static_cast<const uint8_t*>(data), length);
  stream_after_send(buffer, sent);
  preempt_if_needed(lock);
  return sent;
}

size_t kernel_stream_buffer_send_from_isr(KernelStreamBuffer* buffer, const void* data, size_t length, bool* woken) {
  check_stream(buffer);
  Lock lock(kernel().m);
  size_t sent = stream_put(buffer, static_cast<const uint8_t*>(data), length);
  note_woken(woken, stream_after_send(buffer, sent));
  return sent;
}

size_t kernel_stream_buffer_receive(KernelStreamBuffer* buffer, void* data, size_t length, KernelTick timeout) {
  check_stream(buffer);
  Lock lock(kernel().m);
  enter(lock);
  // The outcome is not needed: after a timeout stream_get takes whatever came in, even below the
  // trigger level, and returns 0 if nothing did.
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
  note_woken(woken, stream_after_receive(buffer, received));
  return received;
}

// No byte of the storage is kept free to tell full from empty, so this can reach the full size.
size_t kernel_stream_buffer_bytes_available(const KernelStreamBuffer* buffer) {
  check_stream(buffer);
  Lock lock(kernel().m);
  return buffer->count;
}

size_t kernel_stream_buffer_spaces_available(const KernelStreamBuffer* buffer) {
  check_stream(buffer);
  Lock lock(kernel().m);
  return buffer->size - buffer->count;
}
