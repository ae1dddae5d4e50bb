/*
 * Holds the USB network's host name and addresses. usb_network_settings_init fills g_settings with
 * defaults and then lets the settings file replace them value by value, so a missing, broken or
 * partly wrong file still leaves a usable set. The getters read that one copy and must come after
 * the init call; the MAC address is the exception, coming from the hardware's version data.
 */
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_version.h"
#include "storage/client/storage.h"
#include "usb_network/usb_network.h"

#define TAG "UsbNetCfg"

namespace {

constexpr const char* kPath = "/ext/data/settings/usb_network_settings.json";
constexpr const char* kDefaultHostname = "tavobar";

struct Settings {
  char hostname[kUsbNetworkHostnameMax + 1];
  UsbNetworkAddress address;
};

Settings g_settings;

bool parse_quad(const char* text, UsbNetworkIp* out) {
  unsigned v[4];
  char end;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &end) != 4) return false;
  for (unsigned n : v) {
    if (n > 255) return false;
  }
  *out = UsbNetworkIp{uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3])};
  return true;
}

void read_quad(const cJSON* json, const char* key, UsbNetworkIp* out) {
  const cJSON* item = cJSON_GetObjectItem(json, key);
  // The result is ignored on purpose: parse_quad writes only on success, so a bad text keeps the
  // value already there.
  if (cJSON_IsString(item)) parse_quad(item->valuestring, out);
}

// A host name goes into one DNS label and into a one-byte descriptor
// length: 1 to 63 letters, digits and hyphens.
bool valid_hostname(const char* name) {
  const size_t length = std::strlen(name);
  if (length == 0 || length > kUsbNetworkHostnameMax) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    // A dot is refused too, since ".local" is appended to the name elsewhere and it must stay a
    // single label.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

void read_file() {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  StorageFilePtr file(storage_file_alloc(storage));
  if (storage_file_open(file.get(), kPath, FSAM_READ, FSOM_OPEN_EXISTING)) {
    const uint64_t size = storage_file_size(file.get());
    if (size == 0) {
      KOVA_LOG_W(TAG, "Settings file size is 0");
    } else if (size > 4096) {
      KOVA_LOG_W(TAG, "Failed to read settings file");
    } else {
      // One byte more than the file and zero-filled, because cJSON_Parse reads up to a terminator
      // the file does not have.
      std::unique_ptr<char[]> buffer(new char[size + 1]());
      if (storage_file_read(file.get(), buffer.get(), size) != size) {
        KOVA_LOG_W(TAG, "Failed to read settings file");
      } else if (cJSON* json = cJSON_Parse(buffer.get()); json == nullptr) {
        KOVA_LOG_W(TAG, "Failed to parse settings file");
      } else {
        const cJSON* name = cJSON_GetObjectItem(json, "hostname");
        if (cJSON_IsString(name)) {
          if (valid_hostname(name->valuestring)) {
            std::snprintf(g_settings.hostname, sizeof(g_settings.hostname), "%s", name->valuestring);
          } else {
            KOVA_LOG_W(TAG, "Hostname must be 1 to 63 letters, digits or '-': keeping \"%s\"", g_settings.hostname);
          }
        }
        read_quad(json, "ip", &g_settings.address.ip);
        read_quad(json, "netmask", &g_settings.address.netmask);
        // The name and addresses were copied into g_settings above, so no pointer into the tree
        // outlives it.
        cJSON_Delete(json);
      }
    }
  }
  // The file came from the storage service and is released before the record is closed.
  file.reset();
  kova_record_close(RECORD_STORAGE);
}

}  // namespace

void usb_network_settings_init(void) {
  std::snprintf(g_settings.hostname, sizeof(g_settings.hostname), "%s", kDefaultHostname);
  // The defaults go in before read_file, which overwrites only what it finds valid. The gateway is
  // not read from the file and stays 0.0.0.0.
  g_settings.address = UsbNetworkAddress{{10, 0, 4, 20}, {255, 255, 255, 0}, {0, 0, 0, 0}};
  read_file();
  const UsbNetworkIp& ip = g_settings.address.ip;
  const UsbNetworkIp& mask = g_settings.address.netmask;
  KOVA_LOG_D(TAG, "Hostname: %s", g_settings.hostname);
  KOVA_LOG_D(TAG, "IP: %d.%d.%d.%d", ip.a, ip.b, ip.c, ip.d);
  KOVA_LOG_D(TAG, "Netmask: %d.%d.%d.%d", mask.a, mask.b, mask.c, mask.d);
}

UsbNetworkAddress usb_network_settings_get_address(void) { return g_settings.address; }

const uint8_t* usb_network_settings_get_mac_address(void) { return kova_hal_version_get_ble_mac(); }

const char* usb_network_settings_get_hostname(void) {
  // Before the init call the static buffer is all zeros; the check stops such an early use.
  // Afterwards the name is never empty, as valid_hostname refuses that.
  kova_check(g_settings.hostname[0] != 0);
  return g_settings.hostname;
}
