// MD5 through Mbed TLS, of bytes in memory or of what a stream still holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolbox/stream/stream.h"

constexpr size_t MD5_CALC_DIGEST_SIZE = 16;

// A null `data` is a failed check unless `size` is 0.
void md5_calc_buffer(const void* data, size_t size, uint8_t output[MD5_CALC_DIGEST_SIZE]);

// Digests the stream from its current position until a read gives 0 bytes,
// in 512-byte chunks; returns the number of bytes digested (compare it with
// the stream's size to tell a short read from the end).
size_t md5_calc_stream(Stream* stream, uint8_t output[MD5_CALC_DIGEST_SIZE]);
