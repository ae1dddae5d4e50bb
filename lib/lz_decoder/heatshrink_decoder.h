// Streaming decoder of heatshrink's LZSS bit stream.
//
// How it works. The stream is a sequence of tokens read bit by bit, most
// significant bit of each byte first. A tag bit 1 is followed by a literal of
// 8 bits; a tag bit 0 by a back-reference: an index of window_sz2 bits
// (distance back into the output, minus 1) and then a count of lookahead_sz2
// bits (bytes to copy, minus 1). Multi-bit fields are read most significant
// bit first. The decoder keeps the last 2^window_sz2 output bytes as a ring
// that starts as zeros, so a reference further back than the output so far
// copies zeros, as the encoder assumes; the copy may overlap what it writes
// (a run). The last byte of a stream is padded with bits that do not form a
// whole token.
//
// Use: sink compressed bytes into the decoder's input buffer, poll decoded
// bytes out until HSDR_POLL_EMPTY (all input used, sink more) or while
// HSDR_POLL_MORE (the output buffer was filled). When the input has ended,
// finish tells whether decoded output is still pending (HSDR_FINISH_MORE: poll
// again) or all is out (HSDR_FINISH_DONE). A token cut short by the end of the
// input is dropped. Any state is resumable: input may come one byte at a time
// and output leave one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t HEATSHRINK_MIN_WINDOW_BITS = 4;
constexpr uint8_t HEATSHRINK_MAX_WINDOW_BITS = 15;
constexpr uint8_t HEATSHRINK_MIN_LOOKAHEAD_BITS = 3;

enum HSD_sink_res {
  HSDR_SINK_OK,    // data sunk, ready to poll
  HSDR_SINK_FULL,  // the input buffer is full: poll first
  HSDR_SINK_ERROR_NULL = -1,
};

enum HSD_poll_res {
  HSDR_POLL_EMPTY,  // input used up: sink more
  HSDR_POLL_MORE,   // the output buffer is full: poll again
  HSDR_POLL_ERROR_NULL = -1,
};

enum HSD_finish_res {
  HSDR_FINISH_DONE,  // all output delivered
  HSDR_FINISH_MORE,  // output pending: poll again
  HSDR_FINISH_ERROR_NULL = -1,
};

struct heatshrink_decoder;

// Accepts window_sz2 in HEATSHRINK_MIN_WINDOW_BITS..HEATSHRINK_MAX_WINDOW_BITS,
// lookahead_sz2 from HEATSHRINK_MIN_LOOKAHEAD_BITS to window_sz2 - 1, and an
// input buffer of at least one byte; other values (from a corrupt header, say)
// are refused with null before anything is allocated. Null never means that
// memory ran out.
heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_decoder_free(heatshrink_decoder* hsd);
// Back to the start of a stream: input, window and token state are dropped.
void heatshrink_decoder_reset(heatshrink_decoder* hsd);

// Copies up to size bytes into the input buffer; *input_size is how many.
HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf, size_t size, size_t* input_size);
// Decodes into out_buf; *output_size is how many bytes were written.
HSD_poll_res heatshrink_decoder_poll(heatshrink_decoder* hsd, uint8_t* out_buf, size_t out_buf_size,
                                     size_t* output_size);
// Says whether output is pending once no more input will come.
HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd);
