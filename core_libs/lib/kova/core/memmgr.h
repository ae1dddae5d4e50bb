// The system heap: first fit over the one region the hardware layer gives,
// an address-ordered free list with coalescing, 8-byte alignment, 8-byte
// block headers, zero fill on allocation and on free, and a crash instead of
// a null result. Firmware code reaches it through malloc and friends (see
// heap_routing.h); the C library's own heap stays with the host.
#pragma once

#include <cstddef>
#include <cstdint>

void* memmgr_malloc(size_t size);
void memmgr_free(void* block);
void* memmgr_calloc(size_t count, size_t size);
void* memmgr_realloc(void* block, size_t size);
char* memmgr_strdup(const char* text);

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
