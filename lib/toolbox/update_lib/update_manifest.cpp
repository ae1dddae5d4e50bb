/*
 * Turns the JSON of a manifest into an UpdateManifest, and the text of a file list into one
 * callback per line. The strings come from the alloc function, so alloc goes before init and free
 * comes last. Init bounds the nesting, parses, fills the fields and deletes the JSON tree; after a
 * refusal the manifest may be partly filled and its fields mean nothing. Prefixing comes after
 * init, because init refuses absolute paths. Both readers share the same path and digest checks.
 */
#include "toolbox/update_lib/update_manifest.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <string_view>

#include "kova/core/check.h"
#include "kova/core/memmgr.h"
#include "toolbox/json_depth/json_depth.h"
#include "toolbox/path/path.h"

namespace {

// A manifest is one object of plain values; it is parsed on the small stack
// of a console command or of the boot path, so deeper nesting is refused
// before the recursive parser sees it.
constexpr int kMaxDepth = 8;

struct PathKey {
  const char* key;
  KovaString* UpdateManifest::*field;
};

// The order is that of UpdateManifestPath, which indexes this table: value 2 gives updater_sil_fw.
// The file list's path is not in it, so the init and prefix functions handle that field on its own
// after their loops.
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
  // cJSON matches keys here without regard to case, so "Version" is found as well as "version".
  const cJSON* item = cJSON_GetObjectItem(root, key);
  *out = 0;
  if (!cJSON_IsNumber(item)) return true;
  const double value = item->valuedouble;
  // The range is tested before the cast, since converting a double outside the range of uint32_t
  // is undefined. 4294967295 passes, while 1.5, -1 and an infinite value are refused.
  if (!std::isfinite(value) || value < 0 || value > 4294967295.0 || std::floor(value) != value) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// The field is written even when the key is missing, so a manifest used twice keeps no text from
// the first JSON.
void read_text(const cJSON* root, const char* key, KovaString* out) {
  const cJSON* item = cJSON_GetObjectItem(root, key);
  kova_string_set_str(out, cJSON_IsString(item) ? item->valuestring : "");
}

// A payload lies inside the manifest's folder: no leading separator and no
// ".." component. Both separators count, as the file system takes both.
bool path_stays_inside(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return false;
  // One component is taken per turn: "a/../b" passes "a", then meets ".." and fails. Only a whole
  // component counts, so "a..b" passes, and so does an empty path, which stands for a payload not
  // given.
  while (!path.empty()) {
    const size_t end = path.find_first_of("/\\");
    if (path.substr(0, end) == "..") return false;
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end + 1);
  }
  return true;
}

// An empty text (no digest given) or 64 hex digits.
bool digest_text_valid(const KovaString* text) {
  // The bytes are decoded only to test the text and then dropped; the manifest keeps the hex form.
  uint8_t digest[kUpdateDigestSize];
  return kova_string_empty(text) || updater_digest_from_hex(kova_string_get_cstr(text), kova_string_size(text), digest);
}

constexpr KovaString* UpdateManifest::*kDigestFields[] = {&UpdateManifest::updater_stage_sha256,
                                                          &UpdateManifest::updater_files_sha256};

// The result is signed so that -1 can mark a character that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UpdateManifest* updater_manifest_alloc(void) {
  auto* manifest = static_cast<UpdateManifest*>(malloc(sizeof(UpdateManifest)));
  *manifest = UpdateManifest{};
  // Each string field needs its own alloc here and its free in updater_manifest_free; a new path
  // field gets both through kPathKeys, any other needs a line in each function.
  for (const PathKey& p : kPathKeys) manifest->*p.field = kova_string_alloc();
  manifest->update_name = kova_string_alloc();
  manifest->updater_stage_sha256 = kova_string_alloc();
  manifest->updater_files = kova_string_alloc();
  manifest->updater_files_sha256 = kova_string_alloc();
  return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
  if (manifest == nullptr) return;
  for (const PathKey& p : kPathKeys) kova_string_free(manifest->*p.field);
  kova_string_free(manifest->update_name);
  kova_string_free(manifest->updater_stage_sha256);
  kova_string_free(manifest->updater_files);
  kova_string_free(manifest->updater_files_sha256);
  free(manifest);
}

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size) {
  kova_check(manifest != nullptr);
  kova_check(json != nullptr && size > 0);
  if (!json_depth_fits(json, size, kMaxDepth)) return false;
  cJSON* root = cJSON_ParseWithLength(json, size);
  if (root == nullptr) return false;
  // The chain stops at the first bad number, leaving the later ones as they were before the call.
  bool ok = read_number(root, "version", &manifest->version) && read_number(root, "target", &manifest->target) &&
            read_number(root, "updater_stage_crc32", &manifest->updater_stage_crc32);
  // A failure only clears `ok` from here on, with no early return, so that the tree is always
  // deleted below.
  for (const PathKey& p : kPathKeys) {
    read_text(root, p.key, manifest->*p.field);
    ok = ok && path_stays_inside(kova_string_get_cstr(manifest->*p.field));
  }
  read_text(root, "update_name", manifest->update_name);
  read_text(root, "updater_files", manifest->updater_files);
  ok = ok && path_stays_inside(kova_string_get_cstr(manifest->updater_files));
  read_text(root, "updater_stage_sha256", manifest->updater_stage_sha256);
  read_text(root, "updater_files_sha256", manifest->updater_files_sha256);
  for (KovaString* UpdateManifest::*field : kDigestFields) ok = ok && digest_text_valid(manifest->*field);
  cJSON_Delete(root);
  return ok;
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
  kova_check(manifest != nullptr && file != nullptr);
  const uint64_t size = storage_file_size(file);
  // The heap crashes rather than fail: a file too big for it is refused first.
  if (size == 0 || size >= memmgr_heap_get_max_free_block()) return false;
  // The extra byte is for the terminator. It still fits the largest free block, because a size
  // equal to that block was refused above.
  auto* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  const size_t got = storage_file_read(file, text, static_cast<size_t>(size));
  text[got] = 0;
  // A short read is caught before parsing. As the size is not 0, a full read also meets the
  // parser's check that there is at least one byte.
  const bool ok = got == size && updater_manifest_init_from_memory(manifest, text, got);
  free(text);
  return ok;
}

// Call it once per init: a second call would put the prefix in front of the paths already joined.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
  kova_check(manifest != nullptr && prefix != nullptr);
  auto prefix_one = [prefix](KovaString* path) {
    // An empty path stays empty; joined, a payload that was not given would look like the folder
    // itself.
    if (kova_string_empty(path)) return;
    KovaString* joined = kova_string_alloc_set_str(prefix);
    path_append(joined, kova_string_get_cstr(path));
    kova_string_move(path, joined);
  };
  for (const PathKey& p : kPathKeys) prefix_one(manifest->*p.field);
  prefix_one(manifest->updater_files);
}

// The string returned is the manifest's own, so it must not be used after updater_manifest_free.
KovaString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath field) {
  kova_check(manifest != nullptr);
  return field < sizeof kPathKeys / sizeof kPathKeys[0] ? manifest->*kPathKeys[field].field : nullptr;
}

// For this and the next two getters, 0 may also mean that the key was missing or not a number.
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

// On a bad digit the bytes before it are already written, so `digest` counts only when the result
// is true.
bool updater_digest_from_hex(const char* hex, size_t size, uint8_t digest[kUpdateDigestSize]) {
  kova_check(hex != nullptr && digest != nullptr);
  if (size != 2 * kUpdateDigestSize) return false;
  for (size_t i = 0; i < kUpdateDigestSize; ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "aF" gives 10 << 4 | 15 = 175.
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// Entries are handed out as they are read, so `entry` may have run for many lines before a later
// one is refused. What it gathered counts only once this returns true. An empty list gives true
// with no call.
bool updater_files_list_parse(const char* text, size_t size, UpdateFilesListEntry entry, void* context) {
  kova_check(entry != nullptr && (text != nullptr || size == 0));
  std::string_view rest(text, size);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // A last line without its line feed is refused, so a list cut in the middle of a path does not
    // pass with a shortened name.
    if (end == std::string_view::npos) return false;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // sha256sum's two forms: "HEX  PATH" (text) and "HEX *PATH" (binary).
    constexpr size_t kHex = 2 * kUpdateDigestSize;
    // 67 bytes are the least: 64 digits, two separators and one byte of path. The size is tested
    // first because the separators are read at 64 and 65.
    if (line.size() < kHex + 3 || line[kHex] != ' ' || (line[kHex + 1] != ' ' && line[kHex + 1] != '*')) return false;
    uint8_t digest[kUpdateDigestSize];
    if (!updater_digest_from_hex(line.data(), kHex, digest)) return false;
    std::string_view path = line.substr(kHex + 2);
    // The prefix goes before the checks, so they see the path as `entry` gets it: "./" becomes
    // empty and ".//a" becomes "/a", and both are refused.
    if (path.substr(0, 2) == "./") path.remove_prefix(2);
    if (path.empty() || path.find('\0') != std::string_view::npos || path.find('\r') != std::string_view::npos ||
        !path_stays_inside(path)) {
      return false;
    }
    // `path` points into the caller's text and `digest` is reused for the next line, so `entry`
    // must copy what it wants to keep.
    if (!entry(path.data(), path.size(), digest, context)) return false;
  }
  return true;
}
