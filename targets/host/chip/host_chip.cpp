/*
 * Backs the simulated chip's basic services with the host process: heap memory, log output, exit
 * statuses for reset and halt, and a cycle count derived from the kernel's virtual clock. State
 * lives in file-level variables without locking. Configure before the heap region is first
 * requested.
 */
#include "host_chip.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kernel/kernel.h"

namespace {

constexpr size_t kDeviceHeapSize = 2'275'472;
size_t g_heap_size = kDeviceHeapSize;
std::unique_ptr<unsigned char[]> g_heap;
HostChipLogSink g_log_sink = nullptr;
void* g_log_context = nullptr;
uint32_t g_boot_mode = 0;
int g_log_level = -1;

}  // namespace

void host_chip_configure(const HostChipConfig* config) {
  // Frees any region already handed out; the next request allocates one at the new size.
  g_heap.reset();
  g_heap_size = config != nullptr && config->heap_size != 0 ? config->heap_size : kDeviceHeapSize;
  g_log_level = config != nullptr ? config->log_level : -1;
}

int host_chip_log_level() { return g_log_level; }

void host_chip_heap_region(void** start, size_t* size) {
  if (!g_heap) {
    g_heap = std::make_unique<unsigned char[]>(g_heap_size);
  }
  *start = g_heap.get();
  *size = g_heap_size;
}

void host_chip_log_port_write(const void* data, size_t size) {
  if (g_log_sink != nullptr) {
    g_log_sink(data, size, g_log_context);
    return;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, size);
    // An error drops the rest of the message; a partial write goes round again.
    if (n <= 0) {
      return;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void host_chip_set_log_sink(HostChipLogSink sink, void* context) {
  g_log_sink = sink;
  g_log_context = context;
}

void host_chip_reset(HostResetCause cause) {
  // Needed because _exit does not flush stdio buffers.
  std::fflush(nullptr);
  ::_exit(kHostExitResetBase + cause);
}

void host_chip_halt() {
  std::fflush(nullptr);
  ::_exit(kHostExitCrash);
}

uint32_t host_chip_cycle_counter() {
  kernel_clock_consume(250);  // a read, a compare and a branch or two
  uint64_t ns = kernel_clock_now_ns();
  // Multiplies before dividing to keep precision: 250 ns gives 40 cycles. The 32-bit result wraps
  // after about 26.8 s.
  return static_cast<uint32_t>(ns * (kHostCoreHz / 1'000'000) / 1000);
}

uint32_t host_chip_backup_boot_mode() { return g_boot_mode; }
void host_chip_set_backup_boot_mode(uint32_t mode) { g_boot_mode = mode; }
