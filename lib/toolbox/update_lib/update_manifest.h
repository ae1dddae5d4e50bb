// The update manifest "update.json": the stage program and the other
// payloads of an update bundle, the hardware target it is for and the
// stage's CRC32. Also the limits of the boot-time update path, which the
// checks before a reboot hold to as well.
//
// A bundle is trusted through its manifest: the manifest carries the
// stage's SHA-256 and names the file list ("updater_files", lines of
// `sha256sum`: "HEX  PATH") with its SHA-256, which gives every other file
// of the bundle its digest; the manifest itself is signed, its signature
// in the file of the manifest's name and ".sig" (update_verify.h). The
// list is a file of its own because the boot path reads at most 2047 bytes
// of manifest.
//
// Keys that are missing or of another JSON type take their defaults (0,
// ""). A manifest is refused (init gives false) when it is not JSON, when a
// number is not a whole number from 0 to 4294967295, when a digest is
// neither empty nor 64 hexadecimal digits, or when a path is absolute or has
// a ".." component: the paths name files inside the manifest's own folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/string.h"
#include "storage/client/storage.h"

// What the boot-time update path reads: the pointer file's text (the
// manifest's path), the manifest and the stage program, each in bytes.
constexpr size_t kUpdatePointerPathMaxSize = 255;
constexpr size_t kUpdateManifestMaxSize = 2047;
constexpr size_t kUpdateStageMaxSize = 0x200000;
// The file list: a bundle of thousands of files, never more than the heap.
constexpr size_t kUpdateFilesListMaxSize = 262144;
constexpr size_t kUpdateDigestSize = 32;  // SHA-256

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
  // The SHA-256 of the stage and of the file list, as 64 hex digits ("" when
  // missing), and the file list's path.
  KovaString* updater_stage_sha256;
  KovaString* updater_files;
  KovaString* updater_files_sha256;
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
// Each path field that is not empty (the file list's too) becomes `prefix`
// "/" path.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);

// Null for an unknown field.
KovaString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath field);
uint32_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);

// 64 hexadecimal digits (either case) into 32 bytes; false for anything else.
bool updater_digest_from_hex(const char* hex, size_t size, uint8_t digest[kUpdateDigestSize]);

// One line of the file list: the path (inside the manifest's folder, a
// leading "./" dropped, not terminated) and its digest.
typedef bool (*UpdateFilesListEntry)(const char* path, size_t path_size, const uint8_t digest[kUpdateDigestSize],
                                     void* context);
// Reads the file list's `size` bytes, "HEX  PATH" or "HEX *PATH" a line, each
// ended by a line feed, calling `entry` for each; false at the first line
// that is not of that form, names a path outside the folder, or that `entry`
// refuses.
bool updater_files_list_parse(const char* text, size_t size, UpdateFilesListEntry entry, void* context);
