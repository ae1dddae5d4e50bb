#include "web_server/http_api/http_api_update_name.h"

namespace {

constexpr size_t kNameBuffer = 32;

}  // namespace

HttpUpdateName http_update_name_parse(struct mg_str query, std::string* name) {
  char buffer[kNameBuffer] = {};
  const int n = query.len > 0 ? mg_http_get_var(&query, "name", buffer, sizeof buffer) : 0;
  if (n <= 0) {
    *name = HTTP_UPDATE_DEFAULT_NAME;
    return HttpUpdateNameDefault;
  }
  name->assign(buffer, static_cast<size_t>(n));
  // The staging folder is /ext/update/<name>: it must stay inside, and must
  // not be the archive it is unpacked from.
  if (name->find_first_of("/\\") != std::string::npos || name->find('\0') != std::string::npos || *name == "." ||
      *name == ".." || *name == HTTP_UPDATE_UPLOAD_NAME) {
    return HttpUpdateNameInvalid;
  }
  return HttpUpdateNameGiven;
}
