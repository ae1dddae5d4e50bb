// A decoding stream over heatshrink: hands out the decompressed bytes of a
// compressed source strictly forward, reading the source through a callback.
//
// How it works. Compressed bytes are read into an input buffer and sunk into
// the heatshrink decoder, which is polled for output until a read is
// satisfied. Seeking forward decodes and discards; the only way back is a
// rewind to the start, after which the caller must restart the source too.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
  CompressTypeHeatshrink = 0,
} CompressType;

typedef struct {
  uint16_t window_sz2;
  uint16_t lookahead_sz2;
  uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

// Reads up to `size` bytes of the compressed source; returns how many (0 at
// its end or on an error).
typedef size_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

// `config` is a CompressConfigHeatshrink. A type other than heatshrink or a
// null config is a failed check; window or look-ahead sizes the decoder does
// not accept give null.
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);

// True when exactly `size` decompressed bytes were produced.
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
// Forward to `position` (bytes of output from the start); a position behind
// the current one is a failed check.
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
// Back to the start of the output; the source must be restarted by the caller.
void compress_stream_decoder_rewind(CompressStreamDecoder* decoder);
