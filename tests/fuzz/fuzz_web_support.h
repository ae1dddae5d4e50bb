// The web library's server side without a socket or a stack: a connection
// of a manager that is never polled, fed bytes as the poll would feed them
// (never past the receive limit), with plain hooks of the system in place
// of the glue's.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mg_private.h"
#include "support/fuzz_chunks.h"
#include "support/fuzz_fail_plain.h"

inline const mg_hooks kFuzzWebHooks = {
    [] { return uint64_t{0}; },
    [](void* buf, size_t len) {
      memset(buf, 0x5a, len);
      return true;
    },
    [](int, const char*, int, const char*) {},
    [](const char*, va_list*) {},
};

// Appends what fits under the limit and lets the protocol handler read it,
// as the poll does; true while the connection is still open.
inline bool fuzz_web_feed(mg_connection* c, const uint8_t* data, size_t len) {
  while (len > 0 && !c->is_closing) {
    if (c->is_draining) {
      c->recv.len = 0;
      return false;
    }
    size_t room = MG_MAX_RECV_SIZE - c->recv.len;
    if (room == 0) return true;  // the poll would stop reading: flow control
    size_t n = len < room ? len : room;
    mg_iobuf_add(&c->recv, c->recv.len, data, n);
    data += n;
    len -= n;
    long got = static_cast<long>(n);
    mg_call(c, MG_EV_READ, &got);
    if (c->recv.len > MG_MAX_RECV_SIZE) fuzz_fail_plain("receive buffer past its limit");
    c->send.len = 0;  // what a peer would have taken
  }
  return !c->is_closing;
}

// All of `data`, in pieces the seed cuts, until the connection closes.
inline void fuzz_web_feed_cut(mg_connection* c, FuzzChunks* chunks, const uint8_t* data, size_t size) {
  while (size > 0) {
    size_t n = chunks->next(size);
    if (!fuzz_web_feed(c, data, n)) return;
    data += n;
    size -= n;
  }
}

// The manager's connection for one input; free it with fuzz_web_close.
inline mg_connection* fuzz_web_conn(mg_mgr* mgr, mg_event_handler_t fn) {
  mg_hooks_set(&kFuzzWebHooks);
  mg_mgr_init(mgr);
  mg_connection* c = mg_alloc_conn(mgr);
  c->pfn = mg_http_protocol;
  c->fn = fn;
  c->is_accepted = 1;
  return c;
}

inline void fuzz_web_close(mg_mgr* mgr) { mg_mgr_free(mgr); }
