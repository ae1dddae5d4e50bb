/*
 * Digests a file with MD5 or SHA-256 through one template, which opens the file, feeds it chunk by
 * chunk to the chosen digest type and closes it again. The binary functions pick the type; the
 * string functions call them and turn the bytes into hex only after a success.
 */
#include "toolbox/digest/digest_file.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

#include "kova/core/check.h"
#include "toolbox/digest/digest_hex.h"

namespace {

// The contexts live on the heap: thread stacks are small.
struct Md5 {
  static constexpr size_t kChunk = 512;
  mbedtls_md5_context ctx;
  void start() {
    mbedtls_md5_init(&ctx);
    kova_check(mbedtls_md5_starts_ret(&ctx) == 0);
  }
  void update(const uint8_t* d, size_t n) { kova_check(mbedtls_md5_update_ret(&ctx, d, n) == 0); }
  void finish(uint8_t* out) {
    kova_check(mbedtls_md5_finish_ret(&ctx, out) == 0);
    mbedtls_md5_free(&ctx);
  }
};

struct Sha256 {
  static constexpr size_t kChunk = 32768;
  mbedtls_sha256_context ctx;
  void start() {
    mbedtls_sha256_init(&ctx);
    // The 0 selects SHA-256; a 1 would select SHA-224.
    kova_check(mbedtls_sha256_starts_ret(&ctx, 0) == 0);
  }
  void update(const uint8_t* d, size_t n) { kova_check(mbedtls_sha256_update_ret(&ctx, d, n) == 0); }
  void finish(uint8_t* out) {
    kova_check(mbedtls_sha256_finish_ret(&ctx, out) == 0);
    mbedtls_sha256_free(&ctx);
  }
};

// Digest must offer kChunk, start, update and finish. It comes from malloc, so no constructor runs
// and start has to set up the context.
template <typename Digest>
bool digest_file(File* file, const char* path, uint8_t* output, FS_Error* file_error) {
  kova_check(file && path && output);
  if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    if (file_error) *file_error = storage_file_get_error(file);
    storage_file_close(file);
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(malloc(Digest::kChunk));
  auto* digest = static_cast<Digest*>(malloc(sizeof(Digest)));
  digest->start();
  bool result = true;
  while (true) {
    size_t got = storage_file_read(file, buffer, Digest::kChunk);
    // Checked before the byte count, because a read of 0 bytes can be a failure as well as the end
    // of the file.
    if (storage_file_get_error(file) != FSE_OK) {
      result = false;
      break;
    }
    if (got == 0) break;
    digest->update(buffer, got);
  }
  // Runs after a read error too, since finish also frees what the context holds. The output then
  // covers just the bytes read so far, and the false result marks it as unusable.
  digest->finish(output);
  free(digest);
  free(buffer);
  // Fetched before the close, so that it reports the reading and not the closing.
  if (file_error) *file_error = storage_file_get_error(file);
  storage_file_close(file);
  return result;
}

}  // namespace

bool md5_calc_file(File* file, const char* path, uint8_t output[MD5_CALC_DIGEST_SIZE], FS_Error* file_error) {
  return digest_file<Md5>(file, path, output, file_error);
}

bool sha256_calc_file(File* file, const char* path, uint8_t output[SHA256_CALC_DIGEST_SIZE], FS_Error* file_error) {
  return digest_file<Sha256>(file, path, output, file_error);
}

bool md5_string_calc_file(File* file, const char* path, KovaString* output, FS_Error* file_error) {
  kova_check(output);
  uint8_t digest[MD5_CALC_DIGEST_SIZE];
  if (!md5_calc_file(file, path, digest, file_error)) return false;
  digest_to_hex_string(digest, sizeof digest, output);
  return true;
}

bool sha256_string_calc_file(File* file, const char* path, KovaString* output, FS_Error* file_error) {
  kova_check(output);
  uint8_t digest[SHA256_CALC_DIGEST_SIZE];
  if (!sha256_calc_file(file, path, digest, file_error)) return false;
  digest_to_hex_string(digest, sizeof digest, output);
  return true;
}
