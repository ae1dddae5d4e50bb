// One HTTP or HTTPS GET in a thread of its own ("FetchClient") with its own
// web-library manager: the response's head, its body bytes, progress and
// errors reach the caller through callbacks, all run in that thread.
//
// A transfer ends as an error (the error callback, once) when it cannot
// connect, when the server answers with a redirect or an error status (3xx,
// 4xx, 5xx: its page is still delivered; no redirect is followed), when the body is shorter than its Content-Length,
// or when a bound passes: connecting (TCP and TLS) 30 s, no byte from the
// server 30 s, the whole transfer 15 minutes, all in device time. Bytes past
// the Content-Length are not delivered. https needs the CA bundle
// FETCH_CLIENT_CA_PATH on the card; the TLS server name is the URL's host.
#pragma once

#include <cstddef>
#include <cstdint>

#define FETCH_CLIENT_CA_PATH "/ext/apps_assets/ca/cacert.pem"

typedef struct FetchClient FetchClient;

typedef struct {
  size_t total_download_size;  // 0: the server announced no length
  size_t received_download_size;
  uint32_t speed_bytes_per_sec;
} FetchClientStatus;

typedef void (*FetchClientCallbackRawData)(const uint8_t* data, size_t length, void* context);
typedef void (*FetchClientCallbackHeader)(const char* header, size_t length, void* context);
typedef void (*FetchClientCallbackError)(const char* text, void* context);
typedef void (*FetchClientCallbackStatus)(size_t total, size_t received, uint32_t speed, void* context);

FetchClient* fetch_client_alloc(void);
// Only while idle.
void fetch_client_free(FetchClient* client);
void fetch_client_set_context(FetchClient* client, void* context);
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientCallbackRawData callback);
void fetch_client_set_callback_header(FetchClient* client, FetchClientCallbackHeader callback);
void fetch_client_set_callback_error(FetchClient* client, FetchClientCallbackError callback);
void fetch_client_set_callback_status(FetchClient* client, FetchClientCallbackStatus callback);

// Starts the thread; only while idle (a second run is a programming error).
void fetch_client_run(FetchClient* client, const char* url);
// Asks the running transfer to close (no error is reported for it).
void fetch_client_forced_done(FetchClient* client);
// True exactly while no thread of the client exists.
bool fetch_client_is_processing_done(FetchClient* client);
