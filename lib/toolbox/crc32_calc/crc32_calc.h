// CRC-32 of ISO-HDLC (as zlib's crc32: reflected polynomial 0xEDB88320,
// initial value and final XOR of all ones), four bits at a time through a
// 16-entry table so that the table stays small in flash.
#pragma once

#include <cstddef>
#include <cstdint>

// Continues a CRC over `size` bytes: start with 0 and pass each result on
// as the next call's `crc`. A null buffer is a failed check unless `size`
// is 0.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
