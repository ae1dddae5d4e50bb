/*
 * Turns the Wi-Fi settings into JSON text and back, and keeps that text in the settings file.
 * Loading reads the whole file into memory and hands it to wifi_settings_parse, which checks the
 * version, then the credentials, then the IP part, and stops at the first fault. Saving builds a
 * cJSON tree from the same parts, prints it and writes the text. The word tables serve both
 * directions, so a word that is written can be read again.
 */
#include "wifi/wifi_settings.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kova/core/record.h"
#include "storage/client/storage.h"

namespace {

constexpr int kVersion = 0;
// A word's index is cast straight to WifiSecurityMode when reading and taken from it when writing,
// so the order here must follow the enum's values. The two tables below depend on their order in
// the same way.
constexpr const char* kSecurityWords[] = {"open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition"};
constexpr const char* kTypeWords[] = {"v4", "v6"};
constexpr const char* kMgmtWords[] = {"static", "dhcp"};
constexpr size_t kSecurityCount = std::size(kSecurityWords);
constexpr size_t kIpv4TextSize = 16;

// cJSON_Delete frees a node with all its children, so only the root is held in a Json; parts added
// to it must not be freed on their own.
struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Null when the key is missing or its value is not a string. The text belongs to the tree and ends
// with it, so callers copy what they keep.
const char* string_of(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The index of the item's word in the table, or `size` when it is none.
template <size_t N>
size_t word_of(const cJSON* object, const char* key, const char* const (&table)[N]) {
  const char* text = string_of(object, key);
  return text == nullptr ? N : wifi_settings_find_str_by_id(text, table, N);
}

// Cuts a longer text without an error and fills the rest with zeros, so nothing of an earlier
// value stays behind. Ten characters into a field of 8 bytes leave 7 and a zero with
// keep_terminator, or 8 and no zero without it.
void copy_text(char* field, size_t size, const char* text, bool keep_terminator) {
  memset(field, 0, size);
  const size_t room = keep_terminator ? size - 1 : size;
  memcpy(field, text, strnlen(text, room));
}

bool parse_credentials(const cJSON* root, WifiCredentials* credentials) {
  const cJSON* object = cJSON_GetObjectItem(root, "credentials");
  if (!cJSON_IsObject(object)) return false;
  const char* ssid = string_of(object, "ssid");
  const size_t security = word_of(object, "security", kSecurityWords);
  if (ssid == nullptr || security == kSecurityCount) return false;
  copy_text(credentials->ssid, sizeof credentials->ssid, ssid, true);
  credentials->security_mode = static_cast<WifiSecurityMode>(security);
  // Cleared before the return for open networks, so an open network never keeps the passphrase of
  // an earlier one.
  memset(credentials->passphrase, 0, sizeof credentials->passphrase);
  if (security == WifiSecurityModeOpen) return true;
  const char* psk = string_of(object, "psk");
  if (psk == nullptr) return false;
  // The passphrase may fill its field to the last byte, so readers must go by the field's size and
  // not look for a terminator.
  copy_text(credentials->passphrase, sizeof credentials->passphrase, psk, false);
  return true;
}

bool parse_ip_config(const cJSON* root, WifiIpConfig* ip) {
  const cJSON* object = cJSON_GetObjectItem(root, "ip");
  if (!cJSON_IsObject(object)) return false;
  const size_t type = word_of(object, "type", kTypeWords);
  const size_t mgmt = word_of(object, "mgmt", kMgmtWords);
  if (type == std::size(kTypeWords) || mgmt == std::size(kMgmtWords)) return false;
  ip->type = static_cast<WifiIpType>(type);
  ip->mgmt = static_cast<WifiIpManagement>(mgmt);
  // DHCP needs no addresses: "settings" is not read and ip4 keeps what it held. This holds for
  // "v6" too, which is refused only when static.
  if (ip->mgmt == WifiIpManagementDynamic) return true;
  if (ip->type != WifiIpTypeV4) return false;  // no text form for static IPv6
  const cJSON* settings = cJSON_GetObjectItem(object, "settings");
  if (!cJSON_IsObject(settings)) return false;
  const char* address = string_of(settings, "address");
  const char* netmask = string_of(settings, "netmask");
  const char* gateway = string_of(settings, "gateway");
  return address != nullptr && netmask != nullptr && gateway != nullptr &&
         wifi_settings_read_ipv4(&ip->ip4.address, address) && wifi_settings_read_ipv4(&ip->ip4.mask, netmask) &&
         wifi_settings_read_ipv4(&ip->ip4.gateway, gateway);
}

void add_ipv4(cJSON* object, const char* key, const WifiIpv4& ip) {
  char text[kIpv4TextSize];
  wifi_settings_print_ipv4(&ip, text, sizeof text);
  cJSON_AddStringToObject(object, key, text);
}

}  // namespace

// Writers of the file's parts, in the order of the file.
cJSON* wifi_settings_serialize_credentials(const WifiCredentials* credentials) {
  cJSON* object = cJSON_CreateObject();
  // One byte more than the field, so the text is terminated even when the field is full; the same
  // goes for psk below.
  char ssid[WIFI_SSID_SIZE + 1] = {};
  memcpy(ssid, credentials->ssid, WIFI_SSID_SIZE);
  cJSON_AddStringToObject(object, "ssid", ssid);
  // A mode outside the table is written as entry 0, "open", and then without a psk: 9 becomes 0,
  // as the table has seven words.
  const size_t security = credentials->security_mode < kSecurityCount ? credentials->security_mode : 0;
  if (security != WifiSecurityModeOpen) {
    char psk[WIFI_PASSPHRASE_SIZE + 1] = {};
    memcpy(psk, credentials->passphrase, WIFI_PASSPHRASE_SIZE);
    cJSON_AddStringToObject(object, "psk", psk);
  }
  cJSON_AddStringToObject(object, "security", kSecurityWords[security]);
  return object;
}

cJSON* wifi_serialize_ip4_settings(const WifiIpv4Settings* ip4) {
  cJSON* object = cJSON_CreateObject();
  add_ipv4(object, "address", ip4->address);
  add_ipv4(object, "netmask", ip4->mask);
  add_ipv4(object, "gateway", ip4->gateway);
  return object;
}

cJSON* wifi_settings_serialize_ip_config(const WifiIpConfig* ip) {
  cJSON* object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "type", kTypeWords[ip->type == WifiIpTypeV6 ? 1 : 0]);
  cJSON_AddStringToObject(object, "mgmt", kMgmtWords[ip->mgmt == WifiIpManagementDynamic ? 1 : 0]);
  // Static IPv6 has no text form: such a file keeps only type and mgmt, and
  // reads back as invalid (defaults), as a file of that kind would.
  if (ip->mgmt == WifiIpManagementStatic && ip->type == WifiIpTypeV4) {
    cJSON_AddItemToObject(object, "settings", wifi_serialize_ip4_settings(&ip->ip4));
  }
  return object;
}

void wifi_settings_init_defaults(WifiSettings* settings) { memset(settings, 0, sizeof *settings); }

// Compares whole words, so "WPA2" gives 2 and "wpa" gives 1, not the first word that begins with
// it. The result must be compared with size before it is used as an index.
size_t wifi_settings_find_str_by_id(const char* needle, const char* const* table, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (strcasecmp(needle, table[i]) == 0) return i;
  }
  return size;
}

bool wifi_settings_read_ipv4(WifiIpv4* ip, const char* text) {
  unsigned n[4];
  int used = 0;
  // Digits only, four numbers, nothing after: "%u" alone would take signs
  // and blanks, and numbers beyond 32 bits would wrap.
  for (const char* c = text; *c != '\0'; c++) {
    if ((*c < '0' || *c > '9') && *c != '.') return false;
  }
  // This bound also keeps sscanf from overflowing: three dots and three other digits leave at most
  // 9 digits for one number, and 999999999 fits in 32 bits.
  if (strlen(text) > kIpv4TextSize - 1) return false;
  // %n does not count towards the 4, but tells where reading ended: "1.2.3.4.5" stops at used = 7,
  // where a dot is left, and is refused.
  if (sscanf(text, "%u.%u.%u.%u%n", &n[0], &n[1], &n[2], &n[3], &used) != 4 || text[used] != '\0') return false;
  for (int i = 0; i < 4; i++) {
    if (n[i] > 255) return false;
  }
  // Written only after all four numbers have passed, so a refused text leaves ip unchanged.
  for (int i = 0; i < 4; i++) ip->bytes[i] = static_cast<uint8_t>(n[i]);
  return true;
}

void wifi_settings_print_ipv4(const WifiIpv4* ip, char* buf, size_t size) {
  snprintf(buf, size, "%hhu.%hhu.%hhu.%hhu", ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]);
}

bool wifi_settings_parse(const char* json, WifiSettings* settings) {
  Json root(cJSON_Parse(json));
  if (!cJSON_IsObject(root.get())) return false;
  const cJSON* version = cJSON_GetObjectItem(root.get(), "version");
  // Compared as a double, so that 0.5 is refused; the integer value would be cut to 0 and pass.
  if (!cJSON_IsNumber(version) || version->valuedouble != kVersion) return false;
  return parse_credentials(root.get(), &settings->credentials) && parse_ip_config(root.get(), &settings->ip_config);
}

char* wifi_settings_print(const WifiSettings* settings) {
  Json root(cJSON_CreateObject());
  cJSON_AddNumberToObject(root.get(), "version", kVersion);
  cJSON_AddItemToObject(root.get(), "credentials", wifi_settings_serialize_credentials(&settings->credentials));
  cJSON_AddItemToObject(root.get(), "ip", wifi_settings_serialize_ip_config(&settings->ip_config));
  return cJSON_Print(root.get());
}

// After false the settings may be partly overwritten, so defaults set before the call cannot be
// relied on.
bool wifi_settings_load(WifiSettings* settings) {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  bool ok = false;
  {
    StorageFilePtr file(storage_file_alloc(storage));
    if (storage_file_open(file.get(), WIFI_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
      const uint64_t size = storage_file_size(file.get());
      // A settings file is a few hundred bytes; a huge one is no settings file.
      if (size > 0 && size <= 64 * 1024) {
        // The extra byte and the () that zeroes the array give the terminator cJSON_Parse needs,
        // as the file holds none.
        std::unique_ptr<char[]> text(new char[size + 1]());
        if (storage_file_read(file.get(), text.get(), size) == size) ok = wifi_settings_parse(text.get(), settings);
      }
    }
  }
  kova_record_close(RECORD_STORAGE);
  return ok;
}

bool wifi_settings_save(const WifiSettings* settings) {
  // Paired with free because cJSON_Print returns memory of the C heap, not of new.
  std::unique_ptr<char, decltype(&free)> text(wifi_settings_print(settings), free);
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  bool ok = false;
  {
    StorageFilePtr file(storage_file_alloc(storage));
    if (storage_file_open(file.get(), WIFI_SETTINGS_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
      const size_t length = strlen(text.get());
      ok = storage_file_write(file.get(), text.get(), length) == length;
    }
  }
  kova_record_close(RECORD_STORAGE);
  return ok;
}
