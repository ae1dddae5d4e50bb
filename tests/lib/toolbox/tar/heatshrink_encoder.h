// A small greedy LZSS encoder writing heatshrink's bit stream, so tests can
// make compressed data for the decoder: tag 1 + 8-bit literal, or tag 0 +
// (distance - 1) in window bits + (count - 1) in look-ahead bits, most
// significant bit first. The window starts as zeros, so data may refer back
// before its own start; the last byte is padded with zero bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace test_heatshrink {

class BitWriter {
 public:
  void put(uint32_t value, unsigned bits) {
    while (bits-- > 0) {
      current_ = static_cast<uint8_t>(current_ << 1 | ((value >> bits) & 1));
      if (++used_ == 8) {
        out_.push_back(current_);
        current_ = 0;
        used_ = 0;
      }
    }
  }
  std::vector<uint8_t> finish() {
    if (used_ > 0) out_.push_back(static_cast<uint8_t>(current_ << (8 - used_)));
    used_ = 0;
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
  uint8_t current_ = 0;
  unsigned used_ = 0;
};

struct Stats {
  size_t literals = 0;
  size_t references = 0;
  size_t references_before_start = 0;  // reaching into the initial zero window
};

inline std::vector<uint8_t> encode(std::span<const uint8_t> in, unsigned window_sz2, unsigned lookahead_sz2,
                                   Stats* stats = nullptr) {
  const long window = 1L << window_sz2;
  const long max_len = 1L << lookahead_sz2;
  const long n = static_cast<long>(in.size());
  auto at = [&](long k) -> uint8_t { return k < 0 ? 0 : in[k]; };
  auto match = [&](long i, long d) {
    long len = 0;
    while (len < max_len && i + len < n && at(i + len - d) == in[i + len]) len++;
    return len;
  };
  // Earlier positions of the same byte, newest first.
  std::vector<long> prev(in.size(), -1);
  long last[256];
  std::fill(std::begin(last), std::end(last), -1L);

  BitWriter bits;
  Stats s;
  auto remember = [&](long i) {
    prev[i] = last[in[i]];
    last[in[i]] = i;
  };
  for (long i = 0; i < n;) {
    long best_len = 0, best_d = 0;
    for (long j = last[in[i]]; j >= 0 && i - j <= window; j = prev[j]) {
      long len = match(i, i - j);
      if (len > best_len) best_len = len, best_d = i - j;
    }
    // Distances reaching before the start: beyond i + max_len they all read
    // zeros only, so one of them stands for the rest.
    for (long d = i + 1; d <= window && d <= i + max_len; d++) {
      long len = match(i, d);
      if (len > best_len) best_len = len, best_d = d;
    }
    if (best_len * 9 > static_cast<long>(1 + window_sz2 + lookahead_sz2)) {
      bits.put(0, 1);
      bits.put(static_cast<uint32_t>(best_d - 1), window_sz2);
      bits.put(static_cast<uint32_t>(best_len - 1), lookahead_sz2);
      s.references++;
      if (best_d > i) s.references_before_start++;
      for (long k = 0; k < best_len; k++) remember(i + k);
      i += best_len;
    } else {
      bits.put(1, 1);
      bits.put(in[i], 8);
      s.literals++;
      remember(i);
      i++;
    }
  }
  if (stats != nullptr) *stats = s;
  return bits.finish();
}

// A ".ths" file: "HSDS", version, window and look-ahead sizes, then the data.
inline std::string ths_file(std::span<const uint8_t> tar, unsigned window_sz2, unsigned lookahead_sz2,
                            Stats* stats = nullptr) {
  std::string out = "HSDS";
  out.push_back(1);
  out.push_back(static_cast<char>(window_sz2));
  out.push_back(static_cast<char>(lookahead_sz2));
  std::vector<uint8_t> data = encode(tar, window_sz2, lookahead_sz2, stats);
  out.append(data.begin(), data.end());
  return out;
}

}  // namespace test_heatshrink
