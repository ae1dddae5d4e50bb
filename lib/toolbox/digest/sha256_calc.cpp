/*
 * Computes SHA-256 by allocating a context, feeding it data and finishing it, which also releases
 * it. The buffer function feeds everything in one update, the stream function one update for each
 * chunk read. Both rely on the helpers to turn a library error into a failed check, so their
 * callers get no error code.
 */
#include "toolbox/digest/sha256_calc.h"

#include <mbedtls/sha256.h>
#include <cstdlib>

#include "kova/core/check.h"

namespace {

constexpr size_t kChunk = 32768;

// The context lives on the heap: thread stacks are small.
mbedtls_sha256_context* sha256_begin() {
  auto* context = static_cast<mbedtls_sha256_context*>(malloc(sizeof(mbedtls_sha256_context)));
  mbedtls_sha256_init(context);
  kova_check(mbedtls_sha256_starts_ret(context, 0 /* SHA-256, not SHA-224 */) == 0);
  return context;
}

void sha256_update(mbedtls_sha256_context* context, const void* data, size_t size) {
  kova_check(mbedtls_sha256_update_ret(context, static_cast<const unsigned char*>(data), size) == 0);
}

// Writes the 32 result bytes first, then frees the library's state and the heap block; the pointer
// is dead afterwards.
void sha256_end(mbedtls_sha256_context* context, uint8_t* output) {
  kova_check(mbedtls_sha256_finish_ret(context, output) == 0);
  mbedtls_sha256_free(context);
  free(context);
}

}  // namespace

void sha256_calc_buffer(const void* data, size_t size, uint8_t output[SHA256_CALC_DIGEST_SIZE]) {
  kova_check((data != nullptr || size == 0) && output != nullptr);
  mbedtls_sha256_context* context = sha256_begin();
  sha256_update(context, data, size);
  sha256_end(context, output);
}

size_t sha256_calc_stream(Stream* stream, uint8_t output[SHA256_CALC_DIGEST_SIZE]) {
  kova_check(stream != nullptr && output != nullptr);
  auto* buffer = static_cast<uint8_t*>(malloc(kChunk));
  mbedtls_sha256_context* context = sha256_begin();
  size_t total = 0;
  // A read may give fewer bytes than asked for; only the bytes received are digested, and the loop
  // goes on until a read gives 0.
  for (size_t got; (got = stream_read(stream, buffer, kChunk)) > 0; total += got) {
    sha256_update(context, buffer, got);
  }
  sha256_end(context, output);
  free(buffer);
  return total;
}
