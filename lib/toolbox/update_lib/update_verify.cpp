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

uint32_t word_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

bool update_verify_read_key(uint8_t key[kUpdateKeySize]) {
  kova_check(key != nullptr);
  kova_hal_flash_read_otp(kKeyAddress, key, kUpdateKeySize);
  return std::any_of(key, key + kUpdateKeySize, [](uint8_t b) { return b != 0xFF; });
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
  UpdateVerifyResult result = UpdateVerifyKeyInvalid;
  if (mbedtls_ecp_group_load(&ecdsa.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
      mbedtls_ecp_point_read_binary(&ecdsa.grp, &ecdsa.Q, key, kUpdateKeySize) == 0 &&
      mbedtls_ecp_check_pubkey(&ecdsa.grp, &ecdsa.Q) == 0) {
    uint8_t hash[SHA256_CALC_DIGEST_SIZE];
    sha256_calc_buffer(manifest, size, hash);
    result = signature_size > 0 && signature_size <= kUpdateSignatureMaxSize &&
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
  if (head_size < 8 || image_size < 8 || image_size > kKovaHalSramSize) return false;
  const uint32_t stack = word_at(head);
  const uint32_t reset = word_at(head + 4);
  const uint32_t start = kKovaHalSramBase;
  const bool stack_ok = stack > start && stack <= start + kKovaHalSramSize;
  const uint32_t entry = reset & ~1u;
  const bool entry_ok = (reset & 1u) != 0 && entry >= start + 8 && entry < start + image_size;
  return stack_ok && entry_ok;
}
