/*
 * Formats a new card from a detached host thread, which waits for the scheduler and the storage
 * record, then runs the format in a firmware thread. The result comes back through `g_result`,
 * read once that thread has reported its stop.
 */
#include "sim_card_setup.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kernel/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "storage.h"

namespace {

// Starts as an error, so a format that stores no result before the wait ends counts as failed.
FS_Error g_result = FSE_INTERNAL;

int32_t make_filesystem(void*) {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  g_result = storage_sd_make_filesystem(storage, "/");
  kova_record_close(RECORD_STORAGE);
  return 0;
}

}  // namespace

void sim_card_setup_start() {
  std::thread([] {
    while (!kernel_scheduler_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kernel_run_until([](void*) { return kova_record_exists(RECORD_STORAGE); }, nullptr, 60'000);
    KovaThread* thread = kova_thread_alloc_ex("CardSetup", 4096, make_filesystem, nullptr);
    kova_thread_start(thread);
    kernel_run_until([](void* t) { return static_cast<KovaThread*>(t)->stop_reported; }, thread, 600'000);
    std::fprintf(stderr, "tavobar-sim: new card %s: %s\n", g_result == FSE_OK ? "partitioned and formatted" : "setup failed",
                 storage_error_get_desc(g_result));
    // `_exit` does not flush stdio buffers, so this must come first.
    std::fflush(nullptr);
    _exit(g_result == FSE_OK ? 0 : 3);
  }).detach();
}
