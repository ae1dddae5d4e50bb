/*
 * Refuses a request path unless it is already in its plain form, rather than cleaning it up. The
 * text is checked byte by byte, then for the root, then name by name. Application ids go through
 * the same check, set below the root.
 */
#include "web_server/http_api/http_api_storage_path.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kRoot = "/ext";

bool name_is_plain(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const char last = name.back();
  return last != '.' && last != ' ';
}

// Calls fn with each name after "/ext", false as soon as fn does.
template <typename Fn>
bool for_each_name(std::string_view rest, Fn fn) {
  // `rest` is empty or starts with "/" on each pass, so a doubled "/" yields an empty name, which
  // name_is_plain refuses.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const size_t end = rest.find('/');
    if (!fn(rest.substr(0, end))) return false;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  return true;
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

bool http_assets_app_id_is_valid(struct mg_str app_id) {
  const std::string_view name(app_id.buf != nullptr ? app_id.buf : "", app_id.len);
  // The path rule alone would take "a/b" as two names, and an empty id as "/ext/", which is the
  // root; so both are ruled out here.
  if (name.find('/') != std::string_view::npos) return false;
  const std::string below = "/ext/" + std::string(name);
  std::string path;
  return !name.empty() && http_storage_path_parse(mg_str_n(below.data(), below.size()), &path);
}
