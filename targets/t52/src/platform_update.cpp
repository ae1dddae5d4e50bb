#include "src/platform_update.h"

#include <cstring>
#include <string_view>

#include "fatfs.h"
#include "fatfs/sd_fatfs_driver.h"
#include "kova/core/check.h"
#include "kova/core/memmgr.h"
#include "kova/core/string.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "kova_hal/kova_hal_memory.h"
#include "kova_hal/kova_hal_mpu.h"
#include "kova_hal/kova_hal_sdmmc.h"
#include "kova_hal/kova_hal_version.h"
#include "toolbox/crc32_calc/crc32_calc.h"
#include "toolbox/digest/sha256_calc.h"
#include "toolbox/update_lib/update_manifest.h"
#include "toolbox/update_lib/update_verify.h"

// Nothing here logs: the log is not set up before the kernel. Each step
// that fails ends the path, and main resets into a normal boot.
//
// The card is removable: what the installer checked may have changed since,
// so the manifest's signature and target, the stage's digest and its vector
// table are checked again here, on the bytes that are run.

namespace {

constexpr size_t kMountPointSize = 256;
constexpr const char* kPointerFile = "1:/.sys_update.txt";

struct Volume {
  FATFS fs;
  char mount_point[kMountPointSize];
};

Volume* g_volumes[2];

void platform_boot_update_sys_init() {
  kova_hal_mpu_init();
  kova_hal_clock_init();
  kova_hal_interrupt_init();
  kova_hal_sdmmc_init(false);
  for (uint8_t i = 0; i < 2; ++i) {
    g_volumes[i] = static_cast<Volume*>(malloc(sizeof(Volume)));
    fatfs_init(g_volumes[i]->mount_point, i);
  }
}

void platform_boot_update_sys_deinit(bool mounted) {
  for (int i = 1; i >= 0; --i) {
    if (mounted) f_mount(nullptr, g_volumes[i]->mount_point, 0);
    free(g_volumes[i]);
    g_volumes[i] = nullptr;
  }
}

bool platform_boot_update_mount_fs() {
  if (!kova_hal_sdmmc_init_card()) return false;
  for (Volume* volume : g_volumes) {
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    if (f_mount(&volume->fs, volume->mount_point, 1) != FR_OK ||
        f_getfree(volume->mount_point, &free_clusters, &fs) != FR_OK) {
      return false;
    }
  }
  return true;
}

// A whole file of 1 to `max_size` bytes into a new heap block (terminated),
// or null. The heap crashes rather than fail, so the size is checked first.
char* read_whole(const char* path, size_t max_size, size_t* size) {
  FIL file{};
  if (f_open(&file, path, FA_READ | FA_OPEN_EXISTING) != FR_OK) return nullptr;
  const FSIZE_t length = f_size(&file);
  char* bytes = nullptr;
  if (length >= 1 && length <= max_size && length < memmgr_heap_get_max_free_block()) {
    bytes = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    UINT got = 0;
    if (f_read(&file, bytes, static_cast<UINT>(length), &got) != FR_OK || got != length) {
      free(bytes);
      bytes = nullptr;
    } else {
      bytes[got] = 0;
      *size = got;
    }
  }
  f_close(&file);
  return bytes;
}

// The storage path of the manifest, on the card's partitions: "/ext/..."
// is volume 1, "/bkp/..." volume 0. Only the whole first component counts
// ("/extra" is neither), and nothing else can be followed.
KovaString* platform_boot_read_manifest_path() {
  size_t size = 0;
  char* text = read_whole(kPointerFile, kUpdatePointerPathMaxSize, &size);
  if (text == nullptr) return nullptr;
  const std::string_view path(text, size);
  KovaString* result = nullptr;
  for (const auto& [partition, volume] : {std::pair{"/ext", "1:/"}, std::pair{"/bkp", "0:/"}}) {
    if (path.substr(0, 4) == partition && (path.size() == 4 || path[4] == '/')) {
      result = kova_string_alloc_set_str(volume);
      kova_string_cat_str(result, text + 4);  // the doubled "/" is one separator to FatFs
    }
  }
  free(text);
  return result;
}

// The manifest's bytes signed by the update key in OTP.
bool platform_boot_manifest_signed(const KovaString* path, const char* json, size_t size) {
  KovaString* signature_path = kova_string_alloc_set(path);
  kova_string_cat_str(signature_path, UPDATE_SIGNATURE_SUFFIX);
  size_t signature_size = 0;
  char* signature = read_whole(kova_string_get_cstr(signature_path), kUpdateSignatureMaxSize, &signature_size);
  kova_string_free(signature_path);
  if (signature == nullptr) return false;
  const bool ok = update_verify_manifest(json, size, signature, signature_size) == UpdateVerifyOK;
  free(signature);
  return ok;
}

UpdateManifest* platform_boot_load_update_config(const KovaString* path) {
  size_t size = 0;
  char* json = read_whole(kova_string_get_cstr(path), kUpdateManifestMaxSize, &size);
  if (json == nullptr) return nullptr;
  if (!platform_boot_manifest_signed(path, json, size)) {
    free(json);
    return nullptr;
  }
  UpdateManifest* manifest = updater_manifest_alloc();
  // Another bundle of the same key, put on the card since, may be for
  // another device.
  const bool ok = updater_manifest_init_from_memory(manifest, json, size) &&
                  updater_manifest_get_target(manifest) == kova_hal_version_get_hw_target();
  free(json);
  if (!ok) {
    updater_manifest_free(manifest);
    return nullptr;
  }
  return manifest;
}

bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, uint8_t** buffer, size_t* size) {
  const KovaString* stage = updater_manifest_get_path(manifest, UpdateManifestPathStage);
  if (kova_string_empty(stage)) return false;
  char* bytes = read_whole(kova_string_get_cstr(stage), kUpdateStageMaxSize, size);
  if (bytes == nullptr) return false;
  uint8_t want[kUpdateDigestSize];
  uint8_t got[SHA256_CALC_DIGEST_SIZE];
  const KovaString* digest = manifest->updater_stage_sha256;
  bool ok = crc32_calc_buffer(0, bytes, *size) == updater_manifest_get_updater_stage_crc32(manifest) &&
            updater_digest_from_hex(kova_string_get_cstr(digest), kova_string_size(digest), want);
  if (ok) {
    sha256_calc_buffer(bytes, *size, got);
    ok = std::memcmp(want, got, sizeof got) == 0;
  }
  // A stage that is no program would lock the core up at the jump.
  if (!ok || !update_verify_vector_table(reinterpret_cast<const uint8_t*>(bytes), *size, *size)) {
    free(bytes);
    return false;
  }
  *buffer = reinterpret_cast<uint8_t*>(bytes);
  return true;
}

[[noreturn]] void platform_boot_jump_to_stage(const uint8_t* buffer, size_t size) {
  // The copy overwrites this firmware's RAM, its vectors and handlers with
  // it: no interrupt may run from here on (the jump does not return).
  kova_hal_cortex_disable_irq();
  kova_hal_memory_copy_to_sram(buffer, size);
  kova_hal_cortex_jump(KovaHalCortexJumpSRAM);
}

void platform_boot_exec_update(KovaString** manifest_path, bool* mounted) {
  *mounted = platform_boot_update_mount_fs();
  if (!*mounted) return;
  *manifest_path = platform_boot_read_manifest_path();
  if (*manifest_path == nullptr) return;
  UpdateManifest* manifest = platform_boot_load_update_config(*manifest_path);
  if (manifest == nullptr) return;
  KovaString* folder = kova_string_alloc_set(*manifest_path);
  kova_string_left(folder, kova_string_search_rchar(folder, '/', 0));
  updater_manifest_prefix_paths(manifest, kova_string_get_cstr(folder));
  kova_string_free(folder);
  uint8_t* stage = nullptr;
  size_t size = 0;
  if (platform_boot_load_and_verify_stage(manifest, &stage, &size)) {
    platform_boot_jump_to_stage(stage, size);
  }
  updater_manifest_free(manifest);
}

}  // namespace

void platform_boot_to_update(void) {
  platform_boot_update_sys_init();
  KovaString* manifest_path = nullptr;
  bool mounted = false;
  platform_boot_exec_update(&manifest_path, &mounted);
  platform_boot_update_sys_deinit(mounted);
  if (manifest_path != nullptr) kova_string_free(manifest_path);
}
