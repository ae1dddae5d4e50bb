/*
 * Turns bytes into a bit stream of literals and back-references for feeding to a decoder under
 * test. hs_encode looks for the longest earlier match at each input position and passes its choice
 * to an HsTokenWriter, which packs the bits most significant first and carries a partly filled
 * byte from one token to the next. finish() must come after the last token, since it pads that
 * byte and gives the buffer away. hs_file then puts the seven header bytes in front.
 */
#include "heatshrink_test_encoder.h"

#include <algorithm>
#include <stdexcept>

void HsTokenWriter::put(uint32_t value, uint8_t bits) {
  // The counter is tested before it is decremented, so the body sees bits-1 down to 0: put(5, 3)
  // appends 1, 0, 1.
  for (uint8_t i = bits; i-- > 0;) {
    cur_ = static_cast<uint8_t>((cur_ << 1) | ((value >> i) & 1u));
    if (++cur_bits_ == 8) {
      out_.push_back(cur_);
      cur_ = 0;
      cur_bits_ = 0;
    }
  }
}

void HsTokenWriter::literal(uint8_t byte) {
  put(1, 1);
  put(byte, 8);
}

void HsTokenWriter::backref(uint32_t distance, uint32_t count) {
  if (distance < 1 || distance > (1u << window_sz2_) || count < 1 || count > (1u << lookahead_sz2_)) {
    throw std::invalid_argument("back-reference out of range");
  }
  put(0, 1);
  // Both fields are stored less one, so the full range fits: with window_sz2_ 4, distance 16 is
  // written as 1111.
  put(distance - 1, window_sz2_);
  put(count - 1, lookahead_sz2_);
}

std::vector<uint8_t> HsTokenWriter::finish() {
  if (cur_bits_ > 0) {
    // Moves the leftover bits to the top of the byte: 101 becomes 10100000.
    out_.push_back(static_cast<uint8_t>(cur_ << (8 - cur_bits_)));
    cur_ = 0;
    cur_bits_ = 0;
  }
  return std::move(out_);
}

std::vector<uint8_t> hs_encode(std::span<const uint8_t> input, uint8_t window_sz2, uint8_t lookahead_sz2,
                               HsEncodeStats* stats) {
  HsTokenWriter w(window_sz2, lookahead_sz2);
  HsEncodeStats st;
  const size_t n = input.size();
  const size_t window = size_t{1} << window_sz2;
  const size_t max_len = size_t{1} << lookahead_sz2;
  const size_t ref_bits = 1u + window_sz2 + lookahead_sz2;
  // Chains of earlier positions with the same two-byte key, nearest first.
  std::vector<ptrdiff_t> head(65536, -1);
  std::vector<ptrdiff_t> prev(n, -1);
  auto key = [&](size_t p) { return (size_t{input[p]} << 8) | input[p + 1]; };
  auto insert = [&](size_t p) {
    // The last input byte has no successor to form a key with, so it is never a chain entry.
    if (p + 1 < n) {
      prev[p] = head[key(p)];
      head[key(p)] = static_cast<ptrdiff_t>(p);
    }
  };
  size_t i = 0;
  while (i < n) {
    size_t best_len = 0;
    size_t best_dist = 0;
    if (i + 1 < n) {
      size_t limit = std::min(max_len, n - i);
      // Distances only grow along the chain, so the first position outside the window ends the
      // search. The strict comparison below keeps the nearest of equally long matches.
      for (ptrdiff_t j = head[key(i)]; j >= 0 && i - j <= window; j = prev[j]) {
        size_t len = 0;
        // j + len may run past i, which lets a match overlap its own output, as a run of one byte
        // does at distance 1.
        while (len < limit && input[j + len] == input[i + len]) {
          len++;
        }
        if (len > best_len) {
          best_len = len;
          best_dist = i - j;
          if (len == limit) {
            break;
          }
        }
      }
    }
    // The window starts as zeros: a distance beyond the start reads them,
    // then the input from its start. Past i + max_len they read zeros only,
    // so those distances stand for the rest.
    const size_t limit = std::min(max_len, n - i);
    for (size_t d = i + 1; d <= window && d <= i + max_len && best_len < limit; d++) {
      // With d = i + 3, bytes 0 to 2 are zeros and byte 3 is input[0].
      auto at = [&](size_t k) -> uint8_t { return k < d - i ? 0 : input[k - (d - i)]; };
      size_t len = 0;
      while (len < limit && at(len) == input[i + len]) len++;
      if (len > best_len) {
        best_len = len;
        best_dist = d;
      }
    }
    // A literal costs 9 bits. With sizes 8 and 4 a reference costs 13, so one byte (9) stays a
    // literal and two (18) become a reference.
    if (best_len * 9 > ref_bits) {
      w.backref(static_cast<uint32_t>(best_dist), static_cast<uint32_t>(best_len));
      st.backrefs++;
      if (best_dist > i) st.backrefs_before_start++;
      st.max_distance = std::max(st.max_distance, static_cast<uint32_t>(best_dist));
      st.max_count = std::max(st.max_count, static_cast<uint32_t>(best_len));
      // Positions inside the match are added too, so later matches can start in the middle of it.
      for (size_t k = 0; k < best_len; k++) {
        insert(i + k);
      }
      i += best_len;
    } else {
      w.literal(input[i]);
      st.literals++;
      insert(i);
      i++;
    }
  }
  if (stats != nullptr) {
    *stats = st;
  }
  return w.finish();
}

std::vector<uint8_t> hs_file(std::span<const uint8_t> compressed, uint8_t window_sz2, uint8_t lookahead_sz2,
                             uint8_t version) {
  std::vector<uint8_t> f(7 + compressed.size());
  const uint8_t header[7] = {'H', 'S', 'D', 'S', version, window_sz2, lookahead_sz2};
  std::copy(std::begin(header), std::end(header), f.begin());
  std::copy(compressed.begin(), compressed.end(), f.begin() + 7);
  return f;
}
