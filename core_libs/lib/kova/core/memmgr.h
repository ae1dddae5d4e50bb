// The system heap: first fit over the one region the hardware layer gives,
// an address-ordered free list with coalescing, 8-byte alignment, 8-byte
// block headers, zero fill on allocation and on free, and a crash instead of
// a null result. Free space is kept all zero (a header that a merge turns
// into data is zeroed too), so every byte of a new block is zero, requested
// or not.
//
// In the host build every allocation made in firmware context comes here:
// the malloc family, operator new and delete, the standard containers and
// the distribution's libraries called by firmware (targets/host/heap). One
// difference from the device: operator new returns 16-byte aligned blocks,
// the host's alignment for new, where the device's new is malloc. A new
// whose data would fall 8 bytes off takes its block 8 bytes larger and
// starts the data after a mark, so `free` can show up to 8 bytes more in
// use per object made with new than the device would.
#pragma once

#include <cstddef>
#include <cstdint>

void* memmgr_malloc(size_t size);
void memmgr_free(void* block);
void* memmgr_calloc(size_t count, size_t size);
void* memmgr_realloc(void* block, size_t size);
char* memmgr_strdup(const char* text);
// A block whose data lies on `alignment` (a power of two; 8 and less is
// plain malloc). The host build's operator new.
void* memmgr_malloc_aligned(size_t size, size_t alignment);
// The bytes usable in an allocated block: its size less the header.
size_t memmgr_block_usable_size(const void* block);

size_t memmgr_get_total_heap(void);
size_t memmgr_get_free_heap(void);
size_t memmgr_get_minimum_free_heap(void);
size_t memmgr_heap_get_max_free_block(void);
void memmgr_heap_printf_free_blocks(void);

void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

void memmgr_heap_enable_thread_trace(void* thread_id);
void memmgr_heap_disable_thread_trace(void* thread_id);
size_t memmgr_heap_get_thread_memory(void* thread_id);

// Forgets the heap, for tests that start a fresh system in one process.
void memmgr_reset_for_tests(void);
