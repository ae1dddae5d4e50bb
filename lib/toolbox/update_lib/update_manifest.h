// The update manifest "update.json": the stage program and the other
// payloads of an update bundle, the hardware target it is for and the
// stage's CRC32. Also the limits of the boot-time update path, which the
// checks before a reboot hold to as well.
//
// Keys that are missing or of another JSON type take their defaults (0,
// ""). A manifest is refused (init gives false) when it is not JSON, when a
// number is not a whole number from 0 to 4294967295, or when a path is
// absolute or has a ".." component: the paths name files inside the
// manifest's own folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/string.h"
#include "storage.h"

// What the boot-time update path reads: the pointer file's text (the
// manifest's path), the manifest and the stage program, each in bytes.
constexpr size_t kUpdatePointerPathMaxSize = 255;
constexpr size_t kUpdateManifestMaxSize = 2047;
constexpr size_t kUpdateStageMaxSize = 0x200000;

#define UPDATE_POINTER_FILE_PATH "/ext/.sys_update.txt"
#define UPDATE_MANIFEST_NAME "update.json"

typedef struct {
  uint32_t version;
  uint32_t updater_stage_crc32;
  KovaString* updater_stage;
  KovaString* updater_resources;
  KovaString* updater_sil_fw;
  KovaString* updater_sil_radio_fw;
  KovaString* updater_dfu;
  KovaString* update_name;
  uint32_t target;  // whole: a target of 308 is not 52
} UpdateManifest;

typedef enum : uint8_t {
  UpdateManifestPathStage = 0,
  UpdateManifestPathResources = 1,
  UpdateManifestPath917 = 2,
  UpdateManifestPath917Radio = 3,
  UpdateManifestPathDfu = 4,
} UpdateManifestPath;

// Empty texts, numbers 0.
UpdateManifest* updater_manifest_alloc(void);
// Null is ignored.
void updater_manifest_free(UpdateManifest* manifest);

// Fills every field from `size` bytes of JSON (no terminator needed).
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size);
// Reads the whole open file and parses it; an empty file, a short read or
// no memory for it give false.
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
// Each path field that is not empty becomes `prefix` "/" path.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);

// Null for an unknown field.
KovaString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath field);
uint32_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);
