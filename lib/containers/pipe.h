// Pipes: a two-way byte channel between two threads, made of two sides
// (Alice and Bob) of one shared object.
//
// How it works. Each side sends into one stream buffer and receives from
// the other. Two one-count semaphores stand for the two sides; the first
// side to be freed takes both, and from then on the pipe is Broken for the
// other side, which can still drain what was sent before and gets its
// broken callback (its own semaphore becomes "free for Out"). The last side
// freed releases everything. A side may also end only its sending (a peer's
// end of input): the other side's input then ends as at a break, through a
// second semaphore of its own, while its output still flows. Sends and receives wait in steps of 100 ms, so
// a break is noticed within that time. A side may serve as its thread's
// standard input and output and may be attached to an event loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/event_loop.h"
#include "kova/core/mutex.h"
#include "kova/core/semaphore.h"
#include "kova/core/stream_buffer.h"

typedef enum {
  PipeRoleAlice = 0,
  PipeRoleBob = 1,
} PipeRole;

typedef enum {
  PipeStateOpen = 0,
  PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* side, void* context);

typedef struct {
  size_t capacity;
  size_t trigger_level;
} PipeSideReceiveSettings;

typedef struct {
  PipeSide* alices_side;
  PipeSide* bobs_side;
} PipeSideBundle;

typedef struct {
  KovaSemaphore* instance_count;
  KovaSemaphore* bobs_instance_count;
  KovaMutex* state_transition;
  bool remote;  // one end serves a peer on the network
  // Taken when the other side ended its sending: this side's input is over.
  KovaSemaphore* alices_input_open;
  KovaSemaphore* bobs_input_open;
} PipeShared;

struct PipeSide {
  PipeRole role;
  PipeShared* shared;
  KovaStreamBuffer* sending;
  KovaStreamBuffer* receiving;
  KovaEventLoop* event_loop;
  void* callback_context;
  PipeSideDataArrivedCallback on_data_arrived;
  PipeSideSpaceFreedCallback on_space_freed;
  PipeSideBrokenCallback on_pipe_broken;
  uint32_t state_check_period;
  // The next byte received is dropped when it is this one (-1: none).
  int drop_next;
};

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
// Alice receives through a buffer made with the first settings, Bob with
// the second.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice_settings, PipeSideReceiveSettings bob_settings);
// The side must be detached from its event loop.
void pipe_free(PipeSide* side);

PipeState pipe_state(PipeSide* side);
// Return only when everything moved or the pipe broke: the bytes sent, or
// the bytes received (buffered bytes still arrive after the break). A side
// that ended its sending sends nothing; a receive ends, as at a break, once
// the other side's ended input is drained.
size_t pipe_send(PipeSide* side, const void* data, size_t length);
size_t pipe_receive(PipeSide* side, void* data, size_t length);
// As pipe_receive, but returns after `timeout` ticks at the latest with what
// arrived by then (KovaWaitForever: as pipe_receive).
size_t pipe_receive_timeout(PipeSide* side, void* data, size_t length, uint32_t timeout);
size_t pipe_bytes_available(PipeSide* side);
// This side sends nothing more. The other side still receives what was sent
// before; then its receives end as after a break and its broken callback
// runs, but it may still send to this side.
void pipe_end_sending(PipeSide* side);
// No more will arrive here beyond what is buffered: the other side is gone
// or ended its sending.
bool pipe_input_ended(PipeSide* side);
size_t pipe_spaces_available(PipeSide* side);
// The next byte this side receives, by any reader, is dropped when it is
// `byte`, and taken as usual when it is another: a console's CR LF line end
// whose LF may come in a later read than its CR. Set and cancelled by the
// reader that owns the side, around the readers it hands the side to.
void pipe_drop_next_if(PipeSide* side, char byte);
// Cancels it; true when no byte was received since (it was still pending).
bool pipe_cancel_drop(PipeSide* side);

// Marks the pipe (both sides) as one whose far end is a peer on the network
// (a console over TCP): what such a peer may do is narrower than what the
// device's own console may. Set before the pipe is handed to its readers.
void pipe_set_remote(PipeSide* side);
bool pipe_is_remote(const PipeSide* side);

// The calling thread's standard output goes to pipe_send and its standard
// input comes from the pipe; a read waits at most the time-out it asks for
// (KovaWaitForever: as pipe_receive).
void pipe_install_as_stdio(PipeSide* side);

void pipe_attach_to_event_loop(PipeSide* side, KovaEventLoop* loop);
void pipe_detach_from_event_loop(PipeSide* side);
void pipe_set_callback_context(PipeSide* side, void* context);
// `event` carries flags only (KovaEventLoopEventFlagEdge, ...FlagOnce); a
// null callback removes the subscription. The broken callback also runs
// when the other side ended its sending (pipe_input_ended, pipe_state
// still Open): the reader's input is over either way.
void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, KovaEventLoopEvent event);
void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, KovaEventLoopEvent event);

// Copies from `source` to `destination` (null: drop) until `terminator` was
// received; the terminator is not forwarded. False when the source broke
// first (the bytes before the break are forwarded) or a forward fell short.
bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator);
