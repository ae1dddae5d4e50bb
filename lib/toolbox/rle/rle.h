// Block run-length encoding, as the screen stream sends frames. The data is
// taken in blocks of `blk_size` bytes (a pixel); the output is a sequence of
// records, each a control byte and its data:
//   3..127     a repeat record: one block follows, written that many times;
//   0x81..0xFF a literal record: the low seven bits N count the blocks that
//              follow, N * blk_size bytes written as they are.
// No other control byte is produced. A partial block at the end of the data
// is not encoded.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes `src` into `dest`. `dest_len` must be greater than `src_len` and
// both buffers non-null (failed assertion otherwise). False, with
// `result_len` 0, when the output would reach `dest_len`; else true with
// `result_len` the bytes written.
bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                  size_t* result_len);

// How many whole blocks from the start equal the first one, without a break
// and counting the first, at most 127; 0 when no whole block is there.
size_t get_repeat_count(const uint8_t* data, size_t data_len, size_t blk_size);

// The length in blocks of the literal run at the start of the data: it ends
// before a run where more than `threshold` neighbouring pairs in a row are
// equal, at the end of the data, or at 127 blocks.
size_t get_nonrepeat_count(const uint8_t* data, size_t data_len, size_t blk_size, size_t threshold);
