// The Internet checksum as a receiver checks it, for the targets that read
// the access point's frames back.
#pragma once

#include <cstdint>
#include <span>

// The ones' complement sum of `b`, not yet folded.
inline uint32_t fuzz_sum(std::span<const uint8_t> b, uint32_t s = 0) {
  for (size_t i = 0; i < b.size(); i += 2) s += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  return s;
}

// A sum over a checksum and what it covers holds when it folds to all ones.
inline bool fuzz_sum_holds(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return s == 0xFFFF;
}
