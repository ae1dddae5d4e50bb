/*
 * Computes MD5 in three steps, begin, update and end, shared by the buffer and the stream
 * function. Begin allocates the context and end frees it, so a begin must be followed by exactly
 * one end. A failing library call is a failed check, not a return value.
 */
#include "toolbox/digest/md5_calc.h"

#include <mbedtls/md5.h>
#include <cstdlib>

#include "kova/core/check.h"

namespace {

constexpr size_t kChunk = 512;

// The context lives on the heap: thread stacks are small.
mbedtls_md5_context* md5_begin() {
  auto* context = static_cast<mbedtls_md5_context*>(malloc(sizeof(mbedtls_md5_context)));
  mbedtls_md5_init(context);
  kova_check(mbedtls_md5_starts_ret(context) == 0);
  return context;
}

void md5_update(mbedtls_md5_context* context, const void* data, size_t size) {
  kova_check(mbedtls_md5_update_ret(context, static_cast<const unsigned char*>(data), size) == 0);
}

// The context must not be used after this call.
void md5_end(mbedtls_md5_context* context, uint8_t* output) {
  kova_check(mbedtls_md5_finish_ret(context, output) == 0);
  mbedtls_md5_free(context);
  free(context);
}

}  // namespace

void md5_calc_buffer(const void* data, size_t size, uint8_t output[MD5_CALC_DIGEST_SIZE]) {
  kova_check((data != nullptr || size == 0) && output != nullptr);
  mbedtls_md5_context* context = md5_begin();
  md5_update(context, data, size);
  md5_end(context, output);
}

size_t md5_calc_stream(Stream* stream, uint8_t output[MD5_CALC_DIGEST_SIZE]) {
  kova_check(stream != nullptr && output != nullptr);
  auto* buffer = static_cast<uint8_t*>(malloc(kChunk));
  mbedtls_md5_context* context = md5_begin();
  size_t total = 0;
  // The total grows only after a chunk is digested; a stream already at its end returns 0 and
  // yields the digest of no bytes.
  for (size_t got; (got = stream_read(stream, buffer, kChunk)) > 0; total += got) {
    md5_update(context, buffer, got);
  }
  md5_end(context, output);
  free(buffer);
  return total;
}
