// The update checker's directory reader: whatever the text, it ends without
// a fault, and a text over the cap is never a find. The version it found is
// compared with the running one: never newer than itself, and never both
// newer and older than another text.
#include <cstdint>
#include <string>

#include "support/fuzz_fail_plain.h"
#include "update_checker/update_checker_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseUpdateJson* parse = update_checker_json_alloc();
  const bool found = update_checker_json_parse(parse, reinterpret_cast<const char*>(data), size, "development", "t52");
  if (found && size > UPDATE_DIRECTORY_MAX_SIZE) fuzz_fail_plain("a directory over its cap was read");
  update_checker_json_free(parse);
  // The whole input as two version texts, split at its first zero byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t zero = text.find('\0');
  const std::string a = text.substr(0, zero);
  const std::string b = zero == std::string::npos ? std::string() : text.substr(zero + 1).c_str();
  if (update_checker_version_is_newer(a.c_str(), a.c_str())) fuzz_fail_plain("a version newer than itself");
  if (update_checker_version_is_newer(a.c_str(), b.c_str()) && update_checker_version_is_newer(b.c_str(), a.c_str())) {
    fuzz_fail_plain("two versions each newer than the other");
  }
  return 0;
}
