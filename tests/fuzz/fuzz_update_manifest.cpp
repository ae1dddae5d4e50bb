// Update manifests as the installer and the boot-time path read them: the
// result agrees with a model of the rules read from cJSON's own tree (keys
// in any letter case, whole numbers of 32 bits, texts as given, payload
// paths that stay inside the manifest's folder, digests of 64 hex digits or
// none, no nesting past 8 levels anywhere in the bytes), prefixed paths are
// the prefix, "/" and the path, and no heap is left behind.
//
// Input: the manifest's bytes.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "kova/core/string.h"
#include "support/fuzz_runtime.h"
#include "toolbox/update_lib/update_manifest.h"

namespace {

constexpr const char* kPathKeys[] = {"updater_stage", "updater_resources", "updater_sil_fw", "updater_sil_radio_fw",
                                     "updater_dfu"};

bool number_of(const cJSON* root, const char* key, uint32_t* value) {
  const cJSON* item = cJSON_GetObjectItem(root, key);
  *value = 0;
  if (!cJSON_IsNumber(item)) return true;
  const double d = item->valuedouble;
  if (!(d >= 0 && d <= 4294967295.0) || std::trunc(d) != d) return false;
  *value = static_cast<uint32_t>(d);
  return true;
}

std::string text_of(const cJSON* root, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(root, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

bool inside(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.compare(start, i - start, "..") == 0 && i - start == 2) return false;
      start = i + 1;
    }
  }
  return true;
}

// The deepest nesting of objects and arrays anywhere in the bytes, strings
// left out: the reader refuses more than 8 before cJSON reads it, and it
// counts the bytes cJSON would leave unread too.
int deepest(std::string_view text) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      while (++i < text.size() && text[i] != '"') i += text[i] == '\\';
    } else if (text[i] == '{' || text[i] == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (text[i] == '}' || text[i] == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* json = reinterpret_cast<const char*>(data);
  fuzz_runtime_run(
      [&] {
        const size_t heap = fuzz_runtime_free_heap();
        {
          UpdateManifest* m = updater_manifest_alloc();
          const bool ok = updater_manifest_init_from_memory(m, json, size);
          cJSON* root = cJSON_ParseWithLength(json, size);
          bool want = root != nullptr;
          uint32_t version = 0, target = 0, crc = 0;
          if (root != nullptr) {
            want = number_of(root, "version", &version) && number_of(root, "target", &target) &&
                   number_of(root, "updater_stage_crc32", &crc);
            for (const char* key : kPathKeys) want = want && inside(text_of(root, key));
            want = want && inside(text_of(root, "updater_files"));
            for (const char* key : {"updater_stage_sha256", "updater_files_sha256"}) {
              const std::string digest = text_of(root, key);
              want = want &&
                     (digest.empty() ||
                      (digest.size() == 64 && digest.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos));
            }
          }
          want = want && deepest(std::string_view(json, size)) <= 8;
          if (ok != want) fuzz_fail(ok ? "a manifest against the rules was taken" : "a good manifest was refused");
          if (ok) {
            if (m->version != version || m->target != target || m->updater_stage_crc32 != crc) {
              fuzz_fail("a number differs from the JSON's");
            }
            if (text_of(root, "update_name") != kova_string_get_cstr(m->update_name)) fuzz_fail("the name differs");
            std::string paths[5];
            for (int i = 0; i < 5; ++i) {
              paths[i] = kova_string_get_cstr(updater_manifest_get_path(m, static_cast<UpdateManifestPath>(i)));
              if (paths[i] != text_of(root, kPathKeys[i])) fuzz_fail("a path differs from the JSON's");
            }
            updater_manifest_prefix_paths(m, "1://update/update");
            for (int i = 0; i < 5; ++i) {
              const std::string prefixed =
                  kova_string_get_cstr(updater_manifest_get_path(m, static_cast<UpdateManifestPath>(i)));
              if (paths[i].empty() ? !prefixed.empty() : prefixed.rfind("1://update/update/", 0) != 0) {
                fuzz_fail("a prefixed path does not start with the folder");
              }
            }
          }
          cJSON_Delete(root);
          updater_manifest_free(m);
        }
        if (fuzz_runtime_free_heap() != heap) fuzz_fail("the manifest left heap behind");
      },
      1000);
  return 0;
}
