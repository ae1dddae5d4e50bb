// Installing an update bundle: a tar archive with "update.json" at its root
// and the payloads it names. The bundle is unpacked into the folder "update"
// beside it (removed first when it exists), checked (update_config.h), and
// the device restarts into the boot-time update path. A bundle that fails
// its checks is removed from the staging folder again.
#pragma once

#include <cstdint>

#include "toolbox/update_lib/update_config.h"

typedef enum : uint8_t {
  UpdateFwTarStatusSuccess = 0,  // never returned: the device resets
  UpdateFwTarStatusErrorCreateStagingDir = 1,
  UpdateFwTarStatusErrorOpenTar = 2,
  UpdateFwTarStatusErrorUnpackTar = 3,
  UpdateFwTarStatusErrorManifestNotFound = 4,
  UpdateFwTarStatusErrorValidateManifest = 5,
  UpdateFwTarStatusErrorWritePointerFile = 6,
  UpdateFwTarStatusErrorUnknown = 7,
  // The memory card stopped answering (pulled) during the install.
  UpdateFwTarStatusErrorNoCard = 8,
} UpdateFwTarStatus;

// What a failed install tells its user, as the upload API answers it; for
// a refused manifest the check's text follows it (": " and the text).
const char* update_fw_tar_status_get_error_str(UpdateFwTarStatus status);

// Blocks the calling thread for the whole unpacking (log tag "UpdateFwTar");
// returns only on failure. The boot mode changes only once the pointer file
// is written, so a failed install never reboots into the update path.
UpdateFwTarStatus update_fw_tar_install(const char* tar_path);
// The same, with the manifest check's result in `validation` (may be null)
// when it ran, so a caller can say which check refused the bundle.
UpdateFwTarStatus update_fw_tar_install_with_result(const char* tar_path, UpdateConfigValidation* validation);

// The install without its restart: the bundle unpacked into `staging`
// (removed first), its manifest checked and the pointer file written; the
// boot mode is the caller's. `validation` (may be null) gets the manifest
// check's result. A failed install leaves no staging folder: one it cannot
// remove (the card was pulled) stays marked, and goes at the next install
// or the next start (update_leftovers.h).
UpdateFwTarStatus update_fw_tar_stage(const char* tar_path, const char* staging, UpdateConfigValidation* validation);

// One update operation at a time (an upload, a download or an install of a
// bundle): taken before the first byte of the archive is written and given
// back when the operation ends. False when another one holds it.
bool update_hold_take(void);
void update_hold_give(void);
