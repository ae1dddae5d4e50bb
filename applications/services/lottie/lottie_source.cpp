#include "lottie/lottie_source.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>

#include "kova/core/log.h"
#include "lottie/lottie_service.h"

#define TAG "Lottie"

namespace {

struct JsonFree {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// Puts the value of slot `sid` into every property that names it, keeping
// the "sid" itself so that a later override finds it again. Returns the
// number of properties changed.
uint32_t fill_slot(cJSON* node, const char* sid, const cJSON* value) {
  uint32_t changed = 0;
  if (cJSON_IsObject(node)) {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(node, "sid");
    if (cJSON_IsString(id) && std::strcmp(id->valuestring, sid) == 0) {
      for (const cJSON* field = value->child; field != nullptr; field = field->next) {
        cJSON* copy = cJSON_Duplicate(field, true);
        if (copy == nullptr) continue;
        if (cJSON_GetObjectItemCaseSensitive(node, field->string) != nullptr) {
          cJSON_ReplaceItemInObjectCaseSensitive(node, field->string, copy);
        } else {
          cJSON_AddItemToObject(node, field->string, copy);
        }
      }
      return 1;
    }
  }
  if (cJSON_IsObject(node) || cJSON_IsArray(node)) {
    for (cJSON* child = node->child; child != nullptr; child = child->next) changed += fill_slot(child, sid, value);
  }
  return changed;
}

// Slots given as {"name": {"p": {property}}}; every name must be used.
bool apply_slots(cJSON* root, const cJSON* slots, bool must_match) {
  if (!cJSON_IsObject(slots)) return false;
  for (const cJSON* slot = slots->child; slot != nullptr; slot = slot->next) {
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(slot, "p");
    if (slot->string == nullptr || !cJSON_IsObject(value)) {
      KOVA_LOG_E(TAG, "Slot without a property value");
      return false;
    }
    uint32_t changed = 0;
    const cJSON* layers = cJSON_GetObjectItemCaseSensitive(root, "layers");
    const cJSON* assets = cJSON_GetObjectItemCaseSensitive(root, "assets");
    if (layers != nullptr) changed += fill_slot(const_cast<cJSON*>(layers), slot->string, value);
    if (assets != nullptr) changed += fill_slot(const_cast<cJSON*>(assets), slot->string, value);
    if (must_match && changed == 0) {
      KOVA_LOG_E(TAG, "No slot named %s", slot->string);
      return false;
    }
  }
  return true;
}

// Image assets that name a file ("u" folder, "p" name) rather than embed it
// ("e": 1) lose the name: the picture is not drawn, and no file is opened
// behind the storage service's back.
void drop_external_images(cJSON* root) {
  cJSON* assets = cJSON_GetObjectItemCaseSensitive(root, "assets");
  if (!cJSON_IsArray(assets)) return;
  for (cJSON* asset = assets->child; asset != nullptr; asset = asset->next) {
    if (!cJSON_IsObject(asset)) continue;
    const cJSON* embedded = cJSON_GetObjectItemCaseSensitive(asset, "e");
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(asset, "p");
    if (name == nullptr) continue;
    if (cJSON_IsNumber(embedded) && embedded->valuedouble == 1 && cJSON_IsString(name) &&
        std::strncmp(name->valuestring, "data:", 5) == 0) {
      continue;
    }
    KOVA_LOG_W(TAG, "External image asset ignored");
    cJSON_DeleteItemFromObjectCaseSensitive(asset, "p");
    cJSON_DeleteItemFromObjectCaseSensitive(asset, "u");
  }
}

}  // namespace

bool lottie_source_prepare(const std::string& json, const char* slot_overrides, std::string* out) {
  Json root(cJSON_ParseWithLength(json.data(), json.size()));
  if (!cJSON_IsObject(root.get()) || !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(root.get(), "layers"))) {
    KOVA_LOG_E(TAG, "Not a Lottie document");
    return false;
  }
  drop_external_images(root.get());
  const cJSON* own = cJSON_GetObjectItemCaseSensitive(root.get(), "slots");
  if (own != nullptr && !apply_slots(root.get(), own, false)) return false;
  if (slot_overrides != nullptr) {
    Json slots(cJSON_Parse(slot_overrides));
    if (slots == nullptr) {
      KOVA_LOG_E(TAG, "Slot text is not JSON");
      return false;
    }
    if (!apply_slots(root.get(), slots.get(), true)) return false;
  }
  char* text = cJSON_PrintUnformatted(root.get());
  if (text == nullptr) return false;
  out->assign(text);
  cJSON_free(text);
  return true;
}

std::unique_ptr<rlottie::Animation> lottie_source_load(const std::string& prepared) {
  // No cache: the service keeps the one animation each task plays.
  std::unique_ptr<rlottie::Animation> animation = rlottie::Animation::loadFromData(prepared, "", "", false);
  if (animation == nullptr) {
    KOVA_LOG_E(TAG, "Lottie data refused by the renderer");
    return nullptr;
  }
  size_t width = 0, height = 0;
  animation->size(width, height);
  double fps = animation->frameRate();
  size_t frames = animation->totalFrame();
  if (width == 0 || height == 0 || width > size_t(kLottieMaxSide) || height > size_t(kLottieMaxSide)) {
    KOVA_LOG_E(TAG, "Unsupported canvas: %zu x %zu", width, height);
    return nullptr;
  }
  // A rate of 0 makes an endless duration and a frame step of nothing; a
  // rate above 1000 a timer period of 0.
  if (!std::isfinite(fps) || fps <= 0 || fps > 1000 || frames == 0 || frames > 1'000'000) {
    KOVA_LOG_E(TAG, "Unsupported timing: %zu frames at %d fps", frames, int(std::isfinite(fps) ? fps : -1));
    return nullptr;
  }
  return animation;
}
