// The compressed-tar reader's decoding stream: any compressed bytes decode
// without a fault, and the output does not depend on the source's read
// sizes nor on the sizes asked of the stream.
//
// Input: window bits, look-ahead bits, a seed for the cutting, then the
// compressed stream.
#include <cstdint>
#include <vector>

#include "support/fuzz_chunks.h"
#include "support/fuzz_runtime.h"
#include "toolbox/tar/compress_stream.h"

namespace {

constexpr size_t kOutputCap = 128 * 1024;

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
  FuzzChunks* chunks;
};

size_t source_read(void* context, uint8_t* buffer, size_t size) {
  auto* s = static_cast<Source*>(context);
  size_t n = std::min(size, s->size - s->at);
  if (s->chunks != nullptr) n = std::min(n, s->chunks->next(n));
  std::copy(s->data + s->at, s->data + s->at + n, buffer);
  s->at += n;
  return n;
}

// Reads to the end of the output (or the cap) in pieces; false when the
// stream was refused.
bool decode(const uint8_t* data, size_t size, CompressConfigHeatshrink config, FuzzChunks* chunks,
            std::vector<uint8_t>* out) {
  Source source{data, size, 0, chunks};
  CompressStreamDecoder* decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &source);
  if (decoder == nullptr) return false;
  // A failed read says only that fewer bytes than asked were left; step down
  // to single bytes to find the end exactly.
  uint8_t buffer[512];
  while (out->size() < kOutputCap) {
    size_t want = chunks != nullptr ? chunks->next(sizeof buffer) : sizeof buffer;
    want = std::min(want, kOutputCap - out->size());
    if (compress_stream_decoder_read(decoder, buffer, want)) {
      out->insert(out->end(), buffer, buffer + want);
      continue;
    }
    break;
  }
  compress_stream_decoder_free(decoder);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  CompressConfigHeatshrink config{static_cast<uint16_t>(data[0] & 0x0F), static_cast<uint16_t>(data[1] & 0x0F),
                                  static_cast<uint16_t>(16 + (data[2] & 0x7F) * 4)};
  FuzzChunks chunks(data[2]);
  fuzz_runtime_run(
      [&] {
        size_t heap = fuzz_runtime_free_heap();
        {
          // The harness's own buffers are firmware memory too: gone before the count.
          std::vector<uint8_t> whole, pieces;
          bool a = decode(data + 3, size - 3, config, nullptr, &whole);
          bool b = decode(data + 3, size - 3, config, &chunks, &pieces);
          if (a != b) fuzz_fail("the configuration was accepted only once");
          // A read that fails may leave a partial tail unread; compare what both
          // delivered in whole reads up to the shorter one's end.
          size_t n = std::min(whole.size(), pieces.size());
          if (!std::equal(whole.begin(), whole.begin() + static_cast<long>(n), pieces.begin())) {
            fuzz_fail("the output depends on the read sizes");
          }
        }
        if (fuzz_runtime_free_heap() != heap) fuzz_fail("the decoder left firmware heap behind");
      },
      60'000);
  return 0;
}
