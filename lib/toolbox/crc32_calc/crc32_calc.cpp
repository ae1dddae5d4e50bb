/*
 * Folds a buffer into a CRC, two table lookups a byte; the table is built at compile time and no
 * state is kept between calls.
 */
#include "toolbox/crc32_calc/crc32_calc.h"

#include <array>

#include "kova/core/check.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Entry n is the CRC step of the four bits n.
constexpr std::array<uint32_t, 16> kNibbleTable = [] {
  std::array<uint32_t, 16> table{};
  for (uint32_t n = 0; n < 16; n++) {
    uint32_t value = n;
    for (int bit = 0; bit < 4; bit++) value = (value & 1) ? (value >> 1) ^ kPolynomial : value >> 1;
    table[n] = value;
  }
  return table;
}();

}  // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
  kova_check(buffer != nullptr || size == 0);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // Undoes the closing inversion of the previous call so that chunks chain; a start of 0 becomes
  // all ones.
  crc = ~crc;
  for (size_t i = 0; i < size; i++) {
    crc ^= bytes[i];
    // The reflected form takes the low four bits first, then the high four.
    crc = (crc >> 4) ^ kNibbleTable[crc & 0x0F];
    crc = (crc >> 4) ^ kNibbleTable[crc & 0x0F];
  }
  return ~crc;
}
