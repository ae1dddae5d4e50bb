// SHA-256 through Mbed TLS, of bytes in memory or of what a stream still
// holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolbox/stream/stream.h"

constexpr size_t SHA256_CALC_DIGEST_SIZE = 32;

// A null `data` is a failed check unless `size` is 0.
void sha256_calc_buffer(const void* data, size_t size, uint8_t output[SHA256_CALC_DIGEST_SIZE]);

// Digests the stream from its current position until a read gives 0 bytes,
// in 32768-byte chunks (update bundles are large); returns the number of
// bytes digested.
size_t sha256_calc_stream(Stream* stream, uint8_t output[SHA256_CALC_DIGEST_SIZE]);
