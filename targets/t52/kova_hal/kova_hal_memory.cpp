#include "kova_hal/kova_hal_memory.h"

#include "kova/core/check.h"
#include "soc/host_chip.h"

static_assert(kKovaHalSramBase == kHostSramAddress && kKovaHalSramSize == kHostSramSize);

const KovaHalMemoryRegion* kova_hal_memory_get_region(size_t index) {
  static KovaHalMemoryRegion memory_regions[1];
  kova_check(index == 0);
  // The linker's symbols on the device; the chip's RAM here.
  host_chip_heap_region(&memory_regions[0].start, &memory_regions[0].size_bytes);
  return &memory_regions[index];
}

void* kova_hal_memory_alloc(size_t) { return nullptr; }
size_t kova_hal_memory_get_free(void) { return 0; }
size_t kova_hal_memory_max_pool_block(void) { return 0; }
KovaHalMemoryHeapTrackMode kova_hal_memory_get_heap_track_mode(void) { return KovaHalMemoryHeapTrackModeNone; }

void kova_hal_memory_copy_to_sram(const void* image, size_t size) {
  kova_check(image != nullptr && size <= kHostSramSize);
  // The device moves the bytes to 0x20000000; the chip keeps its SRAM here.
  host_chip_sram_load(image, size);
}
