// The Wi-Fi area's readers and writers of JSON, apart from the service
// calls so that they can be fuzzed on their own.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "kova/core/check.h"
#include "web_server/http_api/http_api_wifi.h"
#include "wifi/wifi_settings.h"

namespace {

// Indexed by the service's enumerations.
constexpr const char* security_modes[] = {"Open", "WPA", "WPA2", "WEP", "WPA/WPA2", "WPA3", "WPA2/WPA3", "Unsupported"};
// The position is the value of the enumeration, and the parser casts a found index straight to it,
// so the order must follow the service's.
constexpr const char* wifi_ip_method[] = {"static", "dhcp"};
constexpr const char* wifi_ip_type[] = {"ipv4", "ipv6"};
constexpr const char* wifi_state[] = {"disconnected", "connected"};

// An index past the end gives the last name instead of reading outside the table: a security mode
// of 9 reads "Unsupported".
template <size_t N>
const char* name_of(const char* const (&table)[N], unsigned index) {
  return table[index < N ? index : N - 1];
}

// Exact, case-sensitive search of the first count entries. A miss returns N and not count, so a
// caller with a shorter count can still test for "at or above count".
template <size_t N>
size_t index_of(const char* const (&table)[N], const char* text, size_t count = N) {
  for (size_t i = 0; i < count; i++) {
    if (std::strcmp(table[i], text) == 0) return i;
  }
  return N;
}

using JsonText = std::unique_ptr<char, decltype(&free)>;

// The members read: of the body's object ("$.") or of its "ip_config".
struct JsonObject {
  struct mg_str json;
  // Ends in a dot, so that a key can be appended directly: "$.ip_config." and "mask" give
  // "$.ip_config.mask".
  const char* path;
};

// The string at the object's key; null when absent or not a string.
JsonText json_str(JsonObject object, const char* key) {
  const std::string path = std::string(object.path) + key;
  // mg_json_get_str returns a heap copy that belongs to the caller; the pointer's deleter frees
  // it.
  return JsonText(mg_json_get_str(object.json, path.c_str()), free);
}

// A required string: false with "Key %s is missing" when it is not there.
bool required(JsonObject json, const char* key, JsonText* out, std::string* error) {
  *out = json_str(json, key);
  // Only null fails: an empty string counts as present, as the password of an open network may be.
  if (*out != nullptr) return true;
  *error = std::string("Key ") + key + " is missing";
  return false;
}

// Needs a text that is not null, which is why the callers put it behind required() in the same
// condition. The length counts bytes, not characters.
bool too_long(const JsonText& text, size_t max, const char* key, std::string* error) {
  if (std::strlen(text.get()) <= max) return false;
  *error = std::string("Key ") + key + " is too long";
  return true;
}

// The IPv6 test only picks the message: "::1" answers that the address is not IPv4, "router" that
// it cannot be parsed.
bool read_ipv4(JsonObject json, const char* key, WifiIpv4* ip, std::string* error) {
  JsonText text(nullptr, free);
  if (!required(json, key, &text, error)) return false;
  if (wifi_settings_read_ipv4(ip, text.get())) return true;
  *error = http_api_wifi_is_ipv6(text.get()) ? std::string("Address ") + text.get() + " is not IPv4"
                                             : std::string("Unable to parse ") + text.get() + " as a valid ip";
  return false;
}

// Takes over the tree and deletes it. The text is copied before cJSON_free, as the printed buffer
// belongs to cJSON's allocator.
std::string printed(cJSON* root) {
  char* text = cJSON_Print(root);
  kova_check(text != nullptr);  // out of memory stops the system before this
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

}  // namespace

// Checks members in a fixed order and stops at the first fault, so the error names one problem
// only. The credentials are filled at the very end; ip_config may be partly filled on a false
// return.
bool http_api_wifi_parse_connect(struct mg_str body, WifiCredentials* credentials, WifiIpConfig* ip_config,
                                 std::string* error) {
  *credentials = WifiCredentials{};
  *ip_config = WifiIpConfig{};
  JsonText ssid(nullptr, free), password(nullptr, free), security(nullptr, free), method(nullptr, free);
  const JsonObject top{body, "$."};
  if (!required(top, "ssid", &ssid, error) || too_long(ssid, WIFI_SSID_SIZE - 2, "ssid", error)) return false;
  if (!required(top, "password", &password, error) || too_long(password, WIFI_PASSPHRASE_SIZE, "password", error)) {
    return false;
  }
  if (!required(top, "security", &security, error)) return false;
  // The count leaves out the last name, so a client sending "Unsupported" gets a miss (8, the
  // table's size) and is refused like an unknown word.
  const size_t mode = index_of(security_modes, security.get(), WifiSecurityModeUnsupported);
  if (mode >= WifiSecurityModeUnsupported) {
    *error = std::string(security.get()) + " is not valid security mode";
    return false;
  }
  // Tested on its own so that a missing object is named as such; otherwise the answer would
  // complain about ip_method.
  if (mg_json_get(body, "$.ip_config", nullptr) < 0) {
    *error = "ip_config is missing";
    return false;
  }
  const JsonObject ip{body, "$.ip_config."};
  if (!required(ip, "ip_method", &method, error)) return false;
  const size_t mgmt = index_of(wifi_ip_method, method.get());
  if (mgmt >= std::size(wifi_ip_method)) {
    *error = std::string(method.get()) + " is not valid ip_method";
    return false;
  }
  ip_config->mgmt = static_cast<WifiIpManagement>(mgmt);
  // IPv4 is the default: for dhcp, a missing ip_type or one other than exactly "ipv6" keeps it.
  ip_config->type = WifiIpTypeV4;
  if (ip_config->mgmt == WifiIpManagementStatic) {
    JsonText type(nullptr, free);
    if (!required(ip, "ip_type", &type, error)) return false;  // its value is not read: static is IPv4
    if (!read_ipv4(ip, "address", &ip_config->ip4.address, error) ||
        !read_ipv4(ip, "mask", &ip_config->ip4.mask, error) ||
        !read_ipv4(ip, "gateway", &ip_config->ip4.gateway, error)) {
      return false;
    }
  } else if (JsonText type = json_str(ip, "ip_type"); type != nullptr && std::strcmp(type.get(), "ipv6") == 0) {
    ip_config->type = WifiIpTypeV6;
  }
  // No terminator is copied: the records were zeroed on entry, so the bytes behind the text are
  // already 0.
  std::memcpy(credentials->ssid, ssid.get(), std::strlen(ssid.get()));
  std::memcpy(credentials->passphrase, password.get(), std::strlen(password.get()));
  std::memset(password.get(), 0, std::strlen(password.get()));
  credentials->security_mode = static_cast<WifiSecurityMode>(mode);
  return true;
}

std::string http_api_wifi_networks_json(const WifiScanResult* results, uint8_t count) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "count", count);
  cJSON* networks = cJSON_AddArrayToObject(root, "networks");
  for (uint8_t i = 0; i < count; i++) {
    cJSON* network = cJSON_CreateObject();
    // An SSID that fills its array may have no terminator, so the length is bounded by the array's
    // size.
    const std::string ssid(results[i].ssid, strnlen(results[i].ssid, sizeof results[i].ssid));
    cJSON_AddStringToObject(network, "ssid", ssid.c_str());
    cJSON_AddStringToObject(network, "security", name_of(security_modes, results[i].security_mode));
    // The cast restores the sign if the value is held as an unsigned byte: 200 becomes -56.
    cJSON_AddNumberToObject(network, "rssi", static_cast<int8_t>(results[i].rssi));  // dBm, as the status gives it
    cJSON_AddItemToArray(networks, network);
  }
  return printed(root);
}

// Groups carry no leading zeros and zero runs are not shortened, so the loopback address reads
// "0:0:0:0:0:0:0:1".
std::string http_api_wifi_ipv6_text(const WifiIpv6* ip) {
  std::string out;
  for (int i = 0; i < 8; i++) {
    char group[8];
    // The high byte comes first: 0x20 and 0x01 give 0x2001. The longest group, ":ffff", takes 6
    // bytes with its terminator.
    std::snprintf(group, sizeof group, "%s%x", i == 0 ? "" : ":", (ip->bytes[2 * i] << 8) | ip->bytes[2 * i + 1]);
    out += group;
  }
  return out;
}

std::string http_api_wifi_status_json(const WifiInfo* info) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "state", name_of(wifi_state, info->state));
  // The other members describe a live connection, so in any other state the answer holds "state"
  // alone.
  if (info->state == WifiStateUp) {
    const std::string ssid(info->ssid, strnlen(info->ssid, sizeof info->ssid));
    cJSON_AddStringToObject(root, "ssid", ssid.c_str());
    cJSON_AddStringToObject(root, "security", name_of(security_modes, info->security_mode));
    // Six pairs of digits, five colons and the terminator make 18.
    char bssid[18];
    const uint8_t* b = info->bssid.bytes;
    std::snprintf(bssid, sizeof bssid, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    cJSON_AddStringToObject(root, "bssid", bssid);
    cJSON_AddNumberToObject(root, "channel", info->channel);
    cJSON_AddNumberToObject(root, "rssi", info->rssi);
    cJSON* ip = cJSON_AddObjectToObject(root, "ip_config");
    cJSON_AddStringToObject(ip, "ip_method", name_of(wifi_ip_method, info->ip_config.mgmt));
    cJSON_AddStringToObject(ip, "ip_type", name_of(wifi_ip_type, info->ip_config.type));
    std::string address;
    if (info->ip_config.type == WifiIpTypeV6) {
      address = http_api_wifi_ipv6_text(&info->ip_config.ip6.global);
    } else {
      const uint8_t* a = info->ip_config.ip4.address.bytes;
      char text[16];
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
      address = text;
    }
    cJSON_AddStringToObject(ip, "address", address.c_str());
  }
  return printed(root);
}

// Without "::" exactly eight groups are needed; with it the two sides are counted apart. A dotted
// IPv4 tail is refused, since "." is not a hexadecimal digit.
bool http_api_wifi_is_ipv6(const char* text) {
  const std::string_view s(text);
  // Groups of 1 to 4 hexadecimal digits joined by single ":"; none for "".
  auto groups = [](std::string_view part) -> int {
    if (part.empty()) return 0;
    int count = 0;
    for (size_t at = 0;; count++) {
      // The last group has no colon behind it: find then gives npos, and min turns that into the
      // end of the text.
      const size_t end = std::min(part.find(':', at), part.size());
      const std::string_view group = part.substr(at, end - at);
      if (group.empty() || group.size() > 4) return -1;
      for (char ch : group) {
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return -1;
      }
      if (end == part.size()) return count + 1;
      // After a trailing colon, as in "1:", this lands on the end of the text; the next group is
      // empty and the part is refused.
      at = end + 1;
    }
  };
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) return groups(s) == 8;
  // The search starts one character after the first gap, so ":::" is found as a second,
  // overlapping "::" and refused.
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  const int left = groups(s.substr(0, gap)), right = groups(s.substr(gap + 2));
  // Both sides are tested for -1 before they are added. "fe80::1" gives 1 + 1 and "::" gives 0 +
  // 0; eight written groups are refused, because the gap must stand for at least one.
  return left >= 0 && right >= 0 && left + right <= 7;
}
