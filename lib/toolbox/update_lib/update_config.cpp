#include "toolbox/update_lib/update_config.h"

#include <cstring>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_version.h"
#include "toolbox/crc32_calc/crc32_calc_file.h"
#include "toolbox/path/path.h"

#define TAG "Updater"

namespace {

constexpr uint32_t kManifestVersion = 1;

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

bool starts_partition(const char* path, const char* partition) {
  const size_t n = std::strlen(partition);
  return std::strncmp(path, partition, n) == 0 && path[n] == '/';
}

// The boot-time path reads the pointer file's 1 to 255 bytes and follows
// only paths on the card's two partitions.
bool boot_can_follow(const char* path) {
  const size_t size = std::strlen(path);
  return size > 0 && size <= kUpdatePointerPathMaxSize &&
         (starts_partition(path, "/ext") || starts_partition(path, "/bkp"));
}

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
  if (size == 0 || size > kUpdateStageMaxSize) {
    storage_file_close(config->file);
    KOVA_LOG_E(TAG, "Stage %s is %llu bytes; the boot loads 1 to %zu", stage, static_cast<unsigned long long>(size),
               kUpdateStageMaxSize);
    return UpdateConfigValidationStageIntegrityError;
  }
  const uint32_t crc = crc32_calc_file(config->file, nullptr, nullptr);
  const bool read_whole = storage_file_tell(config->file) == size;
  storage_file_close(config->file);
  const uint32_t expected = updater_manifest_get_updater_stage_crc32(config->config);
  if (!read_whole || crc != expected) {
    KOVA_LOG_E(TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage, static_cast<unsigned long>(expected),
               static_cast<unsigned long>(crc));
    return UpdateConfigValidationStageIntegrityError;
  }
  return UpdateConfigValidationOK;
}

}  // namespace

UpdateConfig* update_config_alloc(void) {
  auto* config = static_cast<UpdateConfig*>(malloc(sizeof(UpdateConfig)));
  config->storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  config->file = storage_file_alloc(config->storage);
  config->config = updater_manifest_alloc();
  return config;
}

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
  const uint64_t size = storage_file_size(config->file);
  if (size > kUpdateManifestMaxSize) {
    storage_file_close(config->file);
    KOVA_LOG_E(TAG, "Manifest '%s' is %llu bytes; the boot reads at most %zu", manifest_path,
               static_cast<unsigned long long>(size), kUpdateManifestMaxSize);
    return UpdateConfigValidationManifestInvalid;
  }
  if (!updater_manifest_init_from_file(config->config, config->file)) {
    storage_file_close(config->file);
    KOVA_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
    return UpdateConfigValidationManifestInvalid;
  }
  storage_file_close(config->file);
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
  if (target != device) {
    KOVA_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'", static_cast<unsigned>(target),
               static_cast<unsigned>(device));
    return UpdateConfigValidationTargetMismatch;
  }
  return check_stage(config);
}

const char* update_config_validation_get_error_str(UpdateConfigValidation value) {
  return value < sizeof kValidationTexts / sizeof kValidationTexts[0] ? kValidationTexts[value] : "Unknown error code";
}

bool update_config_write_pointer_file(Storage* storage, const char* manifest_path) {
  kova_check(storage != nullptr && manifest_path != nullptr);
  KOVA_LOG_D(TAG, "Saving '%s' to pointer file", manifest_path);
  if (!storage_file_exists(storage, manifest_path)) {
    KOVA_LOG_E(TAG, "Manifest path '%s' does not exist", manifest_path);
    return false;
  }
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
    ok = storage_file_write(file, manifest_path, size) == size;
    if (!ok) {
      KOVA_LOG_E(TAG, "Failed to write to pointer file %s: %s", UPDATE_POINTER_FILE_PATH,
                 storage_file_get_error_desc(file));
    }
  }
  if (storage_file_is_open(file)) ok = storage_file_close(file) && ok;
  storage_file_free(file);
  return ok;
}
