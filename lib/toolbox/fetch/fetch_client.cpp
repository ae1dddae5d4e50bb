/*
 * Runs one GET in its own thread, which connects and then polls the web library until the
 * connection has closed. The library's events go through fetch_client_event: connecting leads to
 * the TLS handshake or straight to the request, the head switches the connection to raw bytes, and
 * the body is handed on as it arrives. Between polls the thread checks the exit flag and the time
 * limits. The transfer's outcome is settled in on_close, which releases done_poll_semaphore to end
 * the polling; is_processing_semaphore is held from the start of a run until its thread has
 * stopped.
 */
#include "toolbox/fetch/fetch_client.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "mongoose_glue.h"
#include "network/network_client.h"
#include "toolbox/fetch/fetch_client_i.h"

#define TAG "FetchClient"

namespace {

constexpr uint32_t kStackSize = 8192;
constexpr int kPollMs = 1000;
constexpr uint32_t kReportEveryPackets = 96;
// A bundle bigger than this is no CA bundle (the distribution's is ~220 kB).
constexpr size_t kCaBundleMaxSize = 1024 * 1024;
constexpr FetchClientLimits kDefaultLimits = {30'000, 30'000, 15 * 60'000};
constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// Bytes a second over `ticks`, without a division by zero under a tick.
uint32_t speed_of(size_t bytes, uint32_t ticks) {
  // The 64-bit product keeps large transfers from overflowing. At 1000 ticks a second, 50000 bytes
  // over 499 ticks give 50000 * 1000 / 500 = 100000.
  const uint64_t rate =
      static_cast<uint64_t>(bytes) * kova_kernel_get_tick_frequency() / (static_cast<uint64_t>(ticks) + 1);
  return rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
}

void report_status(FetchClient* client) {
  if (client->callback_status != nullptr) {
    client->callback_status(client->status.total_download_size, client->status.received_download_size,
                            client->status.speed_bytes_per_sec, client->context);
  }
}

void report_error(FetchClient* client, const char* text) {
  if (client->failed) return;  // the first cause is the one that counts
  client->failed = true;
  if (client->callback_error != nullptr) client->callback_error(text, client->context);
}

// Only marks the connection; the library closes it in a later step of polling and raises
// MG_EV_CLOSE, so on_close still runs. A null connection just gets the error reported.
void fail(FetchClient* client, mg_connection* c, const std::string& text) {
  report_error(client, text.c_str());
  if (c != nullptr) c->is_closing = 1;
}

// The whole bundle, or empty when it is missing, empty or too big.
std::string read_ca_bundle() {
  size_t size = 0;
  char* text = http_fs_read_file(FETCH_CLIENT_CA_PATH, kCaBundleMaxSize, &size);
  if (text == nullptr) return {};
  std::string bundle(text, size);
  free(text);
  return bundle;
}

// HTTP/1.0 keeps the server from answering with chunked encoding, which matters because on_body
// passes the bytes on undecoded.
void send_request(FetchClient* client, mg_connection* c) {
  const char* url = kova_string_get_cstr(client->url);
  const struct mg_str uri = mg_url_uri(url);
  const struct mg_str host = mg_url_host(url);
  mg_printf(c, "GET %.*s HTTP/1.0\r\nHost: %.*s\r\nUser-Agent: %s\r\nAccept: */*\r\n\r\n", static_cast<int>(uri.len),
            uri.buf, static_cast<int>(host.len), host.buf, kUserAgent);
  // Set here and not at the TCP connect, so the connect limit also covers the TLS handshake; from
  // now on the idle limit applies.
  client->connected = true;
  client->last_receive_ticks = kova_get_tick();
}

// Over plain http the request goes out at once. Over https only the handshake starts here, and
// MG_EV_TLS_HS sends the request.
void on_connect(FetchClient* client, mg_connection* c) {
  if (!mg_url_is_ssl(kova_string_get_cstr(client->url))) {
    send_request(client, c);
    return;
  }
  std::string ca = read_ca_bundle();
  if (ca.empty()) {
    fail(client, c, "Failed to read CA certificate bundle");
    return;
  }
  mg_tls_opts opts{};
  opts.ca = mg_str_n(ca.data(), ca.size());
  opts.name = mg_url_host(kova_string_get_cstr(client->url));
  mg_tls_init(c, &opts);
}

void on_headers(FetchClient* client, mg_connection* c, mg_http_message* hm) {
  if (client->callback_header != nullptr) client->callback_header(hm->head.buf, hm->head.len, client->context);
  client->headers_received = true;
  client->started_download_ticks = kova_get_tick();
  client->report_ticks = client->started_download_ticks;
  client->content_length = mg_http_content_length(hm);
  client->status.total_download_size = client->content_length > 0 ? static_cast<size_t>(client->content_length) : 0;
  const int code = mg_http_status(hm);
  if (code >= 300) {
    // The page still goes to the caller (a console shows it) and the error
    // follows it: the transfer is no success. No redirect is followed, so a
    // 3xx page is no more the file than an error page is.
    client->http_error = "HTTP error " + std::to_string(code) + " " + std::string(hm->method.buf, hm->method.len);
  }
  // The body from here on as raw bytes: the library stops parsing HTTP.
  mg_iobuf_del(&c->recv, 0, hm->head.len);
  // With no parser attached, later reads go to on_body. The head is removed last because hm points
  // into the receive buffer and the lines above still read through it.
  c->pfn = nullptr;
}

void on_body(FetchClient* client, mg_connection* c) {
  size_t n = c->recv.len;
  // Cuts off bytes past the announced length: with 1000 announced, 900 received and 300 waiting, n
  // becomes 100. This also keeps the received count from exceeding the length, so the unsigned
  // subtraction cannot wrap.
  if (client->content_length >= 0) {
    const auto left = static_cast<unsigned long long>(client->content_length) - client->status.received_download_size;
    if (n > left) n = static_cast<size_t>(left);
  }
  if (n > 0) {
    client->status.received_download_size += n;
    client->delta_received_bytes += n;
    // Every 96th piece reports the speed since the previous report, not since the start. The
    // report comes before the piece is delivered, so its received count already includes it.
    if (++client->count_receive_packets % kReportEveryPackets == 0) {
      const uint32_t now = kova_get_tick();
      client->status.speed_bytes_per_sec = speed_of(client->delta_received_bytes, now - client->report_ticks);
      client->delta_received_bytes = 0;
      client->report_ticks = now;
      report_status(client);
    }
    if (client->callback_raw_data != nullptr) client->callback_raw_data(c->recv.buf, n, client->context);
  }
  // Marks the bytes as consumed, surplus included; otherwise the next read would deliver them
  // again.
  c->recv.len = 0;
  if (client->content_length >= 0 &&
      client->status.received_download_size >= static_cast<unsigned long long>(client->content_length)) {
    c->is_draining = 1;  // all of it: nothing more is taken
  }
}

// The order decides which error is seen, as only the first is reported: a stored HTTP status comes
// before a short body. The last status report gives the average speed since the head arrived.
void on_close(FetchClient* client) {
  if (!client->http_error.empty()) report_error(client, client->http_error.c_str());
  if (client->headers_received) {
    client->status.speed_bytes_per_sec =
        speed_of(client->status.received_download_size, kova_get_tick() - client->started_download_ticks);
    report_status(client);
    if (!client->exit && client->content_length >= 0 &&
        client->status.received_download_size < static_cast<unsigned long long>(client->content_length)) {
      report_error(client, ("Connection closed after " + std::to_string(client->status.received_download_size) +
                            " of " + std::to_string(client->content_length) + " bytes")
                               .c_str());
    }
  } else if (!client->exit) {
    report_error(client, "Connection closed before a response");
  }
  // The library frees the connection after this event, so the polling loop must no longer find it
  // here.
  client->conn = nullptr;
  kova_semaphore_release(client->done_poll_semaphore);
}

int32_t fetch_client_thread(void* context) {
  auto* client = static_cast<FetchClient*>(context);
  kova_check(kova_semaphore_acquire(client->done_poll_semaphore, KovaWaitForever) == KovaStatusOk);
  kova_record_open(RECORD_NETWORK);
  network_init_current_thread();
  mongoose_glue_init();
  mg_mgr_init(&client->mgr);
  // Has to come before the connect, since it clears the connection pointer and the state that the
  // events build on.
  fetch_client_begin(client);
  const char* url = kova_string_get_cstr(client->url);
  if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) {
    report_error(client, (std::string("Only http and https addresses are fetched: ") + url).c_str());
    kova_semaphore_release(client->done_poll_semaphore);
  } else {
    client->conn = mg_http_connect(&client->mgr, url, fetch_client_event, client);
    if (client->conn == nullptr) {
      report_error(client, "Out of memory");
      kova_semaphore_release(client->done_poll_semaphore);
    }
  }
  // Ends when on_close releases the semaphore, or at once when no connection could be made above.
  while (kova_semaphore_acquire(client->done_poll_semaphore, 0) != KovaStatusOk) {
    // A forced stop is noticed here, between polls, so it can wait for a poll of up to kPollMs.
    // Draining leads to the normal close event, and the loop ends through on_close.
    if (client->exit && client->conn != nullptr) client->conn->is_draining = 1;
    fetch_client_check_limits(client, kova_get_tick());
    mg_mgr_poll(&client->mgr, kPollMs);
    kova_thread_yield();
  }
  mg_mgr_free(&client->mgr);
  network_deinit_current_thread();
  kova_record_close(RECORD_NETWORK);
  return 0;
}

void fetch_client_thread_state(KovaThread*, KovaThreadState state, void* context) {
  if (state != KovaThreadStateStopped) return;
  // The record is freed by the next run or by fetch_client_free: the reaper
  // still touches it after this call.
  kova_semaphore_release(static_cast<FetchClient*>(context)->is_processing_semaphore);
}

// The join waits until the old thread is completely finished before its record is freed. Does
// nothing when there is no thread.
void reap_thread(FetchClient* client) {
  if (client->thread == nullptr) return;
  kova_thread_join(client->thread);
  kova_thread_free(client->thread);
  client->thread = nullptr;
}

}  // namespace

// Leaves the exit flag alone: the thread calls this after starting, and clearing the flag here
// could lose a stop requested just after fetch_client_run.
void fetch_client_begin(FetchClient* client) {
  client->conn = nullptr;
  client->status = FetchClientStatus{};
  client->started_raw_ticks = kova_get_tick();
  client->started_download_ticks = client->started_raw_ticks;
  client->last_receive_ticks = client->started_raw_ticks;
  client->report_ticks = client->started_raw_ticks;
  client->delta_received_bytes = 0;
  client->count_receive_packets = 0;
  client->content_length = -1;
  client->connected = false;
  client->headers_received = false;
  client->failed = false;
  client->http_error.clear();
}

void fetch_client_event(mg_connection* c, int ev, void* ev_data) {
  auto* client = static_cast<FetchClient*>(c->fn_data);
  switch (ev) {
    // Only records the cause; the library closes the connection after an error, and on_close
    // finishes the transfer.
    case MG_EV_ERROR: report_error(client, static_cast<const char*>(ev_data)); break;
    case MG_EV_CONNECT: on_connect(client, c); break;
    case MG_EV_TLS_HS: send_request(client, c); break;
    case MG_EV_READ:
      client->last_receive_ticks = kova_get_tick();
      // While the parser is still attached, the buffer may hold part of the head, so it is left
      // alone until on_headers has removed that.
      if (c->pfn == nullptr && client->headers_received) on_body(client, c);
      break;
    case MG_EV_HTTP_HDRS: on_headers(client, c, static_cast<mg_http_message*>(ev_data)); break;
    case MG_EV_CLOSE: on_close(client); break;
    default: break;
  }
}

// The unsigned differences stay right when the tick counter wraps: from 0xFFFFFFFB to 5 is 10
// ticks. The total limit is tested last, so it names the cause only if neither the connect nor the
// idle limit has passed.
bool fetch_client_check_limits(FetchClient* client, uint32_t now) {
  std::string why;
  const FetchClientLimits& l = client->limits;
  if (!client->connected && now - client->started_raw_ticks >= kova_ms_to_ticks(l.connect_ms)) {
    why = "Connection timed out after " + std::to_string(l.connect_ms / 1000) + " s";
  } else if (client->connected && now - client->last_receive_ticks >= kova_ms_to_ticks(l.idle_ms)) {
    why = "No data from the server for " + std::to_string(l.idle_ms / 1000) + " s";
  } else if (now - client->started_raw_ticks >= kova_ms_to_ticks(l.total_ms)) {
    why = "Transfer not done after " + std::to_string(l.total_ms / 1000) + " s";
  } else {
    return false;
  }
  KOVA_LOG_W(TAG, "%s", why.c_str());
  fail(client, client->conn, why);
  return true;
}

FetchClient* fetch_client_alloc(void) {
  // The parentheses zero the plain fields, so the callbacks, the context and the thread start out
  // null.
  auto* client = new FetchClient();
  kova_check(client != nullptr);
  client->done_poll_semaphore = kova_semaphore_alloc(1, 1);
  // One token means idle; a run takes it and the stopped thread gives it back.
  client->is_processing_semaphore = kova_semaphore_alloc(1, 1);
  client->url = kova_string_alloc();
  client->limits = kDefaultLimits;
  client->content_length = -1;
  return client;
}

void fetch_client_free(FetchClient* client) {
  kova_check(client != nullptr);
  kova_check(fetch_client_is_processing_done(client));
  // Must precede the frees below, because the join ensures that the thread no longer uses them.
  reap_thread(client);
  kova_semaphore_free(client->done_poll_semaphore);
  kova_semaphore_free(client->is_processing_semaphore);
  kova_string_free(client->url);
  delete client;
}

// The setters write without a lock what the transfer's thread reads, so call them before
// fetch_client_run.
void fetch_client_set_context(FetchClient* client, void* context) { client->context = context; }
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientCallbackRawData callback) {
  client->callback_raw_data = callback;
}
void fetch_client_set_callback_header(FetchClient* client, FetchClientCallbackHeader callback) {
  client->callback_header = callback;
}
void fetch_client_set_callback_error(FetchClient* client, FetchClientCallbackError callback) {
  client->callback_error = callback;
}
void fetch_client_set_callback_status(FetchClient* client, FetchClientCallbackStatus callback) {
  client->callback_status = callback;
}
void fetch_client_set_limits(FetchClient* client, const FetchClientLimits* limits) { client->limits = *limits; }

void fetch_client_run(FetchClient* client, const char* url) {
  kova_check(client != nullptr && url != nullptr);
  // Does not wait: a run that is still going makes this check fail.
  kova_check(kova_semaphore_acquire(client->is_processing_semaphore, 0) == KovaStatusOk);
  reap_thread(client);
  // Keeps a copy, so the caller's string need not outlive this call.
  kova_string_set_str(client->url, url);
  client->exit = false;
  client->thread = kova_thread_alloc_ex("FetchClient", kStackSize, fetch_client_thread, client);
  // Both are set before the start, or a quick thread could stop unnoticed and the client would
  // stay busy.
  kova_thread_set_state_callback(client->thread, fetch_client_thread_state);
  kova_thread_set_state_context(client->thread, client);
  kova_thread_start(client->thread);
}

void fetch_client_forced_done(FetchClient* client) { client->exit = true; }

bool fetch_client_is_processing_done(FetchClient* client) {
  // Looks at the token without taking it. The finished thread's record may still be waiting for
  // reap_thread.
  return kova_semaphore_get_count(client->is_processing_semaphore) > 0;
}
