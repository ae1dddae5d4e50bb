#include "toolbox/update_lib/update_manifest.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <string_view>

#include "kova/core/check.h"
#include "kova/core/memmgr.h"
#include "toolbox/path/path.h"

namespace {

struct PathKey {
  const char* key;
  KovaString* UpdateManifest::*field;
};

constexpr PathKey kPathKeys[] = {
    {"updater_stage", &UpdateManifest::updater_stage},
    {"updater_resources", &UpdateManifest::updater_resources},
    {"updater_sil_fw", &UpdateManifest::updater_sil_fw},
    {"updater_sil_radio_fw", &UpdateManifest::updater_sil_radio_fw},
    {"updater_dfu", &UpdateManifest::updater_dfu},
};

// A JSON number as an unsigned 32-bit value: missing or not a number reads
// as 0; a number that has no such value (negative, fractional, too big)
// makes the manifest invalid rather than some other value.
bool read_number(const cJSON* root, const char* key, uint32_t* out) {
  const cJSON* item = cJSON_GetObjectItem(root, key);
  *out = 0;
  if (!cJSON_IsNumber(item)) return true;
  const double value = item->valuedouble;
  if (!std::isfinite(value) || value < 0 || value > 4294967295.0 || std::floor(value) != value) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

void read_text(const cJSON* root, const char* key, KovaString* out) {
  const cJSON* item = cJSON_GetObjectItem(root, key);
  kova_string_set_str(out, cJSON_IsString(item) ? item->valuestring : "");
}

// A payload lies inside the manifest's folder: no leading separator and no
// ".." component. Both separators count, as the file system takes both.
bool path_stays_inside(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return false;
  while (!path.empty()) {
    const size_t end = path.find_first_of("/\\");
    if (path.substr(0, end) == "..") return false;
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end + 1);
  }
  return true;
}

}  // namespace

UpdateManifest* updater_manifest_alloc(void) {
  auto* manifest = static_cast<UpdateManifest*>(malloc(sizeof(UpdateManifest)));
  *manifest = UpdateManifest{};
  for (const PathKey& p : kPathKeys) manifest->*p.field = kova_string_alloc();
  manifest->update_name = kova_string_alloc();
  return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
  if (manifest == nullptr) return;
  for (const PathKey& p : kPathKeys) kova_string_free(manifest->*p.field);
  kova_string_free(manifest->update_name);
  free(manifest);
}

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size) {
  kova_check(manifest != nullptr);
  kova_check(json != nullptr && size > 0);
  cJSON* root = cJSON_ParseWithLength(json, size);
  if (root == nullptr) return false;
  bool ok = read_number(root, "version", &manifest->version) && read_number(root, "target", &manifest->target) &&
            read_number(root, "updater_stage_crc32", &manifest->updater_stage_crc32);
  for (const PathKey& p : kPathKeys) {
    read_text(root, p.key, manifest->*p.field);
    ok = ok && path_stays_inside(kova_string_get_cstr(manifest->*p.field));
  }
  read_text(root, "update_name", manifest->update_name);
  cJSON_Delete(root);
  return ok;
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
  kova_check(manifest != nullptr && file != nullptr);
  const uint64_t size = storage_file_size(file);
  // The heap crashes rather than fail: a file too big for it is refused first.
  if (size == 0 || size >= memmgr_heap_get_max_free_block()) return false;
  auto* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  const size_t got = storage_file_read(file, text, static_cast<size_t>(size));
  text[got] = 0;
  const bool ok = got == size && updater_manifest_init_from_memory(manifest, text, got);
  free(text);
  return ok;
}

void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
  kova_check(manifest != nullptr && prefix != nullptr);
  for (const PathKey& p : kPathKeys) {
    KovaString* path = manifest->*p.field;
    if (kova_string_empty(path)) continue;
    KovaString* joined = kova_string_alloc_set_str(prefix);
    path_append(joined, kova_string_get_cstr(path));
    kova_string_move(path, joined);
  }
}

KovaString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath field) {
  kova_check(manifest != nullptr);
  return field < sizeof kPathKeys / sizeof kPathKeys[0] ? manifest->*kPathKeys[field].field : nullptr;
}

uint32_t updater_manifest_get_target(const UpdateManifest* manifest) {
  kova_check(manifest != nullptr);
  return manifest->target;
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) {
  kova_check(manifest != nullptr);
  return manifest->version;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
  kova_check(manifest != nullptr);
  return manifest->updater_stage_crc32;
}
