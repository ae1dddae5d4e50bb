// Checking an update before the reboot: the manifest against this device,
// the stage program on the card, and the pointer file "/ext/.sys_update.txt"
// that tells the boot-time update path which manifest to follow (its text
// is the manifest's path, without a line end).
//
// A manifest that passes here is one the boot-time path takes: its path,
// its size and the stage's size keep to that path's limits
// (update_manifest.h), so an accepted update never ends in a normal boot.
#pragma once

#include <cstdint>

#include "storage.h"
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
} UpdateConfigValidation;

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* config);

// Reads and checks the manifest at `manifest_path` (log tag "Updater"):
// a path of at most 255 bytes below /ext or /bkp, a manifest of 1 to 2047
// bytes, version 1, this device's hardware target, a stage of 1 to 2 MiB
// whose CRC32 is the manifest's.
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path);
const char* update_config_validation_get_error_str(UpdateConfigValidation value);

// Writes `manifest_path` into the pointer file, anew; false (and an Error
// line) when the manifest is missing, the path is one the boot cannot
// follow, or the file cannot be written whole.
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path);
