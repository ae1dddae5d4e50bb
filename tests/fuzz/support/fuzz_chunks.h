// Piece sizes for the "same output whatever the read sizes" checks: a
// small generator seeded from the input, giving 1..limit, mostly small.
#pragma once

#include <cstddef>
#include <cstdint>

class FuzzChunks {
 public:
  explicit FuzzChunks(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  size_t next(size_t limit) {
    if (limit <= 1) return limit;
    state_ = state_ * 1664525u + 1013904223u;
    uint32_t r = state_ >> 8;
    size_t n = (r & 3) == 0 ? r % limit : (r >> 2) % 17;  // mostly 0..16, sometimes any
    return n == 0 ? 1 : (n > limit ? limit : n);
  }

 private:
  uint32_t state_;
};
