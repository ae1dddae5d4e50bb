// Memory regions for the heap, the (empty) second pool and the heap-trace mode.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct {
  void* start;
  size_t size_bytes;
} KovaHalMemoryRegion;

typedef enum : uint8_t {
  KovaHalMemoryHeapTrackModeNone = 0,
  KovaHalMemoryHeapTrackModeMain = 1,
  KovaHalMemoryHeapTrackModeTree = 2,
  KovaHalMemoryHeapTrackModeAll = 3,
} KovaHalMemoryHeapTrackMode;

// Index 0 is the heap area; any other index has no region (null).
const KovaHalMemoryRegion* kova_hal_memory_get_region(size_t index);
// The second pool has no memory in this build: always null.
void* kova_hal_memory_alloc(size_t size);
size_t kova_hal_memory_get_free(void);
size_t kova_hal_memory_max_pool_block(void);
KovaHalMemoryHeapTrackMode kova_hal_memory_get_heap_track_mode(void);
