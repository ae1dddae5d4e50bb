// The TCP console's key line reader against a model of its rule (LF, CR or
// CR LF ends a line; only the first bytes past the longest key are kept),
// whatever the pieces the bytes come in.
//
// Input: a seed for the piece sizes, then the bytes a client sends.
#include <cstdint>
#include <string>
#include <vector>

#include "cli_socket/cli_socket_key.h"
#include "support/fuzz_chunks.h"
#include "support/fuzz_fail_plain.h"

namespace {

constexpr size_t kKept = REMOTE_ACCESS_KEY_MAX + 1;

std::vector<std::string> model(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; i++) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n' && i > 0 && data[i - 1] == '\r') continue;
    if (c == '\r' || c == '\n') {
      lines.push_back(line.substr(0, kKept));
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzChunks chunks(data[0]);
  data++;
  size--;
  CliSocketKeyLine line{};
  std::vector<std::string> lines;
  for (size_t at = 0; at < size;) {
    const size_t piece = chunks.next(size - at);
    size_t used = 0;
    while (used < piece) {
      bool ended = false;
      const size_t n = cli_socket_key_line_take(&line, data + at + used, piece - used, &ended);
      if (n == 0 || n > piece - used || line.length > line.text.size()) fuzz_fail_plain("bad count");
      used += n;
      if (ended) {
        lines.emplace_back(line.text.data(), line.length);
        cli_socket_key_line_clear(&line);
        if (line.length != 0 || line.text[0] != '\0') fuzz_fail_plain("not wiped");
      }
    }
    at += piece;
  }
  if (lines != model(data, size)) fuzz_fail_plain("lines differ from the model");
  return 0;
}
