// First-fit heap over the region the hardware table gives. Headers hold the
// next free block as a 32-bit offset from the region's start, so a header is
// 8 bytes on the host as on the device and every figure matches.
#include "kova/core/memmgr.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "kernel/kernel.h"
#include "kova/core/check.h"
#include "kova/core/hardware.h"
#include "kova/core/thread.h"

namespace {

struct BlockLink {
  uint32_t next;  // offset of the next free block from the region's base; 0 = none
  uint32_t size;  // whole block with header; top bit set while allocated
};
static_assert(sizeof(BlockLink) == 8);

constexpr uint32_t kAllocatedBit = 0x80000000u;
constexpr size_t kHeader = sizeof(BlockLink);
constexpr size_t kMinimumSplit = kHeader * 2;

struct Heap {
  uint8_t* base = nullptr;  // region start rounded up to 8
  uint8_t* region_start = nullptr;
  size_t region_size = 0;
  BlockLink start{};         // outside the region
  BlockLink* end = nullptr;  // last 8 bytes of the region
  size_t free_bytes = 0;
  size_t minimum_free = 0;
  // Per-thread trace: block address -> recorded size. In this heap, as on
  // the device; g_trace_depth keeps its own blocks out of the trace.
  std::unordered_map<void*, std::unordered_map<void*, size_t>>* traces = nullptr;
};
Heap g_heap;
int g_trace_depth = 0;  // guarded by the scheduler's suspension

BlockLink* at(uint32_t offset) { return offset == 0 ? nullptr : reinterpret_cast<BlockLink*>(g_heap.base + offset); }
uint32_t offset_of(BlockLink* block) {
  return block == nullptr ? 0 : static_cast<uint32_t>(reinterpret_cast<uint8_t*>(block) - g_heap.base);
}
BlockLink* next_of(BlockLink* block) { return block == &g_heap.start ? at(g_heap.start.next) : at(block->next); }

class SchedulerSuspended {
 public:
  SchedulerSuspended() { kernel_suspend_all(); }
  ~SchedulerSuspended() { kernel_resume_all(); }
};

void heap_init() {
  void* start = nullptr;
  size_t size = 0;
  kova_hardware_get()->heap_region(&start, &size);
  kova_check(start != nullptr);
  auto address = reinterpret_cast<uintptr_t>(start);
  uintptr_t aligned = (address + 7) & ~uintptr_t{7};
  uintptr_t end = (address + size) & ~uintptr_t{7};
  g_heap.region_start = static_cast<uint8_t*>(start);
  g_heap.region_size = size;
  // Offsets count from 8 bytes below the first block, so offset 0 means none.
  g_heap.base = reinterpret_cast<uint8_t*>(aligned) - kHeader;
  g_heap.end = reinterpret_cast<BlockLink*>(end - kHeader);
  g_heap.end->next = 0;
  g_heap.end->size = 0;
  auto* first = reinterpret_cast<BlockLink*>(aligned);
  first->size = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(g_heap.end) - reinterpret_cast<uint8_t*>(first));
  first->next = offset_of(g_heap.end);
  g_heap.start.next = offset_of(first);
  g_heap.start.size = 0;
  g_heap.free_bytes = g_heap.minimum_free = first->size;
  ++g_trace_depth;
  g_heap.traces = new std::unordered_map<void*, std::unordered_map<void*, size_t>>;
  --g_trace_depth;
}

void insert_free(BlockLink* block) {
  BlockLink* before = &g_heap.start;
  while (next_of(before) != nullptr && next_of(before) < block) {
    before = next_of(before);
  }
  // A header that a merge turns into data is zeroed with it: free space is
  // all zero, so that a later block's unrequested bytes are zero too.
  if (before != &g_heap.start &&
      reinterpret_cast<uint8_t*>(before) + before->size == reinterpret_cast<uint8_t*>(block)) {
    before->size += block->size;
    *block = BlockLink{};
    block = before;
  }
  BlockLink* after = next_of(before);
  if (after != g_heap.end && after != nullptr &&
      reinterpret_cast<uint8_t*>(block) + block->size == reinterpret_cast<uint8_t*>(after)) {
    block->size += after->size;
    block->next = after->next;
    *after = BlockLink{};
  } else {
    block->next = offset_of(after);
  }
  if (block != before) {
    if (before == &g_heap.start) {
      g_heap.start.next = offset_of(block);
    } else {
      before->next = offset_of(block);
    }
  }
}

void* trace_key() {
  // Most of the time no thread is traced: skip asking the kernel.
  if (g_heap.traces == nullptr || g_heap.traces->empty() || !kernel_scheduler_running() || kernel_in_interrupt()) {
    return nullptr;
  }
  return kernel_task_current();
}

}  // namespace

namespace {

// An aligned block whose data starts 8 bytes past its header's end keeps
// this mark in those 8 bytes: an allocated block of size 0 cannot exist.
constexpr BlockLink kPadMark{0, kAllocatedBit};

bool is_pad_mark(const BlockLink* link) { return link->next == 0 && link->size == kAllocatedBit; }

// The header of the allocated block whose data is at `data`.
BlockLink* header_of(const void* data) {
  auto* link = const_cast<BlockLink*>(static_cast<const BlockLink*>(data)) - 1;
  return is_pad_mark(link) ? link - 1 : link;
}

// How `candidate` would serve data on `alignment`: `lead` bytes split off in
// front as a free block of their own (at least 16), or 8 bytes of padding
// inside the block, or neither.
struct Fit {
  size_t lead;
  size_t inner;
};
Fit fit_for(BlockLink* candidate, size_t alignment) {
  size_t misfit = reinterpret_cast<uintptr_t>(candidate + 1) & (alignment - 1);
  if (misfit == 0) {
    return {0, 0};
  }
  size_t pad = alignment - misfit;
  return pad == kHeader ? Fit{0, kHeader} : Fit{pad, 0};
}

void trace_record(void* data, size_t wanted) {
  if (g_trace_depth != 0) {
    return;
  }
  if (void* key = trace_key(); key != nullptr) {
    auto it = g_heap.traces->find(key);
    if (it != g_heap.traces->end()) {
      ++g_trace_depth;  // the dictionary's own blocks are not traced
      it->second[data] = wanted;
      --g_trace_depth;
    }
  }
}

// First fit for `size` bytes whose data lies on `alignment` (8 or a larger
// power of two); the data's address, or null when nothing fits.
void* take(size_t size, size_t alignment) {
  if (size == 0 || (size & kAllocatedBit) != 0 || size > 0xFFFFFFFFu) {
    return nullptr;
  }
  const size_t plain = ((size + 7) & ~size_t{7}) + kHeader;
  if (plain > g_heap.free_bytes || (plain & kAllocatedBit) != 0) {
    return nullptr;
  }
  BlockLink* previous = &g_heap.start;
  BlockLink* candidate = next_of(previous);
  Fit fit{0, 0};
  while (candidate != g_heap.end) {
    fit = alignment > 8 ? fit_for(candidate, alignment) : Fit{0, 0};
    if (candidate->size >= fit.lead + plain + fit.inner) {
      break;
    }
    previous = candidate;
    candidate = next_of(candidate);
  }
  if (candidate == g_heap.end) {
    return nullptr;
  }
  const size_t wanted = plain + fit.inner;
  BlockLink* block = candidate;
  uint32_t after = block->next;
  if (fit.lead != 0) {
    // The padding stays in the free list where the candidate was.
    block = reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(candidate) + fit.lead);
    block->size = candidate->size - static_cast<uint32_t>(fit.lead);
    candidate->size = static_cast<uint32_t>(fit.lead);
    previous = candidate;
  }
  if (block->size - wanted > kMinimumSplit) {
    auto* rest = reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(block) + wanted);
    if ((reinterpret_cast<uintptr_t>(rest) & 7) != 0) {
      kova_crash("FreeRTOS Assert");
    }
    rest->size = block->size - static_cast<uint32_t>(wanted);
    rest->next = after;
    block->size = static_cast<uint32_t>(wanted);
    after = offset_of(rest);
  }
  if (previous == &g_heap.start) {
    g_heap.start.next = after;
  } else {
    previous->next = after;
  }
  g_heap.free_bytes -= block->size;
  if (g_heap.free_bytes < g_heap.minimum_free) {
    g_heap.minimum_free = g_heap.free_bytes;
  }
  block->size |= kAllocatedBit;
  block->next = 0;
  uint8_t* data = reinterpret_cast<uint8_t*>(block + 1) + fit.inner;
  if (fit.inner != 0) {
    block[1] = kPadMark;
  }
  trace_record(data, wanted);
  return data;
}

void* allocate(size_t size, size_t alignment) {
  if (kernel_in_interrupt()) {
    kova_crash("memmgt in ISR");
  }
  void* data = nullptr;
  {
    SchedulerSuspended suspended;
    if (g_heap.base == nullptr) {
      heap_init();
    }
    data = take(size, alignment);
  }
  if (data == nullptr) {
    kova_crash(size == 0 ? "malloc(0)" : "out of memory");
  }
  if ((reinterpret_cast<uintptr_t>(data) & (alignment - 1)) != 0) {
    kova_crash("FreeRTOS Assert");
  }
  std::memset(data, 0, size);
  return data;
}

}  // namespace

void* memmgr_malloc(size_t size) { return allocate(size, 8); }

void* memmgr_malloc_aligned(size_t size, size_t alignment) {
  kova_check(alignment != 0 && (alignment & (alignment - 1)) == 0);
  return allocate(size, alignment < 8 ? 8 : alignment);
}

size_t memmgr_block_usable_size(const void* block) {
  const BlockLink* header = header_of(block);
  const uint8_t* end = reinterpret_cast<const uint8_t*>(header) + (header->size & ~kAllocatedBit);
  return static_cast<size_t>(end - static_cast<const uint8_t*>(block));
}

void memmgr_free(void* pointer) {
  if (kernel_in_interrupt()) {
    kova_crash("memmgt in ISR");
  }
  if (pointer == nullptr) {
    return;
  }
  BlockLink* block = header_of(pointer);
  if ((block->size & kAllocatedBit) == 0 || block->next != 0) {
    kova_crash("FreeRTOS Assert");
  }
  block->size &= ~kAllocatedBit;
  SchedulerSuspended suspended;
  auto* bytes = reinterpret_cast<uint8_t*>(block);
  kova_assert(bytes >= g_heap.region_start && bytes < g_heap.region_start + g_heap.region_size);
  kova_assert(block->size > 7 && block->size - kHeader < g_heap.region_size);
  g_heap.free_bytes += block->size;
  if (void* key = trace_key(); key != nullptr && g_trace_depth == 0) {
    auto it = g_heap.traces->find(key);
    if (it != g_heap.traces->end()) {
      ++g_trace_depth;
      it->second.erase(pointer);
      --g_trace_depth;
    }
  }
  std::memset(block + 1, 0, block->size - kHeader);
  insert_free(block);
}

void* memmgr_calloc(size_t count, size_t size) {
  unsigned __int128 product = static_cast<unsigned __int128>(count) * size;
  if (product > 0xFFFFFFFFu) {
    kova_crash("out of memory");
  }
  return memmgr_malloc(static_cast<size_t>(product));
}

void* memmgr_realloc(void* block, size_t size) {
  if (size == 0) {
    memmgr_free(block);
    return nullptr;
  }
  void* fresh = memmgr_malloc(size);
  if (block != nullptr) {
    size_t usable = memmgr_block_usable_size(block);
    std::memcpy(fresh, block, usable < size ? usable : size);
    memmgr_free(block);
  }
  return fresh;
}

char* memmgr_strdup(const char* text) {
  kova_check(text != nullptr);
  size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(memmgr_malloc(length));
  std::memcpy(copy, text, length);
  return copy;
}

size_t memmgr_get_total_heap(void) {
  void* start = nullptr;
  size_t size = 0;
  kova_hardware_get()->heap_region(&start, &size);
  return size;
}

size_t memmgr_get_free_heap(void) { return g_heap.free_bytes; }
size_t memmgr_get_minimum_free_heap(void) { return g_heap.minimum_free; }

size_t memmgr_heap_get_max_free_block(void) {
  SchedulerSuspended suspended;
  size_t largest = 0;
  for (BlockLink* b = next_of(&g_heap.start); b != nullptr && b != g_heap.end; b = next_of(b)) {
    largest = b->size > largest ? b->size : largest;
  }
  return largest;
}

namespace {
size_t free_block_count() {
  SchedulerSuspended suspended;
  size_t count = 0;
  for (BlockLink* b = next_of(&g_heap.start); b != nullptr && b != g_heap.end; b = next_of(b)) {
    ++count;
  }
  return count;
}
}  // namespace

void memmgr_heap_printf_free_blocks(void) {
  // Snapshot first: printing may allocate. The snapshot's own block is taken
  // before the walk, so the walk sees the list the printout shows.
  std::vector<std::pair<void*, size_t>> blocks;
  for (bool complete = false; !complete;) {
    blocks.clear();
    blocks.reserve(free_block_count() + 1);
    SchedulerSuspended suspended;
    complete = true;
    for (BlockLink* b = next_of(&g_heap.start); b != nullptr && b != g_heap.end; b = next_of(b)) {
      if (blocks.size() == blocks.capacity()) {
        complete = false;  // the list grew meanwhile
        break;
      }
      blocks.emplace_back(b, b->size);
    }
  }
  char line[64];
  for (auto& [address, size] : blocks) {
    int n = std::snprintf(line, sizeof line, "A %p S %lu\r\n", address, static_cast<unsigned long>(size));
    kova_thread_stdout_write(line, static_cast<size_t>(n));
  }
}

void* memmgr_alloc_from_pool(size_t size) {
  void* block = kova_hardware_get()->pool_alloc(size);
  return block != nullptr ? block : memmgr_malloc(size);
}

size_t memmgr_pool_get_free(void) { return kova_hardware_get()->pool_get_free(); }
size_t memmgr_pool_get_max_block(void) { return kova_hardware_get()->pool_get_max_block(); }

void memmgr_heap_enable_thread_trace(void* thread_id) {
  SchedulerSuspended suspended;
  if (g_heap.base == nullptr) {
    heap_init();
  }
  kova_check(g_heap.traces->find(thread_id) == g_heap.traces->end());
  ++g_trace_depth;
  (*g_heap.traces)[thread_id];
  --g_trace_depth;
}

void memmgr_heap_disable_thread_trace(void* thread_id) {
  SchedulerSuspended suspended;
  kova_check(g_heap.traces != nullptr);
  ++g_trace_depth;
  size_t erased = g_heap.traces->erase(thread_id);
  --g_trace_depth;
  kova_check(erased == 1);
}

size_t memmgr_heap_get_thread_memory(void* thread_id) {
  SchedulerSuspended suspended;
  if (g_heap.traces == nullptr) {
    return static_cast<size_t>(-1);
  }
  auto it = g_heap.traces->find(thread_id);
  if (it == g_heap.traces->end()) {
    return static_cast<size_t>(-1);
  }
  size_t total = 0;
  for (auto& [address, size] : it->second) {
    BlockLink* block = header_of(address);
    // A block freed by another thread no longer counts.
    if ((block->size & kAllocatedBit) != 0 && block->next == 0) {
      total += size;
    }
  }
  return total;
}

// Tests reset the heap between runs.
void memmgr_reset_for_tests(void) {
  delete g_heap.traces;
  g_heap = Heap{};
  g_trace_depth = 0;
}
