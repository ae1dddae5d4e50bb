// The web library's answer to a client past the connection limit while
// WebSockets hold every connection: any bytes, cut anywhere, with polls
// between the pieces, give one 503 at most, only once the head has ended,
// its bytes have reached their bound or its time has run out, every byte
// read dropped, and the close within the two time bounds.
//
// Input: a seed for the cutting, the milliseconds of one poll's step, then
// the bytes of the connection.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_web_support.h"

namespace {

const char kAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
    "Content-Length: 27\r\n\r\n{\"error\":\"Device is busy\"}\n";

// What a peer takes of the output: the answer whole, once.
void take(mg_connection* c, int* answers) {
  if (c->send.len == 0) return;
  if (c->send.len != sizeof kAnswer - 1 || memcmp(c->send.buf, kAnswer, c->send.len) != 0) {
    fuzz_fail_plain("output that is not the busy answer");
  }
  if (++*answers > 1) fuzz_fail_plain("a second answer");
  c->send.len = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzChunks chunks(data[0]);
  const uint64_t step = static_cast<uint64_t>(data[1]) * 10;
  data += 2, size -= 2;
  mg_hooks_set(&kFuzzWebHooks);
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg_connection* c = mg_alloc_conn(&mgr);
  mg_busy_start(c, 0);
  uint64_t now = 0;
  int answers = 0;
  std::string head;  // what arrived, for the model of the head's end
  while (!c->is_closing) {
    if (size > 0) {
      const size_t n = chunks.next(size);
      mg_iobuf_add(&c->recv, c->recv.len, data, n);
      head.append(reinterpret_cast<const char*>(data), n);
      data += n, size -= n;
      long got = static_cast<long>(n);
      const bool answered = answers > 0 || c->send.len > 0;  // by time, before these bytes
      c->priv->last_io = now;
      mg_call(c, MG_EV_READ, &got);
      if (c->recv.len != 0) fuzz_fail_plain("bytes kept");
      const size_t end = head.find("\r\n\r\n");
      const bool due =
          (end != std::string::npos && end + 4 <= MG_MAX_HTTP_HEAD_SIZE) || head.size() >= MG_MAX_HTTP_HEAD_SIZE;
      if (!answered && due != (c->send.len > 0)) fuzz_fail_plain("the answer not when the head ended");
    }
    take(c, &answers);
    now += step;
    mg_call(c, MG_EV_POLL, &now);
    take(c, &answers);
    if (answers == 0 && now >= MG_BUSY_HEAD_MS) fuzz_fail_plain("no answer when the head's time ran out");
    // The answer goes out at the poll after the one that made it; each bound
    // is seen at the first poll past it.
    if (!c->is_closing && now >= MG_BUSY_HEAD_MS + MG_BUSY_DRAIN_MS + 3 * step) fuzz_fail_plain("no close in time");
    if (step == 0 && size == 0) break;  // time stands still: nothing more happens
  }
  mg_mgr_free(&mgr);
  return 0;
}
