/*
 * Measures card throughput by timing ten equal transfers at a time, for growing transfer sizes.
 * Each size is written and then read back from the same file, so benchmark_read depends on the
 * length and byte pattern that benchmark_write has just left there. Time is taken from the cycle
 * counter for precision and from the kernel tick to recover the counter's wraps. An atomic flag,
 * set from the signal callback, is looked at between the steps.
 */
#include "storage_benchmark/storage_benchmark.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <vector>

#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_cortex.h"
#include "storage/client/dir_walk.h"
#include "storage/client/storage.h"

#define TAG "StorageBenchmark"

namespace {

constexpr size_t kBlockSize = 512;
constexpr size_t kRepeats = 10;
constexpr size_t kBlockCounts[] = {1, 2, 5, 10, 50, 64, 128, 256};

// A start on both clocks.
struct Stopwatch {
  uint32_t cycles;
  uint32_t ticks;
};

Stopwatch stopwatch_start() { return {kova_hal_cortex_cycle_count(), kova_get_tick()}; }

// Seconds of one of the kRepeats transfers since `start`.
double stopwatch_seconds_each(Stopwatch start) {
  // Unsigned subtraction gives the distance modulo 2^32, so a counter that passed zero since
  // `start` needs no special case here.
  const uint32_t cycles = kova_hal_cortex_cycle_count() - start.cycles;
  const uint32_t ticks = kova_get_tick() - start.ticks;
  const uint32_t mhz = kova_hal_clock_core_hz / 1'000'000;
  const uint64_t elapsed =
      storage_benchmark_elapsed_cycles(cycles, ticks, kova_hal_clock_core_hz / kova_kernel_get_tick_frequency());
  // Cycles divided by MHz are microseconds. At 160 MHz, 3,200,000 cycles are 20,000 us or 0.02 s,
  // which makes 0.002 s for each of the ten transfers.
  return double(elapsed) / mhz / 1'000'000.0 / kRepeats;
}

// `size` and `seconds` both belong to one transfer: 512 bytes in 0.002 s are logged as 2.000 ms
// and 250.00 KiB/s.
void log_speed(const char* what, size_t size, double seconds) {
  const double kib = double(size) / seconds / 1024;
  KOVA_LOG_I(TAG, "%s %zu bytes took %0.3f ms, speed %0.2f KiB/s (%0.2f MiB/s)", what, size, seconds * 1000, kib,
             kib / 1024);
}

void count_entries(Storage* storage) {
  KOVA_LOG_I(TAG, "Listing /ext directory");
  DirWalk* walk = dir_walk_alloc(storage);
  dir_walk_set_recursive(walk, true);
  KovaStringPtr path(kova_string_alloc());
  unsigned long files = 0, directories = 0;
  if (dir_walk_open(walk, "/ext")) {
    FileInfo info{};
    while (dir_walk_read(walk, path.get(), &info) == DirWalkOK) {
      if (file_info_is_dir(&info)) {
        ++directories;
      } else {
        ++files;
      }
    }
    KOVA_LOG_I(TAG, "Total files: %lu", files);
    KOVA_LOG_I(TAG, "Total directories: %lu", directories);
  } else {
    KOVA_LOG_E(TAG, "Storage error: %s\r\n", storage_error_get_desc(dir_walk_get_error(walk)));
  }
  dir_walk_close(walk);
  dir_walk_free(walk);
}

// The ten writes follow one another in the file, so 256 blocks give a buffer of 131,072 bytes and
// a file of 1,310,720. A short write ends this size without a speed line.
void benchmark_write(Storage* storage, size_t count) {
  const size_t size = count * kBlockSize;
  File* file = storage_file_alloc(storage);
  if (!storage_file_open(file, STORAGE_BENCHMARK_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
    KOVA_LOG_E(TAG, "Failed to open file");
  }
  std::vector<uint8_t> buffer(size);
  // The buffer is filled before the stopwatch starts, so only the writes are timed. The pattern
  // repeats every 256 bytes and the size is a multiple of 512, so each transfer starts at pattern
  // byte 0; benchmark_read relies on that.
  for (size_t i = 0; i < size; ++i) buffer[i] = uint8_t(i % 256);
  const Stopwatch start = stopwatch_start();
  for (size_t r = 0; r < kRepeats; ++r) {
    const size_t written = storage_file_write(file, buffer.data(), size);
    if (written != size) {
      KOVA_LOG_E(TAG, "Tried to write %zu bytes, wrote %zu", size, written);
      KOVA_LOG_E(TAG, "Failed to write %zu blocks", count);
      storage_file_free(file);
      return;
    }
  }
  log_speed("Write", size, stopwatch_seconds_each(start));
  storage_file_free(file);
}

void benchmark_read(Storage* storage, size_t count) {
  const size_t size = count * kBlockSize;
  File* file = storage_file_alloc(storage);
  if (!storage_file_open(file, STORAGE_BENCHMARK_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
    KOVA_LOG_E(TAG, "Failed to open file");
  }
  std::vector<uint8_t> buffer(size);
  const Stopwatch start = stopwatch_start();
  for (size_t r = 0; r < kRepeats; ++r) {
    const size_t read = storage_file_read(file, buffer.data(), size);
    if (read != size) {
      KOVA_LOG_E(TAG, "Tried to read %zu bytes, read %zu", size, read);
      KOVA_LOG_E(TAG, "Failed to read %zu blocks", count);
      storage_file_free(file);
      return;
    }
  }
  log_speed("Read", size, stopwatch_seconds_each(start));
  // Compared after the speed is logged, to keep the check out of the timing. The buffer now holds
  // the last of the ten reads, and the index alone gives the expected byte.
  for (size_t i = 0; i < size; ++i) {
    if (buffer[i] != uint8_t(i % 256)) {
      KOVA_LOG_E(TAG, "Data mismatch at address %zu: %u != %u", i, unsigned(buffer[i]), unsigned(i % 256));
    }
  }
  storage_file_free(file);
}

// The sender's thread: the benchmark sees the flag after its current step.
bool storage_benchmark_signal_callback(uint32_t signal, void*, void* context) {
  if (signal != KovaSignalExit) return false;
  static_cast<std::atomic<bool>*>(context)->store(true);
  return true;
}

}  // namespace

// Example with 160,000 cycles per tick: 30,000 ticks suggest 4,800,000,000 cycles. If cycles_delta
// is 505,000,000, the gap is 1.00001 wraps, rounded to 1, and the result is 505,000,000 +
// 4,294,967,296 = 4,799,967,296.
uint64_t storage_benchmark_elapsed_cycles(uint32_t cycles_delta, uint32_t ticks_delta, uint32_t cycles_per_tick) {
  constexpr double kWrap = 4294967296.0;
  const double by_ticks = double(ticks_delta) * cycles_per_tick;
  // The ticks only choose the number of whole wraps; rounding absorbs their coarseness, and the
  // fine part still comes from the cycle counter.
  const double wraps = std::round((by_ticks - cycles_delta) / kWrap);
  // On short spans the ticks can fall behind the cycles and make the gap negative. Such a value
  // must not be converted to an unsigned type, so it counts as no wrap.
  return cycles_delta + (wraps > 0 ? uint64_t(wraps) << 32 : 0);
}

int32_t storage_benchmark(void*) {
  std::atomic<bool> exit{false};
  KovaThread* thread = kova_thread_get_current();
  kova_thread_set_signal_callback(thread, storage_benchmark_signal_callback, &exit);
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  if (storage_sd_status(storage, "/ext") != FSE_OK) {
    KOVA_LOG_E(TAG, "SD card is dead");
  } else {
    KOVA_LOG_I(TAG, "SD card is alive");
    count_entries(storage);
    for (size_t i = 0; i < std::size(kBlockCounts) && !exit; ++i) {
      benchmark_write(storage, kBlockCounts[i]);
      if (!exit) benchmark_read(storage, kBlockCounts[i]);
    }
  }
  kova_record_close(RECORD_STORAGE);
  // The callback holds a pointer to `exit` on this stack frame, so it is removed before the
  // function returns.
  kova_thread_set_signal_callback(thread, nullptr, nullptr);
  return 0;
}
