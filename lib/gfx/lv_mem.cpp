// Memory through the operating-system layer: never a block of 0 bytes.
#include <cstring>

#include "lv_private.h"

// Wraps the core allocator and raises a size of 0 to 1 byte before it gets there; zeroing, freeing
// and string copying build on these wrappers.
void* lv_malloc(size_t size) { return lv_malloc_core(size == 0 ? 1 : size); }
void* lv_malloc_zeroed(size_t size) {
  void* p = lv_malloc(size);
  if (p != nullptr) memset(p, 0, size);
  return p;
}
void* lv_realloc(void* block, size_t size) { return lv_realloc_core(block, size == 0 ? 1 : size); }
void lv_free(void* block) {
  if (block != nullptr) lv_free_core(block);
}
char* lv_strdup(const char* text) {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(lv_malloc(n));
  memcpy(copy, text, n);
  return copy;
}
