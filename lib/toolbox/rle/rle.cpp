/*
 * Encodes by looking at the front of the remaining input: get_repeat_count tells whether a repeat
 * record pays, and otherwise get_nonrepeat_count measures a literal one. The input then moves on
 * by the blocks covered.
 */
#include "toolbox/rle/rle.h"

#include <cstring>

#include "kova/core/check.h"

namespace {

constexpr size_t kMaxBlocksPerRecord = 127;
constexpr size_t kMinRepeat = 3;
constexpr uint8_t kLiteralBit = 0x80;

bool blocks_equal(const uint8_t* a, const uint8_t* b, size_t blk_size) { return memcmp(a, b, blk_size) == 0; }

}  // namespace

size_t get_repeat_count(const uint8_t* data, size_t data_len, size_t blk_size) {
  if (data_len < blk_size) return 0;
  size_t count = 1;
  while (count < kMaxBlocksPerRecord) {
    size_t position = count * blk_size;
    if (position + blk_size > data_len || !blocks_equal(data, data + position, blk_size)) break;
    count++;
  }
  return count;
}

size_t get_nonrepeat_count(const uint8_t* data, size_t data_len, size_t blk_size, size_t threshold) {
  size_t blocks = data_len / blk_size;
  size_t count = 0;
  size_t equal_in_a_row = 0;
  for (size_t i = 0; i < blocks; i++) {
    const uint8_t* block = data + i * blk_size;
    // Short runs stay inside the literal: with threshold 3, the blocks A B B B C hold two equal
    // pairs in a row and count as 5.
    if (i + 1 < blocks && blocks_equal(block, block + blk_size, blk_size)) {
      // Long enough to pay as a repeat record: end the literal before it.
      if (++equal_in_a_row > threshold) return count;
    } else {
      count += equal_in_a_row + 1;
      equal_in_a_row = 0;
      // Adding a short run can push the count past 127; the blocks beyond are left to the next
      // record.
      if (count >= kMaxBlocksPerRecord) return kMaxBlocksPerRecord;
    }
  }
  return count;
}

bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                  size_t* result_len) {
  kova_assert(src != nullptr && dest != nullptr && result_len != nullptr && dest_len > src_len);
  kova_assert(blk_size > 0);
  *result_len = 0;
  size_t in = 0;
  size_t out = 0;
  while (true) {
    size_t count = get_repeat_count(src + in, src_len - in, blk_size);
    // Less than one whole block is left, which also covers empty input.
    if (count == 0) break;
    bool repeat = count >= kMinRepeat;
    if (!repeat) count = get_nonrepeat_count(src + in, src_len - in, blk_size, kMinRepeat);
    size_t data_len = repeat ? blk_size : count * blk_size;
    // Output that would fill `dest` exactly is refused too: `out` 4 and `data_len` 5 fail with
    // `dest_len` 10.
    if (out + 1 + data_len >= dest_len) return false;
    // The count never passes 127, so the top bit is free to tell the two kinds of record apart.
    dest[out++] = repeat ? static_cast<uint8_t>(count) : static_cast<uint8_t>(kLiteralBit | count);
    memcpy(dest + out, src + in, data_len);
    out += data_len;
    in += count * blk_size;
  }
  *result_len = out;
  return true;
}
