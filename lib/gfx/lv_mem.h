// Memory of the library, over the operating-system layer's.
#pragma once

#include <cstddef>

// Memory of the library (zero-filled is not promised).
void* lv_malloc_core(size_t size);
void* lv_realloc_core(void* block, size_t size);
void lv_free_core(void* block);

void* lv_malloc(size_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_realloc(void* block, size_t size);
void lv_free(void* block);
char* lv_strdup(const char* text);
