/*
 * Picks the update for one channel and hardware target out of the JSON directory and decides
 * whether an offered version lies above the running one. A file's text goes through
 * update_checker_json_parse_file, which caps its size and reads it whole, to
 * update_checker_json_parse, which finds the channel, walks its versions and copies four strings
 * into the caller's ParseUpdateJson. The cJSON tree lives only during that call, so the texts are
 * copied before it ends. The version comparison stands apart and works on two plain texts.
 */
#include "update_checker/update_checker_json.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kova/core/log.h"
#include "toolbox/json_depth/json_depth.h"

#define TAG "ParseUpdateJson"

namespace {

// Null stands alike for a missing key, a value of another type and a null object. The pointer
// belongs to the tree and dies with it.
const char* string_of(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool text_is(const cJSON* object, const char* key, const char* value) {
  const char* text = string_of(object, key);
  return text != nullptr && strcmp(text, value) == 0;
}

// The first file of the version for this target and of type "update_tar".
const cJSON* matching_file(const cJSON* files, const char* target) {
  const cJSON* file = nullptr;
  cJSON_ArrayForEach(file, files) {
    // A file without a url or sha256 is passed over, so update_checker_json_parse can copy both
    // without a null check.
    if (text_is(file, "target", target) && text_is(file, "type", "update_tar") && string_of(file, "url") != nullptr &&
        string_of(file, "sha256") != nullptr) {
      return file;
    }
  }
  return nullptr;
}

// The directory is parsed on a small stack: nesting deeper than its layout
// needs is refused before the recursive parser sees it.
constexpr int kMaxDepth = 16;

// The numbers of a version text; false when the text is no version.
bool version_numbers(const char* text, std::vector<uint32_t>* numbers) {
  numbers->clear();
  if (*text == 'v' || *text == 'V') text++;
  for (;;) {
    // Each number must begin with a digit, so "", "v", "1." and "1..2" all fail here.
    if (*text < '0' || *text > '9') return false;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
      value = value * 10 + static_cast<uint64_t>(*text - '0');
      // Checked after each digit, so the 64-bit value cannot wrap however long the run of digits:
      // 4294967295 passes, 4294967296 is refused.
      if (value > UINT32_MAX) return false;
    }
    numbers->push_back(static_cast<uint32_t>(value));
    if (*text == '.') {
      text++;
      continue;
    }
    return *text == '\0' || *text == '-' || *text == '+';
  }
}

struct CJsonDelete {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};

}  // namespace

ParseUpdateJson* update_checker_json_alloc(void) {
  auto* parse = static_cast<ParseUpdateJson*>(malloc(sizeof(ParseUpdateJson)));
  parse->url = kova_string_alloc();
  parse->id = kova_string_alloc();
  parse->version = kova_string_alloc();
  parse->sha256 = kova_string_alloc();
  return parse;
}

void update_checker_json_free(ParseUpdateJson* parse) {
  kova_string_free(parse->url);
  kova_string_free(parse->id);
  kova_string_free(parse->version);
  kova_string_free(parse->sha256);
  free(parse);
}

bool update_checker_json_parse(ParseUpdateJson* parse, const char* text, size_t size, const char* channel,
                               const char* target) {
  if (size > UPDATE_DIRECTORY_MAX_SIZE || !json_depth_fits(text, size, kMaxDepth)) return false;
  std::unique_ptr<cJSON, CJsonDelete> root(cJSON_ParseWithLength(text, size));
  if (!root) return false;
  const cJSON* channels = cJSON_GetObjectItem(root.get(), "channels");
  if (!cJSON_IsArray(channels)) return false;
  const cJSON* found = nullptr;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, channels) {
    if (text_is(item, "id", channel)) {
      found = item;
      break;
    }
  }
  if (found == nullptr) return false;
  KOVA_LOG_D(TAG, "Found update channel: %s", channel);
  const cJSON* versions = cJSON_GetObjectItem(found, "versions");
  if (!cJSON_IsArray(versions)) return false;
  const cJSON* chosen_version = nullptr;
  const cJSON* chosen_file = nullptr;
  const cJSON* version = nullptr;
  cJSON_ArrayForEach(version, versions) {
    const cJSON* files = cJSON_GetObjectItem(version, "files");
    if (string_of(version, "version") == nullptr || !cJSON_IsArray(files)) continue;
    const cJSON* file = matching_file(files, target);
    if (file == nullptr) continue;
    // There is no break: with versions 1.0, 1.2, 1.1 in that order, all with a fitting file, 1.1
    // is chosen. The place in the list counts, not the number.
    chosen_version = version;
    chosen_file = file;
  }
  if (chosen_file == nullptr) return false;
  // The result is written only from here on, after the last check that can fail and while root
  // still holds the tree the texts lie in.
  kova_string_set_str(parse->id, channel);
  kova_string_set_str(parse->version, string_of(chosen_version, "version"));
  kova_string_set_str(parse->url, string_of(chosen_file, "url"));
  kova_string_set_str(parse->sha256, string_of(chosen_file, "sha256"));
  KOVA_LOG_D(TAG, "Found update ID: %s", kova_string_get_cstr(parse->id));
  KOVA_LOG_D(TAG, "Found update version: %s", kova_string_get_cstr(parse->version));
  KOVA_LOG_D(TAG, "Found update URL: %s", kova_string_get_cstr(parse->url));
  KOVA_LOG_D(TAG, "Found update SHA256: %s", kova_string_get_cstr(parse->sha256));
  return true;
}

bool update_checker_version_is_newer(const char* offered, const char* running) {
  std::vector<uint32_t> a, b;
  if (!version_numbers(offered, &a)) return false;
  if (!version_numbers(running, &b)) return true;
  // Padding both to the same length makes "1.2" equal to "1.2.0"; without it the longer vector
  // would count as greater.
  const size_t n = std::max(a.size(), b.size());
  a.resize(n);
  b.resize(n);
  // Vectors compare number by number from the left, so 1.10.0 lies above 1.9.3, which a text
  // comparison would get wrong.
  return a > b;
}

bool update_checker_json_parse_file(ParseUpdateJson* parse, Storage* storage, const char* path, const char* channel,
                                    const char* target) {
  File* file = storage_file_alloc(storage);
  bool parsed = false;
  if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    KOVA_LOG_E(TAG, "Failed to open file: %s", path);
  } else if (storage_file_size(file) > UPDATE_DIRECTORY_MAX_SIZE) {
    KOVA_LOG_E(TAG, "Directory too large: %s", path);
  } else {
    std::string text(static_cast<size_t>(storage_file_size(file)), '\0');
    // A short read leaves parsed false, so a cut-off text never reaches the parser.
    if (storage_file_read(file, text.data(), text.size()) == text.size()) {
      parsed = update_checker_json_parse(parse, text.data(), text.size(), channel, target);
    }
  }
  storage_file_close(file);
  storage_file_free(file);
  return parsed;
}
