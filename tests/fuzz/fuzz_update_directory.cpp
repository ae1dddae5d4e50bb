// The update checker's directory reader: whatever the text, it ends without
// a fault, and a text over the cap is never a find.
#include <cstdint>

#include "support/fuzz_fail_plain.h"
#include "update_checker/update_checker_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseUpdateJson* parse = update_checker_json_alloc();
  const bool found = update_checker_json_parse(parse, reinterpret_cast<const char*>(data), size, "development", "t52");
  if (found && size > UPDATE_DIRECTORY_MAX_SIZE) fuzz_fail_plain("a directory over its cap was read");
  update_checker_json_free(parse);
  return 0;
}
