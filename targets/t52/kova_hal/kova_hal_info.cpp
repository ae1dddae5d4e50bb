/*
 * Builds the device report entry by entry and hands the results to the caller's callback through
 * one property context. The context carries two strings, for key and value, that serve the whole
 * report and are freed at its end. The firmware entries go out first, then the USB MAC address,
 * then the chip's id.
 */
#include "kova_hal/kova_hal_info.h"

#include "kova/core/check.h"
#include "kova/core/string.h"
#include "kova_hal/kova_hal_version.h"

void kova_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
  *major = 0;
  *minor = 0;
}

void kova_hal_info_get(PropertyValueCallback out, char sep, void* context) {
  kova_check(out != nullptr);
  const Version* v = kova_hal_version_get_firmware_version();
  // Leaves before the context's strings are allocated, so there is nothing to free.
  if (v == nullptr) return;
  PropertyValueContext ctx{kova_string_alloc(), kova_string_alloc(), out, sep, false, context};
  uint16_t major;
  uint16_t minor;
  kova_hal_info_get_api_version(&major, &minor);
  // The number counts the key parts that follow it; the value comes after them, as a string where
  // the format is null.
  property_value_out(&ctx, nullptr, 3, "u5", "firmware", "commit", version_get_githash(v));
  property_value_out(&ctx, nullptr, 4, "u5", "firmware", "commit", "dirty",
                     version_get_dirty_flag(v) ? "true" : "false");
  property_value_out(&ctx, nullptr, 3, "u5", "firmware", "branch", version_get_gitbranch(v));
  property_value_out(&ctx, nullptr, 3, "u5", "firmware", "version", version_get_version(v));
  property_value_out(&ctx, nullptr, 3, "u5", "firmware", "builddate", version_get_builddate(v));
  property_value_out(&ctx, "%d", 3, "u5", "firmware", "target", static_cast<int>(version_get_target(v)));
  property_value_out(&ctx, "%d", 4, "u5", "firmware", "api", "major", static_cast<int>(major));
  property_value_out(&ctx, "%d", 4, "u5", "firmware", "api", "minor", static_cast<int>(minor));
  property_value_out(&ctx, nullptr, 4, "u5", "firmware", "origin", "fork", version_get_firmware_origin(v));
  property_value_out(&ctx, nullptr, 4, "u5", "firmware", "origin", "git", version_get_git_origin(v));
  const uint8_t* mac = kova_hal_version_get_ble_mac();
  property_value_out(&ctx, "%02x:%02x:%02x:%02x:%02x:%02x", 3, "u5", "usb", "mac", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
  // The id is written into the context's value string and then copied, so the argument passed
  // below does not point into a buffer of the context.
  kova_hal_version_get_uid_str(ctx.value);
  KovaString* uid = kova_string_alloc_set(ctx.value);
  property_value_out(&ctx, nullptr, 3, "u5", "hardware", "uid", kova_string_get_cstr(uid));
  kova_string_free(uid);
  kova_string_free(ctx.key);
  kova_string_free(ctx.value);
}
