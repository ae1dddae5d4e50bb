/*
 * Decides whether an update bundle on the storage may be installed, and writes the pointer file
 * that names its manifest. update_config_load works from the outside in: path and size limits, the
 * signature over the manifest's raw bytes, its parsed fields, the stage, and last the rest of the
 * folder. Each step relies on the ones before it, and the first failure ends the load with a code
 * that can be turned into text. The steps share the one File and the one UpdateManifest in
 * UpdateConfig, so a config serves one load at a time. Writing the pointer file repeats only the
 * path checks, so the load has to come first.
 */
#include "toolbox/update_lib/update_config.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_version.h"
#include "storage/client/dir_walk.h"
#include "toolbox/crc32_calc/crc32_calc_file.h"
#include "toolbox/digest/digest_file.h"
#include "toolbox/path/path.h"
#include "toolbox/update_lib/update_verify.h"

#define TAG "Updater"

namespace {

// Compared for equality, so a newer manifest is refused like an older one: version 2 also ends as
// OutdatedManifestVersion.
constexpr uint32_t kManifestVersion = 1;

// Indexed by the enum's value, so the order must follow UpdateConfigValidation from 0 to 10: entry
// 8, "Target mismatch", belongs to UpdateConfigValidationTargetMismatch = 8.
constexpr const char* kValidationTexts[] = {
    "OK",
    "Manifest path invalid",
    "Manifest folder not found",
    "Manifest invalid",
    "Stage missing",
    "Stage integrity error",
    "Manifest pointer create error",
    "Manifest pointer check error",
    "Target mismatch",
    "Outdated manifest version",
    "Unspecified error",
};

// Pairs a code with its text, because the signed bundle's codes start at 20 and an indexed table
// would need filler for 11 to 19.
struct ValidationText {
  UpdateConfigValidation value;
  const char* text;
};
// Searched by value, so the order is free, but a new code from 20 up needs a row here or it is
// reported as "Unknown error code".
constexpr ValidationText kSignedBundleTexts[] = {
    {UpdateConfigValidationNoUpdateKey, "No update key in OTP"},
    {UpdateConfigValidationNotSigned, "Bundle not signed"},
    {UpdateConfigValidationBadSignature, "Bad signature"},
    {UpdateConfigValidationDigestMismatch, "File digest mismatch"},
    {UpdateConfigValidationFileNotInManifest, "File not in manifest"},
    {UpdateConfigValidationFileMissing, "File missing"},
    {UpdateConfigValidationStageNotProgram, "Stage has no vector table"},
};

// A whole file of at most `max_size` bytes; false when it cannot be opened
// or read whole, or is larger (`*too_big` then true).
bool read_file(File* file, const char* path, size_t max_size, std::string* bytes, bool* too_big = nullptr) {
  // Cleared before the open, so a caller can tell a file that could not be opened from one that is
  // too large.
  if (too_big != nullptr) *too_big = false;
  if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    storage_file_close(file);
    return false;
  }
  const uint64_t size = storage_file_size(file);
  // The size is compared in 64 bits before the cast and the resize, so an oversized file takes no
  // memory and cannot pass by being cut to a smaller number.
  bool ok = size <= max_size;
  if (!ok && too_big != nullptr) *too_big = true;
  if (ok) {
    bytes->resize(static_cast<size_t>(size));
    // A short read fails. An empty file succeeds with no bytes, since 0 of 0 were read, so a
    // caller that needs content has to check for it.
    ok = storage_file_read(file, bytes->data(), bytes->size()) == bytes->size();
  }
  storage_file_close(file);
  return ok;
}

// The manifest's bytes against their signature beside them and the key in OTP.
UpdateConfigValidation check_signature(UpdateConfig* config, const char* manifest_path, const std::string& manifest) {
  uint8_t key[kUpdateKeySize];
  if (!update_verify_read_key(key)) {
    KOVA_LOG_E(TAG, "No update key in OTP: this device takes no update");
    return UpdateConfigValidationNoUpdateKey;
  }
  const std::string signature_path = std::string(manifest_path) + UPDATE_SIGNATURE_SUFFIX;
  std::string signature;
  bool too_big = false;
  // Only a signature that cannot be opened or read whole counts as missing. One that is too large
  // is present, so it goes on to the verifier.
  if (!read_file(config->file, signature_path.c_str(), kUpdateSignatureMaxSize, &signature, &too_big) && !too_big) {
    KOVA_LOG_E(TAG, "Bundle not signed: no signature %s", signature_path.c_str());
    return UpdateConfigValidationNotSigned;
  }
  // For an oversized signature read_file left the string empty, and the length passed is 0, so
  // none of its bytes take part.
  switch (update_verify_manifest_with_key(key, manifest.data(), manifest.size(), signature.data(),
                                          too_big ? 0 : signature.size())) {
    case UpdateVerifyOK: return UpdateConfigValidationOK;
    // An unusable key gives the same code as an absent one, as neither lets the device take an
    // update; only the log tells them apart.
    case UpdateVerifyKeyInvalid:
      KOVA_LOG_E(TAG, "The update key in OTP is no P-256 key: this device takes no update");
      return UpdateConfigValidationNoUpdateKey;
    // Any result not named above refuses the bundle, including one added to the verifier later.
    default:
      KOVA_LOG_E(TAG, "Bad signature: %s is not signed by this device's update key", manifest_path);
      return UpdateConfigValidationBadSignature;
  }
}

bool digest_of(File* file, const char* path, uint8_t digest[kUpdateDigestSize]) {
  // The hash fills the caller's array of kUpdateDigestSize bytes, so the build stops if the two
  // sizes ever differ.
  static_assert(SHA256_CALC_DIGEST_SIZE == kUpdateDigestSize);
  return sha256_calc_file(file, path, digest, nullptr);
}

// False means the manifest holds no usable digest, which both callers report as an invalid
// manifest rather than as a mismatch.
bool manifest_digest(const KovaString* hex, uint8_t digest[kUpdateDigestSize]) {
  return updater_digest_from_hex(kova_string_get_cstr(hex), kova_string_size(hex), digest);
}

bool starts_partition(const char* path, const char* partition) {
  const size_t n = std::strlen(partition);
  // The name must end at a "/": "/ext/a" passes, while "/extra/a" and a bare "/ext" do not.
  // Reading path[n] stays inside the string, as n equal characters put it at the terminator at the
  // furthest.
  return std::strncmp(path, partition, n) == 0 && path[n] == '/';
}

// The boot-time path reads the pointer file's 1 to 255 bytes and follows
// only paths on the card's two partitions.
bool boot_can_follow(const char* path) {
  // Both the load and the pointer writer ask this, so a manifest accepted by the one is not
  // refused by the other because of its path.
  const size_t size = std::strlen(path);
  return size > 0 && size <= kUpdatePointerPathMaxSize &&
         (starts_partition(path, "/ext") || starts_partition(path, "/bkp"));
}

// Expects a manifest that is already parsed and has its paths prefixed, since the stage's path is
// opened as it stands. The stage is read through twice, once for the CRC and once for the SHA-256.
UpdateConfigValidation check_stage(UpdateConfig* config) {
  const char* stage = kova_string_get_cstr(config->config->updater_stage);
  if (*stage == 0) {
    KOVA_LOG_E(TAG, "Stage path is empty in manifest");
    return UpdateConfigValidationStageMissing;
  }
  if (!storage_file_open(config->file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
    storage_file_close(config->file);
    KOVA_LOG_E(TAG, "Failed to open stage file %s", stage);
    return UpdateConfigValidationStageMissing;
  }
  const uint64_t size = storage_file_size(config->file);
  // Checked before the CRC, so a file the boot would not load is not read through first.
  if (size == 0 || size > kUpdateStageMaxSize) {
    storage_file_close(config->file);
    KOVA_LOG_E(TAG, "Stage %s is %llu bytes; the boot loads 1 to %zu", stage, static_cast<unsigned long long>(size),
               kUpdateStageMaxSize);
    return UpdateConfigValidationStageIntegrityError;
  }
  const uint32_t crc = crc32_calc_file(config->file, nullptr, nullptr);
  // The CRC call returns only a number, so the position it leaves shows whether it reached the
  // end: after a stage of 100000 bytes it must be 100000.
  const bool read_whole = storage_file_tell(config->file) == size;
  uint8_t head[8] = {};
  // The CRC pass left the position at the end, hence the seek. A stage shorter than the buffer
  // must still give all its bytes: one of 5 bytes has to read 5, and the last 3 bytes of head stay
  // zero.
  const bool head_read = storage_file_seek(config->file, 0, true) &&
                         storage_file_read(config->file, head, sizeof head) == std::min<uint64_t>(size, sizeof head);
  // Closed here because digest_of below gets the path and the same File.
  storage_file_close(config->file);
  // The CRC first, as a stage damaged on the card is told; the digest then
  // catches a change made to keep the CRC.
  const uint32_t expected = updater_manifest_get_updater_stage_crc32(config->config);
  // A read that broke off is reported here too, so the log can speak of a CRC mismatch when the
  // cause was the card.
  if (!read_whole || !head_read || crc != expected) {
    KOVA_LOG_E(TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage, static_cast<unsigned long>(expected),
               static_cast<unsigned long>(crc));
    return UpdateConfigValidationStageIntegrityError;
  }
  uint8_t want[kUpdateDigestSize];
  uint8_t got[kUpdateDigestSize];
  // The digest is required: a stage whose CRC matches is still refused when the manifest gives no
  // SHA-256 to compare.
  if (!manifest_digest(config->config->updater_stage_sha256, want)) {
    KOVA_LOG_E(TAG, "Manifest gives no SHA-256 of the stage");
    return UpdateConfigValidationManifestInvalid;
  }
  if (!digest_of(config->file, stage, got) || std::memcmp(want, got, sizeof want) != 0) {
    KOVA_LOG_E(TAG, "Stage %s: SHA-256 differs from the manifest's", stage);
    return UpdateConfigValidationDigestMismatch;
  }
  // A stage without a program would lock the core up at the jump.
  if (!update_verify_vector_table(head, sizeof head, static_cast<size_t>(size))) {
    // Both words are stored low byte first: 00 00 08 20 is logged as 0x20080000. The top byte is
    // widened to uint32_t before the shift, as a shift by 24 could otherwise reach the sign bit of
    // an int.
    KOVA_LOG_E(TAG, "Stage %s has no vector table (stack 0x%08lX, reset handler 0x%08lX)", stage,
               static_cast<unsigned long>(head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24),
               static_cast<unsigned long>(head[4] | head[5] << 8 | head[6] << 16 | uint32_t{head[7]} << 24));
    return UpdateConfigValidationStageNotProgram;
  }
  return UpdateConfigValidationOK;
}

// One entry of the file list. The folder walk sets `seen`, and entries still without it afterwards
// are the missing files.
struct ListedFile {
  std::string path;  // relative to the manifest's folder
  uint8_t digest[kUpdateDigestSize];
  bool seen;
};

// Called by the list parser for an entry, with the vector of check_files as context. Path and
// digest are copied, so the vector keeps nothing of the parser's buffers. Names are compared byte
// for byte, so "A.bin" and "a.bin" are two entries.
bool add_listed(const char* path, size_t size, const uint8_t digest[kUpdateDigestSize], void* context) {
  auto* files = static_cast<std::vector<ListedFile>*>(context);
  const std::string_view name(path, size);
  for (const ListedFile& f : *files) {
    if (f.path == name) return false;  // one digest a file
  }
  ListedFile& f = files->emplace_back();
  f.path.assign(name);
  std::memcpy(f.digest, digest, kUpdateDigestSize);
  f.seen = false;
  return true;
}

// Every file of the folder but the manifest, its signature and the list is
// in the list with its digest, and every file the list names is there.
UpdateConfigValidation check_files(UpdateConfig* config, const char* manifest_path, const char* folder) {
  // The signature covers the manifest, the manifest holds the digest of the list, and the list
  // holds the digests of the files. That is how one signature reaches the whole folder, and why
  // the list is checked before it is used.
  const char* list_path = kova_string_get_cstr(config->config->updater_files);
  uint8_t want[kUpdateDigestSize];
  if (*list_path == 0 || !manifest_digest(config->config->updater_files_sha256, want)) {
    KOVA_LOG_E(TAG, "Manifest names no file list with its SHA-256");
    return UpdateConfigValidationManifestInvalid;
  }
  std::string list;
  bool too_big = false;
  if (!read_file(config->file, list_path, kUpdateFilesListMaxSize, &list, &too_big)) {
    KOVA_LOG_E(TAG, too_big ? "File list %s is larger than %zu bytes" : "Failed to read file list %s", list_path,
               kUpdateFilesListMaxSize);
    return too_big ? UpdateConfigValidationManifestInvalid : UpdateConfigValidationFileMissing;
  }
  uint8_t got[kUpdateDigestSize];
  // The digest is taken over the same bytes in memory that are parsed below, so the file cannot
  // change between the check and the use.
  sha256_calc_buffer(list.data(), list.size(), got);
  if (std::memcmp(want, got, sizeof want) != 0) {
    KOVA_LOG_E(TAG, "File list %s: SHA-256 differs from the manifest's", list_path);
    return UpdateConfigValidationDigestMismatch;
  }
  std::vector<ListedFile> files;
  if (!updater_files_list_parse(list.data(), list.size(), add_listed, &files)) {
    KOVA_LOG_E(TAG, "File list %s is not valid", list_path);
    return UpdateConfigValidationManifestInvalid;
  }
  // The trailing "/" makes the base's length exactly what has to be cut off: for "/ext/update" it
  // is 12 characters, and "/ext/update/a/b.bin" becomes "a/b.bin", the form the list uses.
  const std::string base = std::string(folder) + "/";
  const std::string signature = std::string(manifest_path) + UPDATE_SIGNATURE_SUFFIX;
  DirWalk* walk = dir_walk_alloc(config->storage);
  KovaStringPtr path(kova_string_alloc());
  FileInfo info{};
  UpdateConfigValidation result = UpdateConfigValidationOK;
  if (!dir_walk_open(walk, folder)) {
    KOVA_LOG_E(TAG, "Failed to read folder %s", folder);
    result = UpdateConfigValidationFileMissing;
  }
  while (result == UpdateConfigValidationOK) {
    const DirWalkResult read = dir_walk_read(walk, path.get(), &info);
    if (read == DirWalkLast) break;
    // A walk that breaks off must fail the check, because a folder read in part cannot show that
    // it holds no unlisted file.
    if (read == DirWalkError) {
      KOVA_LOG_E(TAG, "Failed to read folder %s", folder);
      result = UpdateConfigValidationFileMissing;
      break;
    }
    const char* full = kova_string_get_cstr(path.get());
    // Whole paths are compared, so a file of the same name in a subfolder is still looked up. The
    // stage is not skipped: the list must name it too, and it is hashed once more. Folders
    // themselves are not checked, so an empty one does not matter.
    if (file_info_is_dir(&info) || std::strcmp(full, manifest_path) == 0 || signature == full ||
        std::strcmp(full, list_path) == 0) {
      continue;
    }
    const std::string_view name = std::string_view(full).substr(base.size());
    ListedFile* listed = nullptr;
    for (ListedFile& f : files) {
      if (f.path == name) listed = &f;
    }
    if (listed == nullptr) {
      KOVA_LOG_E(TAG, "File %s is not in the manifest's file list", full);
      result = UpdateConfigValidationFileNotInManifest;
      break;
    }
    listed->seen = true;
    if (!digest_of(config->file, full, got) || std::memcmp(listed->digest, got, sizeof got) != 0) {
      KOVA_LOG_E(TAG, "File %s: SHA-256 differs from the manifest's", full);
      result = UpdateConfigValidationDigestMismatch;
    }
  }
  // Failures above set `result` instead of returning, so the walk is freed on every way through.
  dir_walk_free(walk);
  // The other direction: the walk met the files that exist, and this finds names that have no
  // file. It is skipped after a failure, so the first error is the one returned.
  for (const ListedFile& f : files) {
    if (result != UpdateConfigValidationOK) break;
    if (!f.seen) {
      KOVA_LOG_E(TAG, "File %s%s named in the manifest's file list is missing", base.c_str(), f.path.c_str());
      result = UpdateConfigValidationFileMissing;
    }
  }
  if (result == UpdateConfigValidationOK) {
    KOVA_LOG_I(TAG, "Signed bundle checked: %zu files match the manifest", files.size());
  }
  return result;
}

}  // namespace

UpdateConfig* update_config_alloc(void) {
  auto* config = static_cast<UpdateConfig*>(malloc(sizeof(UpdateConfig)));
  config->storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  config->file = storage_file_alloc(config->storage);
  config->config = updater_manifest_alloc();
  return config;
}

// Takes only a config from update_config_alloc. The record is closed after the File, which was
// allocated from that storage.
void update_config_free(UpdateConfig* config) {
  kova_check(config != nullptr);
  storage_file_free(config->file);
  updater_manifest_free(config->config);
  kova_record_close(RECORD_STORAGE);
  free(config);
}

UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path) {
  kova_check(config != nullptr && manifest_path != nullptr);
  if (!boot_can_follow(manifest_path)) {
    KOVA_LOG_E(TAG, "Manifest path '%s' cannot be read at boot: at most %zu bytes, below /ext or /bkp", manifest_path,
               kUpdatePointerPathMaxSize);
    return UpdateConfigValidationManifestPathInvalid;
  }
  KovaStringPtr folder(kova_string_alloc());
  path_extract_dirname(manifest_path, folder.get());
  if (!storage_file_open(config->file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    storage_file_close(config->file);
    KOVA_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
    return UpdateConfigValidationManifestPathInvalid;
  }
  // Looked up separately so that an oversized manifest gets a log line with its size; read_file
  // applies the limit again when it reads.
  const uint64_t size = storage_file_size(config->file);
  storage_file_close(config->file);
  if (size > kUpdateManifestMaxSize) {
    KOVA_LOG_E(TAG, "Manifest '%s' is %llu bytes; the boot reads at most %zu", manifest_path,
               static_cast<unsigned long long>(size), kUpdateManifestMaxSize);
    return UpdateConfigValidationManifestInvalid;
  }
  KOVA_LOG_I(TAG, "Checking manifest %s and its signature", manifest_path);
  std::string manifest;
  // read_file accepts an empty file, so emptiness is ruled out here, before the signature check.
  if (!read_file(config->file, manifest_path, kUpdateManifestMaxSize, &manifest) || manifest.empty()) {
    KOVA_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
    return UpdateConfigValidationManifestInvalid;
  }
  // Nothing of an unsigned manifest is believed, its JSON included.
  const UpdateConfigValidation signed_by_key = check_signature(config, manifest_path, manifest);
  if (signed_by_key != UpdateConfigValidationOK) return signed_by_key;
  // Parses the very bytes whose signature was checked, not a second read of the file.
  if (!updater_manifest_init_from_memory(config->config, manifest.data(), manifest.size())) {
    KOVA_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
    return UpdateConfigValidationManifestInvalid;
  }
  // Has to run before check_stage and check_files, which open the manifest's paths as they find
  // them.
  updater_manifest_prefix_paths(config->config, kova_string_get_cstr(folder.get()));
  KOVA_LOG_I(TAG, "Updater stage from manifest: %s", kova_string_get_cstr(config->config->updater_stage));

  const uint32_t version = updater_manifest_get_version(config->config);
  if (version != kManifestVersion) {
    KOVA_LOG_E(TAG, "Manifest version mismatch: expected %d, got %lu", static_cast<int>(kManifestVersion),
               static_cast<unsigned long>(version));
    return UpdateConfigValidationOutdatedManifestVersion;
  }
  const uint32_t target = updater_manifest_get_target(config->config);
  const uint32_t device = kova_hal_version_get_hw_target();
  // Compared before any other file is read, so a bundle for another target is refused without
  // hashing its contents.
  if (target != device) {
    KOVA_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'", static_cast<unsigned>(target),
               static_cast<unsigned>(device));
    return UpdateConfigValidationTargetMismatch;
  }
  const UpdateConfigValidation stage = check_stage(config);
  if (stage != UpdateConfigValidationOK) return stage;
  return check_files(config, manifest_path, kova_string_get_cstr(folder.get()));
}

const char* update_config_validation_get_error_str(UpdateConfigValidation value) {
  // Values 0 to 10 index the table directly; 11 to 19 are in neither table and end at the last
  // return.
  if (value < sizeof kValidationTexts / sizeof kValidationTexts[0]) return kValidationTexts[value];
  for (const ValidationText& t : kSignedBundleTexts) {
    if (t.value == value) return t.text;
  }
  return "Unknown error code";
}

bool update_config_write_pointer_file(Storage* storage, const char* manifest_path) {
  kova_check(storage != nullptr && manifest_path != nullptr);
  KOVA_LOG_D(TAG, "Saving '%s' to pointer file", manifest_path);
  if (!storage_file_exists(storage, manifest_path)) {
    KOVA_LOG_E(TAG, "Manifest path '%s' does not exist", manifest_path);
    return false;
  }
  // Both refusals come before the open below, which empties the file, so a refused path leaves an
  // earlier pointer as it was.
  if (!boot_can_follow(manifest_path)) {
    KOVA_LOG_E(TAG, "Manifest path '%s' cannot be read at boot", manifest_path);
    return false;
  }
  File* file = storage_file_alloc(storage);
  bool ok = storage_file_open(file, UPDATE_POINTER_FILE_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS);
  if (!ok) {
    KOVA_LOG_E(TAG, "Failed to open pointer file %s for writing: %s", UPDATE_POINTER_FILE_PATH,
               storage_file_get_error_desc(file));
  } else {
    const size_t size = std::strlen(manifest_path);
    // Exactly the path's characters are written, without the terminating zero.
    ok = storage_file_write(file, manifest_path, size) == size;
    if (!ok) {
      KOVA_LOG_E(TAG, "Failed to write to pointer file %s: %s", UPDATE_POINTER_FILE_PATH,
                 storage_file_get_error_desc(file));
    }
  }
  // The close is called first and its result counts, so it runs after a failed write too, and a
  // failure that shows only on closing still makes the call return false.
  if (storage_file_is_open(file)) ok = storage_file_close(file) && ok;
  storage_file_free(file);
  return ok;
}
