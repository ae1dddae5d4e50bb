/*
 * Carries bytes both ways between two threads over two crossed stream buffers, so that what one
 * side sends the other receives. All receiving, standard input and pipe_copy_until included, ends
 * up in receive_within and take, which handle the time-out, the end of input and the dropped byte
 * in one place. Presence is held in semaphore counts that start at 1: pipe_free takes the two
 * instance semaphores together, pipe_end_sending takes the peer's input semaphore, and nothing
 * here gives one back, so a break or an end is final. A side is attached to a loop before its
 * callbacks are set, and detached before it is freed.
 */
#include "containers/pipe.h"

#include <cstring>
#include <vector>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/thread.h"

namespace {

// Bounds a single wait on a stream buffer, so that the loops in pipe_send and receive_within come
// back to look at the semaphores even when no byte moves.
constexpr uint32_t kStateCheckPeriodMs = 100;

PipeSide* side_alloc(PipeRole role, PipeShared* shared, KovaStreamBuffer* sending, KovaStreamBuffer* receiving) {
  auto* side = static_cast<PipeSide*>(malloc(sizeof(PipeSide)));
  side->role = role;
  side->shared = shared;
  side->sending = sending;
  side->receiving = receiving;
  side->state_check_period = kova_ms_to_ticks(kStateCheckPeriodMs);
  side->drop_next = -1;
  return side;
}

// Both instance semaphores are taken together, so either would tell of a break; having one per
// side gives each side an object of its own to subscribe to.
KovaSemaphore* own_semaphore(const PipeSide* side) {
  return side->role == PipeRoleAlice ? side->shared->instance_count : side->shared->bobs_instance_count;
}

KovaSemaphore* input_open_semaphore(const PipeSide* side) {
  return side->role == PipeRoleAlice ? side->shared->alices_input_open : side->shared->bobs_input_open;
}

// The semaphore this side takes to end its own sending; the peer sees the same one through
// input_open_semaphore.
KovaSemaphore* peer_input_open_semaphore(const PipeSide* side) {
  return side->role == PipeRoleAlice ? side->shared->bobs_input_open : side->shared->alices_input_open;
}

// True says only that nothing new will come; bytes sent earlier may still be in the buffer, so
// callers must drain it before they report the end.
bool input_over(PipeSide* side) {
  return pipe_state(side) == PipeStateBroken || kova_semaphore_get_count(input_open_semaphore(side)) == 0;
}

// A receive of up to `length` bytes; a byte to drop that comes first is
// not counted.
size_t take(PipeSide* side, uint8_t* data, size_t length, uint32_t wait) {
  size_t n = kova_stream_buffer_receive(side->receiving, data, length, wait);
  if (n > 0 && side->drop_next >= 0) {
    const bool drop = data[0] == static_cast<uint8_t>(side->drop_next);
    // The first byte to arrive disarms the drop whether it matches or not, so a later equal byte
    // is kept.
    side->drop_next = -1;
    // With a line feed armed, "\nls" is received as 3 bytes and returned as "ls" with 2. When the
    // dropped byte came alone the result is 0, which looks like an expired wait, so receive_within
    // does not take 0 as proof of an empty buffer.
    if (drop) memmove(data, data + 1, --n);
  }
  return n;
}

// Receives until `length` bytes came, the pipe broke and is drained, or
// `timeout` ticks passed (KovaWaitForever: no limit).
size_t receive_within(PipeSide* side, uint8_t* data, size_t length, uint32_t timeout) {
  size_t received = 0;
  uint32_t start = kova_get_tick();
  while (received < length) {
    // Once nothing more can come, nothing is waited for.
    uint32_t wait = input_over(side) ? 0 : side->state_check_period;
    if (timeout != KovaWaitForever) {
      // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
      // gives 32 ticks.
      uint32_t elapsed = kova_get_tick() - start;
      uint32_t left = elapsed < timeout ? timeout - elapsed : 0;
      // The last wait is cut to what is left: with a period of 100 ticks and a time-out of 250, an
      // idle receive waits 100, 100 and then 50.
      if (left < wait) wait = left;
    }
    size_t n = take(side, data + received, length - received, wait);
    received += n;
    // Asked again after the wait, because the sender may have put in its last bytes and gone
    // between the empty take and this test.
    if (n == 0 && input_over(side)) {
      // No more can come once the sender is gone or done: take what is left.
      n = take(side, data + received, length - received, 0);
      received += n;
      // Only an empty buffer ends the loop: a result of 0 may also be a dropped byte with more
      // data behind it.
      if (n == 0 && kova_stream_buffer_bytes_available(side->receiving) == 0) break;
      continue;
    }
    // Tested after the take, so a time-out of 0 still collects what is already buffered.
    if (timeout != KovaWaitForever && kova_get_tick() - start >= timeout) break;
  }
  return received;
}

// Holds up the printing thread while the buffer is full, until the peer reads or the pipe breaks.
void stdout_write(const char* data, size_t size, void* context) {
  pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t stdin_read(char* buffer, size_t size, uint32_t timeout, void* context) {
  return receive_within(static_cast<PipeSide*>(context), reinterpret_cast<uint8_t*>(buffer), size, timeout);
}

// Looks up the callback and its context when the event is delivered, so a context set after
// subscribing is the one used.
void on_data_arrived(void*, void* context) {
  auto* side = static_cast<PipeSide*>(context);
  side->on_data_arrived(side, side->callback_context);
}

void on_pipe_broken(void*, void* context) {
  auto* side = static_cast<PipeSide*>(context);
  side->on_pipe_broken(side, side->callback_context);
}

// The caller may pass only flags: the direction bits are added by the setters, In for data and Out
// for a break.
void check_attached_flags(const PipeSide* side, KovaEventLoopEvent event) {
  kova_check(side != nullptr && side->event_loop != nullptr);
  kova_check((static_cast<uint32_t>(event) & KovaEventLoopEventMask) == 0);
}

// A send blocked on the dying side's full buffer copies its bytes when it
// wakes, possibly after the break; filling the buffer first leaves it no
// room, so no byte counts as sent once nobody can read it.
void fill_dead_buffer(KovaStreamBuffer* buffer) {
  static const uint8_t zeros[64] = {};
  while (size_t room = kova_stream_buffer_spaces_available(buffer)) {
    kova_stream_buffer_send(buffer, zeros, room < sizeof(zeros) ? room : sizeof(zeros), 0);
  }
}

}  // namespace

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
  PipeSideReceiveSettings settings{capacity, trigger_level};
  return pipe_alloc_ex(settings, settings);
}

// Each side's settings size the buffer it receives from, which is the one the other side sends
// into: to_bob is Alice's sending and Bob's receiving buffer.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice_settings, PipeSideReceiveSettings bob_settings) {
  auto* shared = static_cast<PipeShared*>(malloc(sizeof(PipeShared)));
  shared->instance_count = kova_semaphore_alloc(1, 1);
  shared->bobs_instance_count = kova_semaphore_alloc(1, 1);
  shared->state_transition = kova_mutex_alloc(KovaMutexTypeNormal);
  shared->remote = false;
  shared->alices_input_open = kova_semaphore_alloc(1, 1);
  shared->bobs_input_open = kova_semaphore_alloc(1, 1);
  KovaStreamBuffer* to_alice = kova_stream_buffer_alloc(alice_settings.capacity, alice_settings.trigger_level);
  KovaStreamBuffer* to_bob = kova_stream_buffer_alloc(bob_settings.capacity, bob_settings.trigger_level);
  return PipeSideBundle{
      side_alloc(PipeRoleAlice, shared, to_bob, to_alice),
      side_alloc(PipeRoleBob, shared, to_alice, to_bob),
  };
}

void pipe_set_remote(PipeSide* side) {
  kova_check(side != nullptr);
  side->shared->remote = true;
}

// Accepts null and answers false, so code that may have no pipe can ask without a test of its own.
bool pipe_is_remote(const PipeSide* side) { return side != nullptr && side->shared->remote; }

// Called once for each side. The first call marks the pipe as broken and frees only its own side,
// since the peer still uses the buffers and the shared object; the second call frees those too.
void pipe_free(PipeSide* side) {
  kova_check(side != nullptr);
  kova_check(side->event_loop == nullptr);
  PipeShared* shared = side->shared;
  kova_check(kova_mutex_acquire(shared->state_transition, KovaWaitForever) == KovaStatusOk);
  // Only the first side to go fills its receiving buffer, and does so before the pipe reads as
  // broken. Nobody else reads that buffer, so the zeros are never seen, while the peer's unread
  // data lies in the other one.
  if (kova_semaphore_get_count(shared->instance_count) != 0) {
    fill_dead_buffer(side->receiving);
  }
  // Neither acquire waits: the first side to go gets both, the second gets none. The mutex keeps
  // the two calls together, so a mixed result means a broken invariant and stops at the check.
  bool took_alices = kova_semaphore_acquire(shared->instance_count, 0) == KovaStatusOk;
  bool took_bobs = kova_semaphore_acquire(shared->bobs_instance_count, 0) == KovaStatusOk;
  kova_check(took_alices == took_bobs);
  kova_check(kova_mutex_release(shared->state_transition) == KovaStatusOk);
  if (!took_alices) {
    // The other side went first: this side is the last user.
    kova_stream_buffer_free(side->sending);
    kova_stream_buffer_free(side->receiving);
    kova_semaphore_free(shared->instance_count);
    kova_semaphore_free(shared->bobs_instance_count);
    kova_semaphore_free(shared->alices_input_open);
    kova_semaphore_free(shared->bobs_input_open);
    kova_mutex_free(shared->state_transition);
    free(shared);
  }
  free(side);
}

PipeState pipe_state(PipeSide* side) {
  kova_check(side != nullptr);
  return kova_semaphore_get_count(side->shared->instance_count) == 1 ? PipeStateOpen : PipeStateBroken;
}

// Sends in pieces when the data exceeds the free room, so `length` may be larger than the buffer.
// A result below `length` means that the pipe broke or that this side had ended its sending.
size_t pipe_send(PipeSide* side, const void* data, size_t length) {
  kova_check(side != nullptr);
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  // Checked before every try: bytes put into a broken pipe are never read.
  // After its end a side sends nothing: the reader may have taken the end.
  const bool ended = kova_semaphore_get_count(peer_input_open_semaphore(side)) == 0;
  while (!ended && sent < length && pipe_state(side) == PipeStateOpen) {
    sent += kova_stream_buffer_send(side->sending, bytes + sent, length - sent, side->state_check_period);
  }
  return sent;
}

size_t pipe_receive(PipeSide* side, void* data, size_t length) {
  kova_check(side != nullptr);
  return receive_within(side, static_cast<uint8_t*>(data), length, KovaWaitForever);
}

size_t pipe_receive_timeout(PipeSide* side, void* data, size_t length, uint32_t timeout) {
  kova_check(side != nullptr);
  return receive_within(side, static_cast<uint8_t*>(data), length, timeout);
}

// Counts raw buffered bytes, including one that a pending drop may still remove.
size_t pipe_bytes_available(PipeSide* side) {
  kova_check(side != nullptr);
  return kova_stream_buffer_bytes_available(side->receiving);
}

size_t pipe_spaces_available(PipeSide* side) {
  kova_check(side != nullptr);
  return kova_stream_buffer_spaces_available(side->sending);
}

// Takes the semaphore that stands for the peer's input and leaves the buffer alone, so bytes
// already sent can still be read.
void pipe_end_sending(PipeSide* side) {
  kova_check(side != nullptr);
  // Once is enough; a second end changes nothing.
  kova_semaphore_acquire(peer_input_open_semaphore(side), 0);
}

bool pipe_input_ended(PipeSide* side) {
  kova_check(side != nullptr);
  return input_over(side);
}

void pipe_drop_next_if(PipeSide* side, char byte) {
  kova_check(side != nullptr);
  // The cast keeps the value within 0 to 255; a char of 0xFF extended with its sign would become
  // -1 and read as no drop.
  side->drop_next = static_cast<uint8_t>(byte);
}

bool pipe_cancel_drop(PipeSide* side) {
  kova_check(side != nullptr);
  const bool pending = side->drop_next >= 0;
  side->drop_next = -1;
  return pending;
}

// The thread keeps a plain pointer to the side as callback context, so the side must outlive the
// thread's use of these streams.
void pipe_install_as_stdio(PipeSide* side) {
  kova_check(side != nullptr);
  kova_thread_set_stdout_callback(stdout_write, side);
  kova_thread_set_stdin_callback(stdin_read, side);
}

void pipe_attach_to_event_loop(PipeSide* side, KovaEventLoop* loop) {
  kova_check(side != nullptr && loop != nullptr);
  kova_check(side->event_loop == nullptr);
  side->event_loop = loop;
}

// Removes every subscription before forgetting the loop; pipe_free insists on this, as the
// subscriptions point at the side and its semaphores and buffers.
void pipe_detach_from_event_loop(PipeSide* side) {
  kova_check(side != nullptr && side->event_loop != nullptr);
  kova_event_loop_maybe_unsubscribe(side->event_loop, side->receiving);
  kova_event_loop_maybe_unsubscribe(side->event_loop, side->sending);
  kova_event_loop_maybe_unsubscribe(side->event_loop, own_semaphore(side));
  kova_event_loop_maybe_unsubscribe(side->event_loop, input_open_semaphore(side));
  side->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* side, void* context) {
  kova_check(side != nullptr);
  side->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, KovaEventLoopEvent event) {
  check_attached_flags(side, event);
  // The old subscription goes first, so on_data_arrived cannot be run with a callback that has
  // just become null.
  kova_event_loop_maybe_unsubscribe(side->event_loop, side->receiving);
  side->on_data_arrived = callback;
  if (callback != nullptr) {
    kova_event_loop_subscribe_stream_buffer(side->event_loop, side->receiving,
                                            static_cast<KovaEventLoopEvent>(KovaEventLoopEventIn | event),
                                            on_data_arrived, side);
  }
}

void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, KovaEventLoopEvent event) {
  check_attached_flags(side, event);
  side->on_pipe_broken = callback;
  // A break takes the first semaphore and the peer's end of sending takes the second. One callback
  // serves both, and may run for each, so it must tolerate a second call.
  for (KovaSemaphore* semaphore : {own_semaphore(side), input_open_semaphore(side)}) {
    kova_event_loop_maybe_unsubscribe(side->event_loop, semaphore);
    if (callback != nullptr) {
      kova_event_loop_subscribe_semaphore(side->event_loop, semaphore,
                                          static_cast<KovaEventLoopEvent>(KovaEventLoopEventOut | event),
                                          on_pipe_broken, side);
    }
  }
}

// Matches byte by byte and holds back the bytes that could still begin the terminator. Nothing
// past the terminator is consumed, and an empty terminator succeeds without reading.
bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator) {
  kova_check(source != nullptr && terminator != nullptr);
  const size_t length = strlen(terminator);
  if (length == 0) return true;

  // Longest proper prefix of the terminator that is also a suffix of its
  // first i + 1 bytes: where a broken match continues, so that overlapping
  // terminators ("aab" in "aaab") are found.
  std::vector<size_t> fallback(length, 0);
  // For "aab" the table becomes 0, 1, 0: after "aa" fails to continue, one "a" still counts as
  // matched.
  for (size_t i = 1, k = 0; i < length; ++i) {
    while (k > 0 && terminator[i] != terminator[k]) k = fallback[k - 1];
    if (terminator[i] == terminator[k]) ++k;
    fallback[i] = k;
  }

  // A null destination counts as a full success, so dropping the data follows the same path as
  // copying it.
  auto forward = [destination](const void* data, size_t size) {
    return destination == nullptr || size == 0 || pipe_send(destination, data, size) == size;
  };

  size_t matched = 0;
  for (;;) {
    char c;
    if (pipe_receive(source, &c, 1) == 0) {
      // The held-back bytes were data after all.
      forward(terminator, matched);
      return false;
    }
    // The held-back bytes equal the start of the terminator, so they are sent from there and need
    // no buffer. With "aab" and input "aaab", the third "a" breaks a match of 2: one "a" is
    // forwarded, matched falls to 1, the new "a" raises it to 2, and "b" completes the terminator.
    while (matched > 0 && c != terminator[matched]) {
      size_t keep = fallback[matched - 1];
      if (!forward(terminator, matched - keep)) return false;
      matched = keep;
    }
    if (c == terminator[matched]) {
      if (++matched == length) return true;
    } else if (!forward(&c, 1)) {
      return false;
    }
  }
}
