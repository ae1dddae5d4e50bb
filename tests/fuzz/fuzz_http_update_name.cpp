// The update upload's package name from its query: whatever the query, the
// name is one path component that is neither a step nor the received
// archive's own name, and a refused one is never the default.
#include <cstdint>
#include <string>

#include "support/fuzz_fail_plain.h"
#include "web_server/http_api/http_api_update_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name;
  const HttpUpdateName result = http_update_name_parse(mg_str_n(reinterpret_cast<const char*>(data), size), &name);
  if (result == HttpUpdateNameInvalid) return 0;
  if (result == HttpUpdateNameDefault && name != HTTP_UPDATE_DEFAULT_NAME) fuzz_fail_plain("a default that is not it");
  if (name.empty() || name.size() > 31) fuzz_fail_plain("a name of no length or too long");
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) fuzz_fail_plain("a name of several parts");
  if (name == "." || name == ".." || name == HTTP_UPDATE_UPLOAD_NAME)
    fuzz_fail_plain("a name that stages in the wrong place");
  return 0;
}
