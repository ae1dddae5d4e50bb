// Installing an update bundle: a tar archive with "update.json" at its root
// and the payloads it names. The bundle is unpacked into the folder "update"
// beside it (removed first when it exists), checked (update_config.h), and
// the device restarts into the boot-time update path.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  UpdateFwTarStatusSuccess = 0,  // never returned: the device resets
  UpdateFwTarStatusErrorCreateStagingDir = 1,
  UpdateFwTarStatusErrorOpenTar = 2,
  UpdateFwTarStatusErrorUnpackTar = 3,
  UpdateFwTarStatusErrorManifestNotFound = 4,
  UpdateFwTarStatusErrorValidateManifest = 5,
  UpdateFwTarStatusErrorWritePointerFile = 6,
  UpdateFwTarStatusErrorUnknown = 7,
} UpdateFwTarStatus;

// Blocks the calling thread for the whole unpacking (log tag "UpdateFwTar");
// returns only on failure. The boot mode changes only once the pointer file
// is written, so a failed install never reboots into the update path.
UpdateFwTarStatus update_fw_tar_install(const char* tar_path);
