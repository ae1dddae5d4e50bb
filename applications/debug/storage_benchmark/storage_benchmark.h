// The storage benchmark: no screen, everything in the log under
// "StorageBenchmark". Checks that the card is alive, counts the files and
// folders of /ext, then writes and reads STORAGE_BENCHMARK_PATH ten times in
// a row for each block count (1 to 256 blocks of 512 bytes), logging the
// speeds and any byte that reads back wrong; it ends by itself, or on the
// Exit signal once the write or read under way is done.
#pragma once

#include <cstdint>

#define STORAGE_BENCHMARK_PATH "/ext/benchmark.bin"

// The cycles between two readings of the core's 32-bit cycle counter that
// are `cycles_delta` apart (modulo 2^32) and `ticks_delta` kernel ticks of
// `cycles_per_tick` cycles apart: the ticks tell how often the counter
// wrapped, so a span longer than one wrap is still measured whole.
uint64_t storage_benchmark_elapsed_cycles(uint32_t cycles_delta, uint32_t ticks_delta, uint32_t cycles_per_tick);

// The thread body (row "StorageBenchmark" of the debug application table).
int32_t storage_benchmark(void* args);
