// The trust list's reader of paths that remote peers name: whatever the
// path, a listed entry stays listed under every form the card resolves to
// it (letter case, doubled or back separators, "." names),
// and the folders that hold it are never taken for files beside it.
#include <cstdint>
#include <string>

#include "support/fuzz_fail_plain.h"
#include "toolbox/trust_files/trust_files.h"

namespace {

std::string upper(std::string text) {
  for (char& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  return text;
}

// The same path as the card would also take it.
std::string other_form(const std::string& path) {
  std::string out;
  for (char ch : path) {
    if (ch == '/') {
      out += "/./\\";
    } else {
      out += ch;
    }
  }
  return upper(out);
}

// "/data" and "/assets" are aliases only in lower case.
bool is_alias(const std::string& path) { return path.rfind("/data", 0) == 0 || path.rfind("/assets", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const TrustFilesKind kind = trust_files_kind(path, "fuzz");
  if (kind > TrustFilesListed) fuzz_fail_plain("a kind outside the three");
  if (trust_files_keeps(path, "fuzz", TrustFilesUseContent) != (kind == TrustFilesListed)) {
    fuzz_fail_plain("a content use of a path outside the entries is kept, or one of an entry is not");
  }
  if (trust_files_keeps(path, "fuzz", TrustFilesUseTree) != (kind != TrustFilesNone)) {
    fuzz_fail_plain("a tree use of a holding folder is not kept, or one outside the list is");
  }
  auto listed = [](const std::string& p) { return trust_files_kind(p, "fuzz") == TrustFilesListed; };
  if (kind == TrustFilesListed && !is_alias(path) && !listed(other_form(path))) {
    fuzz_fail_plain("another form of a listed path is not listed");
  }
  if (kind == TrustFilesListed && !listed(path + "/x")) fuzz_fail_plain("a path inside a listed one is not listed");
  return 0;
}
