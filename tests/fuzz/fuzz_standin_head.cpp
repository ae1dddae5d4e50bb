// The simulator's answer on the forwarded ports of a device off the
// network, reading an HTTP client's request head: against a model of its
// rule (the head is in at the first empty line, CR LF or LF alone, or once
// past its cap), whatever the pieces the bytes come in as the socket reads
// them; the head kept is what was sent, never more than the cap and a read.
//
// Input: a seed for the piece sizes, then the bytes a client sends.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/host_net_standin.h"
#include "support/fuzz_chunks.h"
#include "support/fuzz_fail_plain.h"

namespace {

constexpr size_t kRead = 4096;  // the stand-in's socket reads

bool model_in(std::string_view sent) {
  return sent.find("\r\n\r\n") != std::string_view::npos || sent.find("\n\n") != std::string_view::npos ||
         sent.size() > kHostNetStandinHeadMax;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzChunks chunks(data[0]);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string head;
  for (size_t at = 0; at < bytes.size();) {
    const size_t piece = chunks.next(std::min(kRead, bytes.size() - at));
    const bool in = host_net_standin_head_take(head, bytes.substr(at, piece));
    at += piece;
    if (head != bytes.substr(0, at)) fuzz_fail_plain("the head is not the bytes sent");
    if (in != model_in(head)) fuzz_fail_plain(in ? "in before its end" : "not in at its end");
    if (head.size() > kHostNetStandinHeadMax + kRead) fuzz_fail_plain("past the cap");
    if (in) return 0;  // the answer goes, the rest is drained
  }
  return 0;
}
