// The fetch client's record and its connection handler, for its tests and
// its fuzz target (which drives the handler without a thread or a socket).
#pragma once

#include <string>

#include "kova/core/semaphore.h"
#include "kova/core/string.h"
#include "kova/core/thread.h"
#include "mongoose.h"
#include "toolbox/fetch/fetch_client.h"

struct FetchClientLimits {
  uint32_t connect_ms;  // until the connection (and TLS) is up
  uint32_t idle_ms;     // without a byte from the server once connected
  uint32_t total_ms;    // the whole transfer
};

struct FetchClient {
  KovaThread* thread;
  mg_mgr mgr;
  mg_connection* conn;
  KovaSemaphore* done_poll_semaphore;
  KovaSemaphore* is_processing_semaphore;
  KovaString* url;
  FetchClientStatus status;
  uint32_t started_raw_ticks;
  uint32_t started_download_ticks;
  uint32_t last_receive_ticks;
  uint32_t report_ticks;  // of the previous progress report
  size_t delta_received_bytes;
  uint32_t count_receive_packets;
  long long content_length;  // -1: none announced
  bool connected;
  bool headers_received;
  bool failed;             // an error has been reported
  std::string http_error;  // an error status, reported at the end
  volatile bool exit;
  FetchClientLimits limits;
  FetchClientCallbackRawData callback_raw_data;
  FetchClientCallbackHeader callback_header;
  FetchClientCallbackError callback_error;
  FetchClientCallbackStatus callback_status;
  void* context;
};

// The bounds of the next runs (tests shorten them).
void fetch_client_set_limits(FetchClient* client, const FetchClientLimits* limits);

// Resets the transfer's state for a new run of `client`.
void fetch_client_begin(FetchClient* client);
// The handler of the client's connection (fn_data is the client).
void fetch_client_event(mg_connection* c, int ev, void* ev_data);
// The bounds, checked between polls: reports the one that passed (and
// closes the connection); false when none did.
bool fetch_client_check_limits(FetchClient* client, uint32_t now);
