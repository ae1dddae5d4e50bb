#include "toolbox/trust_files/trust_files.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// clang-format off
constexpr std::string_view kTrustFiles[] = {
    "/ext/apps_data/wifi/settings.json",            // Wi-Fi passphrases
    "/ext/apps_data/web_server/access.json",        // the API's mode and key
    "/ext/apps_data/mqtt_client/config.json",       // the broker
    "/ext/apps_data/mqtt_client/session.json",      // the cloud link's token
    "/ext/apps_assets/mqtt_client",                 // the device's certificate, key and the broker's CAs
    "/ext/apps_data/update_checker/config.json",    // where updates come from
    "/ext/apps_assets/ca/cacert.pem",               // whom fetch trusts
    "/ext/.sys_update.txt",                         // what the boot path runs
    "/ext/.sys_update_staging.txt",                 // what the next start removes
    "/ext/update",                                  // bundles, staged updates, the directory
    "/bkp/crypto_backup.bin",                       // the co-processor's keys
};
// clang-format on

char ascii_fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; }

// Whether the card could open `name` as `listed` (a name in lower case).
bool name_may_be(std::string_view name, std::string_view listed) {
  for (char ch : name) {
    if (ch == '~' || static_cast<unsigned char>(ch) >= 0x80) return true;  // an 8.3 alias or a folded letter
  }
  if (name.size() != listed.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (ascii_fold(name[i]) != listed[i]) return false;
  }
  return true;
}

bool is_separator(char ch) { return ch == '/' || ch == '\\'; }

// "/data" and "/assets" followed by the end or a separator.
bool starts_with_alias(std::string_view path, std::string_view alias) {
  return path.substr(0, alias.size()) == alias && (path.size() == alias.size() || is_separator(path[alias.size()]));
}

// The names of the path as the card resolves them.
std::vector<std::string> names_of(std::string_view path, std::string_view appid) {
  std::string whole;
  if (starts_with_alias(path, "/data")) {
    whole = "/ext/apps_data/" + std::string(appid) + std::string(path.substr(5));
  } else if (starts_with_alias(path, "/assets")) {
    whole = "/ext/apps_assets/" + std::string(appid) + std::string(path.substr(7));
  } else {
    whole = path;
  }
  std::vector<std::string> names;
  size_t at = 0;
  while (at < whole.size()) {
    size_t end = at;
    while (end < whole.size() && !is_separator(whole[end])) end++;
    std::string name = whole.substr(at, end - at);
    at = end + 1;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string_view> listed_names(std::string_view listed) {
  std::vector<std::string_view> names;
  while (!listed.empty()) {
    listed.remove_prefix(1);  // the "/"
    const size_t end = listed.find('/');
    names.push_back(listed.substr(0, end));
    listed = end == std::string_view::npos ? std::string_view{} : listed.substr(end);
  }
  return names;
}

}  // namespace

TrustFilesKind trust_files_kind(std::string_view path, std::string_view appid) {
  const std::vector<std::string> names = names_of(path, appid);
  TrustFilesKind kind = TrustFilesNone;
  for (std::string_view entry : kTrustFiles) {
    const std::vector<std::string_view> listed = listed_names(entry);
    const size_t common = std::min(names.size(), listed.size());
    bool same = true;
    for (size_t i = 0; i < common && same; i++) same = name_may_be(names[i], listed[i]);
    if (!same) continue;
    if (names.size() >= listed.size()) return TrustFilesListed;
    kind = TrustFilesHolder;
  }
  return kind;
}

bool trust_files_keeps(std::string_view path, std::string_view appid, TrustFilesUse use) {
  const TrustFilesKind kind = trust_files_kind(path, appid);
  return kind == TrustFilesListed || (kind == TrustFilesHolder && use == TrustFilesUseTree);
}
