// A background download of one URL into one file on the card, in a thread
// "FetchLoader": progress, state texts (errors) and the end reach the caller
// through callbacks, run in that thread. A download that fails (any error of
// the fetch client, a short write on the card) or is stopped leaves no file.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct FetchLoader FetchLoader;

typedef struct {
  size_t total_download_size;  // 0: unknown
  size_t received_download_size;
  uint32_t speed_bytes_per_sec;
} FetchLoaderStatus;

typedef void (*FetchLoaderCallbackStatus)(const FetchLoaderStatus* status, void* context);
typedef void (*FetchLoaderCallbackState)(const char* text, void* context);
// Once the thread has ended (called from the thread that reaps it).
typedef void (*FetchLoaderCallbackDone)(void* context);

FetchLoader* fetch_loader_alloc(void);
// Only when idle.
void fetch_loader_free(FetchLoader* loader);
// False (and a warning) while a download runs.
bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path);
// Bytes the download may have at most (0, the default: no bound); one more
// arrives as an error and ends it, whatever the server announced. Only
// when idle.
void fetch_loader_set_max_size(FetchLoader* loader, size_t max_size);
// Stops a running download and waits up to 5 s for the loader to go idle.
void fetch_loader_forced_done(FetchLoader* loader);
bool fetch_loader_is_processing_done(FetchLoader* loader);
void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderCallbackStatus callback, void* context);
void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderCallbackState callback, void* context);
void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderCallbackDone callback, void* context);
