// The memory module: the heap's region and the second pool that this target
// does not have.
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

// Index 0 is the heap area (from the end of the static RAM to 4096 bytes
// below the end of the heap-and-stack area); any other index crashes.
const KovaHalMemoryRegion* kova_hal_memory_get_region(size_t index);
// The second pool has no memory in this build: always null.
void* kova_hal_memory_alloc(size_t size);
size_t kova_hal_memory_get_free(void);
size_t kova_hal_memory_max_pool_block(void);
KovaHalMemoryHeapTrackMode kova_hal_memory_get_heap_track_mode(void);

// The SRAM an image is copied to for a jump (kova_hal_cortex_jump).
constexpr uint32_t kKovaHalSramBase = 0x20000000;
constexpr uint32_t kKovaHalSramSize = 0x270000;  // 2,496 KiB

// Copies an image to the start of SRAM (0x20000000) for a jump there
// (kova_hal_cortex_jump); the image may itself lie in SRAM, so the copy is a
// move. More than the SRAM's 2,496 KiB crashes.
void kova_hal_memory_copy_to_sram(const void* image, size_t size);
