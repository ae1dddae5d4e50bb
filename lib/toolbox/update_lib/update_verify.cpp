/*
 * Decides whether a manifest is signed by the key in OTP, and whether the first two words of a
 * stage can start it from SRAM. The signature check loads the key as a curve point, hashes the
 * manifest and needs both the strict encoding test and mbedTLS to accept. The vector table check
 * is separate and says nothing about who made the image. No state is kept between calls.
 */
#include "toolbox/update_lib/update_verify.h"

#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>

#include <algorithm>

#include "kova/core/check.h"
#include "kova_hal/kova_hal_flash.h"
#include "kova_hal/kova_hal_memory.h"
#include "toolbox/digest/sha256_calc.h"

namespace {

constexpr uint32_t kKeyAddress = kKovaHalFlashOtpBase;  // OTP1

// Little-endian: 00 00 08 20 gives 0x20080000. The top byte is cast before its shift, as it would
// otherwise be shifted as a signed int and could reach the sign bit.
uint32_t word_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

constexpr size_t kScalarSize = 32;
// Half the order of P-256, rounded down: the largest S taken.
constexpr uint8_t kHalfOrder[kScalarSize] = {0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b,
                                             0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

// One DER INTEGER at its shortest, positive and of at most 32 bytes of
// value; its value's bytes in `value` (`*size` of them). Moves `*p` past it.
bool read_integer(const uint8_t** p, const uint8_t* end, const uint8_t** value, size_t* size) {
  if (end - *p < 3 || (*p)[0] != 0x02) return false;
  const size_t length = (*p)[1];
  const uint8_t* v = *p + 2;
  // 33 bytes allow for the zero that precedes a 32-byte value whose top bit is set. The limit also
  // refuses the long length forms, which start at 0x80.
  if (length == 0 || length > kScalarSize + 1 || static_cast<size_t>(end - v) < length) return false;
  if ((v[0] & 0x80) != 0) return false;                                // negative
  // 02 02 00 80 is taken as the one byte 80, because without its zero it would be negative; 02 02
  // 00 7f is refused.
  if (v[0] == 0 && (length == 1 || (v[1] & 0x80) == 0)) return false;  // a needless zero, or the value 0
  *value = v[0] == 0 ? v + 1 : v;
  *size = v[0] == 0 ? length - 1 : length;
  // Catches 33 bytes that do not start with a zero. at_most_half_order relies on this limit for
  // its padding.
  if (*size > kScalarSize) return false;
  *p = v + length;
  return true;
}

// Padding on the left to 32 big-endian bytes makes the byte order comparison a numeric one. `size`
// must be at most 32; a value equal to the half passes.
bool at_most_half_order(const uint8_t* value, size_t size) {
  uint8_t padded[kScalarSize] = {};
  std::copy(value, value + size, padded + (kScalarSize - size));
  return !std::lexicographical_compare(kHalfOrder, kHalfOrder + kScalarSize, padded, padded + kScalarSize);
}

}  // namespace

bool update_verify_read_key(uint8_t key[kUpdateKeySize]) {
  kova_check(key != nullptr);
  kova_hal_flash_read_otp(kKeyAddress, key, kUpdateKeySize);
  // Erased bytes read as 0xFF, so a single other byte counts as a key. Whether it is a usable one
  // is left to the point checks in update_verify_manifest_with_key.
  return std::any_of(key, key + kUpdateKeySize, [](uint8_t b) { return b != 0xFF; });
}

bool update_verify_signature_canonical(const void* signature, size_t signature_size) {
  kova_check(signature != nullptr || signature_size == 0);
  const auto* p = static_cast<const uint8_t*>(signature);
  const uint8_t* end = p + signature_size;
  // A SEQUENCE whose short-form length covers the rest exactly.
  if (signature_size < 2 || p[0] != 0x30 || p[1] >= 0x80 || p[1] != signature_size - 2) return false;
  p += 2;
  const uint8_t* r = nullptr;
  const uint8_t* s = nullptr;
  size_t r_size = 0;
  size_t s_size = 0;
  // The order matters: each read moves `p` on to the next integer, `p == end` refuses trailing
  // bytes, and S is compared only once it has been read.
  return read_integer(&p, end, &r, &r_size) && read_integer(&p, end, &s, &s_size) && p == end &&
         at_most_half_order(s, s_size);
}

UpdateVerifyResult update_verify_manifest(const void* manifest, size_t size, const void* signature,
                                          size_t signature_size) {
  uint8_t key[kUpdateKeySize];
  if (!update_verify_read_key(key)) return UpdateVerifyNoKey;
  return update_verify_manifest_with_key(key, manifest, size, signature, signature_size);
}

UpdateVerifyResult update_verify_manifest_with_key(const uint8_t key[kUpdateKeySize], const void* manifest, size_t size,
                                                   const void* signature, size_t signature_size) {
  kova_check(key != nullptr && (manifest != nullptr || size == 0) && (signature != nullptr || signature_size == 0));
  mbedtls_ecdsa_context ecdsa;
  mbedtls_ecdsa_init(&ecdsa);
  // Stays the result when any of the three key steps below fails; the signature is then not looked
  // at.
  UpdateVerifyResult result = UpdateVerifyKeyInvalid;
  // The group comes first because the point is read by its curve. Reading does not prove that the
  // point lies on the curve, so the public key check must follow.
  if (mbedtls_ecp_group_load(&ecdsa.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
      mbedtls_ecp_point_read_binary(&ecdsa.grp, &ecdsa.Q, key, kUpdateKeySize) == 0 &&
      mbedtls_ecp_check_pubkey(&ecdsa.grp, &ecdsa.Q) == 0) {
    uint8_t hash[SHA256_CALC_DIGEST_SIZE];
    sha256_calc_buffer(manifest, size, hash);
    result = signature_size > 0 && signature_size <= kUpdateSignatureMaxSize &&
                     update_verify_signature_canonical(signature, signature_size) &&
                     mbedtls_ecdsa_read_signature(&ecdsa, hash, sizeof hash, static_cast<const uint8_t*>(signature),
                                                  signature_size) == 0
                 ? UpdateVerifyOK
                 : UpdateVerifyBadSignature;
  }
  mbedtls_ecdsa_free(&ecdsa);
  return result;
}

bool update_verify_vector_table(const uint8_t* head, size_t head_size, size_t image_size) {
  kova_check(head != nullptr || head_size == 0);
  // Both words must be there to read. Limiting the image to the size of SRAM also keeps `start +
  // image_size` below within it.
  if (head_size < 8 || image_size < 8 || image_size > kKovaHalSramSize) return false;
  const uint32_t stack = word_at(head);
  const uint32_t reset = word_at(head + 4);
  const uint32_t start = kKovaHalSramBase;
  // The stack grows down and is lowered before a store, so the address just past SRAM is a valid
  // start, while the base itself leaves no room.
  const bool stack_ok = stack > start && stack <= start + kKovaHalSramSize;
  const uint32_t entry = reset & ~1u;
  // Bit 0 marks Thumb code and is no part of the address: a reset word of start + 0x101 enters at
  // start + 0x100. The entry must lie behind the two words and before the image's end.
  const bool entry_ok = (reset & 1u) != 0 && entry >= start + 8 && entry < start + image_size;
  return stack_ok && entry_ok;
}
