/*
 * Replaces the string's content with two digits a byte, high half first: 0xA5 becomes "a5".
 */
#include "toolbox/digest/digest_hex.h"

#include "kova/core/check.h"

void digest_to_hex_string(const uint8_t* digest, size_t size, KovaString* output) {
  kova_check(digest != nullptr && output != nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  kova_string_reset(output);
  // Reserves once for the whole text: 16 bytes ask for 33.
  kova_string_reserve(output, size * 2 + 1);
  for (size_t i = 0; i < size; i++) {
    kova_string_push_back(output, kDigits[digest[i] >> 4]);
    kova_string_push_back(output, kDigits[digest[i] & 0x0F]);
  }
}
