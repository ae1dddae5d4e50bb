// The fetch client's reading of a server's response: the web library's
// client protocol and the fetch client's handler, fed any bytes cut
// anywhere. The head reaches the caller once and whole, the body is the
// bytes after it (never past the Content-Length), a body short of its
// Content-Length or a close before any head is an error, at most one error
// is reported, and the transfer always ends; the same whatever the cutting.
//
// Input: a seed for the cutting, then the server's bytes.
#include <cstdint>
#include <string>

#include "fuzz_web_support.h"
#include "kova/core/semaphore.h"
#include "support/fuzz_runtime.h"
#include "toolbox/fetch/fetch_client_i.h"

// No glue here: the fuzz target's hooks, and no CA bundle (the handler is
// driven after the connection is up).
void mongoose_glue_init(void) { mg_hooks_set(&kFuzzWebHooks); }
struct mg_fs* http_fs_get(void) {
  static struct mg_fs none {};
  return &none;
}
char* http_fs_read_file(const char*, size_t, size_t*) { return nullptr; }

namespace {

struct Seen {
  std::string head;
  int heads = 0;
  std::string body;
  int errors = 0;
  size_t last_received = 0;
};

void on_header(const char* header, size_t length, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->heads++;
  seen->head.assign(header, length);
}
void on_body(const uint8_t* data, size_t length, void* context) {
  static_cast<Seen*>(context)->body.append(reinterpret_cast<const char*>(data), length);
}
void on_error(const char*, void* context) { static_cast<Seen*>(context)->errors++; }
void on_status(size_t, size_t received, uint32_t, void* context) {
  static_cast<Seen*>(context)->last_received = received;
}

Seen read_response(const uint8_t* data, size_t size, FuzzChunks* chunks) {
  Seen seen;
  FetchClient* client = fetch_client_alloc();
  fetch_client_set_context(client, &seen);
  fetch_client_set_callback_header(client, on_header);
  fetch_client_set_callback_raw_data(client, on_body);
  fetch_client_set_callback_error(client, on_error);
  fetch_client_set_callback_status(client, on_status);
  kova_semaphore_acquire(client->done_poll_semaphore, 0);
  fetch_client_begin(client);
  kova_string_set_str(client->url, "http://10.0.2.2/x");
  mg_mgr mgr;
  mg_connection* c = fuzz_web_conn(&mgr, fetch_client_event);
  c->is_accepted = 0;
  c->is_client = 1;
  c->pfn = mg_http_client_protocol;
  c->fn_data = client;
  client->conn = c;
  client->connected = true;
  if (chunks != nullptr) {
    fuzz_web_feed_cut(c, chunks, data, size);
  } else {
    fuzz_web_feed(c, data, size);
  }
  fuzz_web_close(&mgr);
  if (client->conn != nullptr) fuzz_fail("the connection's close was not seen");
  if (kova_semaphore_get_count(client->done_poll_semaphore) != 1) fuzz_fail("the transfer did not end");
  if (seen.heads > 1) fuzz_fail("the head reported twice");
  if (seen.errors > 1) fuzz_fail("more than one error");
  if (seen.body.size() != client->status.received_download_size) fuzz_fail("body bytes and their count differ");
  if (seen.heads == 0 && (!seen.body.empty() || seen.errors == 0)) fuzz_fail("no head, yet a body or no error");
  if (seen.heads == 1) {
    if (seen.last_received != seen.body.size()) fuzz_fail("the last progress is not the whole body");
    const std::string whole(reinterpret_cast<const char*>(data), size);
    if (whole.compare(0, seen.head.size(), seen.head) != 0) fuzz_fail("the head is not the response's start");
    if (whole.compare(seen.head.size(), seen.body.size(), seen.body) != 0) fuzz_fail("the body is not what followed");
    const long long cl = client->content_length;
    if (cl >= 0 && seen.body.size() > static_cast<unsigned long long>(cl)) fuzz_fail("body past its length");
    if (cl >= 0 && seen.body.size() < static_cast<unsigned long long>(cl) && seen.errors == 0) {
      fuzz_fail("a short body without an error");
    }
  }
  fetch_client_free(client);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzChunks chunks(data[0]);
  data += 1, size -= 1;
  fuzz_runtime_run(
      [&] {
        const Seen whole = read_response(data, size, nullptr);
        const Seen cut = read_response(data, size, &chunks);
        if (whole.head != cut.head || whole.body != cut.body || whole.errors != cut.errors) {
          fuzz_fail("the cutting changed what was read");
        }
      },
      10'000);
  return 0;
}
