// The Wi-Fi area's JSON: a connect body that the reader takes gives the
// body's own SSID and passphrase (cJSON's reading of it) within their
// fields, a known security mode and IP method, and a refusal always has a
// message; the scan and status writers, fed records of any bytes, print
// JSON that cJSON reads back with the same SSIDs; text read as IPv6 is
// IPv6 to the C library too.
//
// Input: a first byte choosing the part, then the body or the records.
#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/fuzz_fail_plain.h"
#include "web_server/http_api/http_api_wifi.h"

namespace {

std::string json_string(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : std::string("\x01(none)");
}

void check_connect(const std::string& body) {
  WifiCredentials credentials;
  WifiIpConfig ip;
  std::string error;
  if (!http_api_wifi_parse_connect(mg_str_n(body.data(), body.size()), &credentials, &ip, &error)) {
    if (error.empty()) fuzz_fail_plain("a refusal without a message");
    return;
  }
  cJSON* root = cJSON_ParseWithLength(body.data(), body.size());
  if (root == nullptr) fuzz_fail_plain("a body that is not JSON was taken");
  const std::string ssid(credentials.ssid, strnlen(credentials.ssid, sizeof credentials.ssid));
  const std::string passphrase(credentials.passphrase, strnlen(credentials.passphrase, sizeof credentials.passphrase));
  // Text with a zero byte inside is cut there, as the service takes it.
  if (ssid != json_string(root, "ssid").c_str()) fuzz_fail_plain("another SSID");
  if (passphrase != json_string(root, "password").c_str()) fuzz_fail_plain("another passphrase");
  if (ssid.size() > 32 || credentials.ssid[sizeof credentials.ssid - 1] != 0) fuzz_fail_plain("SSID past its field");
  if (credentials.security_mode >= WifiSecurityModeUnsupported) fuzz_fail_plain("a security mode not offered");
  if (ip.mgmt > WifiIpManagementDynamic || ip.type > WifiIpTypeV6) fuzz_fail_plain("an IP setting not offered");
  cJSON_Delete(root);
}

void check_printers(const uint8_t* data, size_t size) {
  WifiScanResult results[20] = {};
  const size_t n = std::min(size, sizeof results) / sizeof results[0];
  std::memcpy(results, data, n * sizeof results[0]);
  const std::string scan = http_api_wifi_networks_json(results, static_cast<uint8_t>(n));
  cJSON* root = cJSON_Parse(scan.c_str());
  if (root == nullptr) fuzz_fail_plain("the scan answer is not JSON");
  const cJSON* networks = cJSON_GetObjectItemCaseSensitive(root, "networks");
  if (cJSON_GetArraySize(networks) != static_cast<int>(n)) fuzz_fail_plain("networks lost");
  for (size_t i = 0; i < n; i++) {
    const std::string ssid(results[i].ssid, strnlen(results[i].ssid, sizeof results[i].ssid));
    if (json_string(cJSON_GetArrayItem(networks, static_cast<int>(i)), "ssid") != ssid) fuzz_fail_plain("SSID changed");
  }
  cJSON_Delete(root);
  WifiInfo info{};
  std::memcpy(&info, data, std::min(size, sizeof info));
  const std::string status = http_api_wifi_status_json(&info);
  root = cJSON_Parse(status.c_str());
  if (root == nullptr) fuzz_fail_plain("the status answer is not JSON");
  cJSON_Delete(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_connect(rest); break;
    case 1: check_printers(data + 1, size - 1); break;
    default: {
      const std::string text = rest.substr(0, rest.find('\0'));
      in6_addr address;
      if (http_api_wifi_is_ipv6(text.c_str()) && inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        fuzz_fail_plain("IPv6 text the C library refuses");
      }
      break;
    }
  }
  return 0;
}
