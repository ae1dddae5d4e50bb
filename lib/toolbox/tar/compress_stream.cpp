/*
 * Decompresses heatshrink data on demand. A read polls the decoder for output and, when it runs
 * dry, has feed refill the input buffer through the callback and sink it. Seeking reads into a
 * scratch buffer, and a rewind drops the state of both decoder and buffer. The position counts
 * output bytes, not bytes of the compressed source.
 */
#include "toolbox/tar/compress_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "heatshrink_decoder.h"
#include "kova/core/check.h"

struct CompressStreamDecoder {
  heatshrink_decoder* decoder;
  size_t stream_position;
  size_t decode_buffer_size;
  // Number of compressed bytes waiting at the front of decode_buffer; feed fills in behind them.
  size_t decode_buffer_position;
  std::vector<uint8_t> decode_buffer;
  CompressIoCallback read_cb;
  void* read_context;
};

CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context) {
  kova_check(type == CompressTypeHeatshrink);
  kova_check(config != nullptr);
  kova_check(read_cb != nullptr);
  const auto* hs = static_cast<const CompressConfigHeatshrink*>(config);
  // The decoder takes the two sizes as bytes, so a larger value would be cut: 264 would arrive as
  // 8. An input buffer of zero bytes could never feed it.
  if (hs->window_sz2 > UINT8_MAX || hs->lookahead_sz2 > UINT8_MAX || hs->input_buffer_sz == 0) {
    return nullptr;
  }
  // The decoder takes all of our buffer at once, so nothing stays behind in it.
  heatshrink_decoder* d = heatshrink_decoder_alloc(hs->input_buffer_sz, static_cast<uint8_t>(hs->window_sz2),
                                                   static_cast<uint8_t>(hs->lookahead_sz2));
  if (d == nullptr) {
    return nullptr;
  }
  auto* s = new CompressStreamDecoder{};
  s->decoder = d;
  s->decode_buffer_size = hs->input_buffer_sz;
  s->decode_buffer.resize(s->decode_buffer_size);
  s->read_cb = read_cb;
  s->read_context = read_context;
  return s;
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
  kova_check(decoder != nullptr);
  heatshrink_decoder_free(decoder->decoder);
  delete decoder;
}

namespace {

// Tops up the input buffer from the source and sinks it; false when the
// source has nothing more.
bool feed(CompressStreamDecoder* s) {
  while (s->decode_buffer_position < s->decode_buffer_size) {
    size_t got = s->read_cb(s->read_context, s->decode_buffer.data() + s->decode_buffer_position,
                            s->decode_buffer_size - s->decode_buffer_position);
    if (got == 0) {
      break;
    }
    // Clamped, so a callback that reports more than it was asked for cannot push the position past
    // the buffer.
    s->decode_buffer_position += std::min(got, s->decode_buffer_size - s->decode_buffer_position);
  }
  if (s->decode_buffer_position == 0) {
    return false;
  }
  size_t sunk = 0;
  if (heatshrink_decoder_sink(s->decoder, s->decode_buffer.data(), s->decode_buffer_position, &sunk) < 0) {
    return false;
  }
  std::memmove(s->decode_buffer.data(), s->decode_buffer.data() + sunk, s->decode_buffer_position - sunk);
  s->decode_buffer_position -= sunk;
  return true;
}

}  // namespace

bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
  kova_check(decoder != nullptr);
  kova_check(out != nullptr || size == 0);
  size_t produced = 0;
  while (produced < size) {
    size_t got = 0;
    HSD_poll_res r = heatshrink_decoder_poll(decoder->decoder, out + produced, size - produced, &got);
    if (r < 0) {
      return false;
    }
    produced += got;
    // Input is fetched only when the decoder is empty and output is still missing, so a read that
    // is already satisfied does not touch the source.
    if (produced < size && r == HSDR_POLL_EMPTY && !feed(decoder)) {
      return false;
    }
  }
  decoder->stream_position += size;
  return true;
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
  kova_check(decoder != nullptr);
  kova_check(position >= decoder->stream_position);
  if (position == decoder->stream_position) {
    return true;
  }
  // Neither size is zero here, so the loop advances. With a 16384-byte buffer, going from 1000 to
  // 40000 discards 16384, 16384 and 6232 bytes.
  std::vector<uint8_t> scratch(std::min(decoder->decode_buffer_size, position - decoder->stream_position));
  while (decoder->stream_position < position) {
    size_t chunk = std::min(scratch.size(), position - decoder->stream_position);
    if (!compress_stream_decoder_read(decoder, scratch.data(), chunk)) {
      return false;
    }
  }
  return true;
}

void compress_stream_decoder_rewind(CompressStreamDecoder* decoder) {
  kova_check(decoder != nullptr);
  heatshrink_decoder_reset(decoder->decoder);
  decoder->stream_position = 0;
  // Input left from the old place would otherwise be decoded ahead of the restarted source.
  decoder->decode_buffer_position = 0;
}
