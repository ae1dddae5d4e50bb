// Checking an update before the reboot: the manifest against this device,
// the stage program on the card, and the pointer file "/ext/.sys_update.txt"
// that tells the boot-time update path which manifest to follow (its text
// is the manifest's path, without a line end).
//
// Only a signed bundle passes (update_verify.h): the manifest's signature by
// the update key in OTP, the stage's SHA-256 and vector table, and every
// other file of the manifest's folder named in its file list with its
// SHA-256, none missing and none added.
//
// A manifest that passes here is one the boot-time path takes: its path,
// its size and the stage's size keep to that path's limits
// (update_manifest.h), so an accepted update never ends in a normal boot.
#pragma once

#include <cstdint>

#include "storage/client/storage.h"
#include "toolbox/update_lib/update_manifest.h"

typedef struct {
  Storage* storage;  // the record "storage", open
  File* file;
  UpdateManifest* config;
} UpdateConfig;

typedef enum : uint8_t {
  UpdateConfigValidationOK = 0,
  UpdateConfigValidationManifestPathInvalid = 1,
  UpdateConfigValidationManifestFolderNotFound = 2,
  UpdateConfigValidationManifestInvalid = 3,
  UpdateConfigValidationStageMissing = 4,
  UpdateConfigValidationStageIntegrityError = 5,
  UpdateConfigValidationManifestPointerCreateError = 6,
  UpdateConfigValidationManifestPointerCheckError = 7,
  UpdateConfigValidationTargetMismatch = 8,
  UpdateConfigValidationOutdatedManifestVersion = 9,
  UpdateConfigValidationUnspecifiedError = 10,
  // The signed bundle's checks, numbered apart from the ones above.
  UpdateConfigValidationNoUpdateKey = 20,
  UpdateConfigValidationNotSigned = 21,
  UpdateConfigValidationBadSignature = 22,
  UpdateConfigValidationDigestMismatch = 23,
  UpdateConfigValidationFileNotInManifest = 24,
  UpdateConfigValidationFileMissing = 25,
  UpdateConfigValidationStageNotProgram = 26,
} UpdateConfigValidation;

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* config);

// Reads and checks the manifest at `manifest_path` (log tag "Updater"):
// a path of at most 255 bytes below /ext or /bkp, a manifest of 1 to 2047
// bytes signed by the update key, version 1, this device's hardware target,
// a stage of 1 to 2 MiB whose CRC32 and SHA-256 are the manifest's and that
// starts with a vector table, and the folder's files as its list gives them.
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path);
const char* update_config_validation_get_error_str(UpdateConfigValidation value);

// Writes `manifest_path` into the pointer file, anew; false (and an Error
// line) when the manifest is missing, the path is one the boot cannot
// follow, or the file cannot be written whole.
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path);
