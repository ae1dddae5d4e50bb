#include "web_server/http_api/http_api_storage_path.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kRoot = "/ext";

// Where the system keeps what no client may read or replace.
constexpr std::string_view kSecrets[] = {
    "/ext/apps_data/wifi/settings.json",        // Wi-Fi passphrases
    "/ext/apps_data/web_server/access.json",    // the API key
    "/ext/apps_data/mqtt_client/session.json",  // the cloud link token
    "/ext/apps_assets/mqtt_client/device.key",  // the cloud client's private key
};

bool name_is_plain(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const char last = name.back();
  return last != '.' && last != ' ';
}

// Calls fn with each name after "/ext", false as soon as fn does.
template <typename Fn>
bool for_each_name(std::string_view rest, Fn fn) {
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const size_t end = rest.find('/');
    if (!fn(rest.substr(0, end))) return false;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  return true;
}

char ascii_fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; }

// Whether the card could open `name` as `secret_name`.
bool name_may_be(std::string_view name, std::string_view secret_name) {
  for (char ch : name) {
    if (ch == '~' || static_cast<unsigned char>(ch) >= 0x80) return true;  // an 8.3 alias or a folded letter
  }
  if (name.size() != secret_name.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (ascii_fold(name[i]) != secret_name[i]) return false;
  }
  return true;
}

std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> names;
  for_each_name(path.substr(kRoot.size()), [&](std::string_view name) {
    names.push_back(name);
    return true;
  });
  return names;
}

}  // namespace

bool http_storage_path_parse(struct mg_str text, std::string* out) {
  std::string_view path(text.buf != nullptr ? text.buf : "", text.len);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (char ch : path) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f || ch == '\\') return false;
  }
  if (path.substr(0, kRoot.size()) != kRoot) return false;
  const std::string_view rest = path.substr(kRoot.size());
  if (!rest.empty() && rest.front() != '/') return false;  // "/extra"
  if (!for_each_name(rest, name_is_plain)) return false;
  out->assign(path);
  return true;
}

bool http_storage_path_is_secret(const std::string& path) {
  const std::vector<std::string_view> names = names_of(path);
  for (std::string_view secret : kSecrets) {
    const std::vector<std::string_view> secret_names = names_of(secret);
    if (secret_names.size() != names.size()) continue;
    bool all = true;
    for (size_t i = 0; i < names.size() && all; i++) all = name_may_be(names[i], secret_names[i]);
    if (all) return true;
  }
  return false;
}

bool http_assets_app_id_is_valid(struct mg_str app_id) {
  const std::string_view name(app_id.buf != nullptr ? app_id.buf : "", app_id.len);
  if (name.find('/') != std::string_view::npos) return false;
  const std::string below = "/ext/" + std::string(name);
  std::string path;
  return !name.empty() && http_storage_path_parse(mg_str_n(below.data(), below.size()), &path);
}
