// A small LZSS encoder for tests: produces the bit stream the decoder reads,
// and the 7-byte compressed-tar file header in front of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

// Writes tokens one by one, so tests can build exact streams.
class HsTokenWriter {
 public:
  HsTokenWriter(uint8_t window_sz2, uint8_t lookahead_sz2) : window_sz2_(window_sz2), lookahead_sz2_(lookahead_sz2) {}
  void literal(uint8_t byte);
  // distance 1..2^window_sz2, count 1..2^lookahead_sz2
  void backref(uint32_t distance, uint32_t count);
  // Pads the last byte with zero bits.
  std::vector<uint8_t> finish();

 private:
  void put(uint32_t value, uint8_t bits);
  uint8_t window_sz2_;
  uint8_t lookahead_sz2_;
  std::vector<uint8_t> out_;
  uint8_t cur_ = 0;
  uint8_t cur_bits_ = 0;
};

struct HsEncodeStats {
  size_t literals = 0;
  size_t backrefs = 0;
  size_t backrefs_before_start = 0;  // reaching into the initial zero window
  uint32_t max_distance = 0;
  uint32_t max_count = 0;
};

// Greedy longest-match encoding.
std::vector<uint8_t> hs_encode(std::span<const uint8_t> input, uint8_t window_sz2, uint8_t lookahead_sz2,
                               HsEncodeStats* stats = nullptr);

// "HSDS", version, window_sz2, lookahead_sz2, then the data.
std::vector<uint8_t> hs_file(std::span<const uint8_t> compressed, uint8_t window_sz2, uint8_t lookahead_sz2,
                             uint8_t version = 1);

// `n` bytes of a fixed pseudo-random sequence.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}
