// The compressed-stream decoder: any bytes decode without a fault, and the
// output does not depend on how input and output are cut into pieces.
//
// Input: window bits, look-ahead bits, a seed for the cutting, then the
// compressed stream.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "heatshrink_decoder.h"
#include "support/fuzz_chunks.h"
#include "support/fuzz_fail_plain.h"

namespace {

// Output beyond this is not compared (a stream of long runs grows fast).
constexpr size_t kOutputCap = 256 * 1024;

// Nullopt-free result: false when the decoder refused the parameters.
bool decode(const uint8_t* data, size_t size, uint8_t window, uint8_t lookahead, FuzzChunks* chunks,
            std::vector<uint8_t>* out) {
  uint16_t input_buffer = chunks != nullptr ? static_cast<uint16_t>(chunks->next(64)) : 1024;
  heatshrink_decoder* hsd = heatshrink_decoder_alloc(input_buffer, window, lookahead);
  if (hsd == nullptr) return false;
  std::vector<uint8_t> buffer(4096);
  size_t at = 0;
  auto drain = [&] {
    for (;;) {
      size_t room = chunks != nullptr ? chunks->next(buffer.size()) : buffer.size();
      size_t got = 0;
      HSD_poll_res r = heatshrink_decoder_poll(hsd, buffer.data(), room, &got);
      if (got > room) fuzz_fail_plain("poll reported more bytes than the buffer holds");
      out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
      if (out->size() >= kOutputCap) return false;
      if (r == HSDR_POLL_EMPTY) return true;
      if (r != HSDR_POLL_MORE) fuzz_fail_plain("poll failed");
    }
  };
  bool more = true;
  while (at < size && more) {
    size_t piece = chunks != nullptr ? chunks->next(size - at) : size - at;
    size_t taken = 0;
    HSD_sink_res r = heatshrink_decoder_sink(hsd, data + at, piece, &taken);
    if (taken > piece) fuzz_fail_plain("sink took more bytes than given");
    if (r == HSDR_SINK_ERROR_NULL) fuzz_fail_plain("sink failed");
    at += taken;
    more = drain();
  }
  for (int rounds = 0; more && heatshrink_decoder_finish(hsd) == HSDR_FINISH_MORE; ++rounds) {
    if (rounds > 1'000'000) fuzz_fail_plain("finish never reports done");
    more = drain();
  }
  heatshrink_decoder_free(hsd);
  if (out->size() > kOutputCap) out->resize(kOutputCap);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t window = data[0] & 0x0F;
  uint8_t lookahead = data[1] & 0x0F;
  FuzzChunks chunks(data[2]);
  data += 3;
  size -= 3;
  std::vector<uint8_t> whole, pieces;
  bool accepted = decode(data, size, window, lookahead, nullptr, &whole);
  bool accepted_again = decode(data, size, window, lookahead, &chunks, &pieces);
  if (accepted != accepted_again) fuzz_fail_plain("the parameters were accepted only once");
  if (whole != pieces) {
    std::fprintf(stderr, "whole: %zu bytes, in pieces: %zu bytes\n", whole.size(), pieces.size());
    fuzz_fail_plain("the output depends on the read sizes");
  }
  return 0;
}
