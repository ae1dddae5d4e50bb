// Whether an update may run: the manifest's signature by the update key,
// and the stage's vector table.
//
// The update key is an ECDSA P-256 public key that the factory programs
// into the first OTP block (65 bytes: 0x04, X, Y), where no owner of the
// card can change it. A manifest is signed over its bytes with SHA-256; its
// signature, in DER as `openssl dgst -sha256 -sign` writes it with S made
// low (scripts/make_bundle.sh), lies in the file of the manifest's path and
// ".sig". A chip without the key takes no update at all.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kUpdateKeySize = 65;
// A DER ECDSA P-256 signature: SEQUENCE of two INTEGERs of up to 33 bytes.
constexpr size_t kUpdateSignatureMaxSize = 72;
#define UPDATE_SIGNATURE_SUFFIX ".sig"

typedef enum : uint8_t {
  UpdateVerifyOK = 0,
  UpdateVerifyNoKey = 1,       // the OTP block is blank
  UpdateVerifyKeyInvalid = 2,  // it holds no P-256 point
  UpdateVerifyBadSignature = 3,
} UpdateVerifyResult;

// The update key as OTP holds it; false when its block is blank.
bool update_verify_read_key(uint8_t key[kUpdateKeySize]);

// Whether `signature` is the one encoding a manifest's signature may have:
// DER at its shortest (short-form lengths, integers without a needless
// leading zero, positive, nothing after them) and S in the lower half of the
// group's order. ECDSA takes S and its negation alike; only one of the two
// passes, so no one without the key turns a signature into another.
bool update_verify_signature_canonical(const void* signature, size_t signature_size);

// Checks `signature` over `manifest` against the key in OTP; a signature
// that is not canonical is a bad one.
UpdateVerifyResult update_verify_manifest(const void* manifest, size_t size, const void* signature,
                                          size_t signature_size);
// The same against a key given (for tests and tools of the host).
UpdateVerifyResult update_verify_manifest_with_key(const uint8_t key[kUpdateKeySize], const void* manifest, size_t size,
                                                   const void* signature, size_t signature_size);

// The stage's first two words as the core takes them at the jump: an initial
// stack pointer inside SRAM and a Thumb reset handler inside the image once
// it is copied to the start of SRAM. `head` holds the image's first
// `head_size` bytes of `image_size`.
bool update_verify_vector_table(const uint8_t* head, size_t head_size, size_t image_size);
