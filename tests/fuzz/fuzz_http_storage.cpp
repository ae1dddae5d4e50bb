// The storage and assets areas' readers of request text: a path that the
// rule takes is plain (inside "/ext", single separators, no "." or ".."
// names, no name ending in "." or " ", no "\" or control byte), is what the
// client sent less at most one trailing "/", and passes the rule again
// unchanged; a path that reads as a secret file's once ASCII letter case is
// set aside is always a secret; an application id that passes is one plain
// name.
#include <cstdint>
#include <string>

#include "support/fuzz_fail_plain.h"
#include "toolbox/trust_files/trust_files.h"
#include "web_server/http_api/http_api_storage_path.h"

namespace {

constexpr const char* kSecrets[] = {"/ext/apps_data/wifi/settings.json", "/ext/apps_data/web_server/access.json",
                                    "/ext/apps_data/mqtt_client/session.json",
                                    "/ext/apps_assets/mqtt_client/device.key"};

std::string lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return text;
}

void check_plain(const std::string& in, const std::string& out) {
  if (out != in && out + "/" != in) fuzz_fail_plain("the path changed beyond its trailing \"/\"");
  if (out.compare(0, 4, "/ext") != 0 || (out.size() > 4 && out[4] != '/')) fuzz_fail_plain("outside /ext");
  size_t at = 4;
  while (at < out.size()) {
    const size_t end = out.find('/', at + 1);
    const std::string name = out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') {
      fuzz_fail_plain("a name that is not plain");
    }
    at = end == std::string::npos ? out.size() : end;
  }
  for (char ch : out) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f || ch == '\\') fuzz_fail_plain("a separator or control byte");
  }
  std::string again;
  if (!http_storage_path_parse(mg_str_n(out.data(), out.size()), &again) || again != out) {
    fuzz_fail_plain("the plain path does not pass again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string out;
  if (http_storage_path_parse(mg_str_n(in.data(), in.size()), &out)) {
    check_plain(in, out);
    const bool secret = trust_files_keeps(out, "web_server", TrustFilesUseContent);
    for (const char* s : kSecrets) {
      if (lower(out) == s && !secret) fuzz_fail_plain("a secret file in another letter case is served");
    }
  }
  if (http_assets_app_id_is_valid(mg_str_n(in.data(), in.size()))) {
    if (in.empty() || in == "." || in == ".." || in.find_first_of("/\\") != std::string::npos) {
      fuzz_fail_plain("an application id that is not one name");
    }
  }
  return 0;
}
