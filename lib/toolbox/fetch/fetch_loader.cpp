/*
 * Runs a fetch client from a thread of its own and hands the results on to the caller's callbacks.
 * The client's callbacks write data to the file at once, but only post progress to a queue and
 * error texts to a stream buffer; the loader thread empties both and makes the calls. A semaphore
 * with one count tells idle from running: a run takes it, and the thread's stop gives it back. The
 * finished thread object stays until the next run or the free joins it.
 */
#include "toolbox/fetch/fetch_loader.h"

#include <cstdlib>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/message_queue.h"
#include "kova/core/semaphore.h"
#include "kova/core/stream_buffer.h"
#include "kova/core/string.h"
#include "kova/core/thread.h"
#include "toolbox/fetch/fetch_client.h"
#include "toolbox/fetch/fetch_file_save.h"

#define TAG "FetchLoader"

namespace {

constexpr uint32_t kStackSize = 2048;
constexpr uint32_t kStatusQueueSize = 10;
constexpr size_t kStateMsgSize = 512;
constexpr size_t kStatePiece = 128;
// Longest pause in the loader's loop before it looks again at the error texts and at whether the
// client is done.
constexpr uint32_t kStatusWaitMs = 200;
constexpr uint32_t kStopStepMs = 100;
constexpr uint32_t kStopWaitMs = 5000;

}  // namespace

struct FetchLoader {
  KovaThread* thread;
  // Count 1 while idle, 0 from an accepted run until its thread has stopped.
  KovaSemaphore* is_processing_semaphore;
  KovaString* url;
  KovaString* path;
  // Set only while the loader thread is at work; null otherwise, which fetch_loader_forced_done
  // takes as nothing to stop.
  FetchClient* fetch_client;
  FetchFileSave* file_save;
  KovaMessageQueue* status_queue;
  KovaStreamBuffer* state_msg;
  // Decides, with stop_requested, whether the file is kept once the client is done.
  volatile bool error;
  volatile bool stop_requested;
  size_t max_size;  // 0: no bound
  // Bytes accepted in this run; with a bound set it stays at or below max_size.
  size_t received;
  FetchLoaderCallbackStatus callback_status;
  void* callback_status_context;
  FetchLoaderCallbackState callback_state;
  void* callback_state_context;
  FetchLoaderCallbackDone callback_done;
  void* callback_done_context;
};

namespace {

// The flag is set apart from the text, so the download still counts as failed when the buffer has
// no room for the message.
void post_error(FetchLoader* loader, const char* text) {
  loader->error = true;
  KovaStringPtr line(kova_string_alloc_printf("Error: %s\r\n", text));
  // Never waits: the client's thread must not stall on a slow reader.
  kova_stream_buffer_send(loader->state_msg, kova_string_get_cstr(line.get()), kova_string_size(line.get()), 0);
}

void on_raw_data(const uint8_t* data, size_t length, void* context) {
  auto* loader = static_cast<FetchLoader*>(context);
  if (length == 0) {
    KOVA_LOG_W(TAG, "No data received for file write");
    return;
  }
  // After an error further chunks are dropped, so a failed file takes no more data and the same
  // failure is not posted for each chunk.
  if (loader->error) return;
  // Compares with the room left instead of adding, which could overflow. With a bound of 1000 and
  // 900 received, a chunk of 100 passes and one of 101 fails, before any of it is written.
  if (loader->max_size > 0 && length > loader->max_size - loader->received) {
    KovaStringPtr text(kova_string_alloc_printf("Download larger than %zu bytes", loader->max_size));
    post_error(loader, kova_string_get_cstr(text.get()));
    fetch_client_forced_done(loader->fetch_client);
    return;
  }
  loader->received += length;
  if (!fetch_file_save_write(loader->file_save, data, length)) {
    // The file cannot hold the download: no point in taking the rest.
    post_error(loader, "Failed to write all data to file");
    fetch_client_forced_done(loader->fetch_client);
  }
}

void on_status(size_t total, size_t received, uint32_t speed, void* context) {
  auto* loader = static_cast<FetchLoader*>(context);
  FetchLoaderStatus status{total, received, speed};
  // The result is ignored: an update that finds the queue full is dropped, and a later one carries
  // newer totals.
  kova_message_queue_put(loader->status_queue, &status, 0);
}

void on_error(const char* text, void* context) { post_error(static_cast<FetchLoader*>(context), text); }

// Runs in the loader thread and empties the buffer in pieces of at most 128 bytes. A text of 300
// bytes reaches the callback as 128, 128 and 44, so receivers must not take one call for one whole
// message.
void pass_state(FetchLoader* loader) {
  char piece[kStatePiece];
  size_t n;
  while ((n = kova_stream_buffer_receive(loader->state_msg, piece, sizeof(piece), 0)) > 0) {
    KOVA_LOG_E(TAG, "Error: %.*s", static_cast<int>(n), piece);
    if (loader->callback_state != nullptr) {
      // The piece has no terminating zero, so it is built into a string before the callback sees
      // it.
      KovaStringPtr text(kova_string_alloc());
      for (size_t i = 0; i < n; i++) kova_string_push_back(text.get(), piece[i]);
      loader->callback_state(kova_string_get_cstr(text.get()), loader->callback_state_context);
    }
  }
}

int32_t fetch_loader_thread(void* context) {
  auto* loader = static_cast<FetchLoader*>(context);
  KOVA_LOG_D(TAG, "Start");
  if (loader->callback_state != nullptr)
    loader->callback_state("Connecting to server...", loader->callback_state_context);
  loader->fetch_client = fetch_client_alloc();
  loader->file_save = fetch_file_save_alloc(kova_string_get_cstr(loader->path));
  if (loader->file_save == nullptr) {
    KOVA_LOG_E(TAG, "Failed to open file %s", kova_string_get_cstr(loader->path));
    loader->error = true;
    if (loader->callback_state != nullptr) {
      loader->callback_state("Error: Failed to open file\r\n", loader->callback_state_context);
    }
  } else {
    // Context and callbacks go in before the run, as the client may call them as soon as it
    // starts.
    fetch_client_set_context(loader->fetch_client, loader);
    fetch_client_set_callback_raw_data(loader->fetch_client, on_raw_data);
    fetch_client_set_callback_status(loader->fetch_client, on_status);
    fetch_client_set_callback_error(loader->fetch_client, on_error);
    fetch_client_run(loader->fetch_client, kova_string_get_cstr(loader->url));
    FetchLoaderStatus status;
    // The loop goes on after the client is done until both channels are empty, so an error posted
    // last still reaches the caller and the next run starts without leftovers.
    while (!fetch_client_is_processing_done(loader->fetch_client) ||
           kova_stream_buffer_bytes_available(loader->state_msg) > 0 ||
           kova_message_queue_get_count(loader->status_queue) > 0) {
      // This wait paces the loop: a status wakes it at once, otherwise it turns every 200 ms to
      // pass on error texts.
      if (kova_message_queue_get(loader->status_queue, &status, kStatusWaitMs) == KovaStatusOk) {
        KOVA_LOG_D(TAG, "Status: %d/%d %ld", static_cast<int>(status.received_download_size),
                   static_cast<int>(status.total_download_size), static_cast<long>(status.speed_bytes_per_sec));
        if (loader->callback_status != nullptr) loader->callback_status(&status, loader->callback_status_context);
      }
      pass_state(loader);
    }
    if (loader->error || loader->stop_requested) {
      fetch_file_save_remove(loader->file_save);
      KOVA_LOG_E(TAG, "Error occurred during download");
    } else {
      KOVA_LOG_D(TAG, "File download complete to %s", kova_string_get_cstr(loader->path));
    }
  }
  // The sink is null here when the file could not be opened, which fetch_file_save_free accepts.
  fetch_file_save_free(loader->file_save);
  loader->file_save = nullptr;
  fetch_client_free(loader->fetch_client);
  loader->fetch_client = nullptr;
  KOVA_LOG_D(TAG, "Stopping thread");
  return 0;
}

void fetch_loader_thread_state(KovaThread*, KovaThreadState state, void* context) {
  if (state != KovaThreadStateStopped) return;
  auto* loader = static_cast<FetchLoader*>(context);
  // The record itself is freed by the next run or by fetch_loader_free: the
  // reaper still touches it after this call.
  KOVA_LOG_D(TAG, "Stop");
  // Released before the done callback, so the loader already counts as idle when that callback
  // runs.
  kova_semaphore_release(loader->is_processing_semaphore);
  if (loader->callback_done != nullptr) loader->callback_done(loader->callback_done_context);
}

// Joins before freeing, since the thread object may still be in use just after the semaphore is
// released. Does nothing before the first run.
void reap_thread(FetchLoader* loader) {
  if (loader->thread == nullptr) return;
  kova_thread_join(loader->thread);
  kova_thread_free(loader->thread);
  loader->thread = nullptr;
}

}  // namespace

FetchLoader* fetch_loader_alloc(void) {
  // Zeroed memory is the starting state: no thread, no callbacks and no size bound.
  auto* loader = static_cast<FetchLoader*>(calloc(1, sizeof(FetchLoader)));
  kova_check(loader != nullptr);
  loader->is_processing_semaphore = kova_semaphore_alloc(1, 1);
  loader->url = kova_string_alloc();
  loader->path = kova_string_alloc();
  loader->status_queue = kova_message_queue_alloc(kStatusQueueSize, sizeof(FetchLoaderStatus));
  loader->state_msg = kova_stream_buffer_alloc(kStateMsgSize, 1);
  return loader;
}

void fetch_loader_free(FetchLoader* loader) {
  kova_check(loader != nullptr);
  kova_check(fetch_loader_is_processing_done(loader));
  reap_thread(loader);
  // Holds because the thread clears both pointers before it returns, and the semaphore comes back
  // only after that.
  kova_check(loader->fetch_client == nullptr && loader->file_save == nullptr);
  kova_semaphore_free(loader->is_processing_semaphore);
  kova_string_free(loader->url);
  kova_string_free(loader->path);
  kova_message_queue_free(loader->status_queue);
  kova_stream_buffer_free(loader->state_msg);
  free(loader);
}

bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path) {
  kova_check(loader != nullptr && url != nullptr && path != nullptr);
  // One step both tests for a running download and claims the loader, so two callers cannot both
  // start one.
  if (kova_semaphore_acquire(loader->is_processing_semaphore, 0) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "Fetch loader is already running");
    return false;
  }
  // Needs the semaphore, which shows that the earlier thread has ended. The fields below change
  // only after this join and before the new thread starts.
  reap_thread(loader);
  kova_string_set_str(loader->url, url);
  kova_string_set_str(loader->path, path);
  loader->error = false;
  loader->stop_requested = false;
  loader->received = 0;
  loader->thread = kova_thread_alloc_ex("FetchLoader", kStackSize, fetch_loader_thread, loader);
  kova_thread_set_state_callback(loader->thread, fetch_loader_thread_state);
  kova_thread_set_state_context(loader->thread, loader);
  kova_thread_start(loader->thread);
  return true;
}

// The bound must not change during a run, since on_raw_data subtracts from it. It stays in force
// for later runs, as fetch_loader_run does not reset it.
void fetch_loader_set_max_size(FetchLoader* loader, size_t max_size) {
  kova_check(loader != nullptr && fetch_loader_is_processing_done(loader));
  loader->max_size = max_size;
}

// Polls every 100 ms and gives up after 5000 ms, so the loader may still be running on return;
// test for idle before freeing it. Do not call it from the status or state callback: those run in
// the thread whose end it waits for.
void fetch_loader_forced_done(FetchLoader* loader) {
  kova_check(loader != nullptr);
  FetchClient* client = loader->fetch_client;
  if (client == nullptr || fetch_client_is_processing_done(client)) return;
  fetch_client_forced_done(client);
  KOVA_LOG_D(TAG, "Waiting for fetch client to stop...");
  loader->stop_requested = true;
  for (uint32_t waited = 0; !fetch_loader_is_processing_done(loader); waited += kStopStepMs) {
    if (waited >= kStopWaitMs) {
      KOVA_LOG_E(TAG, "Timeout waiting for fetch loader to stop");
      return;
    }
    KOVA_LOG_D(TAG, "Waiting stop...");
    kova_delay_ms(kStopStepMs);
  }
}

bool fetch_loader_is_processing_done(FetchLoader* loader) {
  return kova_semaphore_get_count(loader->is_processing_semaphore) > 0;
}

// Set callbacks while idle: the loader thread reads function and context as two fields, without a
// lock.
void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderCallbackStatus callback, void* context) {
  loader->callback_status = callback;
  loader->callback_status_context = context;
}
void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderCallbackState callback, void* context) {
  loader->callback_state = callback;
  loader->callback_state_context = context;
}
void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderCallbackDone callback, void* context) {
  loader->callback_done = callback;
  loader->callback_done_context = context;
}
