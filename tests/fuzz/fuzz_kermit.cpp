// The Kermit sender's packet reader on a receiver's answers: no input stops
// the system, every packet it sends is well formed (printable length and
// sequence fields, long packets within the protocol's 9024 bytes), a failed
// byte ends the feeding, and no heap is left behind.
//
// Input: the file's length in 256-byte units, then the answers.
#include <cstdint>
#include <vector>

#include "support/fuzz_runtime.h"
#include "toolbox/kermit/kermit.h"

namespace {

struct Source {
  size_t left;
};

size_t source_read(void* context, uint8_t* buffer, size_t length) {
  auto* source = static_cast<Source*>(context);
  size_t n = length < source->left ? length : source->left;
  for (size_t i = 0; i < n; i++) buffer[i] = static_cast<uint8_t>(i * 7);
  source->left -= n;
  return n;
}

size_t sink_send(void*, const uint8_t* data, size_t length) {
  if (length < 6 || data[0] != 0x01 || data[length - 1] != 0x0D) fuzz_fail("a packet without its frame");
  if (data[1] < 32 || data[1] > 126 || data[2] < 32 || data[2] > 32 + 63) fuzz_fail("a field out of range");
  if (data[1] == 32) {
    const size_t lenx = static_cast<size_t>(data[4] - 32) * 95 + (data[5] - 32);
    if (data[4] < 32 || data[4] > 126 || data[5] < 32 || data[5] > 126) fuzz_fail("a long length out of range");
    if (lenx != length - 8 || lenx > 9025) fuzz_fail("a long length that is not the packet's");
  } else if (static_cast<size_t>(data[1] - 32) != length - 3) {
    fuzz_fail("a length that is not the packet's");
  }
  return length;
}

const kermit_io_t kIo = {source_read, sink_send};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz_runtime_run(
      [&] {
        const size_t heap = fuzz_runtime_free_heap();
        Source source{static_cast<size_t>(data[0]) * 256};
        kermit_t* kermit = kermit_alloc(&kIo, &source);
        kermit_start(kermit, 2);
        // Fed in pieces of varying size, as a serial port hands them over.
        size_t at = 1;
        for (size_t piece = 1; at < size; piece = piece % 13 + 1) {
          const size_t n = piece < size - at ? piece : size - at;
          if (!kermit_feed_serial_data(kermit, data + at, n)) break;
          at += n;
        }
        kermit_free(kermit);
        if (fuzz_runtime_free_heap() != heap) fuzz_fail("heap left behind");
      },
      10'000);
  return 0;
}
