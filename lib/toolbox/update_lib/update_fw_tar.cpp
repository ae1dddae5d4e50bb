/*
 * Turns a tar on the storage into a checked, staged update and restarts the device into it.
 * update_fw_tar_stage removes earlier leftovers, marks the staging folder, and has stage_and_check
 * empty, fill and check it; the pointer file is written only after all checks pass. On failure the
 * folder goes first and the mark after it, so what cannot be removed now can still be found later.
 * The install calls stage into a folder beside the tar and then set the boot mode and reset. None
 * of them takes the update hold, so callers that could overlap have to take it themselves.
 */
#include "toolbox/update_lib/update_fw_tar.h"

#include <atomic>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_power.h"
#include "toolbox/path/path.h"
#include "toolbox/tar/tar_archive.h"
#include "toolbox/update_lib/update_config.h"
#include "toolbox/update_lib/update_leftovers.h"

#define TAG "UpdateFwTar"

namespace {

std::atomic<bool> update_held{false};

constexpr uint32_t kResetDelayMs = 100;

// A failure can leave some files already written; update_fw_tar_stage removes them, not this
// function.
UpdateFwTarStatus unpack(Storage* storage, const char* tar_path, const char* staging) {
  KOVA_LOG_D(TAG, "Unpacking TAR contents to: %s", staging);
  TarArchive* archive = tar_archive_alloc(storage);
  UpdateFwTarStatus status = UpdateFwTarStatusSuccess;
  // The mode follows from the path, so plain and compressed bundles go the same way.
  if (!tar_archive_open(archive, tar_path, tar_archive_get_mode_for_path(tar_path))) {
    KOVA_LOG_E(TAG, "Failed to open TAR file %s", tar_path);
    status = UpdateFwTarStatusErrorOpenTar;
  } else if (!tar_archive_unpack_to(archive, staging, nullptr)) {
    KOVA_LOG_E(TAG, "Failed to unpack TAR contents to %s", staging);
    status = UpdateFwTarStatusErrorUnpackTar;
  }
  tar_archive_free(archive);
  if (status != UpdateFwTarStatusSuccess) KOVA_LOG_E(TAG, "Failed to unpack update TAR.");
  return status;
}

UpdateFwTarStatus stage_and_check(UpdateConfig* config, const char* tar_path, const char* staging, const char* manifest,
                                  UpdateConfigValidation* validation) {
  Storage* storage = config->storage;
  // An old folder has to go first: a file left from another bundle would be missing from the new
  // list, and the check would end as FileNotInManifest.
  if (storage_dir_exists(storage, staging)) {
    KOVA_LOG_I(TAG, "Cleaning up directory recursively: %s", staging);
    storage_simply_remove_recursive(storage, staging);
  }
  KOVA_LOG_D(TAG, "Creating staging directory: %s", staging);
  if (!storage_simply_mkdir(storage, staging)) {
    KOVA_LOG_E(TAG, "Failed to create package directory: %s", staging);
    return UpdateFwTarStatusErrorCreateStagingDir;
  }
  const UpdateFwTarStatus unpacked = unpack(storage, tar_path, staging);
  if (unpacked != UpdateFwTarStatusSuccess) return unpacked;
  KOVA_LOG_D(TAG, "TAR unpacked successfully");
  KOVA_LOG_D(TAG, "Checking for manifest: %s", manifest);
  // Asked separately to give a missing manifest its own status; update_config_load would report it
  // as an invalid path.
  if (!storage_file_exists(storage, manifest)) {
    KOVA_LOG_E(TAG, "Manifest file not found: %s", manifest);
    return UpdateFwTarStatusErrorManifestNotFound;
  }
  KOVA_LOG_D(TAG, "Manifest found: %s", manifest);
  const UpdateConfigValidation valid = update_config_load(config, manifest);
  // Written only when the check ran. An earlier failure leaves the caller's value untouched, so
  // the caller should set it beforehand.
  if (validation != nullptr) *validation = valid;
  if (valid != UpdateConfigValidationOK) {
    KOVA_LOG_E(TAG, "Failed to load updater configuration: %s", update_config_validation_get_error_str(valid));
    return UpdateFwTarStatusErrorValidateManifest;
  }
  KOVA_LOG_D(TAG, "Updater configuration valid");
  if (!update_config_write_pointer_file(storage, manifest)) {
    KOVA_LOG_E(TAG, "Failed to write manifest path to pointer file.");
    return UpdateFwTarStatusErrorWritePointerFile;
  }
  return UpdateFwTarStatusSuccess;
}

}  // namespace

const char* update_fw_tar_status_get_error_str(UpdateFwTarStatus status) {
  switch (status) {
    case UpdateFwTarStatusSuccess: return "OK";
    case UpdateFwTarStatusErrorCreateStagingDir: return "Failed to create package directory for update.";
    case UpdateFwTarStatusErrorOpenTar:
    case UpdateFwTarStatusErrorUnpackTar: return "Failed to unpack update TAR.";
    case UpdateFwTarStatusErrorManifestNotFound: return "Manifest file not found";
    case UpdateFwTarStatusErrorValidateManifest: return "Update package validation failed";
    case UpdateFwTarStatusErrorWritePointerFile: return "Failed to finalize update configuration.";
    case UpdateFwTarStatusErrorNoCard: return "Memory card removed: the update was not staged.";
    default: return "Update failed";
  }
}

// Whatever `staging` held before is deleted, so it must be a folder that belongs to updates alone.
UpdateFwTarStatus update_fw_tar_stage(const char* tar_path, const char* staging, UpdateConfigValidation* validation) {
  kova_check(tar_path != nullptr && staging != nullptr);
  UpdateConfig* config = update_config_alloc();
  Storage* storage = config->storage;
  KovaStringPtr manifest(kova_string_alloc());
  path_concat(staging, UPDATE_MANIFEST_NAME, manifest.get());
  KOVA_LOG_D(TAG, "Final staging path: %s", staging);
  // What an earlier install left when the card went goes first.
  update_leftovers_remove_marked(storage);
  // Stands if the mark cannot be written; nothing is unpacked then, as an interrupted run would
  // leave a folder that no mark points to.
  UpdateFwTarStatus status = UpdateFwTarStatusErrorNoCard;
  if (update_leftovers_mark(storage, staging)) {
    status = stage_and_check(config, tar_path, staging, kova_string_get_cstr(manifest.get()), validation);
  }
  // A refused bundle leaves nothing on the card: none of its files may be
  // taken for trusted later. The mark stays while the folder does.
  if (status != UpdateFwTarStatusSuccess && status != UpdateFwTarStatusErrorCreateStagingDir &&
      storage_dir_exists(storage, staging)) {
    // Not reached when the folder could not be created, since nothing was unpacked into it.
    KOVA_LOG_I(TAG, "Cleaning up staging directory: %s", staging);
    storage_simply_remove_recursive(storage, staging);
  }
  // On success the folder stays but its mark must go, or the next cleanup of marked leftovers
  // would delete the staged update. After a failure the mark is lifted only once the folder is
  // gone.
  const bool staging_gone = status == UpdateFwTarStatusSuccess || !storage_dir_exists(storage, staging);
  const bool unmarked = staging_gone && update_leftovers_unmark(storage);
  // Whatever a check said, a card that stopped answering is why it failed.
  if ((status != UpdateFwTarStatusSuccess || !unmarked) && storage_sd_status(storage, "/ext") != FSE_OK) {
    // Replaces the earlier status: a digest mismatch with the card gone is returned as NoCard,
    // while `validation` keeps what the check wrote.
    KOVA_LOG_E(TAG, "The memory card is gone: the staging folder %s goes once it is back", staging);
    status = UpdateFwTarStatusErrorNoCard;
  } else if (!unmarked && status == UpdateFwTarStatusSuccess) {
    // An update whose mark remains is not reported as staged, so the install does not reboot into
    // a folder due for removal.
    status = UpdateFwTarStatusErrorUnknown;
  }
  update_config_free(config);
  return status;
}

UpdateFwTarStatus update_fw_tar_install(const char* tar_path) {
  return update_fw_tar_install_with_result(tar_path, nullptr);
}

UpdateFwTarStatus update_fw_tar_install_with_result(const char* tar_path, UpdateConfigValidation* validation) {
  kova_check(tar_path != nullptr);
  KOVA_LOG_D(TAG, "Installing update bundle from: %s", tar_path);
  KovaStringPtr staging(kova_string_alloc());
  // The folder lies beside the tar: "/ext/a/b.tar" is staged in "/ext/a/update".
  path_extract_dirname(tar_path, staging.get());
  path_append(staging.get(), "update");
  const UpdateFwTarStatus status = update_fw_tar_stage(tar_path, kova_string_get_cstr(staging.get()), validation);
  if (status == UpdateFwTarStatusSuccess) {
    // Set only after staging has succeeded, so a refused bundle leaves the boot mode alone and its
    // status goes back to the caller.
    kova_hal_nvm_set_boot_mode(KovaHalNvmBootModeUpdate);
    KOVA_LOG_D(TAG, "Boot mode set to Update. Rebooting...");
    kova_delay_ms(kResetDelayMs);
    kova_hal_power_reset();
  }
  return status;
}

// The exchange returns the old value: the first caller sees false and gets true, a second sees
// true and gets false at once, without waiting.
bool update_hold_take(void) { return !update_held.exchange(true); }

// Does not check who holds it, so only the caller whose take returned true may call this.
void update_hold_give(void) { update_held.store(false); }
